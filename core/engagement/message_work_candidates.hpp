// Message work candidates: a current message reading that wants action or a
// question (hint act or ask) while intake decided no actionable content or a
// review gets a graph source node "message_work:<message id>" observed in
// the message's thread, so the consequence engine considers it. The node is
// a candidate for judgement only: no promise, obligation or task.
//
// project runs as the projection pass's message_work step on the caller's
// connection (the graph frame commits each write); is_current only reads and
// answers false for anything missing or malformed. Candidates are never
// deleted: one that stops qualifying stops being current.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "graph/project.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::message_work_candidates {

inline constexpr const char* NODE_LABEL = "Message requiring consideration";

// The intake's provisional-watch repair, run at the end of every
// projection; unset: no repair runs.
using WatchRepair = std::function<void(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&)>;
void set_watch_repair(WatchRepair repair);

// SHA-256 hex of the reading's marked fields as stored.
std::string reading_marker(const store::Row& reading);

void project(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
             graph::project::Tally& tally);
bool is_current(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::int64_t node_id);

}  // namespace kavio::message_work_candidates
