// The current situation: seven typed, expiring fields about what the owner
// is doing now (availability, activity mode, task phase, setting type,
// mobility, privacy level, time remaining), built only from the timed
// signals handed in. A field without a supporting signal is unknown; there
// are no defaults. `build` is pure: it reads no hardware, message text or
// model output and decides no delivery.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "context/epistemic.hpp"
#include "util/clock.hpp"

namespace kavio::context::situation {

using Json = nlohmann::ordered_json;
using epistemic::StateField;

inline constexpr const char* SITUATION_SUBJECT = "owner";
inline constexpr std::int64_t TIME_RANGE_SECONDS = 60;
inline constexpr std::chrono::minutes SENSOR_TTL{10};
inline constexpr std::chrono::minutes CONSTRAINT_TTL{1};
inline constexpr std::chrono::seconds DEVICE_SAMPLE_LIFE{120};
inline constexpr std::chrono::seconds PHONE_MOTION_LIFE{900};
inline constexpr double PHONE_MOTION_CONFIDENCE = 0.8;

// The vocabulary of a field's predicate (empty for time_remaining).
const std::vector<std::string>& vocabulary(const std::string& predicate);

// A named reading with its own expiry. make() refuses, with a ValueError,
// a blank ref, naive times, a window that does not increase, a confidence
// outside 0..1 and the basis `unknown`.
struct TimedSignal {
  std::string ref;
  Json value;                              // boolean, number or word
  std::optional<util::Instant> at_value;   // the instant of a constraint signal
  util::Instant observed_at, valid_until;
  double confidence = 1.0;
  std::string basis = "observed";
  std::vector<std::string> evidence_refs;

  static TimedSignal make(std::string ref, Json value, const util::DateTime& observed_at,
                          const util::DateTime& valid_until, double confidence = 1.0,
                          std::string basis = "observed", std::vector<std::string> evidence_refs = {});
  static TimedSignal make(std::string ref, Json value, util::Instant observed_at, util::Instant valid_until,
                          double confidence = 1.0, std::string basis = "observed",
                          std::vector<std::string> evidence_refs = {});
  // A signal whose value is an instant; ValueError "next constraint must be
  // timezone-aware" for a naive one.
  static TimedSignal at(std::string ref, const util::DateTime& value, util::Instant observed_at,
                        util::Instant valid_until, double confidence = 1.0);
  bool current(const util::Instant& now) const { return observed_at <= now && now < valid_until; }
  bool current(const util::DateTime& now) const;
};

struct SituationSignals {
  std::optional<TimedSignal> interruptibility;
  std::optional<TimedSignal> screen_locked, in_calendar_event, moving_at_vehicle_speed, foreground_owner, sleeping,
      phone_active, device_active, explicit_help_request;
  std::optional<TimedSignal> next_constraint_at;
  std::vector<TimedSignal> task_phase, setting_type, privacy_level, mobility;
};

struct CurrentSituation {
  StateField availability, activity_mode, task_phase, setting_type, mobility, privacy_level, time_remaining;
  std::vector<const StateField*> fields() const;
  Json as_dict() const;
};

// ValueError for a naive now, a word outside a vocabulary ("invalid
// <predicate>: '<value>'") or an interruptibility outside 0..1.
CurrentSituation build(const SituationSignals& signals, const util::DateTime& now);
CurrentSituation build(const SituationSignals& signals, const util::Instant& now);

}  // namespace kavio::context::situation
