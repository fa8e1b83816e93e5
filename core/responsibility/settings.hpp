// The responsibility room's settings, read once from a loaded
// configuration. The reader never throws: a value of the wrong kind reads as
// the field's default, as the case jobs have always taken it.
//
// Plain values: copy them freely across threads.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace kavio::responsibility {

// background: the case jobs' revisit back-off and waits. Each value is read
// only when the section is a mapping; a whole number must be a whole number
// (not a boolean, not a fraction).
struct BackgroundSettings {
  int revisit_base_minutes = 15;   // revisit_base_minutes: the first wait; below 0 waits none
  int revisit_max_minutes = 1440;  // revisit_max_minutes: the longest wait
  int max_revisits = 6;            // max_revisits: revisits of one source revision before the case stops
  bool ordered_jobs = false;       // ordered_jobs: only the literal true
  int min_wake_minutes = 5;        // min_wake_minutes
  int max_wait_days = 7;           // max_wait_days: an open job's wait without a wake time
};

BackgroundSettings read_background_settings(const nlohmann::ordered_json& cfg);

}  // namespace kavio::responsibility
