// The processing window: automatic first consideration only for material
// whose source time lies inside the lookback window. Answers questions only;
// never deletes or marks anything.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

#include "config/processing_floor.hpp"
#include "util/clock.hpp"

namespace kavio::store {
class Db;
class Row;
}

namespace kavio::intake::processing_window {

// The floor itself is the configuration's reading.
using config::processing_floor::admits;
using config::processing_floor::cutoff;
using config::processing_floor::DEFAULT_HOURS;
using config::processing_floor::HOURS_MESSAGE;
using config::processing_floor::lower_bound;
using config::processing_floor::SETTINGS_KEY;
using config::processing_floor::validate_hours;
inline constexpr std::size_t MAX_REFS = 128;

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
