// The switch settings' yes and no: YAML 1.1's words in any case, numbers and
// booleans; other text is refused with the key named or read as the fallback.
#include "util/json_values.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kavio::util {
namespace {

using nlohmann::ordered_json;

TEST(SwitchSettings, YamlFalseWordsAreNoAndUnknownWordsAreNeither) {
  struct Case {
    ordered_json value;
    std::optional<bool> want;
  };
  const std::vector<Case> cases = {
      {"no", false},   {"No", false},     {"NO", false},   {"n", false},     {"N", false},   {"off", false},
      {"OFF", false},  {"false", false},  {"False", false}, {"0", false},    {"", false},    {"  no ", false},
      {"yes", true},   {"Y", true},       {"TRUE", true},  {"On", true},     {"1", true},    {false, false},
      {true, true},    {0, false},        {2, true},       {0.0, false},     {"nope", std::nullopt},
      {"maybe", std::nullopt},            {"2", std::nullopt},              {"no way", std::nullopt},
      {ordered_json::array({"no"}), std::nullopt},          {ordered_json::object(), std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(yes_no(c.value), c.want) << c.value.dump();
    if (c.want) {
      EXPECT_EQ(setting_flag(&c.value, "voice.enabled", !*c.want), *c.want) << c.value.dump();
      EXPECT_EQ(setting_flag_or(&c.value, !*c.want), *c.want) << c.value.dump();
    } else {
      try {
        setting_flag(&c.value, "voice.enabled", true);
        ADD_FAILURE() << c.value.dump() << " was read as a switch";
      } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "voice.enabled must be true or false");
      }
      EXPECT_TRUE(setting_flag_or(&c.value, true)) << c.value.dump();
      EXPECT_FALSE(setting_flag_or(&c.value, false)) << c.value.dump();
    }
  }
  const ordered_json null_value;
  EXPECT_TRUE(setting_flag(nullptr, "voice.enabled", true));
  EXPECT_FALSE(setting_flag(&null_value, "voice.enabled", false));
  // Data keeps its plain truth: a non-empty text is true there.
  EXPECT_TRUE(truthy(ordered_json("no")));
}

TEST(SharedKit, TextHelpersTrimCollapseAndCutOnByteAndCharacterBounds) {
  struct Case { std::string in, trimmed, collapsed; };
  const std::vector<Case> cases = {
      {"", "", ""},
      {" \t\r\n", "", ""},
      {"  a  b\n\tc ", "a  b\n\tc", "a b c"},
      {"\vword\f", "word", "word"},
      {"caf\xc3\xa9  ", "caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
    EXPECT_EQ(collapse(c.in), c.collapsed) << c.in;
  }
  EXPECT_EQ(trim("--x--", "-"), "x");
  EXPECT_EQ(trim_end("  x  "), "  x");
  EXPECT_EQ(lower_trim("  Yes\n"), "yes");
  // "é" is two bytes: a cut inside it keeps the whole character out.
  EXPECT_EQ(cut("caf\xc3\xa9!", 4), "caf");
  EXPECT_EQ(cut("caf\xc3\xa9!", 5, "..."), "caf\xc3\xa9...");
  EXPECT_EQ(cut("short", 10, "..."), "short");
  EXPECT_TRUE(starts_with_ci("Re: hello", "RE:"));
  EXPECT_FALSE(starts_with_ci("R", "re"));
}

TEST(SharedKit, FieldReadersFallBackOnAnyOtherKind) {
  const ordered_json o = {{"t", "x"}, {"i", 7}, {"d", 2.5}, {"b", true}, {"n", nullptr}};
  EXPECT_EQ(text_of(o, "t"), "x");
  for (const char* k : {"i", "d", "b", "n", "missing"}) EXPECT_EQ(text_of(o, k, "-"), "-") << k;
  for (const char* k : {"t", "i", "n", "missing"}) EXPECT_FALSE(bool_of(o, k)) << k;
  EXPECT_EQ(int_of(o, "i"), 7);
  EXPECT_EQ(int_of(o, "d", -1), -1);
  EXPECT_EQ(int_of(o, "t", -1), -1);
  EXPECT_DOUBLE_EQ(number_of(o, "d"), 2.5);
  EXPECT_DOUBLE_EQ(number_of(o, "i"), 7.0);
  EXPECT_DOUBLE_EQ(number_of(o, "b", -1.0), -1.0);
  EXPECT_TRUE(bool_of(o, "b"));
  EXPECT_EQ(text_of(ordered_json::array({1}), "t", "none"), "none");
}

}  // namespace
}  // namespace kavio::util
