// The voice room's settings, read once from a loaded configuration. The
// reader never throws: a value of the wrong kind reads as the field's
// default, as speech, hearing and the recogniser have always taken it.
//
// Plain values: copy them freely across threads.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::voice {

namespace ambient {
inline constexpr double DEFAULT_ACTIVITY_THRESHOLD = 0.012;
}

// Each value is read only when its section is a mapping.
struct VoiceSettings {
  // voice.enabled and interventions.spontaneous, by YAML's yes/no words;
  // absent or unreadable: off (speech answers anyway).
  bool enabled = false;
  bool spontaneous = false;
  std::string wake_word;                  // voice.wake_word: text, trimmed and lower-cased; else none
  // voice.wake_aliases: one text or a list; text entries trimmed and
  // lower-cased, in order, without blanks or repeats.
  std::vector<std::string> wake_aliases;
  // voice.ambient_listening: a boolean as written; null or absent: on when
  // a wake word is set; any other kind: off.
  bool ambient_listening = false;
  double ambient_threshold = ambient::DEFAULT_ACTIVITY_THRESHOLD;  // voice.ambient_threshold: a number
  double answer_window_sec = 0;           // voice.answer_window_sec: a number
  std::string stt_model;                  // voice.stt_model: text only
  std::string stt_grammar;                // voice.stt_grammar: text only
};

VoiceSettings read_voice_settings(const nlohmann::ordered_json& cfg);

}  // namespace kavio::voice
