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
#include "connectors/messages/spool.hpp"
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

// The reason codes of a refused point.
inline constexpr const char* REFUSED_MALFORMED = "malformed";             // not an object
inline constexpr const char* REFUSED_MISSING_NAME = "missing_name";       // its metric block has no name
inline constexpr const char* REFUSED_MISSING_FIELDS = "missing_fields";   // no value and no sleep stage
inline constexpr const char* REFUSED_BAD_TIMESTAMP = "bad_timestamp";     // no valid time with an offset
inline constexpr const char* REFUSED_BAD_VALUE = "bad_value";             // a value that reads as no number
inline constexpr const char* REFUSED_END_BEFORE_START = "end_before_start";

// A refused point: its place among the export's points in reading order
// (from 1; metric points, then workouts and their series points), its
// reason code and its compact text. A point refused for several of its
// fields is listed once per field.
using Refused = messages::spool::RefusedLine;

// Rows of one export; logs "quendo: health parser skipped <n> point(s)" once.
std::vector<Sample> parse_hae(const Json& payload);
// As above, the refused points added to `refused` when given.
std::vector<Sample> parse_hae(const Json& payload, std::vector<Refused>* refused);

long long sweep_health(store::Db& con, const Json& cfg, const util::Clock& clock, const messages::NativeCall& native);

}  // namespace kavio::connectors::health
