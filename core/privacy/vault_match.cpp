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

enum CharClass : std::uint8_t { ALNUM = 1, SEP = 2, PREFIX = 4, DOT = 8 };

// What joins name words: white space, and any dash, other punctuation,
// bracket, mathematical or modifier symbol, and the middle dots and bullets
// that are not of those categories (U+2219, U+22C5).
bool joiner_char(char32_t cp) {
  // In ASCII: white space and every punctuation character but `$` and `_`.
  if (cp < 0x80)
    return (cp >= 0x09 && cp <= 0x0D) || cp == U' ' ||
           (cp >= 0x21 && cp <= 0x7E && cp != U'$' && cp != U'_' && !(cp >= '0' && cp <= '9') &&
            !(cp >= 'A' && cp <= 'Z') && !(cp >= 'a' && cp <= 'z'));
  if (is_space(cp)) return true;
  if (cp == 0x2219 || cp == 0x22C5) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PO: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return false;
  }
}

// What may stand between the words of a value written in another order:
// the joiners and the underscore, but not the marks of an address or a tag.
bool separator(char32_t cp) { return cp == U'_' || (cp != U'@' && cp != U'#' && joiner_char(cp)); }

// The class of a character already known to be a word character or not,
// and white space or not.
std::uint8_t char_class(char32_t cp, bool word, bool space) {
  if (word) return cp == U'_' ? SEP : ALNUM;
  if (space) return SEP;
  switch (cp) {
    case U'.': return SEP | DOT;
    case U'@': case U'#': return PREFIX;
    default: return joiner_char(cp) ? SEP : 0;
  }
}

// Courtesy titles put before a family name in the owner's languages
// (English, German, French, Spanish, Italian, Dutch), in comparison form:
// folded, marks dropped. A title of two pieces ("Sig.ra") is entered by its
// pieces' last one only when that is a title of its own.
const char* const kTitles[] = {
    // English
    "mr", "mrs", "ms", "miss", "mx", "dr", "prof", "sir", "dame", "lady", "lord",
    // German
    "herr", "frau", "fraulein", "hr", "fr",
    // French
    "m", "mme", "mlle", "monsieur", "madame", "mademoiselle",
    // Spanish
    "sr", "sra", "srta", "senor", "senora", "senorita", "don", "dona",
    // Italian
    "sig", "sigra", "signor", "signore", "signora", "signorina", "dott", "dottssa", "avv", "ing",
    // Dutch
    "dhr", "mevr", "mw", "mej", "heer", "mevrouw", "juffrouw"};

std::string first_char(std::string_view s) {
  std::size_t i = 0;
  next_cp(s, i);
  return std::string(s.substr(0, i));
}

bool holds_letter(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size())
    if (is_letter(next_cp(s, i))) return true;
  return false;
}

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

std::string despelled(std::string_view text) {
  if (legacy_comparison()) return "";
  const std::size_t n = text.size();
  auto letter = [](char32_t cp) {
    return cp < 0x80 ? (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') : is_letter(cp);
  };
  // Letters of the run being read, as byte ranges; filled only once a
  // letter, a joiner and a letter stand in a row.
  std::vector<std::pair<std::size_t, std::size_t>> run;
  std::string out;
  bool any = false, prev_word = false;
  std::size_t copied = 0, i = 0;
  while (i < n) {
    const std::size_t b = i;
    const auto u = static_cast<unsigned char>(text[i]);
    char32_t cp;
    bool w;
    if (u < 0x80) {
      // Most text is ASCII: no decoding, no table.
      cp = u;
      ++i;
      w = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
    } else {
      cp = next_cp(text, i);
      w = is_word_char(cp);
    }
    if (!w || prev_word || !letter(cp)) {
      prev_word = w;
      continue;
    }
    // A word of several letters is no spelled letter: skip it whole.
    if (i < n) {
      const auto next = static_cast<unsigned char>(text[i]);
      if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9') ||
          next == '_') {
        while (i < n) {
          const auto c = static_cast<unsigned char>(text[i]);
          if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) break;
          ++i;
        }
        prev_word = true;
        continue;
      }
    }
    run.clear();
    run.emplace_back(b, i);
    char32_t joiner = 0;
    std::size_t p = i;
    while (p < n) {
      std::size_t q = p;
      const char32_t sep = next_cp(text, q);
      if (run.size() == 1) {
        if (sep < 0x80 && ((sep >= 'a' && sep <= 'z') || (sep >= 'A' && sep <= 'Z') || (sep >= '0' && sep <= '9')))
          break;
        if (is_space(sep) || sep == U'_' || sep == U'@' || sep == U'#' || !joiner_char(sep)) break;
        joiner = sep;
      } else if (sep != joiner) {
        break;
      }
      if (q >= n) break;
      std::size_t r = q;
      if (!letter(next_cp(text, r))) break;
      if (r < n) {
        std::size_t t = r;
        if (is_word_char(next_cp(text, t))) break;
      }
      run.emplace_back(q, r);
      p = r;
    }
    if (run.size() < 2) {
      prev_word = true;
      continue;
    }
    out.append(text, copied, run.front().first - copied);
    for (const auto& [lb, le] : run) out.append(text, lb, le - lb);
    copied = run.back().second;
    any = true;
    i = copied;
    prev_word = true;
  }
  if (!any) return "";
  out.append(text, copied, std::string_view::npos);
  return out;
}

// One pass over the value: its comparison form, its word characters
// together and its words of the order rule. A mark belongs to the word it
// stands in, as in the text's tokens.
ValueForms value_forms(std::string_view visible) {
  ValueForms v;
  const bool collapse = !legacy_comparison();
  v.form.reserve(visible.size());
  std::string together, word;
  std::vector<std::string> words;
  std::size_t runs = 0;
  bool in_run = false, orderable = collapse, letter = false;
  auto end_word = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  std::size_t i = 0;
  while (i < visible.size()) {
    const char32_t cp = next_cp(visible, i);
    if (collapse && is_space(cp)) {
      if (v.form.empty() || v.form.back() != ' ') v.form.push_back(' ');
      in_run = false;
      end_word();
      continue;
    }
    const std::size_t at = v.form.size();
    append_form(cp, v.form);
    if (cp >= 0x80 && is_mark(cp)) continue;
    const bool w = is_word_char(cp);
    if (w) {
      if (!in_run) ++runs;
      together.append(v.form, at, std::string::npos);
    }
    in_run = w;
    if (w && cp != U'_') {
      letter = letter || is_letter(cp);
      word.append(v.form, at, std::string::npos);
      continue;
    }
    end_word();
    if (!separator(cp)) orderable = false;
  }
  end_word();
  if (runs < 2) return v;
  v.joined.push_back(std::move(together));
  if (!orderable || !letter || words.size() < 2 || words.size() > 8) return v;
  v.words = std::move(words);
  if (v.words.size() > 3) return v;
  std::vector<std::string> order = v.words;
  std::sort(order.begin(), order.end());
  do {
    std::string j;
    for (const auto& w : order) j += w;
    if (std::find(v.joined.begin(), v.joined.end(), j) == v.joined.end()) v.joined.push_back(std::move(j));
  } while (std::next_permutation(order.begin(), order.end()));
  return v;
}

// ---- FoldedView ------------------------------------------------------------

FoldedView::FoldedView(std::string_view text) : norm_(_norm(text)) {
  const bool collapse = !legacy_comparison();
  key_.reserve(norm_.size());
  chars_.reserve(norm_.size());
  tokens_.reserve(norm_.size() / 4 + 1);
  bool after_open = false;   // the previous character was a removed non-word ignorable
  bool after_kept = false;   // the previous character was kept
  bool in_space = false;     // the last kept character is white space, only ignorables since
  bool in_token = false;     // the last kept character is a letter or digit
  bool gap_ok = true;        // only separators since the last token
  bool glue = false;         // only marks since the last token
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
    c.cls = char_class(cp, word, space);
    chars_.push_back(c);
    // A mark that compares as nothing ends a token, as it ends a whole
    // word, but the next letter is glued to it: a word may span both.
    const auto k = static_cast<std::uint32_t>(chars_.size() - 1);
    if (c.ke == c.kb) {
      glue = glue || in_token;
      in_token = false;
    } else if (!(c.cls & ALNUM)) {
      in_token = glue = false;
      gap_ok = gap_ok && (c.cls & SEP);
    } else if (in_token && !c.open_before && !chars_[k - 1].open_after) {
      tokens_.back().last = k;
    } else {
      tokens_.push_back({k, k, !tokens_.empty() && gap_ok, in_token || glue});
      in_token = true;
      gap_ok = true;
      glue = false;
    }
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

void FoldedView::take_prefix_marks(std::size_t& kb, std::size_t& nb) const {
  if (kb >= starts_at_.size() || starts_at_[kb] < 0) return;
  const auto i = static_cast<std::size_t>(starts_at_[kb]);
  std::size_t j = i;
  while (j > 0 && (chars_[j - 1].cls & PREFIX) && !chars_[j].open_before) --j;
  if (j == i) return;
  if (j > 0 && chars_[j - 1].word && !chars_[j].open_before) return;   // an address, not a mention
  kb = chars_[j].kb;
  nb = chars_[j].nb;
}

bool FoldedView::open_left(const Token& t) const {
  return t.first == 0 || !chars_[t.first - 1].word || chars_[t.first].open_before;
}

bool FoldedView::open_right(const Token& t) const {
  return t.last + 1 == chars_.size() || !chars_[t.last + 1].word || chars_[t.last].open_after;
}

std::int32_t FoldedView::dot_after(const Token& t) const {
  std::size_t k = t.last + 1;
  while (k < chars_.size() && chars_[k].ke == chars_[k].kb) ++k;
  if (k < chars_.size() && (chars_[k].cls & DOT)) return static_cast<std::int32_t>(k);
  return -1;
}

bool FoldedView::spelled_hint() const {
  for (std::size_t k = 1; k < tokens_.size(); ++k) {
    const Token& a = tokens_[k - 1];
    const Token& b = tokens_[k];
    if (a.first == a.last && b.first == b.last && b.first == a.last + 2 && b.joins_previous) return true;
  }
  return false;
}

bool FoldedView::upper_initial(const Token& t) const {
  std::size_t i = chars_[t.first].nb;
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(next_cp(norm_, i)));
  return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LT;
}

// ---- NameMatcher -----------------------------------------------------------

namespace {
std::uint64_t word_hash(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h ^ (h >> 29);
}
}  // namespace

std::int64_t NameMatcher::find_word(std::string_view word) const {
  if (slots_.empty()) return -1;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = word_hash(word) & mask;; i = (i + 1) & mask) {
    const std::int32_t id = slots_[i];
    if (id < 0) return -1;
    if (words_[static_cast<std::size_t>(id)] == word) return id;
  }
}

void NameMatcher::rehash_words() {
  std::size_t size = 16;
  while (size < words_.size() * 2) size *= 2;
  slots_.assign(size, -1);
  for (std::size_t id = 0; id < words_.size(); ++id) {
    std::size_t i = word_hash(words_[id]) & (size - 1);
    while (slots_[i] >= 0) i = (i + 1) & (size - 1);
    slots_[i] = static_cast<std::int32_t>(id);
  }
}

std::uint32_t NameMatcher::word_id(const std::string& word) {
  const std::int64_t found = find_word(word);
  if (found >= 0) return static_cast<std::uint32_t>(found);
  words_.push_back(word);
  if (words_.size() * 2 > slots_.size()) {
    rehash_words();
  } else {
    std::size_t i = word_hash(word) & (slots_.size() - 1);
    while (slots_[i] >= 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = static_cast<std::int32_t>(words_.size() - 1);
  }
  shortest_ = std::min(shortest_, word.size());
  longest_ = std::max(longest_, word.size());
  return static_cast<std::uint32_t>(words_.size() - 1);
}

void NameMatcher::add_pair(std::uint32_t a, std::uint32_t b, Short kind, std::uint32_t payload) {
  pairs_[(static_cast<std::uint64_t>(a) << 32) | b].payload[kind] = payload;
}

void NameMatcher::add(const std::vector<std::string>& words, std::uint32_t payload, bool person) {
  if (words.size() < 2) return;
  std::vector<std::uint32_t> ids;
  ids.reserve(words.size());
  for (const auto& w : words) ids.push_back(word_id(w));
  std::sort(ids.begin(), ids.end());
  sets_[std::string(reinterpret_cast<const char*>(ids.data()), ids.size() * sizeof(std::uint32_t))] = payload;
  max_words_ = std::max(max_words_, words.size());
  if (!person) return;
  const std::string& given = words.front();
  const std::string& surname = words.back();
  if (!holds_letter(given) || !holds_letter(surname) || char_count(given) < 2 || char_count(surname) < 2) return;
  const std::uint32_t g = word_id(given), s = word_id(surname);
  add_pair(word_id(first_char(given)), s, INITIAL_FIRST, payload);
  add_pair(g, word_id(first_char(surname)), INITIAL_LAST, payload);
  add_pair(s, word_id(first_char(given)), SURNAME_INITIAL, payload);
  for (const char* title : kTitles) add_pair(word_id(title), s, TITLE, payload);
}

void NameMatcher::scan(const FoldedView& view, std::vector<Find>& out) const {
  if (empty()) return;
  const std::vector<FoldedView::Token>& toks = view.tokens();
  const std::size_t n = toks.size();
  // The vault words starting at each token: usually the token itself; a
  // hidden character inside a word splits it into glued tokens, so a word
  // may also span a chain of them. Calls fn(last token, id).
  auto words_from = [&](std::size_t s, auto&& fn) {
    for (std::size_t e = s; e < n; ++e) {
      if (e > s && !toks[e].glued) break;
      const std::string_view word = view.token_key(toks[s], toks[e]);
      if (word.size() > longest_) break;
      if (word.size() < shortest_) continue;
      const std::int64_t id = find_word(word);
      if (id >= 0) fn(e, static_cast<std::uint32_t>(id));
    }
  };
  auto emit = [&](std::size_t s, std::uint32_t last_char, std::int64_t payload) {
    const FoldedView::Char& a = view.chars_[toks[s].first];
    const FoldedView::Char& z = view.chars_[last_char];
    Find f{a.kb, z.ke, a.nb, z.ne, static_cast<std::uint32_t>(payload)};
    view.take_prefix_marks(f.kb, f.nb);
    out.push_back(f);
  };
  std::uint32_t ids[8];
  std::uint32_t sorted[8];
  std::string key;
  std::size_t start = 0;
  // Words of a window from token `next` on, depth words so far: the window's
  // sorted ids are the key of the multiset table.
  auto extend = [&](auto&& self, std::size_t next, std::size_t depth) -> void {
    if (depth == max_words_ || next >= n) return;
    if (depth > 0 && !toks[next].joins_previous) return;
    words_from(next, [&](std::size_t e, std::uint32_t id) {
      ids[depth] = id;
      if (depth > 0 && view.open_right(toks[e])) {
        std::copy(ids, ids + depth + 1, sorted);
        std::sort(sorted, sorted + depth + 1);
        key.assign(reinterpret_cast<const char*>(sorted), (depth + 1) * sizeof(std::uint32_t));
        auto it = sets_.find(key);
        if (it != sets_.end()) emit(start, toks[e].last, it->second);
      }
      self(self, e + 1, depth + 1);
    });
  };
  for (std::size_t s = 0; s < n; ++s) {
    if (!view.open_left(toks[s])) continue;
    start = s;
    if (!sets_.empty()) extend(extend, s, 0);
    if (pairs_.empty()) continue;
    words_from(s, [&](std::size_t e1, std::uint32_t a) {
      if (e1 + 1 >= n || !toks[e1 + 1].joins_previous) return;
      words_from(e1 + 1, [&](std::size_t e2, std::uint32_t b) {
        auto it = pairs_.find((static_cast<std::uint64_t>(a) << 32) | b);
        if (it == pairs_.end()) return;
        const PairEntry& p = it->second;
        const bool right = view.open_right(toks[e2]);
        // A lower-case letter before a surname is more often a word ("a
        // Berg trail") than an initial; with a full stop it is an initial.
        if (p.payload[INITIAL_FIRST] >= 0 && right && (view.dot_after(toks[e1]) >= 0 || view.upper_initial(toks[s])))
          emit(s, toks[e2].last, p.payload[INITIAL_FIRST]);
        if (p.payload[TITLE] >= 0 && right) emit(s, toks[e2].last, p.payload[TITLE]);
        if (p.payload[INITIAL_LAST] >= 0) {
          const std::int32_t dot = view.dot_after(toks[e2]);
          if (dot >= 0) emit(s, static_cast<std::uint32_t>(dot), p.payload[INITIAL_LAST]);
        }
        // "Berg, A." and "Berg A": the given name's initial after the surname,
        // with a full stop or written in upper case.
        if (p.payload[SURNAME_INITIAL] >= 0 && e2 == e1 + 1 && toks[e2].first == toks[e2].last) {
          const std::int32_t dot = view.dot_after(toks[e2]);
          if (dot >= 0) emit(s, static_cast<std::uint32_t>(dot), p.payload[SURNAME_INITIAL]);
          else if (right && view.upper_initial(toks[e2])) emit(s, toks[e2].last, p.payload[SURNAME_INITIAL]);
        }
      });
    });
  }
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
