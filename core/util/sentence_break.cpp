/*
 * Splits UTF-8 text into sentences in three steps: decode and check it into UTF-16, let ICU walk
 * the sentence boundaries, then cut the original bytes at those boundaries. The byte_at table
 * links the two encodings, so the results are slices of the input and nothing is converted back.
 * ICU functions are looked up where they are first called, so invalid or empty text is settled
 * without them.
 */
#include "util/sentence_break.hpp"

#include <unicode/ubrk.h>

#include "util/errors.hpp"
#include "util/on_demand.hpp"
#include "util/utf8.hpp"

#ifndef KAVIO_ICUUC_SONAME
#error "KAVIO_ICUUC_SONAME names the ICU common library to open"
#endif

namespace kavio::util {

namespace {

KAVIO_ON_DEMAND_LIBRARY(sb_icu, KAVIO_ICUUC_SONAME, "ICU")

// ICU's entry points carry its version in their names (ubrk_open_72), so the
// symbol is looked up by the macro-expanded name.
#define KAVIO_SB_STR2(x) #x
#define KAVIO_SB_STR(x) KAVIO_SB_STR2(x)
#define KAVIO_SB_ICU(name)                                                                          \
  ([]() -> decltype(&::name) {                                                                      \
    static const auto fn = reinterpret_cast<decltype(&::name)>(sb_icu().symbol(KAVIO_SB_STR(name))); \
    return fn;                                                                                      \
  }())

bool sb_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::vector<SentenceSpan> sentences(std::string_view utf8) {
  // UTF-16 for ICU, with the UTF-8 offset of every UTF-16 unit so the
  // boundaries map back to bytes.
  std::u16string units;
  std::vector<std::size_t> byte_at;
  units.reserve(utf8.size());
  byte_at.reserve(utf8.size() + 1);
  std::size_t pos = 0;
  char32_t cp;
  while (pos < utf8.size()) {
    const std::size_t start = pos;
    if (!next_code_point(utf8, pos, cp)) throw ValueError("text is not UTF-8");
    // Both halves of a surrogate pair map to the same starting byte. U+1F600 gives v = 0xF600, so
    // the units are 0xD83D and 0xDE00, and its four bytes take two table entries.
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
      byte_at.push_back(start);
      byte_at.push_back(start);
    } else {
      units.push_back(static_cast<char16_t>(cp));
      byte_at.push_back(start);
    }
  }
  // The last boundary equals units.size(), one past the last unit, so the table needs this extra
  // entry to give the final sentence its end.
  byte_at.push_back(utf8.size());
  std::vector<SentenceSpan> out;
  if (units.empty()) return out;

  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* it = KAVIO_SB_ICU(ubrk_open)(UBRK_SENTENCE, "", reinterpret_cast<const UChar*>(units.data()),
                                             static_cast<int32_t>(units.size()), &status);
  if (U_FAILURE(status) || it == nullptr) {
    if (it != nullptr) KAVIO_SB_ICU(ubrk_close)(it);
    throw ValueError("sentence breaking failed");
  }
  const auto close = KAVIO_SB_ICU(ubrk_close);
  const auto next = KAVIO_SB_ICU(ubrk_next);
  std::int32_t from = KAVIO_SB_ICU(ubrk_first)(it);
  for (std::int32_t to = next(it); to != UBRK_DONE; from = to, to = next(it)) {
    const std::string_view part = utf8.substr(byte_at[static_cast<std::size_t>(from)],
                                              byte_at[static_cast<std::size_t>(to)] - byte_at[static_cast<std::size_t>(from)]);
    std::size_t end = part.size();
    while (end > 0 && sb_blank(part[end - 1])) --end;
    // A blank-only part at the very start has no sentence to join, so it falls through and becomes
    // an entry with empty text and the blanks as its gap; dropping it would lose bytes.
    if (end == 0 && !out.empty()) {
      out.back().gap += std::string(part);   // blanks alone belong to the sentence before
      continue;
    }
    out.push_back({std::string(part.substr(0, end)), std::string(part.substr(end))});
  }
  close(it);
  return out;
}

}  // namespace kavio::util
