// calendar_from_obligations: a dated agreement the owner made in a message
// becomes one `calendar.create` proposal with the clock the message states.
// Code decides every gate; no model is consulted. An obligation is proposed
// at most once: the outbox's source refs are the record, so the hourly stage
// never writes twice.
//
// Contract: the caller's connection, on its thread, with no transaction
// open. The proposal seam, the promise-to-obligation sync, the bulk-mail
// test, the intake's admission and the transaction projector live in other
// rooms and reach it through `Seams`; an unset test proves nothing.
// `verified_appointment_time` writes nothing; `reconcile_appointment_time`
// commits its repair or rolls it back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "deliver/push.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::calendar::calendar_from_obligations {

using Json = nlohmann::ordered_json;

inline constexpr const char* REASON_DATED = "obligation_dated";
inline constexpr const char* SOURCE_CLOCK_PREFIX = "calendar.source_clock.";
inline constexpr const char* TITLE = "Kavio wants to add a calendar event";
inline constexpr int SUMMARY_MAX_CHARS = 80;

struct Proposal {
  Json params;
  std::vector<std::string> reason_codes;
  std::string title, body;
  std::vector<std::string> features_used, source_refs;
};

struct Seams {
  // Persists the proposal (domain admin, level 2, tainted, proposed by
  // kavio) and notices the owner when it waits for him; the outbox id.
  std::function<std::int64_t(store::Db&, const Json& cfg, const util::Clock&, const deliver::Push&,
                             const Proposal&)>
      propose;
  // Lets the promise's obligation follow the promise; joins the open transaction.
  std::function<void(store::Db&, const util::Clock&, std::int64_t promise_id)> sync_promise;
  // Whether the intake admits the message as a source only (no interpretation).
  std::function<bool(store::Db&, std::int64_t message_id)> source_only;
  // Whether every message the obligation record was read from is bulk mail.
  std::function<bool(store::Db&, const Json& obligation)> opened_from_bulk;
  // Records the calendar actions as knowledge tied to their obligations.
  std::function<void(store::Db&, const util::Clock&)> project_transactions;
};

// The process-wide seams for callers that cannot fill them (the consequence
// engine); installed once at start-up, before any connection is opened.
// Uninstalled, no appointment is ever proved.
void install(Seams seams);
const Seams& installed();

// The number of proposals persisted (not a claim that each executed).
long long propose_dated(store::Db& con, const Json& cfg, const util::Clock& clock, const deliver::Push& push,
                        const Seams& seams);

// The proved appointment instant of an obligation record (id, state,
// temporal_role, tau, tau_basis, opened_by, what, user_confirmed, ...), or none.
std::optional<util::Instant> verified_appointment_time(store::Db& con, const Json& cfg, const util::Clock& clock,
                                                       const Json& obligation, const Seams& seams);

// True when the source's clock repaired the stored time of the obligation
// and of its one open promise; false changes nothing.
bool reconcile_appointment_time(store::Db& con, const Json& cfg, const util::Clock& clock,
                                std::int64_t obligation_id, const Seams& seams);

// Whether the text's explicit clock times are exactly the one time of day
// of the local instant.
bool clock_matches(std::string_view text, const util::LocalTime& local);

// Whether a `calendar.create` row in any status cites "obligation:<id>".
bool proposed_before(store::Db& con, std::int64_t obligation_id);

}  // namespace kavio::calendar::calendar_from_obligations
