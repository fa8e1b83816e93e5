// Full Unicode case mapping (ß to SS, final sigma, İ to i̇), the root locale's
// rules, through ICU opened on first use. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kavio::util {

enum class LetterCase { Lower, Upper };

// `utf8` in the given case. ValueError for text that is not UTF-8;
// DomainError "library_unavailable" when ICU cannot be opened.
std::string case_mapped(std::string_view utf8, LetterCase to);

}  // namespace kavio::util
