#include "privacy/scrub.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include <utf8proc.h>

#include "privacy/regex.hpp"
#include "privacy/text.hpp"

namespace kavio::privacy {

namespace {

const std::string W = WORD_CLASS;
// A word boundary: a word character on exactly one side.
const std::string B = "(?:(?<=" + W + ")(?!" + W + ")|(?<!" + W + ")(?=" + W + "))";

const Regex& coords_re() {
  static const Regex re(B + "-?\\d{1,3}\\.\\d{4,},\\s*-?\\d{1,3}\\.\\d{4,}" + B);
  return re;
}
const Regex& email_re() {
  static const Regex re("[\\p{L}\\p{N}_.+\\-]*@[\\p{L}\\p{N}_\\-]+\\.[\\p{L}\\p{N}_.]+" + B);
  return re;
}
const Regex& phone_re() {
  static const Regex re(B + "(?:\\+?\\d[\\s\\-().]?){7,15}" + B);
  return re;
}
const Regex& date_like_re() {
  static const Regex re(B + "(?:19|20)\\d{2}[\\-/]\\d{1,2}[\\-/]\\d{1,2}(?:[ T]\\d{1,2})?" + B);
  return re;
}

bool all_digits(std::string_view s) {
  auto cps = decode(s);
  if (cps.empty()) return false;
  // Decimal digits of any script count, as a pattern's \d would.
  return std::all_of(cps.begin(), cps.end(), is_decimal_digit);
}

// The representative of a character's caseless class: the smallest code
// point among its case mappings that PCRE2 itself matches caselessly with
// it. Surfaces are NFKC already, which removes the odd class members (micro
// sign, long s, Kelvin sign, Greek symbol forms) that no mapping reaches.
char32_t caseless_rep(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  static std::mutex mu;
  static std::unordered_map<char32_t, char32_t> cache;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache.find(c);
    if (it != cache.end()) return it->second;
  }
  std::vector<char32_t> seen = {c};
  for (int round = 0; round < 3; ++round) {
    std::vector<char32_t> grown = seen;
    for (char32_t x : seen) {
      auto xi = static_cast<utf8proc_int32_t>(x);
      for (utf8proc_int32_t y : {utf8proc_toupper(xi), utf8proc_tolower(xi), utf8proc_totitle(xi)}) {
        auto yc = static_cast<char32_t>(y);
        if (std::find(grown.begin(), grown.end(), yc) == grown.end()) grown.push_back(yc);
      }
    }
    seen.swap(grown);
  }
  char32_t rep = c;
  const std::string subject = encode(c);
  for (char32_t cand : seen) {
    if (cand >= rep) continue;
    Regex probe("^" + regex_literal(encode(cand)) + "$", Regex::Caseless);
    if (probe.search(subject)) rep = cand;
  }
  std::lock_guard<std::mutex> lock(mu);
  cache[c] = rep;
  return rep;
}

// A trie over caseless representatives, written out as a pattern in which
// every alternative at a node starts with a different caseless class. So at
// any text position at most one path can match, and the greedy optional
// groups try the longest surface first, as an alternation sorted longest
// first would, at a fraction of its cost.
struct TrieNode {
  bool terminal = false;
  std::vector<std::pair<char32_t, std::unique_ptr<TrieNode>>> children;
  TrieNode* child(char32_t c) {
    for (auto& [k, n] : children)
      if (k == c) return n.get();
    children.emplace_back(c, std::make_unique<TrieNode>());
    return children.back().second.get();
  }
};

std::string emit_trie(const TrieNode& node) {
  if (node.children.empty()) return "";
  std::vector<std::string> parts;
  for (const auto& [c, child] : node.children) parts.push_back(regex_literal(encode(c)) + emit_trie(*child));
  std::string body;
  if (parts.size() == 1) {
    body = parts[0];
  } else {
    body = "(?:";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) body.push_back('|');
      body += parts[i];
    }
    body += ")";
  }
  if (node.terminal) return (parts.size() == 1 ? "(?:" + body + ")" : body) + "?";
  return body;
}

// Compiles the surfaces [b, e) into one pattern; a pattern too large for
// PCRE2 is split in halves until each part compiles.
void compile_chunks(const std::vector<std::string>& surfaces, std::size_t b, std::size_t e,
                    std::vector<std::unique_ptr<Regex>>& out) {
  if (b >= e) return;
  TrieNode root;
  for (std::size_t i = b; i < e; ++i) {
    TrieNode* n = &root;
    for (char32_t c : decode(surfaces[i])) n = n->child(caseless_rep(c));
    n->terminal = true;
  }
  std::string pattern = "(?<!" + W + ")(?:" + emit_trie(root) + ")(?!" + W + ")";
  try {
    out.push_back(std::make_unique<Regex>(pattern, Regex::Caseless));
  } catch (const std::invalid_argument&) {
    if (e - b == 1) throw;
    std::size_t mid = b + (e - b) / 2;
    compile_chunks(surfaces, b, mid, out);
    compile_chunks(surfaces, mid, e, out);
  }
}

// PCRE2 patterns stay well below the compiled-size limit at this many
// pattern bytes per chunk.
constexpr std::size_t CHUNK_PATTERN_BYTES = 24000;

}  // namespace

LeakError::LeakError(std::size_t length)
    : std::runtime_error("Vault string would leak (len=" + std::to_string(length) + "). Payload blocked."),
      length_(length) {}

// ---- Scrubber --------------------------------------------------------------

Scrubber::Scrubber(const ReplacementTable& table) {
  std::vector<std::pair<std::size_t, std::string>> kept;   // (length, normalised surface)
  for (const auto& [surface, alias] : table) {
    std::string s = _norm(surface);
    std::size_t n = char_count(s);
    if (n < 2) continue;
    if (n < 7 && all_digits(s)) continue;
    lookup_[casefold(s)] = alias;
    kept.emplace_back(n, std::move(s));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> surfaces;
  surfaces.reserve(kept.size());
  for (auto& k : kept) surfaces.push_back(std::move(k.second));
  surfaces_ = surfaces.size();

  std::size_t begin = 0, bytes = 0;
  for (std::size_t i = 0; i < surfaces.size(); ++i) {
    std::size_t add = regex_literal(surfaces[i]).size() + 1;
    if (i > begin && bytes + add > CHUNK_PATTERN_BYTES) {
      compile_chunks(surfaces, begin, i, chunks_);
      begin = i;
      bytes = 0;
    }
    bytes += add;
  }
  compile_chunks(surfaces, begin, surfaces.size(), chunks_);
}

Scrubber::Scrubber(Scrubber&&) noexcept = default;
Scrubber& Scrubber::operator=(Scrubber&&) noexcept = default;
Scrubber::~Scrubber() = default;

std::string Scrubber::replace_vault(std::string_view text) const {
  if (chunks_.empty()) return std::string(text);
  auto replacement = [this](std::string_view matched) {
    auto it = lookup_.find(casefold(matched));
    return it == lookup_.end() ? std::string(REDACTED) : it->second;
  };
  if (chunks_.size() == 1) {
    return chunks_[0]->replace(text, [&](const Match& m) { return replacement(m.str()); });
  }
  // Several chunks: the leftmost match of any chunk wins, the longer one at
  // the same start, which is what one alternation over all surfaces gives.
  struct Next {
    bool valid = false, found = false;
    std::size_t start = 0, end = 0;
  };
  std::vector<Next> next(chunks_.size());
  bool checked = false;
  std::string out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const Next* best = nullptr;
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      Next& n = next[c];
      if (!n.valid || (n.found && n.start < pos)) {
        Match m;
        n.valid = true;
        n.found = chunks_[c]->search_from(text, m, pos, checked);
        checked = true;
        if (n.found) {
          n.start = m.start();
          n.end = m.end();
        }
      }
      if (!n.found) continue;
      if (!best || n.start < best->start || (n.start == best->start && n.end > best->end)) best = &n;
    }
    if (!best) break;
    out.append(text.substr(pos, best->start - pos));
    out += replacement(text.substr(best->start, best->end - best->start));
    pos = best->end;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string Scrubber::operator()(std::string_view text) const {
  return apply_masks(replace_vault(_norm(text)));
}

// ---- Masks -----------------------------------------------------------------

std::string mask_coords(std::string_view text) { return coords_re().replace(valid_utf8(text), COORDS_TOKEN); }

std::string mask_emails(std::string_view text) { return email_re().replace(valid_utf8(text), EMAIL_TOKEN); }

std::string mask_phones(std::string_view text) {
  return phone_re().replace(valid_utf8(text), [](const Match& m) {
    std::string run(m.str());
    // Dates and date-times look like digit runs too; they are not numbers to hide.
    if (date_like_re().search(run)) return run;
    return std::string(PHONE_TOKEN);
  });
}

std::string apply_masks(std::string_view text) { return mask_phones(mask_emails(mask_coords(text))); }

// ---- Leak check ------------------------------------------------------------

void leak_check_strings(const std::vector<std::string>& secrets, std::string_view text) {
  const std::string hay = casefold(_norm(text));
  for (const std::string& secret : secrets) {
    const std::string needle = casefold(_norm(secret));
    if (char_count(needle) < 3) continue;
    std::size_t at = 0;
    while ((at = hay.find(needle, at)) != std::string::npos) {
      bool left_ok = true, right_ok = true;
      if (at > 0) {
        std::size_t b = at - 1;
        while (b > 0 && (static_cast<unsigned char>(hay[b]) & 0xC0) == 0x80) --b;
        auto cps = decode(std::string_view(hay).substr(b, at - b));
        left_ok = cps.empty() || !is_word_char(cps.back());
      }
      std::size_t e = at + needle.size();
      if (e < hay.size()) {
        std::size_t f = e + 1;
        while (f < hay.size() && (static_cast<unsigned char>(hay[f]) & 0xC0) == 0x80) ++f;
        auto cps = decode(std::string_view(hay).substr(e, f - e));
        right_ok = cps.empty() || !is_word_char(cps.front());
      }
      if (left_ok && right_ok) throw LeakError(char_count(secret));
      // Step one character, not one match: occurrences may overlap.
      ++at;
      while (at < hay.size() && (static_cast<unsigned char>(hay[at]) & 0xC0) == 0x80) ++at;
    }
  }
}

// ---- Recogniser ------------------------------------------------------------

namespace {
std::mutex g_ner_mutex;
NerFactory g_ner_factory;
std::shared_ptr<const NerEngine> g_ner_engine;
std::atomic<bool> g_ner_built{false};
}  // namespace

void set_ner_factory(NerFactory factory) {
  std::lock_guard<std::mutex> lock(g_ner_mutex);
  g_ner_factory = std::move(factory);
  g_ner_engine.reset();
  g_ner_built.store(false, std::memory_order_release);
}

std::shared_ptr<const NerEngine> _ner_engine() {
  // Fast path without the lock once built; the second look under the lock
  // keeps two first callers from building it twice.
  if (g_ner_built.load(std::memory_order_acquire)) return g_ner_engine;
  std::lock_guard<std::mutex> lock(g_ner_mutex);
  if (!g_ner_built.load(std::memory_order_relaxed)) {
    if (g_ner_factory) g_ner_engine = g_ner_factory();
    g_ner_built.store(true, std::memory_order_release);
  }
  return g_ner_engine;
}

NerApplied apply_ner_spans_text(std::string_view input, std::vector<NerSpan> spans) {
  const std::string text = valid_utf8(input);
  const std::vector<char32_t> cps = decode(text);
  const std::size_t n = cps.size();
  for (auto& s : spans) {
    s.end = std::min(s.end, n);
    s.start = std::min(s.start, s.end);
  }
  std::stable_sort(spans.begin(), spans.end(), [](const NerSpan& a, const NerSpan& b) {
    if (a.start != b.start) return a.start < b.start;
    return (a.end - a.start) > (b.end - b.start);
  });
  std::vector<NerSpan> kept;
  std::size_t last_end = 0;
  bool any = false;
  for (auto& s : spans) {
    if (s.end == s.start) continue;
    if (!any || s.start >= last_end) {
      kept.push_back(s);
      last_end = s.end;
      any = true;
    }
  }
  auto slice = [&](std::size_t b, std::size_t e) {
    return encode(std::vector<char32_t>(cps.begin() + static_cast<long>(b), cps.begin() + static_cast<long>(e)));
  };
  NerApplied out;
  std::vector<char32_t> result = cps;
  int counter = 0;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    std::string surface = slice(it->start, it->end);
    if (surface.rfind("[[", 0) == 0) continue;   // already an alias or mask token
    ++counter;
    std::string type = it->type.empty() ? std::string() : upper_first(to_lower(it->type));
    std::string token = "[[Unknown" + type + std::to_string(counter) + "]]";
    auto tok = decode(token);
    result.erase(result.begin() + static_cast<long>(it->start), result.begin() + static_cast<long>(it->end));
    result.insert(result.begin() + static_cast<long>(it->start), tok.begin(), tok.end());
    std::size_t cb = it->start >= 40 ? it->start - 40 : 0;
    std::size_t ce = std::min(n, it->end + 40);
    out.finds.push_back({surface, it->type, slice(cb, ce)});
  }
  out.text = encode(result);
  return out;
}

// ---- Rehydration -----------------------------------------------------------

namespace {
const Regex& rehydrate_re() {
  // A bracketed alias, or a bare letters-then-digits token that a model wrote
  // without its brackets. One pass, so restored values are never re-read.
  static const Regex re(std::string(ALIAS_RE) + "|(?<![\\p{L}\\p{N}_\\[])([A-Za-z]+[0-9]+)(?![\\p{L}\\p{N}_\\]])");
  return re;
}
const Regex& alias_shape_re() {
  static const Regex re("^\\[\\[([A-Za-z]+)([0-9]+)\\]\\]$");
  return re;
}
}  // namespace

RehydrateMaps build_rehydrate_maps(const std::vector<std::pair<std::string, std::string>>& alias_to_real) {
  RehydrateMaps maps;
  static const Regex bracketed("^\\[\\[(.*)\\]\\]$", Regex::DotAll);
  for (const auto& [alias, real] : alias_to_real) {
    maps.alias[alias] = real;
    maps.aliases.push_back(alias);
    Match m;
    if (bracketed.search(valid_utf8(alias), m)) maps.bare[casefold(m.str(1))] = real;
  }
  return maps;
}

std::string rehydrate_text(const RehydrateMaps& maps, std::string_view input) {
  const std::string text = valid_utf8(input);
  if (maps.alias.empty() && maps.bare.empty()) return text;
  return rehydrate_re().replace(text, [&maps](const Match& m) {
    if (m.has(1)) {
      auto it = maps.alias.find(std::string(m.str()));
      return it == maps.alias.end() ? std::string(m.str()) : it->second;
    }
    if (!maps.bare.empty()) {
      auto it = maps.bare.find(casefold(m.str(2)));
      if (it != maps.bare.end()) return it->second;
    }
    return std::string(m.str());
  });
}

std::unique_ptr<Regex> build_alias_residue(const std::vector<std::string>& aliases) {
  std::vector<std::string> stems;
  for (const auto& a : aliases) {
    Match m;
    std::string clean = valid_utf8(a);
    if (!alias_shape_re().search(clean, m)) continue;
    std::string stem(m.str(1));
    if (std::find(stems.begin(), stems.end(), stem) == stems.end()) stems.push_back(stem);
  }
  std::stable_sort(stems.begin(), stems.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string pattern = "\\[\\[[A-Za-z0-9_]+\\]\\]";
  if (!stems.empty()) {
    std::string alt;
    for (std::size_t i = 0; i < stems.size(); ++i) {
      if (i) alt.push_back('|');
      alt += stems[i];   // ASCII letters only
    }
    pattern += "|(?<![\\p{L}\\p{N}_\\[])(?:" + alt + ")\\s?\\d+(?![\\p{L}\\p{N}_\\]])";
  }
  return std::make_unique<Regex>(pattern, Regex::Caseless);
}

std::string display_short_text(const RehydrateMaps& maps, const Regex& residue, std::string_view text) {
  if (text.empty()) return "";
  std::string out = rehydrate_text(maps, text);
  if (residue.search(out)) return "";
  return out;
}

}  // namespace kavio::privacy
