#include "privacy/text.hpp"

#include <gtest/gtest.h>

#include "privacy/regex.hpp"

namespace kavio::privacy {
namespace {

TEST(Norm, FoldsQuotesDashesAndSpaces) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"\u2018a\u2019 \u201Cb\u201D", "'a' \"b\""},
      {"x\u2013y\u2014z", "x-y-z"},
      {"a\u00A0b", "a b"},
      {"\uFB01le", "file"},           // ligature expands under NFKC
      {"\uFF2A\uFF4F", "Jo"},         // full-width letters
      {"e\u0301", "\u00E9"},          // composed
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(_norm(c.in), c.out) << c.in;
}

TEST(Norm, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(_norm(std::string("a\xFF" "b")), "a\uFFFD" "b");
  EXPECT_EQ(valid_utf8(std::string("\xC3")), "\uFFFD");
}

TEST(CaseFold, IsFullFolding) {
  EXPECT_EQ(casefold("Stra\u00DFe"), "strasse");
  EXPECT_EQ(casefold("STRASSE"), "strasse");
  EXPECT_EQ(casefold("JO MARSH"), "jo marsh");
}

TEST(Chars, CountCutAndSlice) {
  EXPECT_EQ(char_count("\u00C4rztin"), 6u);
  EXPECT_EQ(cut_chars("\u00C4rztin", 2), "\u00C4r");
  EXPECT_EQ(substr_chars("ab\u00E9cd", 2, 4), "\u00E9c");
  EXPECT_EQ(collapse_ws("  a \t b\n\nc  "), "a b c");
  EXPECT_EQ(strip("\u3000 x \n"), "x");
}

TEST(Regex, LiteralMatchesMetacharacters) {
  const std::string tricky = "a.b*c(d)[e]{f}|g+h?\\i$^";
  Regex re(regex_literal(tricky));
  EXPECT_TRUE(re.search("xx" + tricky + "yy"));
  EXPECT_FALSE(re.search("aXb*c(d)[e]{f}|g+h?\\i$^"));
}

TEST(Regex, ReplaceAndSplit) {
  Regex re("[0-9]+");
  EXPECT_EQ(re.replace("a1b22c", "#"), "a#b#c");
  auto parts = Regex("(?<=[.!?])\\s+").split("One. Two! Three");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2], "Three");
}

}  // namespace
}  // namespace kavio::privacy
