// The work scheme: durable work items, leased attempts and the current work
// scope, shared by every long-running or model-using piece of work.
//
// Contract:
// - Every operation takes an open connection owned by the caller. Operations
//   that open their own transaction (enqueue with commit, claim, finish,
//   retry, wake, heartbeat, scheduled_attempt) use BEGIN IMMEDIATE, commit at
//   the end and roll back and rethrow on any exception; they must not be
//   called while the connection has a transaction open.
// - Across processes the database alone coordinates: a claim is one guarded
//   update under SQLite's single writer, so an item is never claimed twice;
//   finish, retry, heartbeat and interruption lose cleanly against a rival.
// - The current scope (WorkContext) is per thread and keyed by the database
//   file, so a second connection to the same file on the same thread sees it.
//   Scopes nest; leaving one restores the enclosing one.
// - Bad arguments raise util::ValueError with a fixed message; nothing is
//   written then.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::work {

using store::Db;
using util::Clock;

inline constexpr std::array<std::string_view, 5> PRIORITIES = {
    "owner_request", "imminent", "promised", "standing_duty", "long_term"};

// A work item row as it stood when read. A claimed record also carries the
// new attempt's id; executors hand it back unchanged to finish and retry.
struct WorkItem {
  std::int64_t id = 0;
  std::string work_key, kind, goal, trigger;
  int priority = 3;
  std::string payload_json = "{}";   // stored JSON text
  std::optional<std::string> source_ref, source_version, due_at;
  std::string ready_at, created_at;
  std::optional<std::string> duty_id;
  std::optional<std::int64_t> duty_revision, depends_on;
  std::string contract_json = "{}";  // stored JSON text
  std::optional<std::string> resource_key;
  int max_attempts = 3;
  std::optional<std::int64_t> parent_work_id;
  std::string state;
  std::optional<std::string> result;
  std::optional<std::string> lease_token, lease_until, waiting_reason, wake_condition, wake_at;
  std::string attempt_id;   // set on a claimed record

  nlohmann::ordered_json payload() const;    // decoded; {} when not an object
  nlohmann::ordered_json contract() const;   // decoded; {} when not an object
};

struct EnqueueRequest {
  std::string key, kind, goal, trigger;
  int priority = 3;
  const nlohmann::ordered_json* payload = nullptr;    // {} when none
  std::optional<std::string> source_ref, source_version, due_at, ready_at;
  std::optional<std::string> duty_id;
  std::optional<std::int64_t> duty_revision, depends_on;
  const nlohmann::ordered_json* contract = nullptr;   // {} when none
  std::optional<std::string> resource_key;
  int max_attempts = 3;
  std::optional<std::int64_t> parent_work_id;
  bool supersede = false;
  bool commit = true;   // false: run inside the caller's transaction
};

// The item id, new or existing (a second enqueue of one key changes nothing
// but still runs the supersede and next-duty-round cancellations).
std::int64_t enqueue(Db& con, const Clock& clock, const EnqueueRequest& req);

// Cancels every open item bound to exactly one of refs; the caller's
// transaction, no commit.
void invalidate_sources(Db& con, const Clock& clock, const std::vector<std::string>& refs,
                        const std::string& reason);

struct ClaimRequest {
  std::string executor;
  std::optional<std::vector<std::string>> kinds;   // an empty list claims nothing
  std::optional<std::int64_t> work_id;
  int lease_seconds = 1200;
  std::optional<std::string> source_ref;
  std::optional<std::vector<std::string>> capabilities;
  // Lock the new attempt's scope file before the claim commits, so no other
  // process ever sees the item running without the file that proves it alive
  // or dead. The attempt's WorkContext takes the lock over; finish releases
  // it when no scope did. Off for an attempt held without a scope (a
  // foreground turn, which its lease alone bounds).
  bool scope_file = true;
  // Enqueued inside the claim's own transaction (its commit flag is
  // ignored), and the claim narrowed to that item: the new item and its
  // attempt are one synced commit, and a crash leaves neither.
  const EnqueueRequest* enqueue_first = nullptr;
};

std::optional<WorkItem> claim(Db& con, const Clock& clock, const ClaimRequest& req);

struct FinishOptions {
  std::string outcome = "done";
  const nlohmann::ordered_json* result = nullptr;   // {} when none
  std::optional<std::string> duty_next_due;
  std::optional<std::string> waiting_reason, wake_condition, wake_at;
  std::function<bool()> validator;   // called inside the transaction
  bool restart_attempts = false;      // the attempt budget counts from after this attempt
};

// True when the item took the outcome; false when the lease no longer held.
bool finish(Db& con, const Clock& clock, const WorkItem& attempt, const FinishOptions& opts = {});

// Blocks the item for the back-off wait, or at its retry limit until its
// sources or configuration change.
bool retry(Db& con, const Clock& clock, const WorkItem& attempt, const nlohmann::ordered_json& result,
           int delay_seconds = 60);

// Blocks the item for the back-off wait when it waits on something outside
// it rather than failed: the wait grows with all the attempts made (bounded
// as retry's), and the attempt budget restarts after this attempt, so the
// recovery pass releases the item once the instant has passed.
bool wait(Db& con, const Clock& clock, const WorkItem& attempt, const nlohmann::ordered_json& result,
          int delay_seconds = 60);

// Releases every blocked item with the wake condition (and source ref).
int wake(Db& con, const Clock& clock, const std::string& condition,
         const std::optional<std::string>& source_ref = std::nullopt,
         const std::optional<std::string>& reason = std::nullopt);

bool heartbeat(Db& con, const Clock& clock, const WorkItem& attempt, int seconds = 1200);

class WorkActivityScope;

// The current-attempt scope: model calls are linked to the attempt, claims
// record it as parent, phases are written for it, and its lock file proves
// the execution alive to other processes. Non-copyable; lives on one thread.
class WorkContext {
 public:
  WorkContext(Db& con, const WorkItem& attempt);
  WorkContext(Db& con, const std::string& attempt_id);
  ~WorkContext();
  WorkContext(const WorkContext&) = delete;
  WorkContext& operator=(const WorkContext&) = delete;

  // Keeps the scope file locked after the scope ends, until finish (or retry)
  // records the attempt's outcome: a kill during the bookkeeping after the
  // work still leaves the proof behind.
  void keep_file_until_finish() { keep_file_ = true; }

 private:
  std::unique_ptr<WorkActivityScope> lock_;
  std::size_t depth_ = 0;
  bool keep_file_ = false;
};

// The attempt the current thread runs for this database, or none.
std::optional<std::string> current_attempt_id(const Db* con);
inline std::optional<std::string> current_attempt_id(const Db& con) { return current_attempt_id(&con); }

// Inserts (call_id, attempt) into work_model_calls when a scope for this
// database is current; inside the caller's transaction, never commits.
void link_call(Db& con, std::int64_t call_id);

// Whether the current attempt's lease still stands (true outside a scope).
bool current_valid(Db& con, const Clock& clock);

// Holds the writer lock from the validity check through a publication.
// Outside a scope it opens nothing and answers true. Commits when the
// guarded block ends normally, rolls back when it ends by an exception.
class PublicationGuard {
 public:
  PublicationGuard(Db& con, const Clock& clock);
  ~PublicationGuard();
  PublicationGuard(const PublicationGuard&) = delete;
  PublicationGuard& operator=(const PublicationGuard&) = delete;
  bool valid() const { return valid_; }
  explicit operator bool() const { return valid_; }

 private:
  Db& con_;
  bool opened_ = false;
  bool valid_ = true;
  int exceptions_ = 0;
};

// The activity record of the living canvas: linked calls, attempts, paging.
nlohmann::ordered_json activity(Db& con, int limit = 100, std::optional<std::int64_t> before = std::nullopt);

// Jobs whose inputs lie outside the database (spool files, servers): their
// source version cannot see new input, so a round blocked at its retry
// limit is released once new input waits (`newer_input`, asked with the
// instant of the block; empty: never) and in any case OUTSIDE_RETRY_SECONDS
// after the block, which is then its wake instant.
inline constexpr int OUTSIDE_RETRY_SECONDS = 3600;
struct OutsideInputs {
  std::function<bool(util::Instant blocked_at)> newer_input;
};

// Scheduled job rounds: one work item per job.
std::optional<WorkItem> scheduled_attempt(Db& con, const Clock& clock, const std::string& job,
                                          const std::string& trigger = "scheduled_or_cli_job",
                                          const std::optional<std::string>& source_version = std::nullopt,
                                          const std::optional<std::string>& wake_reason = std::nullopt,
                                          const OutsideInputs* outside = nullptr);

// A job's round that waits after failed runs: its failed attempts since the
// last wake, its waiting reason and its wake instant (none: it waits for
// changed input).
struct BlockedRound {
  std::string job;
  std::int64_t failed_runs = 0;
  std::string waiting_reason;
  std::optional<util::Instant> wake_at;
};
std::optional<BlockedRound> blocked_round(Db& con, const std::string& job);
std::vector<BlockedRound> blocked_rounds(Db& con);   // by job name
// "<job>: waiting after 3 failed runs; retrying at HH:MM" (the wake instant
// in the zone) or "...; waiting for new input".
std::string blocked_round_line(const BlockedRound& round, const std::string& zone);
std::int64_t request_continuation(Db& con, const Clock& clock, const std::string& job,
                                  const WorkItem& parent, int delay_seconds = 5);
// Job name -> earliest ready or retry instant of its pending rounds.
std::map<std::string, util::Instant> scheduled_wakes(Db& con);
// Step 1 of a round after the model sign-in recovered: wakes the job items
// blocked at their retry limit; the number released.
int wake_after_authentication_restored(Db& con, const Clock& clock);

// Internals shared with other work rooms; none of them commits.
void cancel(Db& con, const Clock& clock, std::int64_t work_id, const std::string& reason);
void wake_row(Db& con, const Clock& clock, std::int64_t work_id, const std::string& reason);
std::int64_t _attempt_count(Db& con, std::int64_t work_id);
void recover(Db& con, const Clock& clock);

// Test seam: called inside claim with "locked" (the scope file is locked, the
// claim not yet committed) and "committed" (the claim is visible, the caller
// has not yet got it). Empty: none. One per process.
void _set_claim_seam(std::function<void(std::string_view step, const std::string& attempt_id)> seam);

// Reads one item; none when it does not exist.
std::optional<WorkItem> load_item(Db& con, std::int64_t work_id);

// A random UUID (version 4) as 32 lowercase hexadecimal characters.
std::string new_attempt_id();

}  // namespace kavio::work
