// Sentences of a text by Unicode's sentence boundaries (ICU's sentence break
// iterator, the root locale's rules), through ICU opened on first use. Safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavio::util {

struct SentenceSpan {
  std::string text;  // the sentence without its trailing blanks
  std::string gap;   // the blanks and line breaks after it, so the parts join back to the text
};

// The text's sentences in order; their texts and gaps put together give the
// text back byte for byte. ValueError for text that is not UTF-8;
// DomainError "library_unavailable" when ICU cannot be opened.
std::vector<SentenceSpan> sentences(std::string_view utf8);

}  // namespace kavio::util
