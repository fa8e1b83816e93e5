// The delivery channels' settings, read once from a loaded configuration.
// The reader never throws: a value of the wrong kind reads as the field's
// default, as the channels have always taken it.
//
// Plain values: copy them freely across threads.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::deliver {

// ntfy: the push server. Each value is read only when the section is a
// mapping and the value has its kind.
struct NtfySettings {
  std::string url;         // url: blanks stripped, trailing slashes dropped; blank: no server
  std::string topic;       // topic, as written
  bool full_text = false;  // full_text: exactly true lets the server see a notice's title and body
};

struct DeliverySettings {
  // delivery.channel: a text as written, another kind as its JSON text.
  // Null, absent, blank or "auto" choose: "ntfy" when ntfy.url and
  // ntfy.topic are both set (not blank), else "companion".
  std::string channel = "companion";
  NtfySettings ntfy;
};

DeliverySettings read_delivery_settings(const nlohmann::ordered_json& cfg);

// Speech delivery: the voice section's gates and player, the owner's zone
// and the custody calendar the "alone" gate reads. A switch reads by YAML's
// yes/no words; anything else is its default.
struct SpeechSettings {
  std::string zone = "UTC";              // timezone: text that is not empty, as written
  // voice.hours: ["HH:MM", "HH:MM"], both valid, as minutes of the day; the
  // window wraps past midnight when the start is later than the end.
  int hours_start = 8 * 60;
  int hours_end = 21 * 60 + 30;
  bool speak_brief = true;               // voice.speak_brief
  bool speak_triage = true;              // voice.speak_triage
  bool require_alone = true;             // voice.require_alone: silent on a custody day
  bool chime_before = true;              // voice.chime_before
  // voice.player: a list of texts whose program is not empty; anything
  // else, or a list with an item that is not text, is aplay -q.
  std::vector<std::string> player{"aplay", "-q"};
  double answer_window_sec = 0;          // voice.answer_window_sec: a number, or text that is one
  std::string custody_calendar = "Custody";  // calendars.custody_calendar: text only
};

SpeechSettings read_speech_settings(const nlohmann::ordered_json& cfg);

}  // namespace kavio::deliver
