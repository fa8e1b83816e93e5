#include "util/unicode_case.hpp"

#include <unicode/ustring.h>

#include <vector>

#include "util/errors.hpp"
#include "util/on_demand.hpp"

#ifndef KAVIO_ICUUC_SONAME
#error "KAVIO_ICUUC_SONAME names the ICU common library to open"
#endif

namespace kavio::util {

namespace {

KAVIO_ON_DEMAND_LIBRARY(icu, KAVIO_ICUUC_SONAME, "ICU")

// ICU's entry points carry its version in their names (u_strToUpper_72), so
// the symbol is looked up by the macro-expanded name.
#define KAVIO_ICU_STR2(x) #x
#define KAVIO_ICU_STR(x) KAVIO_ICU_STR2(x)
#define KAVIO_ICU(name)                                                                          \
  ([]() -> decltype(&::name) {                                                                   \
    static const auto fn = reinterpret_cast<decltype(&::name)>(icu().symbol(KAVIO_ICU_STR(name))); \
    return fn;                                                                                   \
  }())

std::u16string to_utf16(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0;
  while (i < in.size()) {
    const unsigned c = p[i];
    unsigned cp;
    std::size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
    else throw ValueError("text is not UTF-8");
    if (i + len > in.size()) throw ValueError("text is not UTF-8");
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) throw ValueError("text is not UTF-8");
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    static constexpr unsigned MIN_FOR_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN_FOR_LEN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      throw ValueError("text is not UTF-8");
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string to_utf8(const char16_t* in, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    unsigned cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::string case_mapped(std::string_view utf8, LetterCase to) {
  const std::u16string src = to_utf16(utf8);
  if (src.empty()) return {};
  const auto map = to == LetterCase::Upper ? KAVIO_ICU(u_strToUpper) : KAVIO_ICU(u_strToLower);
  // Full mappings at most triple a text's UTF-16 length; one retry covers
  // anything longer.
  std::vector<UChar> dest(src.size() * 3 + 4);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = map(dest.data(), static_cast<int32_t>(dest.size()), reinterpret_cast<const UChar*>(src.data()),
                          static_cast<int32_t>(src.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      dest.resize(static_cast<std::size_t>(n) + 1);
      continue;
    }
    if (U_FAILURE(status)) throw ValueError("case mapping failed");
    return to_utf8(reinterpret_cast<const char16_t*>(dest.data()), static_cast<std::size_t>(n));
  }
  throw ValueError("case mapping failed");
}

}  // namespace kavio::util
