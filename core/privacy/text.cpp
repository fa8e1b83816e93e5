#include "privacy/text.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace kavio::privacy {

namespace {

struct Freer {
  void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

std::string map_with(std::string_view text, int options) {
  std::string clean = valid_utf8(text);
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                        static_cast<utf8proc_ssize_t>(clean.size()), &out,
                        static_cast<utf8proc_option_t>(options));
  if (n < 0) throw std::runtime_error("unicode transformation failed");
  std::unique_ptr<utf8proc_uint8_t, Freer> guard(out);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

char32_t next_cp(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(n);
  return static_cast<char32_t>(cp);
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  std::size_t run = 0;   // text[run, i) is valid and not yet copied
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
      out.append(text.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      run = ++i;
    } else {
      i += static_cast<std::size_t>(n);
    }
  }
  out.append(text.substr(run));
  return out;
}

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::string nfkc(std::string_view text) {
  constexpr int NFKC = UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT;
  if (is_ascii(text)) return std::string(text);
  // ASCII is its own NFKC, and no ASCII character reorders or composes with
  // the character before it, so the text may be cut before every ASCII
  // character: only each non-ASCII run, with the ASCII character that leads
  // it (it may take the run's marks), goes through the library.
  const std::string clean = valid_utf8(text);
  std::string out;
  out.reserve(clean.size());
  std::size_t i = 0;
  while (i < clean.size()) {
    std::size_t j = i;
    while (j < clean.size() && static_cast<unsigned char>(clean[j]) < 0x80) ++j;
    if (j == clean.size()) {
      out.append(clean, i, std::string::npos);
      break;
    }
    const std::size_t lead = j > i ? j - 1 : j;
    out.append(clean, i, lead - i);
    std::size_t k = j;
    while (k < clean.size() && static_cast<unsigned char>(clean[k]) >= 0x80) ++k;
    out += map_with(std::string_view(clean).substr(lead, k - lead), NFKC);
    i = k;
  }
  return out;
}

std::string _norm(std::string_view text) {
  std::string n = nfkc(text);
  if (is_ascii(n)) return n;
  std::string out;
  out.reserve(n.size());
  std::size_t i = 0;
  while (i < n.size()) {
    std::size_t at = i;
    char32_t cp = next_cp(n, i);
    switch (cp) {
      case 0x2018:
      case 0x2019: out.push_back('\''); break;
      case 0x201C:
      case 0x201D: out.push_back('"'); break;
      case 0x2013:
      case 0x2014: out.push_back('-'); break;
      case 0x00A0: out.push_back(' '); break;
      default: out.append(n, at, i - at);
    }
  }
  return out;
}

std::string casefold(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  return map_with(text, UTF8PROC_CASEFOLD);
}

// Lowered code point by code point through utf8proc; the kit's lowering is ASCII only.
std::string to_lower(std::string_view text) {
  std::string out;
  for (char32_t cp : decode(text)) out += encode(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  return out;
}

std::string upper_first(std::string_view text) {
  std::string clean = valid_utf8(text);
  if (clean.empty()) return clean;
  std::size_t i = 0;
  char32_t cp = next_cp(clean, i);
  return encode(static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)))) + clean.substr(i);
}

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) out.push_back(next_cp(text, i));
  return out;
}

std::string encode(char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  if (n <= 0) return "\xEF\xBF\xBD";
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string encode(const std::vector<char32_t>& cps) {
  std::string out;
  for (char32_t cp : cps) out += encode(cp);
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0, i = 0;
  while (i < text.size()) {
    next_cp(text, i);
    ++n;
  }
  return n;
}

std::size_t byte_offset(std::string_view text, std::size_t char_index) {
  std::size_t i = 0, n = 0;
  while (i < text.size() && n < char_index) {
    next_cp(text, i);
    ++n;
  }
  return i;
}

std::string cut_chars(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, byte_offset(text, n)));
}

std::string substr_chars(std::string_view text, std::size_t start, std::size_t end) {
  if (end < start) end = start;
  std::size_t b = byte_offset(text, start);
  std::size_t e = byte_offset(text, end);
  return std::string(text.substr(b, e - b));
}

bool is_letter_or_digit(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

bool is_letter(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool is_decimal_digit(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ND;
}

bool is_word_char(char32_t cp) {
  if (cp < 0x80) return cp == U'_' || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  return is_letter_or_digit(cp);
}

bool is_mark(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME: return true;
    default: return false;
  }
}

bool is_default_ignorable(char32_t cp) {
  if (cp < 0xAD) return false;
  if (utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->ignorable) return true;
  // The library flags assigned characters only; the property also reserves
  // these unassigned ones, which a newer font or system may render as nothing.
  return cp == 0x2065 || (cp >= 0xFFF0 && cp <= 0xFFF8) || (cp >= 0xE0000 && cp <= 0xE0FFF);
}

bool is_space(char32_t cp) {
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F)) return true;
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string strip(std::string_view text) {
  if (!text.empty() && static_cast<unsigned char>(text.front()) > 0x20 && static_cast<unsigned char>(text.front()) < 0x80 &&
      static_cast<unsigned char>(text.back()) > 0x20 && static_cast<unsigned char>(text.back()) < 0x80)
    return valid_utf8(text);   // nothing to strip at either end
  if (is_ascii(text)) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_space(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && is_space(static_cast<unsigned char>(text[e - 1]))) --e;
    return std::string(text.substr(b, e - b));
  }
  std::vector<char32_t> cps = decode(text);
  std::size_t b = 0, e = cps.size();
  while (b < e && is_space(cps[b])) ++b;
  while (e > b && is_space(cps[e - 1])) --e;
  return encode(std::vector<char32_t>(cps.begin() + static_cast<long>(b), cps.begin() + static_cast<long>(e)));
}

std::string collapse_ws(std::string_view text) {
  std::string out;
  bool pending = false;
  if (is_ascii(text)) {
    out.reserve(text.size());
    for (char c : text) {
      if (is_space(static_cast<unsigned char>(c))) {
        pending = !out.empty();
        continue;
      }
      if (pending) out.push_back(' ');
      pending = false;
      out.push_back(c);
    }
    return out;
  }
  for (char32_t cp : decode(text)) {
    if (is_space(cp)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out += encode(cp);
  }
  return out;
}

}  // namespace kavio::privacy
