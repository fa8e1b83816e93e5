// One pass of the two-minute `work` job: the judgement queue, the ordered
// background turn and the continuation step spend first; thread care,
// re-homing, the remaining rows and the wide review only when the gate of
// the day's reserve lets background work spend (llm/allowance_order.hpp).
//
// Every block runs on the caller's connection and thread, bracketed by the
// call-log mark and the spend count of its class. An error raised by a block
// leaves the pass at once; counts already written stay. Callees that do not
// exist in this build are skipped, never counted, and named in `skipped`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "consequence/consequence.hpp"
#include "llm/allowance_order.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::assistant::allowance_order {

using llm::allowance_order::BackgroundDeferred;
using llm::allowance_order::IdenticalInputRejected;

using Pending = std::function<std::vector<consequence::PendingRow>(store::Db& con, int limit,
                                                                   const consequence::PendingOptions& options)>;
using Judge = std::function<int(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                const consequence::RunOptions& options)>;
// Thread care with a limit: its result object.
using Care = std::function<nlohmann::ordered_json(store::Db& con, const nlohmann::ordered_json& cfg,
                                                  const util::Clock& clock, int limit)>;
using Rehome = std::function<nlohmann::ordered_json(store::Db& con, const nlohmann::ordered_json& cfg,
                                                    const util::Clock& clock)>;
// The orphaned-intake retry with a limit: how many it attempted.
using OrphanRetry = std::function<int(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                      int limit)>;
// One continuation step: its result, or none when no lane had a step.
using ContinueWork = std::function<std::optional<nlohmann::ordered_json>(
    store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
    const std::set<std::int64_t>& exclude_node_ids)>;
// The assistant's wide review: its result (`status`, `node_id` when queued).
using Review = std::function<nlohmann::ordered_json(store::Db& con, const nlohmann::ordered_json& cfg,
                                                    const util::Clock& clock)>;

// One lane of the continuation step: its result, or none without a step.
using ContinuationLane = std::function<std::optional<nlohmann::ordered_json>(
    store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock)>;
inline constexpr const char* LANE_GOAL = "goal";
inline constexpr const char* LANE_RESPONSIBILITY = "responsibility";

// Empty members take the built-in callee, or skip the block when that
// callee is not part of this build.
struct WorkCalls {
  Pending pending;
  Judge judge;
  Care care;
  Rehome rehome;
  OrphanRetry orphan_retry;
  ContinueWork continue_work;   // empty: continuation() over goal_lane and the responsibility lane
  ContinuationLane goal_lane;   // empty: goal_lane()
  Review review;
};

// The block labels, as shown to the owner as the work activity.
inline constexpr const char* PHASE_PRIORITY = "Checking your requests and imminent commitments";
inline constexpr const char* PHASE_ORPHANS = "Recovering incoming work that has no follow-through yet";
inline constexpr const char* PHASE_USEFUL = "Preparing next steps for current commitments";
inline constexpr const char* PHASE_ORDERED = "Continuing the most pressing job already in hand";
inline constexpr const char* PHASE_CARE = "Reviewing matters whose evidence or review date changed";
inline constexpr const char* PHASE_REHOME = "Checking where existing matters belong";
inline constexpr const char* PHASE_REMAINING = "Evaluating remaining work candidates";
inline constexpr const char* PHASE_REVIEW = "Reviewing the wider situation and choosing useful work";

// {produced, care, rehome, held, continuation, assistant_agenda, skipped};
// a held pass has no rehome or assistant_agenda and care {"held": reason}.
nlohmann::ordered_json run_work(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                consequence::Push push = {}, const WorkCalls& calls = {});

// Whether a judgement-queue row is useful work; source rows need a
// connection and a clock.
bool useful_row(const consequence::PendingRow& row, store::Db* con = nullptr,
                const nlohmann::ordered_json* cfg = nullptr, const util::Clock* clock = nullptr);

// Saved investigation states (`assistant.loop.<digest>`) in a terminal
// status and untouched for LOOP_STATE_KEEP_DAYS are removed, at most `limit`
// per call; each pass starts with it. Commits; how many were removed.
inline constexpr int LOOP_STATE_KEEP_DAYS = 14;
inline constexpr int LOOP_STATE_PRUNE_LIMIT = 64;
const std::vector<std::string>& TERMINAL_LOOP_STATES();
std::int64_t prune_loop_states(store::Db& con, const util::Clock& clock, int limit = LOOP_STATE_PRUNE_LIMIT);

// The goal lane: one adopted-goal step, judged by a one-node,
// preparation-only consequence pass.
std::optional<nlohmann::ordered_json> goal_lane(store::Db& con, const nlohmann::ordered_json& cfg,
                                                const util::Clock& clock);

// The continuation step: the lane that did not produce last goes first (the
// goal lane when the key is absent or reads "responsibility"); the second
// only when the first returned nothing; the key names the lane that
// returned a step. An empty lane is passed over.
std::optional<nlohmann::ordered_json> continuation(store::Db& con, const nlohmann::ordered_json& cfg,
                                                   const util::Clock& clock, const ContinuationLane& goal,
                                                   const ContinuationLane& responsibility);

// A copy of cfg whose consequence.max_considered_per_pass is n.
nlohmann::ordered_json limited(const nlohmann::ordered_json& cfg, int n);

// The printed line of the `work` job for a pass result.
std::string work_line(const nlohmann::ordered_json& result);

}  // namespace kavio::assistant::allowance_order
