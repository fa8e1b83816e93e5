// The idle worker: spends idle time one bounded unit per step, in a round of
// at most a few steps, each a child attempt of the `worker` round under the
// `job:worker-step` item with its own receipt. A step runs its branches in a
// fixed order (code-only duties, the talk-recovery steps, the chat catch-up,
// planning upkeep, the budget, the mail-triage duty, approved preparation,
// the week window's recovery, then the top pickable entry of the unresolved
// ledger dispatched by kind) and the first branch with a result ends it.
//
// The frame, the pick, the unit count and the capability gaps live here;
// the branches that reach higher rooms are callables the caller hands in
// (Branches), so this room stays below them. An unset branch has nothing to
// act on.
//
// Contract:
// - Runs on the caller's connection and thread, with no transaction open;
//   every write commits by itself.
// - An exception in a step rolls the connection back, retries the step's
//   attempt with the exception's class name and propagates, so the round
//   fails and is retried.
// - Unit counts are decimal text in `worker.units.<local date>`; a count
//   that is not a decimal reads as 0.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::worker {

inline constexpr int UNTOUCHABLE_HOURS = 6;
inline constexpr int RECOVERY_BACKOFF_MINUTES = 15;
inline constexpr int MAX_AUTO_RECOVERIES = 2;
inline constexpr int DEFAULT_UNITS_PER_DAY = 24;
inline constexpr int DEFAULT_BACKLOG_BATCH = 25;
inline constexpr const char* STEP_JOB = "worker-step";
inline constexpr const char* UNITS_PREFIX = "worker.units.";
inline constexpr const char* STEPS_ERROR = "A worker round must contain 1 to 6 steps";

// The wake condition of a step's waiting reason; none for any other reason.
std::optional<std::string> wake_condition(const std::string& reason);

// Answers whether the catch-up consent still stands in the file.
using ConsentCheck = std::function<bool()>;
using Step = std::function<std::optional<nlohmann::ordered_json>()>;

struct Branches {
  Step duty_unit;                 // 1: one due code-only duty unit
  Step talk_steps;                // 2-4: owner presence, quiet hours, boot grace, talk recovery
  std::function<void(const ConsentCheck&, nlohmann::ordered_json* receipt)> catch_up_chat;   // 5
  std::function<void()> planning_upkeep;                                                     // 6
  std::function<std::int64_t()> mark;                                                        // 8
  std::function<void(std::int64_t since)> spend_useful;
  Step mail_triage;               // 9
  Step approved_preparation;      // 10
  // 11: {result, planned}; none when no case answered.
  std::function<std::optional<std::pair<nlohmann::ordered_json, bool>>()> week_recovery;
  // 12: the open ledger entries in rank order; and the touch of one.
  std::function<std::vector<nlohmann::ordered_json>()> open_entries;
  std::function<void(std::int64_t entry_id)> record_work;
  // 13: by kind; a handler answering none leaves a capability gap.
  std::map<std::string, std::function<std::optional<nlohmann::ordered_json>(const nlohmann::ordered_json& entry)>>
      handlers;
  int evening_minutes = 21 * 60 + 15;           // the evening triage's local time
  std::optional<std::string> source_version;    // the worker job's
};

int units_per_day(const nlohmann::ordered_json& cfg);
int backlog_batch(const nlohmann::ordered_json& cfg);
std::string local_date(const nlohmann::ordered_json& cfg, const util::Clock& clock);
std::int64_t units_today(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
void count_unit(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

// The first entry neither a tomorrow entry before the evening triage's time
// nor touched less than UNTOUCHABLE_HOURS ago.
std::optional<nlohmann::ordered_json> pick(const std::vector<nlohmann::ordered_json>& entries,
                                           const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                           int evening_minutes);

// Records that no executor handles the entry's kind: the blocked
// `capability-gap:<entry id>:<kind>` item, claimed once.
std::int64_t capability_gap(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& entry);

// The live planning context of one dated case, as reloaded under the
// recovery lease.
struct RecoveryContext {
  std::int64_t case_id = 0, agenda_id = 0;
  std::string fingerprint;
  std::string state;              // the case's state
  bool attempted = false;         // a plan was attempted before
  bool can_retry = false;
  bool new_material = false;
  std::string basis_digest;       // the current planning-basis digest
  std::optional<util::Instant> updated_at;   // the case's last update
};
inline constexpr const char* RECOVERY_PREFIX = "worker.tomorrow_recovery.";

// Reserves one automatic recovery of the date in one BEGIN IMMEDIATE: at most
// MAX_AUTO_RECOVERIES per planning basis, RECOVERY_BACKOFF_MINUTES apart and
// after the case's last update; an unreadable marker counts as exhausted.
// mode: "pending", "initial" or "retry". Errors roll back and propagate.
bool reserve_recovery(store::Db& con, const util::Clock& clock, const std::string& target_date,
                      const std::string& mode, std::int64_t case_id, const std::string& fingerprint,
                      const std::function<std::optional<RecoveryContext>()>& reload);

nlohmann::ordered_json run_once(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                const Branches& branches, const ConsentCheck& consent_check = {},
                                nlohmann::ordered_json* memory_receipt = nullptr);

// ValueError(STEPS_ERROR) outside 1..6.
nlohmann::ordered_json run_cycle(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                 const Branches& branches, int max_steps = 3, const ConsentCheck& consent_check = {});

// "worker: <worked, or idle> (<reason>)"
std::string summary_line(const nlohmann::ordered_json& round);

}  // namespace kavio::worker
