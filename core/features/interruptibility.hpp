// Interruptibility: the minute-level estimate of whether the owner may be
// interrupted now (1 freely, 0 not), from up to ten independent readings.
// The weight belongs to the reading: a sensor that sees a blocker weighs
// heavily, one that sees none lightly, and a sensor that cannot read adds
// nothing (it is never the absence of a blocker). Evidence references are
// categorical labels only: no coordinate, speed, title, application or
// process name enters the row.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "features/states.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::features {

inline constexpr const char* STATE_KEY = "interruptibility";

// One reading kind: (weight, value, evidence reference).
struct Reading {
  const char* name;   // the table's row, e.g. "moving", "screen_unlocked"
  double weight, value;
  const char* ref;
};
// The reading table in one place.
const std::vector<Reading>& READINGS();
const Reading& reading(const std::string& name);

inline constexpr int LOCATION_FRESH_SECONDS = 900;
inline constexpr int LOCATION_MIN_GAP_SECONDS = 30;
inline constexpr int LOCATION_MAX_GAP_SECONDS = 900;
inline constexpr double DRIVING_MPS = 8.0;
inline constexpr double MOVING_MPS = 0.5;
inline constexpr double DEFAULT_ACCURACY_M = 100.0;
inline constexpr double NOISE_FLOOR_MULTIPLE = 3.0;
inline constexpr int PHONE_ACTIVE_SECONDS = 300;
inline constexpr int HEALTH_INGEST_FRESH_SECONDS = 900;
inline constexpr int DEVICE_ACTIVE_SECONDS = 300;
inline constexpr int DEVICE_LOCKED_SECONDS = 300;
inline constexpr int BROWSING_ACTIVE_SECONDS = 900;
inline constexpr int DEVICE_SAMPLE_SECONDS = 120;   // a sample counts while strictly younger
inline constexpr double PROBE_TIMEOUT_SECONDS = 3.0;
inline constexpr const char* IOREG = "/usr/sbin/ioreg";
inline constexpr const char* PMSET = "/usr/bin/pmset";

// The two operating-system readings; an empty callable answers unknown.
struct Probes {
  std::function<std::optional<bool>()> screen_locked, audio_active;
};
// Where compute_interruptibility gets its probes when none are injected
// (the device-context layer fills it; until then both answer unknown). A
// failing source propagates and fails the refresh.
using ProbeSource = std::function<Probes(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&)>;
void set_presence_probes(ProbeSource source);
Probes presence_probes(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

// The fresh Mac sample: none without the sys_kv key; `empty` when not
// permitted, unreadable, unzoned or not younger than 120 s.
struct DeviceSample {
  bool empty = true;
  std::string observed_at;
  std::optional<bool> screen_locked, active;
};
std::optional<DeviceSample> _current_device(store::Db& con, const util::Clock& clock);

// The ten readings in sensor order (screen, movement, calendar, audio,
// foreground lease, sleep, phone, Mac locked, Mac active, browsing).
std::vector<std::optional<Reading>> read_sensors(store::Db& con, const util::Clock& clock,
                                                 const Probes& probes = {}, const nlohmann::ordered_json* cfg = nullptr);
std::optional<Weighted> estimate(store::Db& con, const util::Clock& clock, const Probes& probes = {},
                                 const nlohmann::ordered_json* cfg = nullptr);
// 1 written, 0 retired; commits.
int compute_interruptibility(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                             const Probes* probes = nullptr);

// The mobility class of this moment ("driving", "moving", "stationary",
// "cycling", "walking"), none when nothing fresh reads.
std::optional<std::string> mobility_class(store::Db& con, const util::Clock& clock);

// Probe output parsers; none is unknown.
std::optional<bool> parse_screen_locked(const std::string& output);
std::optional<bool> parse_audio_active(const std::string& text);

}  // namespace kavio::features
