// The processing window: automatic first consideration only for material
// whose source time lies inside the lookback window. Answers questions only;
// never deletes or marks anything.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store {
class Db;
class Row;
}

namespace kavio::intake::processing_window {

inline constexpr const char* SETTINGS_KEY = "processing.lookback_hours";
inline constexpr int DEFAULT_HOURS = 72;
inline constexpr const char* HOURS_MESSAGE = "Choose a whole number of hours between 1 and 8760.";
inline constexpr std::size_t MAX_REFS = 128;

// The value back; ValueError(HOURS_MESSAGE) for anything but a whole number
// (booleans included) from 1 to 8760.
int validate_hours(const nlohmann::ordered_json& value);

// Now minus the lookback as UTC text; "" when the setting is absent.
std::string cutoff(const nlohmann::ordered_json& cfg, const util::Clock& clock);
// The later of the cutoff and an existing floor; unreadable text is the
// earliest instant; "" when both are empty.
std::string lower_bound(const nlohmann::ordered_json& cfg, const util::Clock& clock, const std::string& existing = "");
bool admits(const std::string& timestamp, const std::string& floor);
// True without a floor, or when a source time behind the references is admitted.
bool refs_admitted(store::Db& con, const std::vector<std::string>& refs, const nlohmann::ordered_json& cfg,
                   const util::Clock& clock);
// The source times behind the references (the resolution pass, one cache).
std::vector<std::string> source_times(store::Db& con, const std::vector<std::string>& refs);

// Whether a queued graph change is inside the window. `row` is a
// graph_changes row joined with its node: columns `node_type`, `node_props`,
// `node_evidence`, `node_valid_from`, `node_valid_until` and `at` (a column
// missing from the row reads as absent). With `source_only`, a node that has
// no source time is refused unless it is an event or a period, and the
// change's own `at` never decides.
bool node_admitted(store::Db& con, const store::Row& row, const std::string& floor, bool source_only = false);

}  // namespace kavio::intake::processing_window
