// The health export sweep: JSON exports of the phone's health data, written
// by its export automations into one folder per automation, become numeric
// `health_samples` rows. Parsing is pure and never raises on a bad point (it
// is counted and skipped); a file that cannot be read stays for the next
// sweep. Samples are only stored here, never sent anywhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/messages/native_call.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::connectors::health {

using Json = nlohmann::ordered_json;

inline constexpr int SWEEP_LIMIT = 32;

struct Sample {
  std::string metric, ts_start;
  std::optional<std::string> ts_end;
  double value = 0;
  std::string unit;
  bool operator==(const Sample&) const = default;
};

const std::vector<std::string>& SLEEP_STAGES();

// The primary export folder: health.spool_dir ("~" expanded), else
// icloud/AutoExport/Kavio Health in the profile folder.
std::filesystem::path primary_dir(const Json& cfg);
// The primary folder and, when it is a "Kavio " folder inside AutoExport,
// its "Kavio " siblings in name order; only folders that exist.
std::vector<std::filesystem::path> input_dirs(const Json& cfg);

// Rows of one export; logs "quendo: health parser skipped <n> point(s)" once.
std::vector<Sample> parse_hae(const Json& payload);

long long sweep_health(store::Db& con, const Json& cfg, const util::Clock& clock, const messages::NativeCall& native);

}  // namespace kavio::connectors::health
