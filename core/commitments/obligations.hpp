// The obligation ledger: one record per thing owed, stored as graph nodes
// behind the `obligations` knowledge view (reading or writing the view reads
// or writes the node). Every promise is mirrored into one obligation, found
// again by its exact evidence text `["promise:<id>"]`. Labels are built from
// typed columns only, never from the aliased text.
//
// Contract: open, close (unless told not to) and sync_from_promises commit; sync_promise_row does
// not (its caller's transaction covers the promise and obligation writes).
// enqueue_deadline_crossings holds one immediate transaction for the whole
// pass and rolls back and re-raises on any error. Unreadable deadlines count
// as none everywhere; _parse_tau is the strict writer's check.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::commitments::obligations {

using Record = nlohmann::ordered_json;

inline constexpr const char* OWNER = "owner";
inline constexpr int UNDATED_PLANNING_FRESHNESS_DAYS = 7;
inline constexpr const char* STALE_TEXT = "Undated commitment needs current evidence before allocating time";

const std::vector<std::string>& STATES();
const std::vector<std::string>& TAU_BASES();
// Promise status to obligation state.
std::string _PROMISE_STATE(const std::string& status);

std::optional<util::Instant> _stored_tau(const nlohmann::ordered_json& value);
// ValueError "tau must be an aware UTC ISO8601 string".
util::Instant _parse_tau(const std::string& value);

struct OpenArgs {
  std::string debtor, creditor, what;
  std::string state = "requested";
  std::string source{};
  std::optional<std::int64_t> opened_by{};
  std::optional<std::string> tau{};
  std::string tau_basis = "unresolved";
  double confidence = 0.5;
  std::optional<std::vector<std::string>> evidence{};
  bool user_confirmed = false;
  std::string temporal_role = "unknown";
};
std::int64_t open(store::Db& con, const util::Clock& clock, const OpenArgs& args);
void close(store::Db& con, const util::Clock& clock, std::int64_t id, const std::string& state,
           const std::optional<std::string>& closed_by = std::nullopt, bool commit = true);
std::optional<Record> get(store::Db& con, std::int64_t id);
// The record of one `obligations` view row, its evidence decoded (unreadable: empty).
Record record_of(const store::Row& row);
std::vector<Record> overdue(store::Db& con, util::Instant now);
std::vector<Record> for_person(store::Db& con, const std::string& alias);

struct SyncCounts {
  long long created = 0;   // "new"
  long long updated = 0;
  nlohmann::ordered_json json() const;
};
SyncCounts sync_from_promises(store::Db& con, const util::Clock& clock);
std::optional<std::int64_t> sync_promise_row(store::Db& con, const util::Clock& clock, const Record& promise,
                                             SyncCounts& counts);
// The obligation mirrored from a promise, by its exact evidence text.
std::optional<std::int64_t> obligation_for_promise(store::Db& con, std::int64_t promise_id);

struct ContextOptions {
  bool confirmed_only = false;
  int limit = 12;
  bool refresh = true;
};
std::vector<Record> for_context(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                const ContextOptions& options = {});

std::string label_fold(const Record& record, const std::string& zone);
std::optional<std::string> planning_staleness(const Record& record, const util::Clock& clock);
std::string temporal_role_of(const Record& record);

long long enqueue_deadline_crossings(store::Db& con, const util::Clock& clock);

}  // namespace kavio::commitments::obligations
