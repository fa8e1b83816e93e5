// Sentence boundaries: where a text breaks, and that the parts give the text
// back byte for byte.
#include <gtest/gtest.h>

#include "util/sentence_break.hpp"

namespace kavio::util {
namespace {

// Each case checks the trimmed sentences and then the rejoined text, so a blank lost or put in the
// wrong place shows up even though gaps are not compared on their own.
TEST(SentenceBreak, SplitsAtSentenceEndsAndKeepsTheText) {
  // Some literals are split, as in "\x99" "ai", because a hex escape takes in every hex digit
  // after it and would swallow the "a".
  const struct {
    const char* text;
    std::vector<std::string> sentences;
  } cases[] = {
      {"Sent! Anna has the file now.", {"Sent!", "Anna has the file now."}},
      {"Erledigt, die Nachricht ist raus. Noch etwas?", {"Erledigt, die Nachricht ist raus.", "Noch etwas?"}},
      {"J\xE2\x80\x99" "ai envoy\xC3\xA9 le mail \xC3\xA0 Anna. \xC2\xBF" "Algo m\xC3\xA1s?",
       {"J\xE2\x80\x99" "ai envoy\xC3\xA9 le mail \xC3\xA0 Anna.", "\xC2\xBF" "Algo m\xC3\xA1s?"}},
      {"Done: I sent it.\nI booked lunch.", {"Done: I sent it.", "I booked lunch."}},
      {"Version 2.5 is out.", {"Version 2.5 is out."}},
      {"", {}},
      {"No stop at the end", {"No stop at the end"}},
  };
  for (const auto& c : cases) {
    const auto parts = sentences(c.text);
    std::vector<std::string> got;
    std::string joined;
    for (const auto& p : parts) {
      got.push_back(p.text);
      joined += p.text + p.gap;
    }
    EXPECT_EQ(got, c.sentences) << c.text;
    EXPECT_EQ(joined, c.text);
  }
  // 0xFF cannot occur in UTF-8, so decoding throws before ICU is asked for anything.
  EXPECT_THROW(sentences("\xFF"), std::exception);
}

}  // namespace
}  // namespace kavio::util
