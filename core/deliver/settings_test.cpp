/*
 * Checks both settings readers against tables of configured values and the results they must give,
 * and checks that the ntfy publish body follows what was read. The table rows become small
 * configurations that go through the real readers, and a mismatch prints the input that caused it.
 * The shipped defaults of the config module are read as well, so a change there can fail these
 * tests too.
 */
#include "deliver/settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "deliver/ntfy.hpp"

using kavio::deliver::read_delivery_settings;
using nlohmann::ordered_json;

namespace {

// Marks a row whose key is left out of the configuration. It has to differ from nullptr, which in
// these tables means a key that is present with a JSON null.
const ordered_json ABSENT = ordered_json::value_t::discarded;

// Every form of ntfy's keys as the channels read them where they were used:
// the address only as text, stripped and without trailing slashes, the
// topic only as text and as written, the full-text switch only when
// exactly true.
TEST(DeliverySettings, EveryFormOfTheNtfyKeysReadsAsTheChannelsReadThem) {
  struct Form {
    const char* key;
    ordered_json given, read;
  };
  // The rows with "//" and "/" fix the order of cleaning: blanks off first, then all trailing
  // slashes, even when nothing is left. 8080 and null are not text and read as empty. For
  // full_text, the text "true" and the number 1 both stay false.
  const std::vector<Form> forms = {
      {"url", ABSENT, ""},
      {"url", "https://push.example", "https://push.example"},
      {"url", "  https://push.example//  ", "https://push.example"},
      {"url", "https://push.example/base/", "https://push.example/base"},
      {"url", "/", ""},
      {"url", 8080, ""},
      {"url", nullptr, ""},
      {"topic", ABSENT, ""},
      {"topic", "kavio-owner", "kavio-owner"},
      {"topic", " spaced ", " spaced "},
      {"topic", 7, ""},
      {"full_text", ABSENT, false},
      {"full_text", true, true},
      {"full_text", false, false},
      {"full_text", "true", false},
      {"full_text", 1, false},
  };
  for (const auto& f : forms) {
    ordered_json cfg{{"ntfy", ordered_json::object()}};
    // An absent key still leaves an empty ntfy section, so these rows test a missing key and not a
    // missing section.
    if (!f.given.is_discarded()) cfg["ntfy"][f.key] = f.given;
    const auto s = read_delivery_settings(cfg).ntfy;
    const std::string key = f.key;
    // The fields are wrapped as JSON so that one comparison serves both text and boolean. Any
    // other key falls through to full_text, so a new key in the table needs its own branch here.
    const ordered_json got = key == "url" ? ordered_json(s.url) : key == "topic" ? ordered_json(s.topic) : ordered_json(s.full_text);
    EXPECT_EQ(got, f.read) << f.key << " given " << (f.given.is_discarded() ? "nothing" : f.given.dump());
  }
}

// The channel: as written (another kind as its JSON text); null, blank or
// "auto" choose ntfy when its address and topic are set, else the companion.
TEST(DeliverySettings, TheChannelIsAsWrittenOrChosen) {
  const ordered_json both = {{"url", "https://push.example"}, {"topic", "t"}};
  // "/" counts as a set address and ntfy is chosen, while a topic of blanks does not count. " ntfy
  // " keeps its blanks and is a different channel from "ntfy". false becomes the text "false",
  // which is not empty, so nothing is chosen from the ntfy section. A configuration that is null
  // instead of an object gives the companion.
  const std::vector<std::pair<ordered_json, std::string>> cases = {
      {ordered_json::object(), "companion"},
      {{{"delivery", {{"channel", "auto"}}}, {"ntfy", both}}, "ntfy"},
      {{{"delivery", {{"channel", ""}}}, {"ntfy", both}}, "ntfy"},
      {{{"delivery", {{"channel", nullptr}}}, {"ntfy", both}}, "ntfy"},
      {{{"delivery", "ntfy"}, {"ntfy", both}}, "ntfy"},
      {{{"ntfy", both}}, "ntfy"},
      {{{"ntfy", {{"url", "https://push.example"}, {"topic", "   "}}}}, "companion"},
      {{{"ntfy", {{"url", ""}, {"topic", "t"}}}}, "companion"},
      {{{"ntfy", {{"url", "/"}, {"topic", "t"}}}}, "ntfy"},
      {{{"ntfy", {{"url", 1}, {"topic", "t"}}}}, "companion"},
      {{{"delivery", {{"channel", "companion"}}}, {"ntfy", both}}, "companion"},
      {{{"delivery", {{"channel", "pigeon"}}}}, "pigeon"},
      {{{"delivery", {{"channel", " ntfy "}}}}, " ntfy "},
      {{{"delivery", {{"channel", 3}}}}, "3"},
      {{{"delivery", {{"channel", false}}}, {"ntfy", both}}, "false"},
      {{{"delivery", {{"channel", {"ntfy"}}}}}, "[\"ntfy\"]"},
      {ordered_json(nullptr), "companion"},
      {kavio::config::DEFAULTS(), "companion"},
  };
  for (const auto& [cfg, channel] : cases) EXPECT_EQ(read_delivery_settings(cfg).channel, channel) << cfg.dump();
}

// The publish body follows the settings: the topic as written, the text
// itself only with full_text.
TEST(DeliverySettings, ThePublishBodyFollowsTheNtfySettings) {
  kavio::deliver::PushNotice notice;
  notice.title = "Leave now";
  notice.body = "Train at 8:05\n(#12)";
  notice.priority = 4;
  // The two settings differ only in full_text, so a difference between the two bodies comes from
  // that switch.
  const auto quiet = read_delivery_settings({{"ntfy", {{"topic", "t"}}}}).ntfy;
  const auto told = read_delivery_settings({{"ntfy", {{"topic", "t"}, {"full_text", true}}}}).ntfy;
  const auto a = kavio::deliver::ntfy::publish_body(quiet, notice);
  EXPECT_EQ(a["topic"], "t");
  EXPECT_EQ(a["title"], kavio::deliver::ntfy::CONTENT_FREE_TITLE);
  // Without full_text the notice's own words are replaced, but its last line "(#12)" still follows
  // the fixed text.
  EXPECT_EQ(a["message"], std::string(kavio::deliver::ntfy::CONTENT_FREE_BODY) + "\n(#12)");
  const auto b = kavio::deliver::ntfy::publish_body(told, notice);
  EXPECT_EQ(b["title"], "Leave now");
  EXPECT_EQ(b["message"], "Train at 8:05\n(#12)");
}

// Every form of the speech keys as the voice gates and player read them
// where they were used.
TEST(SpeechSettings, EveryFormOfEveryKeyReadsAsTheSpeechGatesReadIt) {
  using kavio::deliver::read_speech_settings;
  using kavio::deliver::SpeechSettings;
  // Maps a table key to the field it fills. The hours are two fields compared as one array, so a
  // row shows whether both ends changed or neither did. A key with no branch fails the test.
  const auto field = [](const SpeechSettings& s, const std::string& key) -> ordered_json {
    if (key == "hours") return {s.hours_start, s.hours_end};
    if (key == "speak_brief") return s.speak_brief;
    if (key == "speak_triage") return s.speak_triage;
    if (key == "require_alone") return s.require_alone;
    if (key == "chime_before") return s.chime_before;
    if (key == "player") return s.player;
    if (key == "answer_window_sec") return s.answer_window_sec;
    ADD_FAILURE() << key;
    return nullptr;
  };
  struct Form {
    const char* key;
    ordered_json given, read;
  };
  // 08:00 is 8 * 60 = 480 and 21:30 is 21 * 60 + 30 = 1290, the struct's own defaults, so a
  // refused pair must read as this.
  const ordered_json day = {480, 1290};
  // {"22:00", "06:00"} gives {1320, 360} and keeps the start after the end. One bad half, such as
  // "24:00" or "09:0", discards the good half too. For the switches, "maybe", 3 and an empty array
  // give the default true, while 0 and "No" switch off. {"paplay", 3} falls back to aplay -q as a
  // whole, and a program of one blank is kept as written.
  const std::vector<Form> forms = {
      {"hours", ABSENT, day},                       {"hours", {"08:00", "21:30"}, day},
      {"hours", {"22:00", "06:00"}, {1320, 360}},   {"hours", {"7:05", "23:59"}, {425, 1439}},
      {"hours", {"09:00", "24:00"}, day},           {"hours", {"09:00"}, day},
      {"hours", {"09:00", "10:00", "11:00"}, day},  {"hours", {"0900", "10:00"}, day},
      {"hours", {"09:0", "10:00"}, day},            {"hours", {9, 10}, day},
      {"hours", "09:00-10:00", day},
      {"speak_brief", ABSENT, true},                {"speak_brief", false, false},
      {"speak_brief", "no", false},                 {"speak_brief", "off", false},
      {"speak_brief", "yes", true},                 {"speak_brief", "maybe", true},
      {"speak_brief", nullptr, true},               {"speak_triage", false, false},
      {"speak_triage", 0, false},                   {"require_alone", "No", false},
      {"require_alone", 3, true},                   {"chime_before", false, false},
      {"chime_before", ordered_json::array(), true},
      {"player", ABSENT, {"aplay", "-q"}},          {"player", {"afplay"}, {"afplay"}},
      {"player", {"paplay", "--volume=30000"}, {"paplay", "--volume=30000"}},
      {"player", {"paplay", 3}, {"aplay", "-q"}},   {"player", {"", "x"}, {"aplay", "-q"}},
      {"player", {" ", "x"}, {" ", "x"}},           {"player", ordered_json::array(), {"aplay", "-q"}},
      {"player", "afplay", {"aplay", "-q"}},
      {"answer_window_sec", ABSENT, 0.0},           {"answer_window_sec", 8, 8.0},
      {"answer_window_sec", 2.5, 2.5},              {"answer_window_sec", "6", 6.0},
      {"answer_window_sec", "6s", 0.0},             {"answer_window_sec", " 6", 6.0},
      {"answer_window_sec", true, 0.0},             {"answer_window_sec", nullptr, 0.0},
  };
  for (const auto& f : forms) {
    ordered_json cfg{{"voice", ordered_json::object()}};
    if (!f.given.is_discarded()) cfg["voice"][f.key] = f.given;
    EXPECT_EQ(field(read_speech_settings(cfg), f.key), f.read)
        << f.key << " given " << (f.given.is_discarded() ? "nothing" : f.given.dump());
  }
  // The reader does not check that a zone exists: "Mars/Olympus" comes through as written, and
  // only empty text or another kind becomes UTC.
  const std::vector<std::pair<ordered_json, std::string>> zones = {
      {ordered_json::object(), "UTC"},               {{{"timezone", "Europe/London"}}, "Europe/London"},
      {{{"timezone", ""}}, "UTC"},                   {{{"timezone", 1}}, "UTC"},
      {{{"timezone", "Mars/Olympus"}}, "Mars/Olympus"},
  };
  for (const auto& [cfg, zone] : zones) EXPECT_EQ(read_speech_settings(cfg).zone, zone) << cfg.dump();
  // Empty text is accepted as a calendar name, unlike the zone above. A number, or a calendars
  // section that is itself text, leaves "Custody".
  const std::vector<std::pair<ordered_json, std::string>> custody = {
      {ordered_json::object(), "Custody"},
      {{{"calendars", {{"custody_calendar", "Kids"}}}}, "Kids"},
      {{{"calendars", {{"custody_calendar", ""}}}}, ""},
      {{{"calendars", {{"custody_calendar", 2}}}}, "Custody"},
      {{{"calendars", "Kids"}}, "Custody"},
  };
  for (const auto& [cfg, name] : custody) EXPECT_EQ(read_speech_settings(cfg).custody_calendar, name) << cfg.dump();
  const auto shipped = read_speech_settings(kavio::config::DEFAULTS());
  // The struct's default zone is UTC, so this value can only have come from DEFAULTS().
  EXPECT_EQ(shipped.zone, "Europe/London");
  EXPECT_TRUE(shipped.chime_before);
  EXPECT_EQ(shipped.custody_calendar, "Custody");
}

// With address and topic both empty the shipped configuration cannot choose ntfy, which agrees
// with the companion row for DEFAULTS() in the channel table.
TEST(DeliverySettings, TheShippedDefaultsReadWhole) {
  const auto s = read_delivery_settings(kavio::config::DEFAULTS());
  EXPECT_EQ(s.ntfy.url, "");
  EXPECT_EQ(s.ntfy.topic, "");
  EXPECT_FALSE(s.ntfy.full_text);
}

}  // namespace
