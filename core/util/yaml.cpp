/*
 * Reads YAML text into ordered_json and writes ordered_json back as block-style YAML. For reading,
 * yaml_load runs a yaml-cpp parser whose events go to a YamlBuilder; it resolves scalars by the
 * 1.1 rules, keeps a stack of open collections, expands aliases and merge keys, and counts values
 * against the limits. For writing, yaml_dump walks the value recursively and quotes strings that
 * could be read as something else. Both directions use the same scalar matchers, so a change to
 * one of them alters what is read and also what gets quoted.
 */
#include "util/yaml.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::util {

using nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------------------
// YAML 1.1 plain scalar rules. Hand-written matchers for the implicit
// resolver patterns; underscores are dropped before conversion. Timestamps
// (2001-12-14) deliberately stay text: the configuration has no date type.

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Only these exact spellings count, so "yEs" stays text. The !!bool path lowercases its text first
// and so accepts mixed case.
std::optional<bool> bool_of(std::string_view s) {
  static constexpr std::string_view TRUE_FORMS[] = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static constexpr std::string_view FALSE_FORMS[] = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (auto f : TRUE_FORMS)
    if (s == f) return true;
  for (auto f : FALSE_FORMS)
    if (s == f) return false;
  return std::nullopt;
}

std::string_view strip_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

// Every char of s satisfies pred, and at least one is not '_' (an all
// underscore body has no value; it stays text).
template <class Pred>
bool body_of(std::string_view s, Pred pred) {
  bool digit = false;
  for (char c : s) {
    if (c == '_') continue;
    if (!pred(c)) return false;
    digit = true;
  }
  return digit;
}

// (:[0-5]?[0-9])+ covering all of s.
bool sexagesimal_tail(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != ':') return false;
    ++i;
    // Two digits are tried before one, and only when the first is 0 to 5. In ":60" the 6 is taken
    // alone, the 0 is then not a colon, and the match fails.
    if (i < s.size() && s[i] >= '0' && s[i] <= '5' && i + 1 < s.size() && is_digit(s[i + 1])) {
      i += 2;
    } else if (i < s.size() && is_digit(s[i])) {
      i += 1;
    } else {
      return false;
    }
  }
  return true;
}

// [1-9][0-9_]* at the start of s; returns its length (0 when absent).
std::size_t decimal_head(std::string_view s, bool allow_zero_first) {
  // Integers pass false, since a leading zero means octal there; floats pass true so that "0.5"
  // matches.
  if (s.empty() || !is_digit(s[0]) || (!allow_zero_first && s[0] == '0')) return 0;
  std::size_t i = 1;
  while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
  return i;
}

// Decides only whether text has an integer form; int_value computes the number and tests the same
// prefixes in the same order. "010" is octal 8 and "1:30" is base 60, giving 90, while "08" and
// "06:45" match nothing here and stay text.
bool matches_int(std::string_view s) {
  const std::string_view t = strip_sign(s);
  if (t.empty()) return false;
  if (t.size() > 2 && t.substr(0, 2) == "0b") return body_of(t.substr(2), [](char c) { return c == '0' || c == '1'; });
  if (t.size() > 2 && t.substr(0, 2) == "0x") return body_of(t.substr(2), is_hex);
  if (t == "0") return true;
  // The second test admits zeros mixed with underscores, such as "0_", which body_of refuses
  // because nothing but underscores follows the first zero.
  if (t[0] == '0')
    return body_of(t.substr(1), [](char c) { return c >= '0' && c <= '7'; }) ||
           t.find_first_not_of("0_") == std::string_view::npos;
  const std::size_t head = decimal_head(t, false);
  if (head == 0) return false;
  return head == t.size() || sexagesimal_tail(t.substr(head));
}

// [eE][-+][0-9]+ covering all of s (or s empty).
bool exponent_ok(std::string_view s) {
  if (s.empty()) return true;
  // The sign is required, so "1.0e+5" is a float and "1.0e5" is text.
  if (s.size() < 3 || (s[0] != 'e' && s[0] != 'E') || (s[1] != '-' && s[1] != '+')) return false;
  for (char c : s.substr(2))
    if (!is_digit(c)) return false;
  return true;
}

std::size_t digits_underscores(std::string_view s, std::size_t i) {
  while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
  return i;
}

bool matches_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  // \.[0-9][0-9_]*([eE][-+][0-9]+)?  (unsigned)
  if (s.size() >= 2 && s[0] == '.' && is_digit(s[1])) {
    const std::size_t end = digits_underscores(s, 1);
    return exponent_ok(s.substr(end));
  }
  // The sign is dropped only after the leading-dot form has been tried, so ".5" is a float but
  // "-.5" is text.
  const std::string_view t = strip_sign(s);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  const std::size_t head = decimal_head(t, true);
  if (head == 0) return false;
  std::size_t i = head;
  if (i < t.size() && t[i] == '.') {
    // [0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?
    const std::size_t end = digits_underscores(t, i + 1);
    return exponent_ok(t.substr(end));
  }
  // [0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
  const std::size_t dot = t.find('.', i);
  // A float needs a dot: "1e5" ends here as text. "1:30.5" goes on, with ":30" as the base 60 tail
  // and "5" as the fraction.
  if (dot == std::string_view::npos) return false;
  if (!sexagesimal_tail(t.substr(i, dot - i))) return false;
  return digits_underscores(t, dot + 1) == t.size();
}

// A date or a date-time: left as text on reading, quoted on writing so that
// other readers see text too.
bool looks_like_timestamp(std::string_view s) {
  return s.size() >= 8 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) && s[4] == '-';
}

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

std::string position(const YAML::Mark& m) {
  // yaml-cpp counts lines and columns from zero; messages count from one.
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

// Integer value of text matching the int pattern, as int64 or, past its
// range, uint64; YamlError beyond that.
ordered_json int_value(std::string_view text, const YAML::Mark& mark) {
  std::string v = without_underscores(text);
  bool negative = false;
  std::string_view t = v;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  using U = unsigned __int128;
  // One past the largest uint64. The arithmetic is 128 bits wide and clamped to this value after
  // each step, so long input cannot wrap around to a small number.
  const U cap = U{1} << 64;
  U mag = 0;
  bool overflow = false;
  auto accumulate = [&](std::string_view digits, unsigned base) {
    U part = 0;
    for (char c : digits) {
      const unsigned d = is_digit(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
      part = part * base + d;
      // A magnitude of exactly 2^64 does not set the flag, but it fails all three range tests at
      // the end and is rejected there.
      if (part > cap) overflow = true, part = cap;
    }
    return part;
  };
  if (t.substr(0, 2) == "0b") {
    mag = accumulate(t.substr(2), 2);
  } else if (t.substr(0, 2) == "0x") {
    mag = accumulate(t.substr(2), 16);
  } else if (t.size() > 1 && t[0] == '0') {
    mag = accumulate(t, 8);
  } else if (t.find(':') != std::string_view::npos) {
    std::size_t start = 0;
    while (true) {
      const std::size_t colon = t.find(':', start);
      // For the last part colon is npos and substr stops at the end of the text. "1:30" gives 1 in
      // the first round, then 1 * 60 + 30 = 90.
      mag = mag * 60 + accumulate(t.substr(start, colon - start), 10);
      if (mag > cap) overflow = true, mag = cap;
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  } else {
    mag = accumulate(t, 10);
  }
  const U int64_limit = U{1} << 63;
  if (!overflow) {
    // Negating in 128 bits lets -9223372036854775808 through, whose magnitude does not fit in
    // int64.
    if (negative && mag <= int64_limit) return static_cast<std::int64_t>(-static_cast<__int128>(mag));
    if (!negative && mag < int64_limit) return static_cast<std::int64_t>(mag);
    if (!negative && mag < cap) return static_cast<std::uint64_t>(mag);
  }
  throw YamlError("integer out of range at " + position(mark));
}

// A decimal number without sign; out-of-range values saturate as strtod's do
// (infinity on overflow, zero on underflow).
std::optional<double> decimal_value(std::string_view s) {
  double d = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // The whole text must be consumed, so "1.5x" has no value.
  if (res.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves d unchanged when the result is out of range and does not tell overflow
    // from underflow, so the size is worked out from the digits and the exponent.
    const std::size_t e = s.find_first_of("eE");
    long exp = 0;
    if (e != std::string_view::npos) {
      std::string_view es = s.substr(e + 1);
      if (!es.empty() && es[0] == '+') es.remove_prefix(1);
      std::from_chars(es.data(), es.data() + es.size(), exp);
    }
    const std::string_view mant = s.substr(0, e);
    const std::size_t first = mant.find_first_not_of("0.");
    const std::size_t dot = mant.find('.');
    // Decimal position of the leading significant digit.
    long lead = 0;
    if (first != std::string_view::npos) {
      const std::size_t int_end = dot == std::string_view::npos ? mant.size() : dot;
      // "1e400" has its leading digit at position 1, and 1 + 400 is positive: infinity.
      // "0.001e-400" has it at -2, and -2 - 400 is negative: zero.
      lead = first < int_end ? long(int_end - first) : -long(first - int_end - 1);
    }
    return lead + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return d;
}

// Float value of text: the float pattern's forms, or (for !!float) anything
// a decimal reader takes.
std::optional<double> float_value(std::string_view text) {
  std::string v = without_underscores(text);
  // One lowercase spelling then covers .inf, .Inf and .INF, and likewise .nan.
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double sign = 1.0;
  std::string_view t = v;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    if (t[0] == '-') sign = -1.0;
    t.remove_prefix(1);
  }
  if (t == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (t == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (t.find(':') != std::string_view::npos) {
    std::vector<double> parts;
    std::size_t start = 0;
    while (true) {
      const std::size_t colon = t.find(':', start);
      const auto part = decimal_value(t.substr(start, colon - start));
      if (!part) return std::nullopt;
      parts.push_back(*part);
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    double value = 0.0, base = 1.0;
    // Runs from the last part backwards, as the last holds the units and may have a fraction:
    // "1:30.5" is 30.5 * 1 + 1 * 60 = 90.5.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      value += *it * base;
      base *= 60;
    }
    return sign * value;
  }
  const auto d = decimal_value(t);
  if (!d) return std::nullopt;
  return sign * *d;
}

// What a plain (untagged, unquoted) scalar means.
ordered_json resolve_plain(const std::string& s, const YAML::Mark& mark) {
  // An empty plain scalar is null, while a quoted empty one does not come through here. Float
  // forms contain a dot and integer forms do not, so those two tests cannot both match.
  if (is_null_text(s)) return nullptr;
  if (auto b = bool_of(s)) return *b;
  if (matches_int(s)) return int_value(s, mark);
  if (matches_float(s)) {
    if (auto d = float_value(s)) return *d;
  }
  return s;
}

// ---------------------------------------------------------------------------
// Reader: yaml-cpp events built straight into ordered_json, so the limits
// are checked as the document is read, before any expansion is allocated.

const std::string STD_TAG = "tag:yaml.org,2002:";

enum class Tag { Plain, NonSpecific, Str, Int, Float, Bool, Null, Map, Seq, Merge };

// yaml-cpp reports "?" for an untagged plain scalar and "!" for an untagged quoted one, which is
// how quoted "5" stays text. Standard tags outside this list, such as !!set, are refused like
// application tags.
Tag classify_tag(const std::string& tag, const YAML::Mark& mark) {
  if (tag == "?" || tag.empty()) return Tag::Plain;
  if (tag == "!") return Tag::NonSpecific;
  if (tag.compare(0, STD_TAG.size(), STD_TAG) == 0) {
    const std::string_view name = std::string_view(tag).substr(STD_TAG.size());
    if (name == "str") return Tag::Str;
    if (name == "int") return Tag::Int;
    if (name == "float") return Tag::Float;
    if (name == "bool") return Tag::Bool;
    if (name == "null") return Tag::Null;
    if (name == "map") return Tag::Map;
    if (name == "seq") return Tag::Seq;
    if (name == "merge") return Tag::Merge;
  }
  throw YamlError("plain data only: tag not allowed at " + position(mark));
}

// Each finished value passes through deliver, which puts it in the innermost open frame or makes
// it the root; open pushes a frame and close pops it and delivers the result. Anchors, the node
// count and the root are not reset between documents, so a builder serves one document. It holds
// only a view of the text, which must outlive it.
class YamlBuilder : public YAML::EventHandler {
 public:
  YamlBuilder(std::string_view text, const YamlLimits& limits) : text_(text), limits_(limits) {}

  bool has_root() const { return has_root_; }
  // Moves the root out, so it can be taken once.
  ordered_json take_root() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    count(mark, 1);
    deliver(nullptr, null_key_text(mark), false, anchor, 1, mark);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto it = anchors_.find(anchor);
    // An anchor is recorded only once its value is complete, so in "&a [*a]" the inner alias finds
    // nothing yet.
    if (it == anchors_.end()) throw YamlError("recursive alias at " + position(mark));
    // Charges the full expanded size before the value is copied. Ten aliases to a ten-node list
    // add 100 nodes, so nested aliases hit the limit before their expansion takes up memory.
    count(mark, it->second.nodes);
    deliver(it->second.value, it->second.key_text, false, 0, 0, mark);
  }

  // Besides the resolved value, the scalar's text is passed on for use as a key. A key written 010
  // therefore stays "010", though as a value it is the number 8.
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    count(mark, 1);
    const Tag t = classify_tag(tag, mark);
    ordered_json v;
    switch (t) {
      case Tag::Plain: v = resolve_plain(value, mark); break;
      case Tag::NonSpecific:
      case Tag::Str:
      case Tag::Merge: v = value; break;
      case Tag::Null: v = nullptr; break;
      case Tag::Bool: {
        std::string lower = value;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto b = bool_of(lower);
        if (!b) throw YamlError("invalid boolean at " + position(mark));
        v = *b;
        break;
      }
      case Tag::Int:
        if (!matches_int(value)) throw YamlError("invalid integer at " + position(mark));
        v = int_value(value, mark);
        break;
      case Tag::Float: {
        std::optional<double> d;
        // Integer forms are tried first so that "!!float 0x10" gives 16.0; the decimal reader does
        // not take hexadecimal.
        if (matches_int(value)) {
          const ordered_json i = int_value(value, mark);
          d = i.is_number_unsigned() ? double(i.get<std::uint64_t>()) : double(i.get<std::int64_t>());
        } else {
          d = float_value(value);
        }
        if (!d) throw YamlError("invalid float at " + position(mark));
        v = *d;
        break;
      }
      case Tag::Map:
      case Tag::Seq: throw YamlError("a scalar tagged as a collection at " + position(mark));
    }
    // A quoted "<<" has the non-specific tag and so is an ordinary key. In value position deliver
    // ignores this flag, and the text "<<" is kept.
    const bool merge = (t == Tag::Plain && value == "<<") || t == Tag::Merge;
    deliver(std::move(v), value, merge, anchor, 1, mark);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    const Tag t = classify_tag(tag, mark);
    if (t != Tag::Plain && t != Tag::NonSpecific && t != Tag::Seq)
      throw YamlError("a sequence tagged as another kind at " + position(mark));
    open(mark, anchor, false);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    const Tag t = classify_tag(tag, mark);
    if (t != Tag::Plain && t != Tag::NonSpecific && t != Tag::Map)
      throw YamlError("a mapping tagged as another kind at " + position(mark));
    open(mark, anchor, true);
  }
  void OnMapEnd() override { close(); }

 private:
  // One open collection. A sequence gathers into items; a mapping alternates between waiting for a
  // key and waiting for its value, with have_key telling which.
  struct Frame {
    bool is_map = false;
    YAML::anchor_t anchor = 0;
    std::size_t nodes_at_start = 0;
    YAML::Mark mark;
    ordered_json items = ordered_json::array();  // sequences
    // Mappings: merged pairs first (in the order they apply), then the
    // explicit ones; later pairs win, the first position of a key stays.
    bool have_key = false;
    bool key_is_merge = false;
    std::string key;
    std::vector<std::pair<std::string, ordered_json>> merged;
    std::vector<std::pair<std::string, ordered_json>> pairs;
  };
  // The completed value of an anchor, with its expanded node count for charging aliases. key_text
  // is empty for collections, which cannot serve as keys.
  struct Anchored {
    ordered_json value;
    std::size_t nodes = 0;
    std::optional<std::string> key_text;
  };

  void count(const YAML::Mark& mark, std::size_t n) {
    // Written as a subtraction so that the sum cannot overflow; the first test keeps max_nodes - n
    // from going below zero. With a limit of 100 and 95 used, n = 10 fails because 95 is more than
    // 90.
    if (n > limits_.max_nodes || nodes_ > limits_.max_nodes - n)
      throw YamlError("document has more than " + std::to_string(limits_.max_nodes) +
                      " values (aliases expanded) at " + position(mark));
    nodes_ += n;
  }

  // yaml-cpp reports null scalars without their text; a key keeps what was
  // written, so read it back from the source.
  std::optional<std::string> null_key_text(const YAML::Mark& mark) const {
    // A null with no text of its own, as in ": 1", gives the empty key.
    if (mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= text_.size()) return std::string();
    const std::string_view rest = text_.substr(static_cast<std::size_t>(mark.pos));
    // The word must end here, so that text merely starting with "null" is not taken for it.
    auto ends_word = [&](std::size_t n) {
      return rest.size() == n || std::string_view(" \t\r\n:,]}#").find(rest[n]) != std::string_view::npos;
    };
    if (rest[0] == '~' && ends_word(1)) return std::string("~");
    for (std::string_view w : {"null", "Null", "NULL"})
      if (rest.substr(0, 4) == w && ends_word(4)) return std::string(w);
    return std::string();
  }

  void open(const YAML::Mark& mark, YAML::anchor_t anchor, bool is_map) {
    // In a mapping with no key pending, the collection being opened would itself be the key, and
    // JSON keys are strings.
    if (!stack_.empty() && stack_.back().is_map && !stack_.back().have_key)
      throw YamlError("mapping key must be a scalar at " + position(mark));
    if (stack_.size() >= limits_.max_depth)
      throw YamlError("nesting deeper than " + std::to_string(limits_.max_depth) + " at " + position(mark));
    count(mark, 1);
    Frame f;
    f.is_map = is_map;
    f.anchor = anchor;
    // Taken after the collection has counted itself; close adds that one back.
    f.nodes_at_start = nodes_;
    f.mark = mark;
    stack_.push_back(std::move(f));
  }

  void close() {
    Frame f = std::move(stack_.back());
    // The frame must be off the stack before deliver runs, or the value would be put into itself
    // instead of its parent.
    stack_.pop_back();
    ordered_json value;
    if (f.is_map) {
      value = assemble(f);
    } else {
      value = std::move(f.items);
    }
    // For [1, 2] at the root the count is 1 after opening and 3 at the end, so the size is 3 - 1 +
    // 1 = 3. Aliases inside count at their expanded size.
    deliver(std::move(value), std::nullopt, false, f.anchor, nodes_ - f.nodes_at_start + 1, f.mark);
  }

  // Resolves duplicates. With a: 1, b: 2 merged and b: 3, c: 4 explicit, the result is a: 1, b: 3,
  // c: 4. Explicit keys win over merged ones wherever "<<" stood in the mapping, because merged
  // pairs are put first.
  static ordered_json assemble(Frame& f) {
    std::vector<std::pair<std::string, ordered_json>> out;
    std::unordered_map<std::string, std::size_t> index;
    auto put = [&](std::pair<std::string, ordered_json>& kv) {
      const auto [it, fresh] = index.emplace(kv.first, out.size());
      if (fresh) {
        out.push_back(std::move(kv));
      } else {
        out[it->second].second = std::move(kv.second);
      }
    };
    for (auto& kv : f.merged) put(kv);
    for (auto& kv : f.pairs) put(kv);
    ordered_json obj = ordered_json::object();
    // Keys are unique already: append without the object's linear key search.
    auto& base = static_cast<std::vector<std::pair<const std::string, ordered_json>>&>(
        obj.get_ref<ordered_json::object_t&>());
    base.reserve(out.size());
    for (auto& kv : out) base.emplace_back(std::move(kv.first), std::move(kv.second));
    return obj;
  }

  // Only appends to merged; assemble settles clashes later, where the last pair put wins. That is
  // why a list is walked backwards: in "<<: [*x, *y]" the pairs of x are added after those of y
  // and override them.
  void merge_into(Frame& f, const ordered_json& source, const YAML::Mark& mark) {
    auto add = [&](const ordered_json& m) {
      for (auto it = m.begin(); it != m.end(); ++it) f.merged.emplace_back(it.key(), it.value());
    };
    if (source.is_object()) {
      add(source);
      return;
    }
    if (source.is_array()) {
      // Earlier mappings in the list win over later ones.
      for (auto it = source.rbegin(); it != source.rend(); ++it) {
        if (!it->is_object())
          throw YamlError("merge value must be a mapping or a list of mappings at " + position(mark));
        add(*it);
      }
      return;
    }
    throw YamlError("merge value must be a mapping or a list of mappings at " + position(mark));
  }

  // The single way a value enters the result. Its destination depends on the top frame: the root
  // if none is open, the next item of a sequence, or a mapping's key or value in turn.
  void deliver(ordered_json value, std::optional<std::string> key_text, bool merge, YAML::anchor_t anchor,
               std::size_t nodes, const YAML::Mark& mark) {
    // Stored first, while value and key_text are still intact; both may be moved from below.
    if (anchor != 0) anchors_[anchor] = Anchored{value, nodes, key_text};
    if (stack_.empty()) {
      root_ = std::move(value);
      has_root_ = true;
      return;
    }
    Frame& top = stack_.back();
    if (!top.is_map) {
      top.items.push_back(std::move(value));
      return;
    }
    if (!top.have_key) {
      // Catches an alias to a collection used as a key, which reaches this point without passing
      // through open.
      if (!key_text) throw YamlError("mapping key must be a scalar at " + position(mark));
      top.key = std::move(*key_text);
      top.key_is_merge = merge;
      top.have_key = true;
      return;
    }
    top.have_key = false;
    // The value of a merge key is spread into merged pairs, so "<<" itself does not appear in the
    // result.
    if (top.key_is_merge) {
      merge_into(top, value, mark);
    } else {
      top.pairs.emplace_back(std::move(top.key), std::move(value));
    }
  }

  std::string_view text_;
  YamlLimits limits_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  std::size_t nodes_ = 0;
  ordered_json root_;
  bool has_root_ = false;
};

// yaml-cpp messages may quote a character of the document ("unknown escape
// character: x"); keep only the fixed part.
std::string fixed_part(const std::string& msg) {
  // Cutting at the first colon keeps document text, which may be private, out of the error.
  const std::size_t colon = msg.find(':');
  return colon == std::string::npos ? msg : msg.substr(0, colon);
}

// ---------------------------------------------------------------------------
// Writer

// True for code points a plain scalar must not carry: C0/C1 controls, DEL,
// line and paragraph separators, the byte order mark, non-characters.
bool unprintable(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
         cp == 0xFFFE || cp == 0xFFFF;
}

// Decodes valid UTF-8 (checked by the caller) one code point at a time.
char32_t decode_at(std::string_view s, std::size_t& i) {
  // The lead byte alone gives the length and continuation bytes are not checked, so i must stand
  // at the start of a valid sequence.
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Digits with number punctuation only ("06:45", "08", "1e5", "1.2.3"): text
// to us, but quoted anyway so that no reader, and no person, takes it for a
// number or a time.
bool number_like(std::string_view s) {
  // Signs and dots may come first, but a digit must follow them: "-1.2.3" is quoted, while "beef"
  // is not, although its letters are all in the set below.
  const std::size_t first = s.find_first_not_of("+-.");
  return first != std::string_view::npos && is_digit(s[first]) &&
         s.find_first_not_of("0123456789_:.+-eExXbBoO") == std::string_view::npos;
}

// Tells whether text can be written without quotes and read back as the same string. It leans
// towards quoting: some text refused here, such as "-foo", would be legal as a plain scalar.
bool plain_ok(std::string_view s) {
  if (s.empty()) return false;
  // The reader's own matchers: a string such as "yes", "010" or "1:30" would otherwise come back
  // as a boolean or a number.
  if (is_null_text(s) || bool_of(s) || matches_int(s) || matches_float(s) || looks_like_timestamp(s) ||
      number_like(s))
    return false;
  if (s == "<<" || s == "=") return false;  // merge and value keys of YAML 1.1
  if (s == "y" || s == "Y" || s == "n" || s == "N") return false;  // booleans to stricter 1.1 readers
  if (std::string_view("-?:,[]{}#&*!|>'\"%@` \t").find(s[0]) != std::string_view::npos) return false;
  // "..." ends a document, a trailing space would be stripped, and a trailing colon would make the
  // text a key. "---" is already refused by its first character.
  if (s.substr(0, 3) == "..." || s.back() == ' ' || s.back() == ':') return false;
  // These would begin a value or a comment in the middle of the text. Commas and brackets inside
  // need no test, since non-empty collections are written in block style only.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  std::size_t i = 0;
  while (i < s.size())
    if (unprintable(decode_at(s, i))) return false;
  return true;
}

void write_quoted(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Kept so that a printable character can be copied as its original bytes instead of being
    // encoded again.
    const std::size_t start = i;
    const char32_t cp = decode_at(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      out += HEX[cp >> 4];
      out += HEX[cp & 0xF];
    } else if (unprintable(cp)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(cp >> shift) & 0xF];
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
}

void write_text(std::string& out, const std::string& s) {
  // Must come before the other calls: plain_ok and write_quoted decode without checking.
  if (!is_valid_utf8(s)) throw ValueError("invalid UTF-8 in a YAML string");
  if (plain_ok(s)) {
    out += s;
  } else {
    write_quoted(out, s);
  }
}

void write_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += ".nan";
  } else if (std::isinf(d)) {
    out += d > 0 ? ".inf" : "-.inf";
  } else {
    std::string t = float_repr(d);
    // YAML 1.1 floats need a dot: 1e-05 would read back as text.
    const std::size_t e = t.find('e');
    // Turns 1e-05 into 1.0e-05, which matches_float accepts.
    if (e != std::string::npos && t.find('.') == std::string::npos) t.insert(e, ".0");
    out += t;
  }
}

// Measured in bytes of the written key, quotes included: never more
// characters than that, whichever way a reader counts.
constexpr std::size_t MAX_IMPLICIT_KEY_BYTES = 1024;

// Empty collections count as scalars, since block style has no lines to show them with;
// write_scalar gives them as [] or {}. Callers make this test first, so write_scalar does not meet
// a non-empty collection.
bool is_block(const ordered_json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

void write_scalar(std::string& out, const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null: out += "null"; return;
    case ordered_json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case ordered_json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case ordered_json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case ordered_json::value_t::number_float: write_float(out, v.get<double>()); return;
    case ordered_json::value_t::string: write_text(out, v.get_ref<const std::string&>()); return;
    case ordered_json::value_t::array: out += "[]"; return;
    case ordered_json::value_t::object: out += "{}"; return;
    case ordered_json::value_t::binary:
    case ordered_json::value_t::discarded: throw ValueError("value has no YAML text");
  }
}

// A non-empty collection. Every line but the first starts with `indent`
// spaces; the first too unless the caller already wrote "- " before it.
void write_block(std::string& out, const ordered_json& v, std::size_t indent, bool inline_start) {
  bool first = true;
  auto line_start = [&] {
    // Only the first line of an inline block goes without indent, as the caller's "- " already
    // fills those two columns.
    if (!(first && inline_start)) out.append(indent, ' ');
    first = false;
  };
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      line_start();
      std::string key;
      // Written to a string of its own so that its length, with quotes and escapes, is known
      // before the form is chosen.
      write_text(key, it.key());
      if (key.size() <= MAX_IMPLICIT_KEY_BYTES) {
        out += key;
      } else {
        // Readers take an implicit key of at most 1,024 characters; a longer
        // one is written in the explicit form, its value on the next line.
        out += "? ";
        out += key;
        out += '\n';
        out.append(indent, ' ');
      }
      out += ':';
      if (is_block(it.value())) {
        out += '\n';
        // Two more spaces for the nested block, under its key. The recursion ends each line
        // itself, so no newline is added after it.
        write_block(out, it.value(), indent + 2, false);
      } else {
        out += ' ';
        write_scalar(out, it.value());
        out += '\n';
      }
    }
    return;
  }
  for (const auto& item : v) {
    line_start();
    out += "- ";
    if (is_block(item)) {
      // The first line follows the dash and the rest line up under it: a mapping of a: 1 and b: 2
      // gives "- a: 1" and then "  b: 2". A list within a list begins "- - ".
      write_block(out, item, indent + 2, true);
    } else {
      write_scalar(out, item);
      out += '\n';
    }
  }
}

}  // namespace

ordered_json yaml_load(std::string_view text, const YamlLimits& limits) {
  std::istringstream in{std::string(text)};
  YamlBuilder builder(text, limits);
  try {
    YAML::Parser parser(in);
    // Text without a document, such as an empty file, loads as null.
    if (!parser.HandleNextDocument(builder)) return nullptr;
    ordered_json root = builder.has_root() ? builder.take_root() : ordered_json(nullptr);
    // Reads on to make sure nothing follows. It takes a fresh builder because a second document
    // has its own anchors and count, and its events must not touch the first result.
    YamlBuilder rest(text, limits);
    if (parser.HandleNextDocument(rest)) throw YamlError("expected a single YAML document");
    return root;
  } catch (const YAML::DeepRecursion& e) {
    // DeepRecursion derives from YAML::Exception, so its handler has to stand before the general
    // one. It reports yaml-cpp's own recursion guard in the same words as the builder's depth
    // check.
    throw YamlError("nesting deeper than " + std::to_string(limits.max_depth) + " at " + position(e.mark));
  } catch (const YAML::Exception& e) {
    throw YamlError("YAML syntax error at " + position(e.mark) + ": " + fixed_part(e.msg));
  }
}

std::string yaml_dump(const ordered_json& value) {
  std::string out;
  if (is_block(value)) {
    write_block(out, value, 0, false);
  } else {
    write_scalar(out, value);
    // write_scalar adds no newline, whereas write_block ends its last line, so either way the text
    // ends with one.
    out += '\n';
  }
  return out;
}

}  // namespace kavio::util
