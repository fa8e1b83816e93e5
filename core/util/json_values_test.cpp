// The switch settings' yes and no: YAML 1.1's words in any case, numbers and
// booleans; other text is refused with the key named or read as the fallback.
#include "util/json_values.hpp"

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

}  // namespace
}  // namespace kavio::util
