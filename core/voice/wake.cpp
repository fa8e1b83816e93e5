/*
 * Widens a configured name into likely misspellings, finds the first of them in a transcript, and
 * decides from the words and punctuation around it whether the speaker is talking to the name or
 * about it. address_of calls wake_match, which weighs a cached regex over the spellings against a
 * one-edit search over the same list, then splits the text at the winning byte range. Derived
 * spellings and compiled patterns sit in two process-wide caches, each under its own lock. The
 * spellings are kept longest first, and the regex depends on that order.
 */
#include "voice/wake.hpp"

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "privacy/regex.hpp"
#include "util/text.hpp"
#include "util/unicode_case.hpp"
#include "util/utf8.hpp"

namespace kavio::voice::wake {
namespace {

// Words that may stand before the name without making the sentence a mention; address_of wants
// every word before the name to be in this list.
const std::vector<std::string>& OPENERS() {
  static const std::vector<std::string> v{"hi",  "oh",  "ok",  "so",   "uh",   "um",    "yo",    "and",
                                          "but", "hey", "now", "okay", "well", "hello", "right", "please"};
  return v;
}

// Right after the name and with no break between, one of these marks talk about it: "Kavio is
// late" is a mention, "Kavio, is it late?" an address.
const std::vector<std::string>& ABOUT_VERBS() {
  static const std::vector<std::string> v{"isn't", "wasn't", "is",    "did",   "had",   "has",   "was",   "does",
                                          "said",  "says",   "told",  "knows", "likes", "seems", "wants", "thinks"};
  return v;
}

// comma, semicolon, colon, hyphen, en dash, em dash
bool is_break(char32_t c) { return c == U',' || c == U';' || c == U':' || c == U'-' || c == U'\u2013' || c == U'\u2014'; }
bool is_strip(char32_t c) {
  return c == U' ' || c == U'.' || c == U'?' || c == U'!' || is_break(c);
}
bool is_blank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f' || c == U'\v'; }

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  char32_t c;
  while (pos < s.size()) {
    // A position the decoder refuses is stepped over by one byte, so malformed text still ends the
    // loop and merely loses those bytes.
    if (!util::next_code_point(s, pos, c)) {
      ++pos;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Counts code points, not bytes, so the length limits mean letters even for accented names.
std::size_t length(const std::string& s) { return code_points(s).size(); }

std::string encode(const std::vector<char32_t>& cps, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) util::append_utf8(out, cps[i]);
  return out;
}

// Trims the two ends only: ", what's on?" becomes "what's on", while punctuation inside the
// request stays.
std::string strip_request(std::string_view s) {
  const auto cps = code_points(s);
  std::size_t a = 0, b = cps.size();
  while (a < b && is_strip(cps[a])) ++a;
  while (b > a && is_strip(cps[b - 1])) --b;
  return encode(cps, a, b);
}

// Unicode lower case, with the ASCII lowering where the case mapper refuses the text.
std::string lower(std::string s) {
  try {
    // The text is passed without a move, so it is still whole for the fallback if the mapper
    // throws.
    return util::case_mapped(s, util::LetterCase::Lower);
  } catch (...) {
    return util::ascii_lower(std::move(s));
  }
}

bool longest_then_alpha(const std::string& a, const std::string& b) {
  const auto la = length(a), lb = length(b);
  if (la != lb) return la > lb;
  return a < b;
}

// Replaces left to right without rescanning what it wrote, so "iii" under "ii" to "i" gives "ii".
// The searched text must not be empty, or the position would never advance.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto at = s.find(from, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  out.append(s, pos);
  return out;
}

// A small least-recently-used cache under its own lock.
template <class V>
class Lru {
 public:
  std::shared_ptr<const V> get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // Splicing moves the node without invalidating its iterator, so the index needs no update. The
    // shared pointer keeps a value alive for its holder after eviction.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void put(const std::string& key, std::shared_ptr<const V> value) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
    while (order_.size() > CACHE_SIZE) {
      // The index entry goes first because its key is read from the list node that the next line
      // destroys.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  std::mutex mu_;
  std::list<std::pair<std::string, std::shared_ptr<const V>>> order_;
  std::unordered_map<std::string, typename decltype(order_)::iterator> index_;
};

// Searches breadth first from the word. For "kavio" round one adds "kavyo" and "kavioh", round two
// adds "kavyoh", and round three finds nothing new. The word itself is seeded directly, so it
// stays even when shorter than MIN_VARIANT_LEN.
std::vector<std::string> derive_uncached(const std::string& word) {
  std::set<std::string> spellings{word};
  std::vector<std::string> frontier{word};
  for (int round = 0; round < MAX_ROUNDS && spellings.size() < MAX_VARIANTS && !frontier.empty(); ++round) {
    std::vector<std::string> next;
    auto offer = [&](std::string form) {
      if (length(form) < MIN_VARIANT_LEN) return;
      // A form seen before is not queued again, which stops pairs such as "i" to "y" and back from
      // cycling.
      if (spellings.insert(form).second) next.push_back(std::move(form));
    };
    for (const auto& s : frontier) {
      for (const auto& [from, to] : REWRITES())
        if (s.find(from) != std::string::npos) offer(replace_all(s, from, to));
      // Comparing one byte is enough, since the last byte of a multi-byte UTF-8 character never
      // equals an ASCII letter; for the same reason dropping an "h" cuts exactly one byte.
      const char last = s.empty() ? '\0' : s.back();
      if (last == 'a' || last == 'e' || last == 'o')
        offer(s + "h");
      else if (last == 'h' && length(s) > 3)
        offer(s.substr(0, s.size() - 1));
    }
    frontier = std::move(next);
  }
  std::vector<std::string> out(spellings.begin(), spellings.end());
  std::sort(out.begin(), out.end(), longest_then_alpha);
  return out;
}

Lru<std::vector<std::string>>& derive_cache() {
  static Lru<std::vector<std::string>> c;
  return c;
}
Lru<privacy::Regex>& pattern_cache() {
  static Lru<privacy::Regex> c;
  return c;
}

std::shared_ptr<const privacy::Regex> pattern_for(const std::string& word, const std::vector<std::string>& aliases) {
  std::string key = word;
  // The separator keeps different alias lists apart: without it "ab" and the pair "a", "b" would
  // share a key and so a pattern.
  for (const auto& a : aliases) key += '\x1f' + a;
  if (auto hit = pattern_cache().get(key)) return hit;
  const auto spellings = wake_variants(word, aliases);
  if (spellings.empty()) return nullptr;
  std::string alt;
  // The regex takes the first alternative that fits, so longest first matters: with aliases
  // "kavio" and "kavio home", the shorter one in front would leave "home" in the request.
  for (const auto& s : spellings) {
    if (!alt.empty()) alt += '|';
    alt += privacy::regex_literal(s);
  }
  auto re = std::make_shared<const privacy::Regex>("(?<!\\w)(?:" + alt + ")(?!\\w)", privacy::Regex::Caseless);
  pattern_cache().put(key, re);
  return re;
}

// Levenshtein distance of two code-point strings, given up past `limit`.
std::size_t edit_distance(const std::vector<char32_t>& a, const std::vector<char32_t>& b, std::size_t limit) {
  const std::size_t la = a.size(), lb = b.size();
  // The distance is at least the difference in length, so such pairs need no table. A result of
  // limit + 1 means "too far", not an exact distance.
  if ((la > lb ? la - lb : lb - la) > limit) return limit + 1;
  std::vector<std::size_t> prev(lb + 1), cur(lb + 1);
  for (std::size_t j = 0; j <= lb; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= la; ++i) {
    cur[0] = i;
    std::size_t row_min = cur[0];
    for (std::size_t j = 1; j <= lb; ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      row_min = std::min(row_min, cur[j]);
    }
    // Later rows cannot fall below the minimum of this one, so the outcome is already settled.
    if (row_min > limit) return limit + 1;
    std::swap(prev, cur);
  }
  return prev[lb];
}

// The recogniser writes a name it does not know as the nearest word it can
// spell ("Cavio", "Kavia"): a whole word one edit from a spelling of at least
// FUZZY_MIN_LEN letters, folded as the configured word is, counts as the
// name. Shorter names would meet too many ordinary words.
std::optional<std::pair<std::size_t, std::size_t>> near_match(std::string_view text,
                                                              const std::vector<std::string>& spellings) {
  std::vector<std::vector<char32_t>> targets;
  for (const auto& s : spellings)
    if (length(s) >= FUZZY_MIN_LEN) targets.push_back(code_points(s));
  if (targets.empty()) return std::nullopt;
  // Apostrophes are left out here, so "Kavio's" yields "Kavio"; taken whole it would be two edits
  // away.
  static const privacy::Regex word_re("\\w+");
  std::optional<std::pair<std::size_t, std::size_t>> found;
  try {
    word_re.scan(text, [&](const privacy::Match& m) {
      if (found) return;
      // The heard word is lowered but the spellings are not, so the configured name should have
      // gone through lower_case. The range returned comes from the match in the original text, as
      // lowering may change byte lengths.
      const auto w = code_points(lower(std::string(m.str())));
      for (const auto& t : targets)
        if (edit_distance(w, t, MAX_EDITS) <= MAX_EDITS) {
          found = std::make_pair(m.start(), m.end());
          return;
        }
    });
  } catch (...) {
    return std::nullopt;
  }
  return found;
}

std::vector<std::string> words_of(std::string_view part) {
  // Apostrophes count as letters here, so "isn't" stays one word and can be found among the verbs.
  static const privacy::Regex re("[\\w'\\x{2019}]+");
  std::vector<std::string> out;
  re.scan(part, [&](const privacy::Match& m) { out.push_back(lower(std::string(m.str()))); });
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& REWRITES() {
  static const std::vector<std::pair<std::string, std::string>> v{
      {"ee", "i"},  {"ee", "e"}, {"ee", "ea"}, {"ee", "ie"}, {"ea", "ee"}, {"ea", "e"}, {"ie", "ee"},
      {"ie", "i"},  {"ii", "i"}, {"aa", "a"},  {"oo", "u"},  {"y", "i"},   {"i", "y"},  {"ph", "f"}};
  return v;
}

std::string lower_case(std::string s) { return lower(std::move(s)); }

std::vector<std::string> derive(const std::string& word) {
  if (auto hit = derive_cache().get(word)) return *hit;
  auto made = std::make_shared<const std::vector<std::string>>(derive_uncached(word));
  derive_cache().put(word, made);
  return *made;
}

std::vector<std::string> wake_variants(const std::string& word, const std::vector<std::string>& aliases) {
  // An empty word switches matching off even when aliases are given, and pattern_for then returns
  // null.
  if (word.empty()) return {};
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& s) {
    if (!s.empty() && seen.insert(s).second) out.push_back(s);
  };
  std::vector<std::string> bases{word};
  bases.insert(bases.end(), aliases.begin(), aliases.end());
  for (const auto& b : bases) {
    add(b);
    for (const auto& s : derive(b)) add(s);
  }
  std::stable_sort(out.begin(), out.end(), longest_then_alpha);
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> wake_match(std::string_view text, const std::string& word,
                                                             const std::vector<std::string>& aliases) {
  const auto re = pattern_for(word, aliases);
  if (!re) return std::nullopt;
  std::optional<std::pair<std::size_t, std::size_t>> exact;
  privacy::Match m;
  try {
    if (re->search(text, m)) exact = std::make_pair(m.start(), m.end());
  } catch (...) {
    return std::nullopt;
  }
  const auto near = near_match(text, wake_variants(word, aliases));
  // The earlier start wins, so in "Cavio, Kavio" the near match at 0 beats the exact one at 7. On
  // a tie the exact range is kept, since an alias of several words may reach further than the
  // single word near_match sees.
  if (exact && (!near || exact->first <= near->first)) return exact;
  return near;
}

Address address_of(std::string_view text, const std::string& word, const std::vector<std::string>& aliases) {
  const auto match = wake_match(text, word, aliases);
  if (!match) return {};
  const std::string_view before = text.substr(0, match->first);
  const std::string_view after = text.substr(match->second);
  const auto words_before = words_of(before);
  const auto words_after = words_of(after);
  const auto before_cps = code_points(before);
  const auto after_cps = code_points(after);
  bool break_before = false, break_after = false;
  for (auto it = before_cps.rbegin(); it != before_cps.rend(); ++it)
    if (!is_blank(*it)) {
      break_before = is_break(*it);
      break;
    }
  // Zero stands for nothing but blanks after the name.
  char32_t first_after = 0;
  for (char32_t c : after_cps)
    if (!is_blank(c)) {
      first_after = c;
      break;
    }
  break_after = first_after != 0 && is_break(first_after);
  const std::string tail = strip_request(after);
  const std::string head = strip_request(before);

  // Also true when no word comes before the name.
  const bool opens = std::all_of(words_before.begin(), words_before.end(),
                                 [](const std::string& w) { return contains(OPENERS(), w); });
  if (opens) {
    // The bare name, as in "hey Kavio", is an address with an empty request.
    if (tail.empty()) return {true, ""};
    if (!break_after && !words_after.empty() && contains(ABOUT_VERBS(), words_after.front())) return {};
    return {true, tail};
  }
  if (words_after.empty()) {
    if (break_before || (first_after == U'?' && words_before.size() <= MAX_QUESTION_WORDS)) return {true, head};
    return {};
  }
  if (break_before && break_after) return {true, tail};
  return {};
}

}  // namespace kavio::voice::wake
