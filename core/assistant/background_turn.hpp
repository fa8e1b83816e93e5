// The ordered background turn: takes the most pressing due case job in code
// order, claims it and hands the job's exact source revision to the
// judgement pass. No model call of its own, no act.
//
// Runs on the caller's connection and thread; the claim and the queue
// release commit at once. A lost claim is no error (none).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "consequence/consequence.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::assistant::background_turn {

using Judge = std::function<int(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                const consequence::RunOptions& options)>;

// background.ordered_jobs exactly true.
bool enabled(const nlohmann::ordered_json& cfg);

// Minutes of the revisit back-off for n.
int backoff_minutes(const nlohmann::ordered_json& cfg, int n);

// {job_id, node_id, produced, status}, or none.
std::optional<nlohmann::ordered_json> run_one(store::Db& con, const nlohmann::ordered_json& cfg,
                                              const util::Clock& clock, consequence::Push push = {},
                                              Judge judge = {}, const std::set<std::int64_t>& exclude_node_ids = {});

}  // namespace kavio::assistant::background_turn
