// The intake passes' settings, read once from a loaded configuration. The
// reader never throws: a value of the wrong kind reads as the field's
// default, as the passes have always taken it.
//
// Plain values: copy them freely across threads.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kavio::intake {

// Each value is read only when its section is a mapping.
struct IntakeSettings {
  double fresh_days = 7;              // messages.fresh_days: any number; older messages are historical
  std::string digest_from;            // messages.digest_from: text, the digest's floor; blank: none
  long long default_event_minutes = 60;  // actions.default_event_minutes: a whole number above 0
  // local_model.name, text only: the seat the message reasoning runs on;
  // blank: no reasoning.
  std::string local_model;
  bool model_named = false;           // model.name is set (any truthy value): events are judged
};

IntakeSettings read_intake_settings(const nlohmann::ordered_json& cfg);

}  // namespace kavio::intake
