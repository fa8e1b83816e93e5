#include "privacy/vault_match.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "privacy/text.hpp"

namespace kavio::privacy {

namespace {

std::size_t decompose(char32_t cp, utf8proc_int32_t* buf, std::size_t cap, int options) {
  utf8proc_int32_t last = 0;
  auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buf, static_cast<utf8proc_ssize_t>(cap),
                                   static_cast<utf8proc_option_t>(options), &last);
  if (n < 0 || static_cast<std::size_t>(n) > cap) {
    buf[0] = static_cast<utf8proc_int32_t>(cp);
    return 1;
  }
  return static_cast<std::size_t>(n);
}

// NFKD, marks dropped, full case fold, marks dropped again. Marks go before
// the fold so that a mark which folds into a letter (U+0345 to iota) never
// becomes one; the second pass catches marks that a fold writes.
std::string compute_form(char32_t cp) {
  std::string out;
  utf8proc_int32_t d[32];
  const std::size_t n = decompose(cp, d, 32, UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<char32_t>(d[i]);
    if (is_mark(c)) continue;
    utf8proc_int32_t f[8];
    const std::size_t m = decompose(c, f, 8, UTF8PROC_CASEFOLD);
    for (std::size_t k = 0; k < m; ++k) {
      const auto x = static_cast<char32_t>(f[k]);
      if (!is_mark(x)) out += encode(x);
    }
  }
  return out;
}

void append_form(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    return;
  }
  thread_local std::unordered_map<char32_t, std::string> cache;
  auto it = cache.find(cp);
  if (it == cache.end()) it = cache.emplace(cp, compute_form(cp)).first;
  out += it->second;
}

std::atomic<bool> g_legacy{false};

}  // namespace

void set_legacy_comparison_for_testing(bool on) { g_legacy.store(on, std::memory_order_relaxed); }
bool legacy_comparison() { return g_legacy.load(std::memory_order_relaxed); }

std::string visible_form(std::string_view text) {
  const std::string norm = _norm(text);
  std::string out;
  out.reserve(norm.size());
  std::size_t i = 0;
  while (i < norm.size()) {
    const std::size_t at = i;
    const char32_t cp = next_cp(norm, i);
    if (!is_default_ignorable(cp)) out.append(norm, at, i - at);
  }
  return strip(out);
}

std::string form_of_visible(std::string_view visible) {
  const bool collapse = !legacy_comparison();
  std::string out;
  out.reserve(visible.size());
  std::size_t i = 0;
  while (i < visible.size()) {
    const char32_t cp = next_cp(visible, i);
    if (collapse && is_space(cp)) {
      if (out.empty() || out.back() != ' ') out.push_back(' ');
      continue;
    }
    append_form(cp, out);
  }
  return out;
}

std::vector<std::string> form_words(std::string_view form) {
  std::vector<std::string> words;
  std::string word;
  std::size_t i = 0;
  while (i < form.size()) {
    const std::size_t at = i;
    if (is_word_char(next_cp(form, i))) {
      word.append(form, at, i - at);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string joined_form(std::string_view form) {
  const std::vector<std::string> words = form_words(form);
  if (words.size() < 2) return "";
  std::string out;
  for (const auto& w : words) out += w;
  return out;
}

std::string match_form(std::string_view text) { return form_of_visible(visible_form(text)); }

// ---- FoldedView ------------------------------------------------------------

FoldedView::FoldedView(std::string_view text) : norm_(_norm(text)) {
  const bool collapse = !legacy_comparison();
  key_.reserve(norm_.size());
  chars_.reserve(norm_.size());
  bool after_open = false;   // the previous character was a removed non-word ignorable
  bool after_kept = false;   // the previous character was kept
  bool in_space = false;     // the last kept character is white space, only ignorables since
  std::size_t i = 0;
  while (i < norm_.size()) {
    const std::size_t at = i;
    const char32_t cp = next_cp(norm_, i);
    const bool word = is_word_char(cp);
    if (is_default_ignorable(cp)) {
      if (after_kept && !word) chars_.back().open_after = true;
      after_open = !word;
      after_kept = false;
      continue;
    }
    const bool space = collapse && is_space(cp);
    if (space && in_space) {
      // The run, hidden characters inside it included, is one blank.
      chars_.back().ne = static_cast<std::uint32_t>(i);
      chars_.back().open_after = false;
      after_open = false;
      after_kept = true;
      continue;
    }
    const std::size_t kb = key_.size();
    if (space) key_.push_back(' ');
    else append_form(cp, key_);
    if (in_space && key_.size() == kb) {
      // A mark that compares as nothing stays inside the run.
      chars_.back().ne = static_cast<std::uint32_t>(i);
      continue;
    }
    Char c{};
    c.nb = static_cast<std::uint32_t>(at);
    c.ne = static_cast<std::uint32_t>(i);
    c.kb = static_cast<std::uint32_t>(kb);
    c.ke = static_cast<std::uint32_t>(key_.size());
    c.word = word;
    c.open_before = after_open;
    c.open_after = false;
    chars_.push_back(c);
    after_open = false;
    after_kept = true;
    in_space = space;
  }
  starts_at_.assign(key_.size() + 1, -1);
  ends_at_.assign(key_.size() + 1, -1);
  for (std::size_t k = 0; k < chars_.size(); ++k) {
    const Char& c = chars_[k];
    if (c.ke == c.kb) continue;
    starts_at_[c.kb] = static_cast<std::int32_t>(k);
    ends_at_[c.ke] = static_cast<std::int32_t>(k);
  }
}

bool FoldedView::whole_word(std::size_t kb, std::size_t ke, std::size_t* nb, std::size_t* ne) const {
  if (kb >= ke || ke > key_.size()) return false;
  const std::int32_t first = starts_at_[kb], last = ends_at_[ke];
  if (first < 0 || last < first) return false;
  const auto i = static_cast<std::size_t>(first), j = static_cast<std::size_t>(last);
  const bool left = i == 0 || !chars_[i - 1].word || chars_[i].open_before;
  const bool right = j + 1 == chars_.size() || !chars_[j + 1].word || chars_[j].open_after;
  if (!left || !right) return false;
  if (nb) *nb = chars_[i].nb;
  if (ne) *ne = chars_[j].ne;
  return true;
}

// ---- SurfaceAutomaton ------------------------------------------------------

std::uint32_t SurfaceAutomaton::add(std::string_view form) {
  std::int32_t s = 0;
  for (char ch : form) {
    const auto b = static_cast<unsigned char>(ch);
    std::int32_t c = child(s, b);
    if (c == 0) {
      c = static_cast<std::int32_t>(nodes_.size());
      Node n;
      n.byte = b;
      if (s == 0) {
        root_[b] = c;
      } else {
        n.next_sibling = nodes_[s].first_child;
        nodes_[s].first_child = c;
      }
      nodes_.push_back(n);
    }
    s = c;
  }
  Node& end = nodes_[s];
  if (end.pattern < 0) {
    end.pattern = static_cast<std::int32_t>(lengths_.size());
    lengths_.push_back(form.size());
  }
  return static_cast<std::uint32_t>(end.pattern);
}

void SurfaceAutomaton::build() {
  std::vector<std::int32_t> queue;   // breadth first: parents before children
  queue.reserve(nodes_.size());
  for (int b = 0; b < 256; ++b)
    if (root_[b]) queue.push_back(root_[b]);
  for (std::size_t q = 0; q < queue.size(); ++q) {
    const std::int32_t u = queue[q];
    for (std::int32_t v = nodes_[u].first_child; v; v = nodes_[v].next_sibling) {
      const unsigned char b = nodes_[v].byte;
      std::int32_t f = nodes_[u].fail, t = 0;
      while (true) {
        t = child(f, b);
        if (t > 0 || f == 0) break;
        f = nodes_[f].fail;
      }
      nodes_[v].fail = t;
      nodes_[v].dict = nodes_[t].pattern >= 0 ? t : nodes_[t].dict;
      queue.push_back(v);
    }
  }
}

}  // namespace kavio::privacy
