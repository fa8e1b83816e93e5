/*
 * Pins down what the settings readers return for configured values of the right kind, the wrong
 * kind and just outside their bounds. Most checks are tables: each row is placed into an otherwise
 * empty section, read back through the public reader and compared with the expected value, with
 * the key or configuration printed on failure. Further checks feed configurations whose root or
 * sections have the wrong kind, and the shipped defaults from kavio::config. Expected defaults are
 * mostly written out as literals, so changing a default in the settings header means changing them
 * here too.
 */
#include "responsibility/settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.hpp"

using kavio::responsibility::BackgroundSettings;
using kavio::responsibility::read_background_settings;
using nlohmann::ordered_json;

namespace {

// Marks a row whose key is left out altogether. It has to differ from nullptr, which stands for a
// key that is present with a JSON null; the loops test is_discarded before they write the key.
const ordered_json ABSENT = ordered_json::value_t::discarded;

// Every form of each background key as the case jobs read it where it was
// used: a whole number only as a whole number, the switch only when exactly
// true, anything else the default.
TEST(BackgroundSettings, EveryFormOfEveryKeyReadsAsTheCaseJobsReadIt) {
  // Returns the field as JSON so that the int fields and the one bool share a single comparison.
  // JSON equality keeps false and 0 apart, so a switch read as a number would not match.
  const auto field = [](const BackgroundSettings& b, const std::string& key) -> ordered_json {
    if (key == "revisit_base_minutes") return b.revisit_base_minutes;
    if (key == "revisit_max_minutes") return b.revisit_max_minutes;
    if (key == "max_revisits") return b.max_revisits;
    if (key == "ordered_jobs") return b.ordered_jobs;
    if (key == "min_wake_minutes") return b.min_wake_minutes;
    if (key == "max_wait_days") return b.max_wait_days;
    // A key in the table with no branch above is reported by name, and the null returned then
    // matches none of the expected values.
    ADD_FAILURE() << key;
    return nullptr;
  };
  // The value put into the configuration and the value that must come back.
  struct Form {
    const char* key;
    ordered_json given, read;
  };
  const std::vector<Form> forms = {
      {"revisit_base_minutes", ABSENT, 15},   {"revisit_base_minutes", 30, 30},
      {"revisit_base_minutes", 0, 0},         {"revisit_base_minutes", -5, -5},
      {"revisit_base_minutes", 30.5, 15},     {"revisit_base_minutes", "30", 15},
      {"revisit_base_minutes", true, 15},     {"revisit_base_minutes", nullptr, 15},
      {"revisit_max_minutes", ABSENT, 1440},  {"revisit_max_minutes", 100, 100},
      {"revisit_max_minutes", 100.0, 1440},   {"revisit_max_minutes", false, 1440},
      {"max_revisits", ABSENT, 6},            {"max_revisits", 2, 2},
      {"max_revisits", 0, 0},                 {"max_revisits", "2", 6},
      {"ordered_jobs", ABSENT, false},        {"ordered_jobs", true, true},
      {"ordered_jobs", false, false},         {"ordered_jobs", "true", false},
      {"ordered_jobs", "yes", false},         {"ordered_jobs", 1, false},
      {"min_wake_minutes", ABSENT, 5},        {"min_wake_minutes", 10, 10},
      {"min_wake_minutes", ordered_json::array(), 5},
      {"max_wait_days", ABSENT, 7},           {"max_wait_days", 2, 2},
      {"max_wait_days", 2.5, 7},              {"max_wait_days", ordered_json::object(), 7},
  };
  for (const auto& f : forms) {
    ordered_json cfg{{"background", ordered_json::object()}};
    // Without this test the absent rows would store a discarded value under the key and no longer
    // exercise a missing one.
    if (!f.given.is_discarded()) cfg["background"][f.key] = f.given;
    EXPECT_EQ(field(read_background_settings(cfg), f.key), f.read)
        << f.key << " given " << (f.given.is_discarded() ? "nothing" : f.given.dump());
  }
}

TEST(BackgroundSettings, AConfigurationWithoutABackgroundMappingReadsTheDefaults) {
  // The first three have no background section, at a null, object or array root; the last two have
  // one that is text or a list. Both groups must end in the same defaults without an exception.
  for (const ordered_json& cfg : {ordered_json(nullptr), ordered_json::object(), ordered_json::array(),
                                  ordered_json{{"background", "on"}}, ordered_json{{"background", {1, 2}}}}) {
    const auto b = read_background_settings(cfg);
    EXPECT_EQ(b.revisit_base_minutes, 15) << cfg.dump();
    EXPECT_EQ(b.revisit_max_minutes, 1440) << cfg.dump();
    EXPECT_EQ(b.max_revisits, 6) << cfg.dump();
    EXPECT_FALSE(b.ordered_jobs) << cfg.dump();
    EXPECT_EQ(b.min_wake_minutes, 5) << cfg.dump();
    EXPECT_EQ(b.max_wait_days, 7) << cfg.dump();
  }
}

TEST(BackgroundSettings, TheShippedDefaultsReadWhole) {
  // The expected numbers equal the struct's initialisers, so this fails if the shipped
  // configuration sets a background value that differs from them.
  const auto b = read_background_settings(kavio::config::DEFAULTS());
  EXPECT_EQ(b.revisit_base_minutes, 15);
  EXPECT_EQ(b.revisit_max_minutes, 1440);
  EXPECT_EQ(b.max_revisits, 6);
  EXPECT_FALSE(b.ordered_jobs);
  EXPECT_EQ(b.min_wake_minutes, 5);
  EXPECT_EQ(b.max_wait_days, 7);
}

// The duties' leads: a whole number within its bounds, else the default.
TEST(DutyLeadSettings, EveryFormOfTheLeadsReadsAsTheDutiesReadIt) {
  using kavio::responsibility::read_deadline_watch_settings;
  using kavio::responsibility::read_meeting_brief_settings;
  // Both edges, 1 and 90, are accepted, and their outer neighbours 0 and 91 give 7. A reader that
  // clamped would return 1 and 90 for those two, so the rows tell falling back from clamping.
  const std::vector<std::pair<ordered_json, int>> days = {
      {ABSENT, 7}, {1, 1},     {90, 90},  {0, 7},      {91, 7},   {-2, 7},
      {30, 30},    {10.5, 7},  {"10", 7}, {true, 7},   {nullptr, 7},
  };
  for (const auto& [given, read] : days) {
    ordered_json cfg{{"deadline_watch", ordered_json::object()}};
    if (!given.is_discarded()) cfg["deadline_watch"]["lead_days"] = given;
    EXPECT_EQ(read_deadline_watch_settings(cfg).lead_days, read) << cfg.dump();
  }
  // The same pattern with the bounds 1 and 2880: 2881 gives 720, not 2880, and 30.0 gives 720
  // although 30 is accepted.
  const std::vector<std::pair<ordered_json, int>> minutes = {
      {ABSENT, 720}, {1, 1},       {2880, 2880}, {0, 720},     {2881, 720},
      {30, 30},      {30.0, 720},  {"30", 720},  {false, 720}, {ordered_json::array(), 720},
  };
  for (const auto& [given, read] : minutes) {
    ordered_json cfg{{"meeting_brief", ordered_json::object()}};
    if (!given.is_discarded()) cfg["meeting_brief"]["lead_minutes"] = given;
    EXPECT_EQ(read_meeting_brief_settings(cfg).lead_minutes, read) << cfg.dump();
  }
  // A null root, then sections that are a number and a text where an object is expected; neither
  // may throw, and both leads keep their defaults.
  for (const ordered_json& cfg : {ordered_json(nullptr), ordered_json{{"deadline_watch", 3}, {"meeting_brief", "x"}}}) {
    EXPECT_EQ(read_deadline_watch_settings(cfg).lead_days, 7) << cfg.dump();
    EXPECT_EQ(read_meeting_brief_settings(cfg).lead_minutes, 720) << cfg.dump();
  }
  // The shipped configuration leaves both to their defaults.
  EXPECT_EQ(read_deadline_watch_settings(kavio::config::DEFAULTS()).lead_days, 7);
  EXPECT_EQ(read_meeting_brief_settings(kavio::config::DEFAULTS()).lead_minutes, 720);
}

// The social attention duty's keys as its reasons read them where they were
// used: the lookahead only as a whole number in 1 ... 30, the date words
// only as a non-empty list of texts none blank, the unanswered horizon as a
// whole number at least 1 and held to 3650.
TEST(SocialAttentionSettings, EveryFormOfEveryKeyReadsAsTheReasonsReadIt) {
  using kavio::responsibility::read_social_attention_settings;
  // Spelled out instead of taken from DEFAULT_DATE_WORDS(), so a change to the default words shows
  // up as a failure. The braces build an array, as the elements are plain strings and not
  // key-value pairs.
  const ordered_json words = {"birthday", "geburtstag"};
  struct Form {
    const char* section;
    const char* key;
    ordered_json given, read;
  };
  // The upper bounds behave differently on purpose of the table: a lookahead of 31 falls back to
  // 7, while a horizon of 99999 is held to 3650. For the date words, " spaced " comes back with
  // its blanks, since blankness is tested without trimming, and a single bad entry such as 3 or a
  // tab and newline brings back the whole default list.
  const std::vector<Form> forms = {
      {"social_attention", "lookahead_days", ABSENT, 7},
      {"social_attention", "lookahead_days", 1, 1},
      {"social_attention", "lookahead_days", 30, 30},
      {"social_attention", "lookahead_days", 0, 7},
      {"social_attention", "lookahead_days", 31, 7},
      {"social_attention", "lookahead_days", -3, 7},
      {"social_attention", "lookahead_days", 10.5, 7},
      {"social_attention", "lookahead_days", "10", 7},
      {"social_attention", "lookahead_days", true, 7},
      {"social_attention", "date_words", ABSENT, words},
      {"social_attention", "date_words", {"Jahrestag"}, {"Jahrestag"}},
      {"social_attention", "date_words", {" spaced ", "name day"}, {" spaced ", "name day"}},
      {"social_attention", "date_words", ordered_json::array(), words},
      {"social_attention", "date_words", {"ok", " "}, words},
      {"social_attention", "date_words", {"ok", "\t\n"}, words},
      {"social_attention", "date_words", {"ok", 3}, words},
      {"social_attention", "date_words", "birthday", words},
      {"unanswered", "horizon_days", ABSENT, 14},
      {"unanswered", "horizon_days", 1, 1},
      {"unanswered", "horizon_days", 3650, 3650},
      {"unanswered", "horizon_days", 99999, 3650},
      {"unanswered", "horizon_days", 0, 14},
      {"unanswered", "horizon_days", -1, 14},
      {"unanswered", "horizon_days", 2.0, 14},
      {"unanswered", "horizon_days", "30", 14},
      {"unanswered", "horizon_days", false, 14},
  };
  for (const auto& f : forms) {
    // A fresh configuration with one section per row, so no row can lean on a value set by an
    // earlier one.
    ordered_json cfg{{f.section, ordered_json::object()}};
    if (!f.given.is_discarded()) cfg[f.section][f.key] = f.given;
    const auto s = read_social_attention_settings(cfg);
    // Copied into a std::string because comparing f.key with a literal would compare pointers, not
    // text.
    const std::string key = f.key;
    // Any key other than the first two is read from horizon_days, so a row for a new key needs its
    // own branch here.
    const ordered_json got = key == "lookahead_days" ? ordered_json(s.lookahead_days)
                             : key == "date_words"   ? ordered_json(s.date_words)
                                                     : ordered_json(s.horizon_days);
    EXPECT_EQ(got, f.read) << f.key << " given " << (f.given.is_discarded() ? "nothing" : f.given.dump());
  }
  // The time zone is a key at the root, not inside a section. Empty text and a number both give
  // "UTC", as does a root that is not an object.
  const std::vector<std::pair<ordered_json, std::string>> zones = {
      {ordered_json::object(), "UTC"},
      {{{"timezone", "Europe/Berlin"}}, "Europe/Berlin"},
      {{{"timezone", ""}}, "UTC"},
      {{{"timezone", 2}}, "UTC"},
      {ordered_json(nullptr), "UTC"},
  };
  for (const auto& [cfg, zone] : zones) EXPECT_EQ(read_social_attention_settings(cfg).zone, zone) << cfg.dump();
  // A null root, then one mistyped section at a time with the other absent, so wrong-kind and
  // missing sections are checked side by side.
  for (const ordered_json& cfg : {ordered_json(nullptr), ordered_json{{"social_attention", "on"}},
                                  ordered_json{{"unanswered", {1}}}}) {
    const auto s = read_social_attention_settings(cfg);
    EXPECT_EQ(s.lookahead_days, 7) << cfg.dump();
    EXPECT_EQ(s.date_words, kavio::social_attention::DEFAULT_DATE_WORDS()) << cfg.dump();
    EXPECT_EQ(s.horizon_days, 14) << cfg.dump();
  }
  // The zone is the telling value here: "Europe/London" differs from the struct's "UTC", so it
  // must have come from the configuration. The other three equal the struct's defaults and would
  // fail if the shipped values moved away from them.
  const auto shipped = read_social_attention_settings(kavio::config::DEFAULTS());
  EXPECT_EQ(shipped.zone, "Europe/London");
  EXPECT_EQ(shipped.lookahead_days, 7);
  EXPECT_EQ(shipped.date_words, (std::vector<std::string>{"birthday", "geburtstag"}));
  EXPECT_EQ(shipped.horizon_days, 14);
}

}  // namespace
