/*
 * Changes the case of UTF-8 text by way of UTF-16, the form ICU's case functions take. case_mapped
 * decodes the input with to_utf16, which rejects malformed text, runs the ICU function for the
 * wanted case, and encodes the result with to_utf8. The ICU functions are looked up by name when
 * first needed, and each pointer is kept in a function-local static.
 */
#include "util/unicode_case.hpp"

#include <unicode/ustring.h>

#include <vector>

#include "util/errors.hpp"
#include "util/on_demand.hpp"
#include "util/utf8.hpp"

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
  // Enough for the whole result: one to three bytes give one unit, and four bytes give two.
  out.reserve(in.size());
  std::size_t pos = 0;
  char32_t cp;
  while (pos < in.size()) {
    if (!next_code_point(in, pos, cp)) throw ValueError("text is not UTF-8");
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xF600 here, whose top bits give 0xD83D and low ten bits 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string to_utf8(const char16_t* in, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace

std::string case_mapped(std::string_view utf8, LetterCase to) {
  const std::u16string src = to_utf16(utf8);
  // Returning here means empty text does not need ICU to be present.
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
      // On overflow ICU returns the full length needed, so the second attempt has room for the
      // text and a terminator.
      dest.resize(static_cast<std::size_t>(n) + 1);
      continue;
    }
    // ICU's warnings are negative codes and pass this test; only real errors throw.
    if (U_FAILURE(status)) throw ValueError("case mapping failed");
    return to_utf8(reinterpret_cast<const char16_t*>(dest.data()), static_cast<std::size_t>(n));
  }
  throw ValueError("case mapping failed");
}

}  // namespace kavio::util
