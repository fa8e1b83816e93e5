// graph_fold: the occurrence nodes of one repeating calendar entry become one
// series node with its dates. Series identity comes only from the mirror's
// record id, never from the title; one series per (source, calendar, series
// id). No row is deleted: occurrences stay under their own keys, superseded
// and `part_of` the series.
//
// Contract: writes through the projection frame (each write commits). An
// unreadable payload, or an occurrence start without an offset, leaves that
// row's series unfolded and is named once per pass on standard error.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graph/project.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::graph::fold {

inline constexpr const char* SERIES_PREFIX = "event:series:";

// The series of an occurrence's payload (`source_record_id`), or none.
std::optional<std::string> series_id(const nlohmann::ordered_json& payload);
// The series of a bare record id, or none.
std::optional<std::string> series_of_record_id(std::string_view record_id);
std::string series_key(std::string_view source, std::string_view calendar, std::string_view series);
// Whether the occurrence node is superseded into a series.
bool folded(store::Db& con, std::int64_t node_id);

void fold_repeating_events(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                           project::Tally& tally, std::int64_t owner_id);

}  // namespace kavio::graph::fold
