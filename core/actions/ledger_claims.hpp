// The outbox under races and crashes. The owner's decisions are single
// guarded updates on the state he was shown, so of two taps at once exactly
// one wins; every claim names the process that holds it, so a row a crash
// left executing is told apart from live work by that process, never by age.
// Same contract as ledger.hpp: the caller's connection, no in-memory locks.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::actions::ledger {

// The owner's "Do it" or "Leave it" on a row offered to him: one guarded
// update on the state he was shown (draft or proposed), in the caller's
// transaction (BEGIN IMMEDIATE, with the decision's feedback rows). False when
// another decision or a sweep settled the row first: the caller writes nothing.
bool decide_waiting(store::Db& con, const util::Clock& clock, std::int64_t action_id, bool approve);
// The owner's rejection from the command line: a waiting or failed row, never
// one an approval already answered for (approved) nor a receipt; commits.
bool reject_by_owner(store::Db& con, const util::Clock& clock, std::int64_t action_id);

// A row left `executing` with no live process holding its claim (the claim
// names its process by boot, id and start time; a row with no claim at all
// counts as left): a crash came between the claim and the receipt. Such a
// row keeps its state; it is shown to the owner with this code and text.
inline constexpr const char* INTERRUPTED_CODE = "interrupted_uncertain";
inline constexpr const char* INTERRUPTED_TEXT =
    "Kavio started this and was stopped before it could tell whether it happened. Check before doing it again.";
std::vector<nlohmann::ordered_json> interrupted_executing(store::Db& con);
// The owner settles such a row, having checked the service: "it happened"
// makes it executed with OWNER_SETTLED_RESULT, "it did not" makes it failed
// with OWNER_SETTLED_FAILURE (which a new approval may retry). One guarded
// update in its own BEGIN IMMEDIATE, only while the row is still executing
// and no live process holds its claim; false (nothing written) otherwise.
// Commits. Needs a connection with no open transaction.
inline constexpr const char* OWNER_SETTLED_RESULT = "owner_settled_happened";
inline constexpr const char* OWNER_SETTLED_FAILURE = "owner_settled_did_not_happen";
bool settle_interrupted(store::Db& con, const util::Clock& clock, std::int64_t action_id, bool happened);
// At start-up: each such row of an internal type (memory.note,
// promise.archive), whose executor commits its effect with the receipt, runs
// once more through that executor; never twice for one claim. Returns the
// count executed. Needs a connection with no open transaction.
long long rerun_interrupted_internal(store::Db& con, const util::Clock& clock);

}  // namespace kavio::actions::ledger
