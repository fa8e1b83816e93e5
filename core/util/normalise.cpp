/*
 * Turns loosely written model output into strict values (JSON documents, enumeration words,
 * confidences in 0..1, lists of codes, joined text) and formats failures for the log. Text is read
 * through decode_lenient(), on which trim(), has_space() and excerpt() rest, so malformed UTF-8
 * never stops processing. loads() collects candidate substrings and returns the first that the
 * strict parser accepts; the enumeration functions all start from enum_text(). Values that cannot
 * be used are either thrown as PayloadError, mostly with a shortened excerpt of the input, or
 * dropped by the list functions. No state is kept between calls.
 */
#include "util/normalise.hpp"

#include <cxxabi.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <typeinfo>
#include <vector>

#include "util/json_text.hpp"
#include "util/strict_json.hpp"

namespace kavio::util {

namespace {

using nlohmann::ordered_json;

// Decodes one code point at s[i] and advances; a malformed byte reads as
// U+FFFD and advances by one, so model text of any kind can be shown.
char32_t decode_lenient(std::string_view s, std::size_t& i) {
  // i must be below s.size(). Every path advances i by at least one, which is what lets the
  // callers' loops end.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0, min = 0;
  // Lead bytes C0 and C1 are left out because they could only start overlong forms. min is the
  // smallest code point that needs this length. Example: E2 82 AC has len 3 and builds 0x2, 0x82,
  // 0x20AC.
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2, min = 0x80, cp = b0 & 0x1F;
  else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3, min = 0x800, cp = b0 & 0x0F;
  else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, min = 0x10000, cp = b0 & 0x07;
  // Covers a stray continuation byte, an invalid lead byte and a sequence cut off by the end of
  // the text, before any byte past the end is read.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is given up, so the next byte is read afresh: E2 41 gives U+FFFD and then
    // A.
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses what the bit pattern allows but UTF-8 does not: overlong forms (E0 80 80), surrogates
  // (ED A0 80 is U+D800) and values past U+10FFFF (F4 90 80 80).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// The inverse of decode_lenient, whose results are always encodable; cp is not checked here.
// Example: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// White space as Unicode counts it (what a model's padding may hold).
bool is_space(char32_t c) {
  // U+200B and U+FEFF are not in the set, so trim() leaves them at the edges of a text.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A view into the caller's text, where the kit's trim makes a copy.
std::string_view trim(std::string_view s) {
  // Scans forwards through the whole text, since a blank may take several bytes and malformed
  // bytes make stepping backwards ambiguous. begin is the first non-blank and end the position
  // after the last one. The result points into s, so the owner of the text must outlive it.
  std::size_t begin = std::string_view::npos, end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (!is_space(decode_lenient(s, i))) {
      if (begin == std::string_view::npos) begin = at;
      end = i;
    }
  }
  return begin == std::string_view::npos ? std::string_view() : s.substr(begin, end - begin);
}

bool is_label_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
         c == '-';
}

// Returns the first position at or after i that cannot belong to a fence label: after ```json and
// a newline it stops at the newline, and with { right after the fence it stays where it is.
std::size_t skip_label(std::string_view s, std::size_t i) {
  while (i < s.size() && is_label_char(s[i])) ++i;
  return i;
}

constexpr std::string_view FENCE = "```";

// The inner texts of ```label ... ``` blocks, in order.
std::vector<std::string_view> fenced_blocks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while ((pos = s.find(FENCE, pos)) != std::string_view::npos) {
    const std::size_t content = skip_label(s, pos + FENCE.size());
    const std::size_t close = s.find(FENCE, content);
    // An opening fence with no partner ends the search and yields no block; without_fences() still
    // makes such text usable.
    if (close == std::string_view::npos) break;
    out.push_back(s.substr(content, close - content));
    // Moves past the closing fence, so that it is not taken for the opening of the next block.
    pos = close + FENCE.size();
  }
  return out;
}

std::string without_fences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (std::size_t at; (at = s.find(FENCE, pos)) != std::string_view::npos;) {
    out.append(s.substr(pos, at - pos));
    // The blank keeps the words on both sides of a removed fence from running together.
    out += ' ';
    pos = skip_label(s, at + FENCE.size());
  }
  out.append(s.substr(pos));
  return out;
}

// From the first `open` to its matching `close`, counting outside strings.
std::optional<std::string_view> balanced(std::string_view s, char open, char close) {
  // Only the one bracket kind is counted and the other is ignored; the strict parser judges the
  // result later. In: see {"a": "}"} ok, the brace inside the string is skipped and the run is
  // {"a": "}"}.
  const std::size_t start = s.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  // The scan begins on the opening bracket, so depth is 1 before any closing one is met and the
  // decrement cannot wrap below zero.
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = start; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return s.substr(start, i - start + 1);
    }
  }
  return std::nullopt;
}

// Names for the error text of loads(); signed and unsigned integers both read as int.
std::string type_name(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null: return "NoneType";
    case ordered_json::value_t::boolean: return "bool";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned: return "int";
    case ordered_json::value_t::number_float: return "float";
    case ordered_json::value_t::binary: return "bytes";
    default: return v.type_name();
  }
}


// Blank, tab, CR, LF and the quoting and punctuation a model puts around an
// enumeration word.
bool is_trim_char(char c) {
  switch (c) {
    case ' ': case '\t': case '\r': case '\n': case '"': case '\'': case '`': case '*':
    case '.': case ',': case ';': case ':': case '!': case '?':
      return true;
    default:
      return false;
  }
}

// Takes a view, which the kit's ascii_lower (a string by value) does not.
std::string ascii_lower(std::string_view s) {
  // Bytes from 0x80 up are left as they are, so UTF-8 sequences stay intact.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Bytes from 0x80 up count as part of a word, so an "or" that touches a non-ASCII letter is not
// taken for a separator.
bool is_word_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' || b >= 0x80;
}

// A one-element list stands for its element; a value that is no text has none.
std::optional<std::string> enum_text(const ordered_json& value) {
  const ordered_json* v = &value;
  if (v->is_array() && v->size() == 1) v = &(*v)[0];
  if (!v->is_string()) return std::nullopt;
  // Blanks go first, then quotes and punctuation, then blanks again, because removing a quote can
  // expose a Unicode blank that is_trim_char() does not know. Example: **"Fuzzy".** becomes Fuzzy.
  // Case is kept for the caller to fold.
  std::string_view s = trim(v->get_ref<const std::string&>());
  while (!s.empty() && is_trim_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_trim_char(s.back())) s.remove_suffix(1);
  return std::string(trim(s));
}

bool is_allowed(const std::string& word, const std::vector<std::string>& allowed) {
  for (const auto& a : allowed)
    if (a == word) return true;
  return false;
}

// Parts split on |, /, comma or the word "or", each trimmed.
std::vector<std::string> echo_parts(std::string_view lowered) {
  // Example: "exact|fuzzy or none" gives exact, fuzzy and none. Separators side by side give empty
  // parts, which stay in the list.
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Closes the part that runs from start to end and begins the next one at next, just past the
  // separator.
  auto cut = [&](std::size_t end, std::size_t next) {
    parts.emplace_back(trim(lowered.substr(start, end - start)));
    start = next;
  };
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    const char c = lowered[i];
    if (c == '|' || c == '/' || c == ',') {
      cut(i, i + 1);
    } else if (c == 'o' && i + 1 < lowered.size() && lowered[i + 1] == 'r' &&
               (i == 0 || !is_word_byte(lowered[i - 1])) &&
               (i + 2 == lowered.size() || !is_word_byte(lowered[i + 2]))) {
      cut(i, i + 2);
      // Steps over the r; the loop's own increment steps over the o.
      ++i;
    }
  }
  parts.emplace_back(trim(lowered.substr(start)));
  return parts;
}

// A code is 1 to 48 bytes of a-z, 0-9 and underscore and begins with a letter.
bool is_code(std::string_view s) {
  if (s.empty() || s.size() > 48 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (is_space(decode_lenient(s, i))) return true;
  return false;
}

// A decimal number as a float() conversion reads it (no hexadecimal).
std::optional<double> parse_number(std::string_view text) {
  // strtod needs a terminated string, which a view does not promise, hence the copy.
  const std::string s(trim(text));
  // strtod would otherwise read 0x10 as 16.
  if (s.empty() || s.find_first_of("xX") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double x = std::strtod(s.c_str(), &end);
  // The whole text must be used up, so "12 points" is no number. Spellings of nan and inf do pass
  // here; confidence() stops them with its range check.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return x;
}

}  // namespace

ordered_json loads(std::string_view raw) {
  const std::string_view text = trim(raw);
  if (text.empty()) throw PayloadError("model returned an empty response");

  // Order is preference: the text as a whole, then the inside of each fenced block, then the text
  // with its fences taken out, which helps when a fence was never closed.
  std::vector<std::string_view> bases{text};
  // Declared out here because candidates hold views into it until the parsing is done.
  std::string stripped;
  if (text.find(FENCE) != std::string_view::npos) {
    for (auto block : fenced_blocks(text)) bases.push_back(block);
    stripped = without_fences(text);
    bases.push_back(stripped);
  }
  std::vector<std::string_view> candidates;
  // Leaves out empty and repeated candidates, so the same text is not parsed twice.
  auto add = [&](std::string_view c) {
    c = trim(c);
    if (c.empty()) return;
    for (auto seen : candidates)
      if (seen == c) return;
    candidates.push_back(c);
  };
  // Within one base the whole text comes first, then the first balanced object, then the first
  // balanced array. For: Result: {"a": 1}, the whole text is not JSON, but the object run is.
  for (auto base : bases) {
    add(base);
    if (auto run = balanced(base, '{', '}')) add(*run);
    if (auto run = balanced(base, '[', ']')) add(*run);
  }
  for (auto c : candidates)
    if (auto v = try_parse_strict_json(c)) return std::move(*v);
  throw PayloadError("model output is not parseable JSON", excerpt(raw));
}

// This overload and the next keep string arguments unambiguous: text converts implicitly to a
// string_view and to an ordered_json alike.
ordered_json loads(const std::string& raw) { return loads(std::string_view(raw)); }
ordered_json loads(const char* raw) { return loads(std::string_view(raw)); }

// A value that is already an object or array passes through unchanged, and a string is parsed as
// model text. Anything else is refused by type, so null reads "model output is NoneType, not JSON
// text".
ordered_json loads(const ordered_json& raw) {
  if (raw.is_object() || raw.is_array()) return raw;
  if (raw.is_string()) return loads(std::string_view(raw.get_ref<const std::string&>()));
  throw PayloadError("model output is " + type_name(raw) + ", not JSON text");
}

// Joins runs of white space into one blank, drops them at both ends, and counts length in code
// points, not bytes, so no character is cut in half.
std::string excerpt(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = decode_lenient(text, i);
    if (is_space(c)) {
      // A blank is only noted here and written once another character follows; at the start of the
      // text nothing is noted.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) {
      if (chars == EXCERPT_CHARS) return out + "\xE2\x80\xA6";
      out += ' ';
      ++chars;
      pending_blank = false;
    }
    // The ellipsis is added only when a further visible character turns up, so a text of exactly
    // EXCERPT_CHARS with trailing blanks is shown without one. It comes on top of the limit.
    if (chars == EXCERPT_CHARS) return out + "\xE2\x80\xA6";
    append_utf8(out, c);
    ++chars;
  }
  return out;
}

std::string excerpt(const ordered_json& value) {
  if (value.is_string()) return excerpt(std::string_view(value.get_ref<const std::string&>()));
  try {
    // The temporary string lives until the end of this statement, and the inner call returns its
    // own copy.
    return excerpt(std::string_view(readable_json(value)));
  } catch (const ValueError&) {
    // The replace handler puts U+FFFD for invalid UTF-8 instead of throwing, so an error report
    // does not fail on the very value it describes.
    return excerpt(std::string_view(value.dump(-1, ' ', false, ordered_json::error_handler_t::replace)));
  }
}

std::string class_name(const std::exception& exc) {
  // typeid on a reference to a polymorphic type gives the dynamic type, so a PayloadError passed
  // as std::exception keeps its own name.
  const char* mangled = typeid(exc).name();
  int status = 0;
  // __cxa_demangle returns memory from malloc, so it has to be released with free, not delete. If
  // it fails, the mangled name is used.
  std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && plain ? plain.get() : mangled;
  const std::size_t cut = name.rfind("::");
  return cut == std::string::npos ? name : name.substr(cut + 2);
}

// exc must not be null, as std::rethrow_exception requires. Rethrowing is the way to reach the
// object behind the pointer; one that does not derive from std::exception gives "unknown".
std::string class_name(const std::exception_ptr& exc) {
  try {
    std::rethrow_exception(exc);
  } catch (const std::exception& e) {
    return class_name(e);
  } catch (...) {
  }
  return "unknown";
}

// Prefers the reason of a PayloadError, then what(), and falls back to the class name when the
// message is empty.
std::string log_reason(const std::exception& exc) {
  if (const auto* p = dynamic_cast<const PayloadError*>(&exc); p && !p->reason().empty()) return p->reason();
  const std::string message = exc.what();
  return message.empty() ? class_name(exc) : message;
}

// With context "plan" and a PayloadError of reason R and excerpt E the line is "quendo: plan:
// PayloadError: R | payload≈E". Without an exception it ends after the context.
std::string failure_line(std::string_view context, const std::exception* exc) {
  std::string line = "quendo: ";
  line += context;
  if (!exc) return line;
  line += ": " + class_name(*exc) + ": " + log_reason(*exc);
  if (const auto* p = dynamic_cast<const PayloadError*>(exc); p && !p->excerpt().empty())
    line += " | payload\xE2\x89\x88" + p->excerpt();
  return line;
}

void log_failure(std::string_view context, const std::exception* exc) {
  // The newline is joined on first, so that the line goes out in a single write and other output
  // to stderr does not land inside it.
  const std::string line = failure_line(context, exc) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Two parts that are allowed values mark an echo: "exact | fuzzy" has two hits, while "exact or
// so" has one. Hits are not checked for being different.
bool is_spec_echo(const ordered_json& value, const std::vector<std::string>& allowed) {
  const auto text = enum_text(value);
  if (!text) return false;
  int hits = 0;
  for (const auto& p : echo_parts(ascii_lower(*text)))
    if (is_allowed(p, allowed)) ++hits;
  return hits >= 2;
}

// Gives the lowercase word, or none, without throwing. The entries of allowed must be lowercase
// themselves, since the comparison is exact.
std::optional<std::string> match_enum(const ordered_json& value, const std::vector<std::string>& allowed) {
  const auto text = enum_text(value);
  if (!text || is_spec_echo(value, allowed)) return std::nullopt;
  std::string word = ascii_lower(*text);
  if (!is_allowed(word, allowed)) return std::nullopt;
  return word;
}

std::string enum_value(const ordered_json& value, const std::vector<std::string>& allowed, std::string_view field) {
  // Tested ahead of match_enum(), which returns none for an echo as well; otherwise the error
  // could not tell an echo from an unknown word.
  if (is_spec_echo(value, allowed))
    throw PayloadError(std::string(field) + " echoed the list of allowed values instead of choosing one",
                       excerpt(value));
  if (auto word = match_enum(value, allowed)) return *word;
  std::string names;
  for (const auto& a : allowed) names += (names.empty() ? "" : ", ") + a;
  throw PayloadError(std::string(field) + " is not one of: " + names, excerpt(value));
}

double confidence(const ordered_json& value, std::string_view field) {
  // Always throws; the double return type only lets callers write "return fail(...)".
  auto fail = [&](const char* what) -> double { throw PayloadError(std::string(field) + what, excerpt(value)); };
  // The library does not count a boolean as a number, so this test only gives a more exact message
  // than the last branch would.
  if (value.is_boolean()) return fail(" is a boolean, not a number");
  double x = 0;
  bool percent = false;
  if (value.is_string()) {
    std::string s(trim(value.get_ref<const std::string&>()));
    // Reads a decimal comma: "0,85" becomes 0.85.
    for (char& c : s)
      if (c == ',') c = '.';
    if (!s.empty() && s.back() == '%') {
      percent = true;
      s.pop_back();
    }
    const auto n = parse_number(s);
    if (!n) return fail(" is not a number");
    x = *n;
  } else if (value.is_number()) {
    x = value.get<double>();
  } else {
    return fail(" is not a number");
  }
  const bool whole = std::isfinite(x) && x == std::floor(x);
  // A whole number above 1 is taken as a percentage: 85 gives 0.85, while 1 stays 1.0. 1.5 is not
  // whole and is refused below, and 150 becomes 1.5 and is refused too. An explicit sign always
  // divides, so "1%" gives 0.01.
  if (percent || (whole && x > 1)) x /= 100.0;
  // Written as a negated range so that NaN, for which every comparison is false, is refused as
  // well.
  if (!(x >= 0.0 && x <= 1.0)) return fail(" is outside 0..1");
  return x;
}

// An array is returned as it is, whatever its items are, so callers must check them. Text becomes
// a list of one, and blank text or any other type an empty list.
ordered_json str_list(const ordered_json& value) {
  if (value.is_array()) return value;
  if (value.is_string()) {
    const std::string_view t = trim(value.get_ref<const std::string&>());
    return t.empty() ? ordered_json::array() : ordered_json::array({std::string(t)});
  }
  return ordered_json::array();
}

// Items that do not fit are dropped, not reported: "Late-Fee" becomes late_fee, while "late fee",
// numbers and over-long words are left out.
std::vector<std::string> code_list(const ordered_json& value) {
  std::vector<std::string> out;
  for (const auto& item : str_list(value)) {
    if (!item.is_string()) continue;
    const std::string_view t = trim(item.get_ref<const std::string&>());
    if (has_space(t)) continue;
    std::string code = ascii_lower(t);
    for (char& c : code)
      if (c == '-') c = '_';
    // Duplicates are looked for after the rewriting, so "late-fee" and "LATE_FEE" count as one and
    // the first keeps its place.
    if (!is_code(code) || is_allowed(code, out)) continue;
    out.push_back(std::move(code));
  }
  return out;
}

ordered_json text_field(const ordered_json& value) {
  if (!value.is_array() || value.empty()) return value;
  // The whole list is checked before anything is joined, so a list with one non-string item comes
  // back untouched. An empty list is also returned as a list, not as empty text.
  for (const auto& item : value)
    if (!item.is_string()) return value;
  std::string out;
  for (const auto& item : value) {
    const std::string_view t = trim(item.get_ref<const std::string&>());
    // Blank items add no extra blank: [" a ", "", "b"] gives "a b", and a list of blanks only
    // gives an empty string.
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    out.append(t);
  }
  return out;
}

}  // namespace kavio::util
