/*
 * Pins how read_calendar_settings treats present, absent and wrongly typed values, and how its
 * result behaves in the CalDAV code that takes it. Table-driven cases build a small configuration
 * per row and compare one field through a common JSON form. Further tests follow a refused
 * password variable into caldav_login, give sections of the wrong shape, and read the built-in
 * defaults.
 */
#include "calendar/settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "calendar/calendar_caldav.hpp"
#include "config/config.hpp"
#include "util/errors.hpp"

using kavio::calendar::CalendarSettings;
using kavio::calendar::read_calendar_settings;
using nlohmann::ordered_json;

namespace {

// Marks a row whose key is left out of the configuration. Null cannot serve for this, because an
// explicit null is itself one of the inputs tested.
const ordered_json ABSENT = ordered_json::value_t::discarded;

// Gives each field a JSON form, so one table can hold texts, lists and null side by side. A
// missing custody calendar becomes null, which keeps it apart from an empty text, and a refused
// password variable becomes the word "refused". An unknown key fails the test instead of comparing
// quietly. A new setting needs a branch here before a row can name it.
ordered_json field(const CalendarSettings& s, const std::string& key) {
  if (key == "caldav_url") return s.caldav_url;
  if (key == "username") return s.username;
  if (key == "ca_file") return s.ca_file;
  if (key == "write_provider") return s.write_provider;
  if (key == "kavio_calendar") return s.kavio_calendar;
  if (key == "custody_calendar") return s.custody_calendar ? ordered_json(*s.custody_calendar) : ordered_json();
  if (key == "app_password_env") return s.app_password_env.ok() ? ordered_json(s.app_password_env.get()) : "refused";
  if (key == "include") return s.include;
  if (key == "ics") return s.ics;
  ADD_FAILURE() << "no field for " << key;
  return nullptr;
}

// Every form of the calendars section's keys as the readers took them
// where they were used: texts only when text and untrimmed (null here for
// a custody calendar that is absent or not text), lists of their texts, the
// password variable refused unless it begins QUENDO_CALDAV_.
TEST(CalendarSettings, EveryFormOfEveryKeyReadsAsTheReadersReadIt) {
  struct Form {
    const char* key;
    ordered_json given, read;
  };
  // Nlohmann turns a braced list into an array, so {"google"} is ["google"], but a list made up of
  // pairs that start with a text into an object, so {{"url", "x"}} is {"url": "x"}. Both are thus
  // values of the wrong kind for their key.
  const std::vector<Form> forms = {
      {"caldav_url", ABSENT, ""},            {"caldav_url", "https://dav.example.org/", "https://dav.example.org/"},
      {"caldav_url", " x ", " x "},          {"caldav_url", 1, ""},
      {"username", ABSENT, ""},              {"username", "owner", "owner"},          {"username", nullptr, ""},
      {"ca_file", ABSENT, ""},               {"ca_file", "~/ca.pem", "~/ca.pem"},     {"ca_file", true, ""},
      {"write_provider", ABSENT, ""},        {"write_provider", "google", "google"},
      {"write_provider", " google ", " google "}, {"write_provider", {"google"}, ""},
      {"kavio_calendar", ABSENT, ""},        {"kavio_calendar", "Plan", "Plan"},      {"kavio_calendar", 3, ""},
      {"custody_calendar", ABSENT, nullptr}, {"custody_calendar", "Custody", "Custody"},
      {"custody_calendar", "", ""},          {"custody_calendar", "Kids", "Kids"},
      {"custody_calendar", 5, nullptr},      {"custody_calendar", nullptr, nullptr},
      {"app_password_env", ABSENT, "QUENDO_CALDAV_PW"},
      {"app_password_env", "QUENDO_CALDAV_PW", "QUENDO_CALDAV_PW"},
      {"app_password_env", "QUENDO_CALDAV_WORK", "QUENDO_CALDAV_WORK"},
      {"app_password_env", "QUENDO_CALDAV_", "QUENDO_CALDAV_"},
      {"app_password_env", "HOME", "refused"},
      {"app_password_env", "", "refused"},
      {"app_password_env", " QUENDO_CALDAV_PW", "refused"},
      {"app_password_env", 7, "QUENDO_CALDAV_PW"},
      {"app_password_env", nullptr, "QUENDO_CALDAV_PW"},
      {"include", ABSENT, ordered_json::array()},  {"include", {"Work", "Home"}, {"Work", "Home"}},
      {"include", {"Work", 1, nullptr}, {"Work"}}, {"include", "Work", ordered_json::array()},
      {"ics", ABSENT, ordered_json::array()},      {"ics", {"https://feed.example.org/a.ics"}, {"https://feed.example.org/a.ics"}},
      {"ics", {{"url", "x"}}, ordered_json::array()}, {"ics", ordered_json::object(), ordered_json::array()},
  };
  for (const auto& f : forms) {
    // The section is present even for an ABSENT row, so such a row tests a missing key and not the
    // early return for a missing section.
    ordered_json cfg{{"calendars", ordered_json::object()}};
    if (!f.given.is_discarded()) cfg["calendars"][f.key] = f.given;
    EXPECT_EQ(field(read_calendar_settings(cfg), f.key), f.read)
        << f.key << " given " << (f.given.is_discarded() ? "nothing" : f.given.dump());
  }
}

// The zone: a non-empty text naming a zone the system knows, else UTC.
TEST(CalendarSettings, TheZoneIsAKnownZoneOrUtc) {
  // Names are matched untrimmed: " Europe/London" with its leading blank is no known zone and
  // gives UTC. The rows that expect another zone need the system's zone data to be installed.
  const std::vector<std::pair<ordered_json, std::string>> cases = {
      {ABSENT, "UTC"},         {"Europe/London", "Europe/London"}, {"America/New_York", "America/New_York"},
      {"UTC", "UTC"},          {"", "UTC"},                        {"Mars/Olympus", "UTC"},
      {" Europe/London", "UTC"}, {1, "UTC"},                       {nullptr, "UTC"},
  };
  for (const auto& [given, zone] : cases) {
    // No calendars section is set here, so these rows also show that the zone does not depend on
    // one.
    ordered_json cfg = ordered_json::object();
    if (!given.is_discarded()) cfg["timezone"] = given;
    EXPECT_EQ(read_calendar_settings(cfg).zone, zone) << cfg.dump();
  }
}

// The refusal is the one a CalDAV login raised, and it is raised there.
TEST(CalendarSettings, ARefusedPasswordVariableIsRaisedByTheLogin) {
  const auto s = read_calendar_settings({{"calendars", {{"app_password_env", "HOME"}, {"caldav_url", "https://x/"}}}});
  EXPECT_FALSE(s.app_password_env.ok());
  try {
    // The lookup answers every name with a password, so a missing password cannot be what makes
    // the login throw. Returning normally is a failure too, hence the line after it.
    kavio::calendar::caldav_login(s, [](const std::string&) { return std::optional<std::string>("pw"); });
    ADD_FAILURE() << "no refusal";
  } catch (const kavio::util::ValueError& e) {
    EXPECT_STREQ(e.what(), "app_password_env must name a variable beginning QUENDO_CALDAV_");
  }
  const auto ok = read_calendar_settings({{"calendars", {{"caldav_url", "https://x/"}, {"username", "u"}}}});
  std::string asked;
  // Recording the requested name shows that the login looks up the variable held in the settings,
  // here the default one, and passes on what the lookup returns.
  const auto login = kavio::calendar::caldav_login(ok, [&](const std::string& name) {
    asked = name;
    return std::optional<std::string>("pw");
  });
  EXPECT_EQ(asked, "QUENDO_CALDAV_PW");
  EXPECT_EQ(login.url, "https://x/");
  EXPECT_EQ(login.username, "u");
  EXPECT_EQ(login.password, "pw");
}

TEST(CalendarSettings, ASectionThatIsNoMappingReadsAsTheDefaults) {
  const CalendarSettings defaults;
  // Covers a configuration that is no mapping, a section that is a text or a list, and section
  // keys placed one level too high. The zone is left out of the comparison because one of these
  // configurations sets it.
  for (const ordered_json& cfg : {ordered_json(nullptr), ordered_json::array(), ordered_json{{"calendars", "on"}},
                                  ordered_json{{"calendars", {"a"}}, {"timezone", "Europe/London"}},
                                  ordered_json{{"caldav_url", "https://x/"}, {"ics", {"a"}}}}) {
    const auto s = read_calendar_settings(cfg);
    for (const char* key : {"caldav_url", "username", "ca_file", "write_provider", "kavio_calendar", "custody_calendar",
                            "app_password_env", "include", "ics"})
      EXPECT_EQ(field(s, key), field(defaults, key)) << cfg.dump() << " " << key;
  }
  // A malformed section must not cost the owner the zone, which sits beside it at the top level.
  EXPECT_EQ(read_calendar_settings({{"calendars", "on"}, {"timezone", "Europe/London"}}).zone, "Europe/London");
}

// config.yaml's documented section, as the built-in defaults hold it.
TEST(CalendarSettings, TheShippedDefaultsReadWhole) {
  const auto s = read_calendar_settings(kavio::config::DEFAULTS());
  EXPECT_EQ(s.zone, "Europe/London");
  EXPECT_EQ(s.caldav_url, "");
  EXPECT_EQ(s.app_password_env.get(), "QUENDO_CALDAV_PW");
  EXPECT_EQ(s.custody_calendar, std::optional<std::string>("Custody"));
  EXPECT_TRUE(s.include.empty());
  EXPECT_TRUE(s.ics.empty());
  EXPECT_EQ(s.kavio_calendar, "");
  EXPECT_EQ(s.ca_file, "");
  // Although include is empty, the CalDAV scope is not: the custody calendar is named in it.
  EXPECT_EQ(kavio::calendar::_caldav_calendar_names(s), std::vector<std::string>{"Custody"});
}

}  // namespace
