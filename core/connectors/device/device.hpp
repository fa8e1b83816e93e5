// The machine's activity as edges: which application is in front, whether
// the owner is idle, whether the screen is locked. Each poll keeps only the
// changes (`device_context_events`), one level sample (`device_samples`)
// and the current snapshot (`device.current` in sys_kv). The application
// identifier is personal behaviour data: it is written here and read by
// nothing that leaves the database.
//
// The probe runs in the native sources server; the sweep runs in the core on
// the caller's connection and commits once. Each pair of edge kinds is one
// two-state machine read back from the database, so a restarted job never
// repeats an edge.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::connectors::device {

inline constexpr int IDLE_THRESHOLD_SECONDS = 120;
inline constexpr const char* CURRENT_KEY = "device.current";
// The fixture probe of this system reads its JSON object from this file.
inline constexpr const char* PROBE_FILE_ENV = "KAVIO_DEVICE_PROBE_FILE";

// One poll; an empty field is unknown.
struct DeviceReading {
  std::optional<std::string> foreground_app;
  std::optional<double> idle_seconds;
  std::optional<bool> screen_locked;
  bool operator==(const DeviceReading&) const = default;
};

using Probe = std::function<DeviceReading(const util::Clock&)>;

// The reading of {"foreground_app", "idle_seconds", "screen_locked"}: a
// missing field or a value of another type is unknown, and so is a
// negative or non-finite idle time or a blank application.
DeviceReading reading_from_json(const nlohmann::ordered_json& v);
nlohmann::ordered_json reading_json(const DeviceReading& r);

// Whether a real device backend is compiled in. This build has none: the
// probe reads the fixture file named by KAVIO_DEVICE_PROBE_FILE, and every
// field is unknown without it. Never raises.
bool bindings_available();
DeviceReading probe_device(const util::Clock& clock);

// Only a `device` permission row with collect 1 allows reading.
bool collect_allowed(store::Db& con);

// One poll: the edges, the sample, the snapshot and the `device`
// heartbeat, committed together; the number of edge rows. Without consent
// nothing is probed or written.
int sweep(store::Db& con, const util::Clock& clock, const Probe& probe);

// ---- the `sense` command ----

const std::vector<std::string>& MACHINE_SENSES();   // browser, device
// sense list|enable|disable [source]; 0, or 1 for an unknown source.
int sense_command(store::Db& con, const std::string& action, const std::string& source, std::ostream& out,
                  std::ostream& err);

}  // namespace kavio::connectors::device
