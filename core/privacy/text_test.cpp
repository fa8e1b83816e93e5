/*
 * Runs the text helpers and the Regex wrapper on fixed inputs and compares each result with a
 * literal. The two table-driven tests stream the input or the flags into the failure message,
 * which tells a failing row from its neighbours. No test shares state with another, so their order
 * does not matter.
 */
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
      // Only non-ASCII runs go through NFKC, each with the ASCII character
      // before it: marks still compose with it and reorder among themselves.
      {"cafe\u0301 au lait", "caf\u00E9 au lait"},
      {"a\u0323\u0302x", "\u1EADx"},     // reordered, then composed
      {"x\u1100\u1161y", "x\uAC00y"},   // Hangul jamo compose
      {"\u0301e", "\u0301e"},           // a leading mark has nothing to join
      {"A\u030A\uFB01\u0301", "\u00C5f\u00ED"},   // the ligature opens, its i takes the mark
      {"a\xFF\u0301", "a\uFFFD\u0301"},
  };
  for (const auto& c : cases) EXPECT_EQ(_norm(c.in), c.out) << c.in;
}

TEST(Norm, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split because a hex escape takes in every hex digit that follows; written in
  // one piece, the b would become part of the escape.
  EXPECT_EQ(_norm(std::string("a\xFF" "b")), "a\uFFFD" "b");
  // C3 opens a two-byte sequence, so a text that ends there is cut short and gives one U+FFFD.
  EXPECT_EQ(valid_utf8(std::string("\xC3")), "\uFFFD");
}

TEST(CaseFold, IsFullFolding) {
  EXPECT_EQ(casefold("Stra\u00DFe"), "strasse");
  EXPECT_EQ(casefold("STRASSE"), "strasse");
  EXPECT_EQ(casefold("JO MARSH"), "jo marsh");
  // The capital sharp s folds to two letters, as the small one does.
  EXPECT_EQ(casefold("\u1E9E \u03A3"), "ss \u03C3");
}

TEST(Chars, MarksAndDefaultIgnorables) {
  for (unsigned c : {0x0301u, 0x0345u, 0x0903u, 0x20DDu}) EXPECT_TRUE(is_mark(c)) << std::hex << c;
  for (unsigned c : {0x61u, 0x037Au, 0x00ADu}) EXPECT_FALSE(is_mark(c)) << std::hex << c;
  for (unsigned c : {0x00ADu, 0x200Bu, 0x200Du, 0x2060u, 0xFE0Fu, 0xFEFFu, 0x034Fu, 0x3164u, 0xE0041u, 0x2065u, 0xFFF0u, 0xE0002u, 0xE0FFFu})
    EXPECT_TRUE(is_default_ignorable(c)) << std::hex << c;
  // Neither set contains the other: U+0301 is a mark but not ignorable, U+00AD is ignorable but
  // not a mark, and U+034F is both.
  for (unsigned c : {0x20u, 0x61u, 0x00A0u, 0x0301u, 0x2028u, 0xFFF9u, 0xE1000u}) EXPECT_FALSE(is_default_ignorable(c)) << std::hex << c;
}

TEST(Chars, CountCutAndSlice) {
  // Six characters but seven bytes, since the first letter takes two.
  EXPECT_EQ(char_count("\u00C4rztin"), 6u);
  EXPECT_EQ(cut_chars("\u00C4rztin", 2), "\u00C4r");
  // The end index is exclusive: 2 to 4 takes the characters at 2 and 3.
  EXPECT_EQ(substr_chars("ab\u00E9cd", 2, 4), "\u00E9c");
  EXPECT_EQ(collapse_ws("  a \t b\n\nc  "), "a b c");
  EXPECT_EQ(strip("\u3000 x \n"), "x");
  EXPECT_EQ(strip("x y"), "x y");
  EXPECT_EQ(strip("\u00E9 \u00E9"), "\u00E9 \u00E9");
}

TEST(Regex, LiteralMatchesMetacharacters) {
  const std::string tricky = "a.b*c(d)[e]{f}|g+h?\\i$^";
  Regex re(regex_literal(tricky));
  EXPECT_TRUE(re.search("xx" + tricky + "yy"));
  // An unescaped dot would accept the X here.
  EXPECT_FALSE(re.search("aXb*c(d)[e]{f}|g+h?\\i$^"));
}

TEST(Regex, ReplaceAndSplit) {
  Regex re("[0-9]+");
  EXPECT_EQ(re.replace("a1b22c", "#"), "a#b#c");
  // The lookbehind consumes nothing, so the punctuation stays with its sentence and only the
  // blanks are dropped.
  auto parts = Regex("(?<=[.!?])\\s+").split("One. Two! Three");
  // ASSERT stops the test here, as parts[2] below would be out of range with fewer parts.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2], "Three");
}

TEST(Regex, DollarIsTheEndOfTheSubject) {
  struct Case {
    std::uint32_t flags;
    const char* subject;
    bool found;
  };
  const Case cases[] = {
      {Regex::None, "mail", true},
      {Regex::None, "mail\n", false},
      {Regex::None, "mail\r\n", false},
      {Regex::DotAll, "mail\n", false},
      {Regex::Caseless, "MAIL\n", false},
      {Regex::DollarBeforeNewline, "mail\n", true},
      {Regex::Multiline, "mail\nnext", true},
      {Regex::Multiline, "mail\n", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Regex("^mail$", c.flags).search(c.subject), c.found) << c.flags << " " << c.subject;
}

}  // namespace
}  // namespace kavio::privacy
