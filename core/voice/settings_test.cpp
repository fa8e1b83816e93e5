/*
 * Checks how configuration values of right, wrong and missing kinds end up in the voice settings.
 * The tests build small JSON configurations, pass them through the reader and compare fields,
 * mostly from tables whose failure messages print the input. Ambient listening and the spontaneous
 * switch have tables of their own, since one depends on a second key and the other lives in
 * another section. The last test reads the program's real defaults instead of a hand-made
 * configuration.
 */
#include "voice/settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.hpp"

using kavio::voice::read_voice_settings;
using kavio::voice::VoiceSettings;
using nlohmann::ordered_json;

namespace {

// Marks a key to be left out. Null can't serve for this, because a key written as null is one of
// the forms under test.
const ordered_json ABSENT = ordered_json::value_t::discarded;

// Gives the field back as JSON so that one table can hold flags, numbers, texts and lists. A key
// with no branch here records a failure and reads as null, so a misspelt table row can't pass
// unnoticed.
ordered_json field(const VoiceSettings& s, const std::string& key) {
  if (key == "enabled") return s.enabled;
  if (key == "wake_word") return s.wake_word;
  if (key == "wake_aliases") return s.wake_aliases;
  if (key == "ambient_threshold") return s.ambient_threshold;
  if (key == "answer_window_sec") return s.answer_window_sec;
  if (key == "stt_model") return s.stt_model;
  if (key == "stt_grammar") return s.stt_grammar;
  ADD_FAILURE() << key;
  return nullptr;
}

// Every form of each voice key as speech, hearing and the recogniser read it
// where it was used: the default when absent or of another kind.
TEST(VoiceSettings, EveryFormOfEveryKeyReadsAsTheVoiceRoomReadsIt) {
  struct Form {
    const char* key;
    ordered_json given, read;
  };
  // In the five-item alias row, 3 is skipped as no text, the blank is dropped and the second
  // "cavio" repeats the first, leaving two. Numbers written as text are not parsed: "0.05" reads
  // as the default 0.012. The flag is looser and takes 1 and "yes" as on.
  const std::vector<Form> forms = {
      {"enabled", ABSENT, false},
      {"enabled", true, true},
      {"enabled", false, false},
      {"enabled", "yes", true},
      {"enabled", "off", false},
      {"enabled", "maybe", false},
      {"enabled", 1, true},
      {"enabled", nullptr, false},
      {"enabled", ordered_json::array(), false},
      {"wake_word", ABSENT, ""},
      {"wake_word", "  Kavio ", "kavio"},
      {"wake_word", "ÉLAN", "élan"},
      {"wake_word", " ", ""},
      {"wake_word", nullptr, ""},
      {"wake_word", 3, ""},
      {"wake_aliases", ABSENT, ordered_json::array()},
      {"wake_aliases", {" Cavio", 3, "", "cavio", "Kavyo"}, {"cavio", "kavyo"}},
      {"wake_aliases", "Kav", {"kav"}},
      {"wake_aliases", " ", ordered_json::array()},
      {"wake_aliases", 7, ordered_json::array()},
      {"wake_aliases", {{"nested"}}, ordered_json::array()},
      {"ambient_threshold", ABSENT, 0.012},
      {"ambient_threshold", 0.05, 0.05},
      {"ambient_threshold", 0, 0.0},
      {"ambient_threshold", -1, -1.0},
      {"ambient_threshold", "0.05", 0.012},
      {"ambient_threshold", true, 0.012},
      {"answer_window_sec", ABSENT, 0.0},
      {"answer_window_sec", 8, 8.0},
      {"answer_window_sec", 2.5, 2.5},
      {"answer_window_sec", 500, 500.0},
      {"answer_window_sec", "6", 0.0},
      {"answer_window_sec", true, 0.0},
      {"answer_window_sec", nullptr, 0.0},
      {"stt_model", ABSENT, ""},
      {"stt_model", "/models/en", "/models/en"},
      {"stt_model", " spaced ", " spaced "},
      {"stt_model", 1, ""},
      {"stt_grammar", "/g.gram", "/g.gram"},
      {"stt_grammar", false, ""},
  };
  for (const auto& f : forms) {
    // The voice section is there even when empty, so an ABSENT row tests a missing key and not a
    // missing section.
    ordered_json cfg{{"voice", ordered_json::object()}};
    if (!f.given.is_discarded()) cfg["voice"][f.key] = f.given;
    EXPECT_EQ(field(read_voice_settings(cfg), f.key), f.read)
        << f.key << " given " << (f.given.is_discarded() ? "nothing" : f.given.dump());
  }
}

// Hearing runs when ambient_listening says so; left null or absent, when a
// wake word is set; any other kind keeps it off.
TEST(VoiceSettings, AmbientListeningIsAsWrittenOrFollowsTheWakeWord) {
  // A written boolean wins both ways: false beats a set wake word, and true needs none. A wake
  // word of " " trims to nothing, so null beside it stays off. "yes" is off here although
  // voice.enabled would take it.
  const std::vector<std::pair<ordered_json, bool>> cases = {
      {ordered_json::object(), false},
      {{{"voice", {{"ambient_listening", nullptr}, {"wake_word", "kavio"}}}}, true},
      {{{"voice", {{"wake_word", "kavio"}}}}, true},
      {{{"voice", {{"ambient_listening", false}, {"wake_word", "kavio"}}}}, false},
      {{{"voice", {{"ambient_listening", true}, {"wake_word", ""}}}}, true},
      {{{"voice", {{"ambient_listening", nullptr}, {"wake_word", " "}}}}, false},
      {{{"voice", {{"ambient_listening", "yes"}, {"wake_word", "kavio"}}}}, false},
      {{{"voice", {{"ambient_listening", 1}}}}, false},
      {{{"voice", "on"}}, false},
  };
  for (const auto& [cfg, on] : cases) EXPECT_EQ(read_voice_settings(cfg).ambient_listening, on) << cfg.dump();
}

// The spontaneous switch lives in interventions, read as voice.enabled is.
TEST(VoiceSettings, TheSpontaneousSwitchReadsFromInterventions) {
  // A spontaneous key under voice is ignored. The last two rows pass a whole configuration that is
  // null or a list, which must read as off and not throw.
  const std::vector<std::pair<ordered_json, bool>> cases = {
      {ordered_json::object(), false},
      {{{"interventions", {{"spontaneous", true}}}}, true},
      {{{"interventions", {{"spontaneous", "yes"}}}}, true},
      {{{"interventions", {{"spontaneous", false}}}}, false},
      {{{"interventions", {{"spontaneous", "sometimes"}}}}, false},
      {{{"interventions", true}}, false},
      {{{"voice", {{"spontaneous", true}}}}, false},
      {ordered_json(nullptr), false},
      {ordered_json::array(), false},
  };
  for (const auto& [cfg, on] : cases) EXPECT_EQ(read_voice_settings(cfg).spontaneous, on) << cfg.dump();
}

// The inputs stop the lookup at different points: null is no mapping, the empty object has no
// voice section, and "loud" and [1, 2] are sections of the wrong kind.
TEST(VoiceSettings, AConfigurationWithoutAVoiceMappingReadsTheDefaults) {
  for (const ordered_json& cfg : {ordered_json(nullptr), ordered_json::object(), ordered_json{{"voice", "loud"}},
                                  ordered_json{{"voice", {1, 2}}}}) {
    const auto s = read_voice_settings(cfg);
    EXPECT_FALSE(s.enabled) << cfg.dump();
    EXPECT_EQ(s.wake_word, "") << cfg.dump();
    EXPECT_TRUE(s.wake_aliases.empty()) << cfg.dump();
    EXPECT_FALSE(s.ambient_listening) << cfg.dump();
    EXPECT_EQ(s.ambient_threshold, kavio::voice::ambient::DEFAULT_ACTIVITY_THRESHOLD) << cfg.dump();
    EXPECT_EQ(s.answer_window_sec, 0.0) << cfg.dump();
    EXPECT_EQ(s.stt_model, "") << cfg.dump();
    EXPECT_EQ(s.stt_grammar, "") << cfg.dump();
  }
}

TEST(VoiceSettings, TheShippedDefaultsReadWhole) {
  const auto s = read_voice_settings(kavio::config::DEFAULTS());
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.spontaneous);
  EXPECT_EQ(s.wake_word, "");
  EXPECT_TRUE(s.wake_aliases.empty());
  EXPECT_FALSE(s.ambient_listening);
  EXPECT_EQ(s.ambient_threshold, 0.012);
  // The reader's own fallback is 0.0, so 10.0 can only come from the shipped defaults.
  EXPECT_EQ(s.answer_window_sec, 10.0);
  EXPECT_EQ(s.stt_model, "");
  EXPECT_EQ(s.stt_grammar, "");
}

}  // namespace
