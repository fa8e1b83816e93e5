// The promise ledger: commitments of and to the owner, aliased at write
// time (counterparty, activity and quote pass the vault's dictionary pass),
// restored to real values only on display paths. Every row is mirrored into
// the obligation ledger by the promise sync (obligations.hpp).
//
// Contract: writers commit the caller's connection; readers return plain
// records (JSON objects keyed by column name). No model or network call.
// Value errors (util::ValueError) are raised before anything is written.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::promises {

using Record = nlohmann::ordered_json;

inline constexpr const char* OWNER_TO_OTHER = "owner_to_other";
inline constexpr const char* OTHER_TO_OWNER = "other_to_owner";
inline constexpr const char* REPUDIATION_KEY = "commitment.repudiated.message:";

const std::vector<std::string>& VALID_STATUS();
const std::vector<std::string>& DUE_BASES();
const std::vector<std::string>& TEMPORAL_ROLES();

struct NewPromise {
  std::string made_to;
  std::string what;
  std::string made_on_utc;
  std::optional<std::string> due_by_utc;
  std::string source = "manual";
  bool user_confirmed = true;
  std::optional<std::vector<std::string>> provenance;
  std::string direction = OWNER_TO_OTHER;
  std::optional<std::string> due_basis;
  double confidence = 0.6;
  std::string evidence_quote;
  std::string temporal_role = "unknown";
};

std::int64_t add_promise(store::Db& con, const NewPromise& p);
// add_promise without the commit: the row joins the caller's open transaction
// (or the implicit one the insert opens), for writers that keep several
// records in one unit.
std::int64_t insert_promise(store::Db& con, const NewPromise& p);
// False when the row is missing, not an open candidate, or repudiated.
bool confirm_promise(store::Db& con, std::int64_t promise_id, bool commit = true);
// Stamps status_changed_at with the clock's now (the system's without one)
// when the status actually changes.
void set_status(store::Db& con, std::int64_t promise_id, const std::string& status,
                const util::Clock* clock = nullptr, bool commit = true);

std::vector<Record> open_promises(store::Db& con);
std::vector<Record> due_promises(store::Db& con, const std::string& before, int limit = 3);
std::vector<Record> pending_promises(store::Db& con);
std::int64_t pending_promise_count(store::Db& con);
std::optional<Record> get_promise(store::Db& con, std::int64_t promise_id);

bool repudiated(store::Db& con, const nlohmann::ordered_json& provenance, const std::string& made_to);

// Tolerant readers of one row.
std::string direction_of(const Record& row);
std::string normalise_temporal_role(const nlohmann::ordered_json& value);
std::string temporal_role_of(const Record& row);
std::string due_basis(store::Db& con, const Record& row);

// Display helpers.
std::string made_to_phrase(std::string_view made_to);
// A promise in its direction's voice: owner_to_other "<what> to <made_to>"
// (made_to_phrase), other_to_owner "<made_to> will <what>" (what alone when
// the name is a pronoun or empty).
std::string promise_phrase(std::string_view what, std::string_view made_to, std::string_view direction);
std::string sender_display(const std::optional<std::string>& alias, const std::optional<std::string>& raw);
std::optional<std::string> source_context(store::Db& con, const Record& promise, const std::string& zone);
std::string promise_sentence(const Record& promise);
std::pair<std::vector<Record>, std::vector<Record>> split_by_direction(const std::vector<Record>& rows);

// Shared word tests.
bool junk_who(std::string_view who);
bool phone_shape(std::string_view text);
bool has_time_in_words(std::string_view text);

// The provenance as a list (a text or a list; anything else is empty).
nlohmann::ordered_json provenance_list(const nlohmann::ordered_json& provenance);
// Ids of the `message:<digits>` references, in order.
std::vector<std::int64_t> message_refs(const nlohmann::ordered_json& provenance);
// The first message reference whose `messages` row exists.
std::optional<std::int64_t> first_existing_message(store::Db& con, const nlohmann::ordered_json& provenance);

// A result row as a record (integers, reals, text, null).
Record record_of(const store::Row& row);
// "Tue 08 Jul" (with_time: "Tue 08 Jul 14:05") of a stored instant in the zone.
std::optional<std::string> local_day_text(std::string_view instant, const std::string& zone, bool with_time);

}  // namespace kavio::promises
