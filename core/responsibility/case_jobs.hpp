// Case jobs: an open, action-free case woken at `next_wakeup`, its revisit
// back-off per source revision, the claim and the end of a job's turn, and
// the settlement of waiting cases from the receipts linked to them.
//
// Every operation runs on the caller's connection and thread. claim_job and
// park_job take the write lock (BEGIN IMMEDIATE) themselves and expect no
// transaction to be open; reconcile commits once at its end when anything
// changed. Validation failures raise util::ValueError before anything is
// written. The back-off and waits come from the `background` settings.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "responsibility/settings.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::responsibility {

const std::vector<std::string>& END_STATES();
const std::vector<std::string>& FINISHED_AT_ONCE();
const std::vector<std::string>& FINISHED_WHEN_ELAPSED();

// Whether the thread of a source node may be worked now (not closed,
// trashed, paused or expired): thread care's work gate, wired once at start
// before any job walk; without it every thread may be worked.
using ThreadWorkable = std::function<bool(store::Db& con, const util::Clock& clock, std::int64_t source_node_id)>;
void set_thread_workable(ThreadWorkable fn);
bool thread_workable(store::Db& con, const util::Clock& clock, std::int64_t source_node_id);

// "run", "wait" or "stop" for a case record (as responsibility::get gives it).
std::string revisit_gate(const nlohmann::ordered_json& record, const util::Clock& clock,
                         const BackgroundSettings& background);

// Due action-free jobs, most pressing first; at most `limit` (negative: none).
std::vector<nlohmann::ordered_json> due_jobs(store::Db& con, const util::Clock& clock,
                                             const BackgroundSettings& background, int limit = 8);

// Optimistic claim on updated_at; true when taken.
bool claim_job(store::Db& con, const util::Clock& clock, std::int64_t id, const std::string& expected_updated_at,
               int lease_seconds = 1200);

struct JobEnd {
  std::optional<int> priority;
  std::optional<std::string> due_at{};
  std::optional<std::string> wake_at{};
  std::optional<std::string> wake_condition{};
};
// Ends a job's turn. A job left open without a wake time comes back after
// background.max_wait_days.
void park_job(store::Db& con, const util::Clock& clock, const BackgroundSettings& background, std::int64_t id,
              const std::string& state, const nlohmann::ordered_json& result, const JobEnd& end = {});

// The outcome of an executed act that is over by its nature, or none.
std::optional<nlohmann::ordered_json> finished_outcome(const std::string& action_type,
                                                       const nlohmann::ordered_json& params, util::Instant now);

// Hands due action-free work back to the judgement queue and settles due
// cases that carry an action from the outbox (never replaying it); how many
// cases were handed back. Commits once when any case was read.
std::int64_t requeue_due(store::Db& con, const util::Clock& clock, const BackgroundSettings& background);

// Admits one due action-free evidence wait into the judgement queue; true
// when it was queued. With commit false the caller's transaction (a work
// receipt's) must be open and is left to the caller; with commit true the
// call takes the write lock itself.
bool requeue_evidence_wait(store::Db& con, const util::Clock& clock, std::int64_t case_id,
                           const std::string& source_changed_at, std::int64_t source_revision, bool commit = true,
                           const BackgroundSettings& background = {});

// Retires reply options whose conversation moved on or that a newer case
// duplicates; how many cases. It runs inside reconcile's transaction and
// never commits. Until the reply room installs one, no reply is retired.
using StaleReplyRetirement = std::function<std::int64_t(store::Db& con, const util::Clock& clock)>;
void set_stale_reply_retirement(StaleReplyRetirement fn);

// Blocks a case at the revisit limit and stamps its exact change row
// "responsibility:blocked"; runs inside the caller's transaction.
void block_at_limit(store::Db& con, const util::Clock& clock, std::int64_t id);

// Prepare cases of older builds that stopped at waiting_owner with a
// sentence and no artifact or plan go back to judgement; how many.
std::int64_t requeue_legacy_headline_preparations(store::Db& con, const util::Clock& clock);

// Expires past calendar proposals, retires stale reply options, then
// advances waiting cases from their linked receipts (actions, gaps) and
// closes retired replies the judge has looked at again; how many cases and
// linked rows changed.
std::int64_t reconcile(store::Db& con, const util::Clock& clock);

}  // namespace kavio::responsibility
