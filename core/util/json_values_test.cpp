// The switch settings' yes and no: YAML 1.1's words in any case, numbers and
// booleans; other text is refused with the key named or read as the fallback.
#include "util/json_values.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavio::util {
namespace {

using nlohmann::ordered_json;

// Each row passes through yes_no first and then through both flag readers, so the table also
// checks that the strict and the lenient reader draw the same line between an answer and none.
TEST(SwitchSettings, YamlFalseWordsAreNoAndUnknownWordsAreNeither) {
  // An empty want stands for a value that is neither yes nor no.
  struct Case {
    ordered_json value;
    std::optional<bool> want;
  };
  // The number 2 is a yes because it is not zero, but the text "2" is no listed word and gives
  // none; text "0" and number 0 agree.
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
      // The fallback passed is the opposite of the wanted answer. For "no" the call gets true and
      // must still return false, so a reader that merely handed back its fallback would fail here.
      EXPECT_EQ(setting_flag(&c.value, "voice.enabled", !*c.want), *c.want) << c.value.dump();
      EXPECT_EQ(setting_flag_or(&c.value, !*c.want), *c.want) << c.value.dump();
    } else {
      try {
        setting_flag(&c.value, "voice.enabled", true);
        // Reached only when the call above did not throw; the failure is recorded and the loop
        // goes on to the remaining rows.
        ADD_FAILURE() << c.value.dump() << " was read as a switch";
      } catch (const ValueError& e) {
        // The whole message is compared, so a text that also quoted the refused value would fail.
        EXPECT_STREQ(e.what(), "voice.enabled must be true or false");
      }
      // Both fallbacks are tried, since a reader with a fixed answer would pass one of the two
      // lines.
      EXPECT_TRUE(setting_flag_or(&c.value, true)) << c.value.dump();
      EXPECT_FALSE(setting_flag_or(&c.value, false)) << c.value.dump();
    }
  }
  // A default-built JSON value is null; together with the null pointer below it covers a key that
  // is present without a value and a key that is absent.
  const ordered_json null_value;
  EXPECT_TRUE(setting_flag(nullptr, "voice.enabled", true));
  EXPECT_FALSE(setting_flag(&null_value, "voice.enabled", false));
  // Data keeps its plain truth: a non-empty text is true there.
  EXPECT_TRUE(truthy(ordered_json("no")));
}

TEST(SharedKit, TextHelpersTrimCollapseAndCutOnByteAndCharacterBounds) {
  struct Case { std::string in, trimmed, collapsed; };
  // Inner blanks survive trimming, while collapsing turns each run into one space: the newline and
  // tab before "c" become a single blank. Vertical tab and form feed count as blanks too.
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
  // The second argument replaces the blanks as the set of characters to strip.
  EXPECT_EQ(trim("--x--", "-"), "x");
  EXPECT_EQ(trim_end("  x  "), "  x");
  EXPECT_EQ(lower_trim("  Yes\n"), "yes");
  // "é" is two bytes: a cut inside it keeps the whole character out.
  EXPECT_EQ(cut("caf\xc3\xa9!", 4), "caf");
  // The limit covers the kept text and not the suffix: five bytes of "café" stay and three dots
  // follow, eight bytes in all.
  EXPECT_EQ(cut("caf\xc3\xa9!", 5, "..."), "caf\xc3\xa9...");
  // A text within the limit comes back without the suffix.
  EXPECT_EQ(cut("short", 10, "..."), "short");
  EXPECT_TRUE(starts_with_ci("Re: hello", "RE:"));
  // A text shorter than the prefix is no match, though its one letter agrees.
  EXPECT_FALSE(starts_with_ci("R", "re"));
}

TEST(SharedKit, FieldReadersFallBackOnAnyOtherKind) {
  // One key for each kind of scalar, so every reader meets its own kind and the others.
  const ordered_json o = {{"t", "x"}, {"i", 7}, {"d", 2.5}, {"b", true}, {"n", nullptr}};
  EXPECT_EQ(text_of(o, "t"), "x");
  for (const char* k : {"i", "d", "b", "n", "missing"}) EXPECT_EQ(text_of(o, k, "-"), "-") << k;
  for (const char* k : {"t", "i", "n", "missing"}) EXPECT_FALSE(bool_of(o, k)) << k;
  EXPECT_EQ(int_of(o, "i"), 7);
  // 2.5 is not rounded to 2: a float is no whole number and yields the fallback.
  EXPECT_EQ(int_of(o, "d", -1), -1);
  EXPECT_EQ(int_of(o, "t", -1), -1);
  EXPECT_DOUBLE_EQ(number_of(o, "d"), 2.5);
  EXPECT_DOUBLE_EQ(number_of(o, "i"), 7.0);
  // A boolean is not taken for the number 1.
  EXPECT_DOUBLE_EQ(number_of(o, "b", -1.0), -1.0);
  EXPECT_TRUE(bool_of(o, "b"));
  EXPECT_EQ(text_of(ordered_json::array({1}), "t", "none"), "none");
}

// Each variant on every kind a field can hold: text, empty text, a whole
// number, a float, a boolean, null, a list, a mapping, no such key, and a
// value that is no object at all.
TEST(SharedKit, TextVariantsShowRefuseOrFallBackByKind) {
  // The list starts with a number, so its braces build an array; the braces of "m" hold a name and
  // value pair and build an object.
  const ordered_json o = {{"t", "x\xc3\xa9"}, {"e", ""},        {"i", 7},
                          {"d", 2.5},          {"b", true},       {"n", nullptr},
                          {"l", {1, "\xc3\xa9"}}, {"m", {{"k", 1}}}};
  struct Case {
    const char* key;
    std::string as_dump, as_compact, as_readable;
    std::optional<std::string> refused;  // none: no value; "!": refused
    bool required;
  };
  // The rows show where the writers part: dump() leaves é as its two bytes, both json_text forms
  // escape it, and the readable form puts a blank after commas and colons. Null gives "-" where a
  // fallback is passed and empty text where a form is.
  const std::vector<Case> cases = {
      {"t", "x\xc3\xa9", "x\xc3\xa9", "x\xc3\xa9", "x\xc3\xa9", true},
      {"e", "", "", "", "", true},
      {"i", "7", "7", "7", "!", false},
      {"d", "2.5", "2.5", "2.5", "!", false},
      {"b", "true", "true", "true", "!", false},
      {"n", "-", "", "", std::nullopt, false},
      {"l", "[1,\"\xc3\xa9\"]", "[1,\"\\u00e9\"]", "[1, \"\\u00e9\"]", "!", false},
      {"m", "{\"k\":1}", "{\"k\":1}", "{\"k\": 1}", "!", false},
      {"missing", "-", "", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_or_json(o, c.key, "-"), c.as_dump) << c.key;
    EXPECT_EQ(text_or_json(o, c.key, JsonForm::Compact), c.as_compact) << c.key;
    EXPECT_EQ(text_or_json(o, c.key, JsonForm::Readable), c.as_readable) << c.key;
    bool refused = false;
    std::optional<std::string> got;
    try {
      got = text_or_refused(o, c.key, [] { throw std::runtime_error("refused"); });
    } catch (const std::runtime_error&) {
      refused = true;
    }
    // The thrown refusal is folded into the "!" mark, so one comparison tells a text, no value and
    // a refusal apart.
    EXPECT_EQ(refused ? std::optional<std::string>("!") : got, c.refused) << c.key;
    bool required_refused = false;
    try {
      EXPECT_EQ(required_text(o, c.key, [] { throw std::runtime_error("refused"); }), *c.refused) << c.key;
    } catch (const std::runtime_error&) {
      required_refused = true;
    }
    EXPECT_EQ(required_refused, !c.required) << c.key;
  }
  // No object: the fallback, none, or the refusal.
  for (const ordered_json& v : {ordered_json(), ordered_json("t"), ordered_json::array({"t"})}) {
    EXPECT_EQ(text_or_json(v, "t", "-"), "-") << v.dump();
    EXPECT_EQ(text_or_json(v, "t", JsonForm::Compact), "") << v.dump();
    EXPECT_EQ(text_or_refused(v, "t", [] { throw std::runtime_error("refused"); }), std::nullopt) << v.dump();
    EXPECT_THROW(required_text(v, "t", [] { throw std::runtime_error("refused"); }), std::runtime_error) << v.dump();
  }
  // A refusal that returns is still a refusal.
  EXPECT_THROW(text_or_refused(o, "i", [] {}), ValueError);
  // The callback returns here, so the ValueError thrown after it is what the caller sees.
  EXPECT_THROW(required_text(o, "missing", [] {}), ValueError);
  // The stored text itself, not a copy.
  EXPECT_EQ(&required_text(o, "t", [] {}), &o["t"].get_ref<const std::string&>());
}

TEST(SharedKit, TextAtFollowsEachLevelAndFallsBackWhereOneIsMissing) {
  // Leaves of several kinds under different depths: "imap" and "top" hold text where a longer path
  // expects an object, so following them further must end in the fallback.
  const ordered_json cfg = {{"microsoft", {{"graph_url", "https://g"}, {"tenant", 3}, {"none", nullptr}}},
                            {"messages", {{"signal", {{"account", "+1"}}}, {"imap", "text"}}},
                            {"top", "t"}};
  struct Case {
    std::initializer_list<const char*> path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"microsoft", "graph_url"}, "https://g"},
      {{"messages", "signal", "account"}, "+1"},
      {{"top"}, "t"},
      {{"microsoft", "tenant"}, "-"},
      {{"microsoft", "none"}, "-"},
      {{"microsoft", "missing"}, "-"},
      {{"missing", "graph_url"}, "-"},
      {{"messages", "imap", "host"}, "-"},
      {{"top", "t"}, "-"},
      {{"microsoft"}, "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_at(cfg, c.path, "-"), c.want) << *c.path.begin();
  EXPECT_EQ(text_at(cfg, {"messages", "signal", "missing"}), "");
  // The object sits inside a list, and a path of keys does not look into lists.
  EXPECT_EQ(text_at(ordered_json::array({cfg}), {"top"}, "-"), "-");
  // With no keys to follow, the starting value itself is the answer.
  EXPECT_EQ(text_at(ordered_json("t"), {}, "-"), "t");
}

}  // namespace
}  // namespace kavio::util
