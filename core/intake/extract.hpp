// Module extract: the first model reading of every stored message and the
// promotion of what code can ground.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/json_call.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::intake::extract {

// The structured model call stands beneath the pass (llm/json_call.hpp).
using llm::json_call::DEFAULT_URL;
using llm::json_call::ollama_json;

// ---- The extraction pass ------------------------------------------------------
//
// extract_pending reads unread messages one by one: the model call runs
// outside any transaction; the marking and the promotion of one message run
// in one immediate write transaction after it, and commit before the next.

const std::vector<std::string>& KINDS();            // promise, date, deadline, logistics_change, unknown_entity
const std::vector<std::string>& TEMPORAL_ROLES();   // appointment, deadline, unknown
const std::vector<std::string>& SPEECH_ACTS();      // question, offer, commitment, request, remark
const std::vector<std::string>& OWNER_ROLES();

inline constexpr int MESSAGE_CONTEXT_LIMIT = 20;
inline constexpr std::size_t MAX_BODY_CHARS = 2000;
inline constexpr std::size_t MAX_WINDOW_BODY_CHARS = 400;
inline constexpr int MAX_CONSECUTIVE_VALIDATION_FAILURES = 3;
inline constexpr int TRANSPORT_ATTEMPT_CAP = 5;
// Promotion failures of one content revision before the message is let go.
inline constexpr int PROMOTION_ATTEMPT_CAP = 3;
inline constexpr const char* NEXT_DIRECTION_KEY = "messages.extract.next_direction";
inline constexpr const char* PROMOTION_RECEIPT_PREFIX = "messages.extract.promotion.";

const nlohmann::ordered_json& EXTRACT_SCHEMA();
extern const char* const EXTRACTION_SYSTEM;
// The owner-profile instruction that follows the system text.
extern const char* const PROFILE_INSTRUCTION;

// One validated extraction item.
struct Item {
  std::string kind;
  std::string who;
  std::string what;
  std::optional<std::string> when;
  double confidence = 0;
  std::string quote;
  std::string temporal_role = "unknown";
  std::optional<std::string> owner_role;
  std::string speech_act = "unclear";
  std::string addressee;
  std::vector<std::string> evidence_message_ids;
};

// The extraction repair, then the strict contract. Raises util::PayloadError
// (no model text in its message) or util::ValueError "extraction payload has
// wrong shape".
std::vector<Item> validate(const nlohmann::ordered_json& payload);
std::vector<Item> _validate_strict(const nlohmann::ordered_json& payload);

// The persona's stance for the configured persona, which opens the system
// text. Installed once by the program; unset, raising or empty, the system
// text stands alone.
using Stance = std::function<std::string(const nlohmann::ordered_json& cfg)>;
void set_stance(Stance stance);
std::string extraction_system(const nlohmann::ordered_json& cfg);
// Transport give-ups (processed, 5 attempts) back to (0, 0); their number.
std::int64_t requeue_transport_giveups(store::Db& con);

// ---- A reading that failed --------------------------------------------------------
//
// A message whose calls of a pass all failed, for any reason but the local
// engine's transport (which counts toward TRANSPORT_ATTEMPT_CAP), stays
// unread: after its n-th failed pass it waits RETRY_DELAYS_SECONDS[n-1],
// and after the last of them it is held, named by its failure kind, until
// its content changes. One odd answer never closes a message.
inline constexpr const char* RETRY_PREFIX = "messages.extract.retry.";
inline constexpr std::array<int, 3> RETRY_DELAYS_SECONDS = {120, 900, 7200};

struct RetryState {
  std::string status;                // "retrying" or "held"
  std::string failure;               // a failure kind such as invalid_response, never model text
  std::int64_t attempts = 0;         // failed passes of this revision
  std::string checked_at;
  std::optional<std::string> retry_at;
};
// The receipt of the message's current revision, if any.
std::optional<RetryState> retry_state(store::Db& con, std::int64_t message_id);

struct HeldMessage {
  std::int64_t message_id = 0;
  std::string source;
  RetryState state;
};
// Held unread messages, oldest first; `limit` bounds the list, not the count.
std::vector<HeldMessage> held_messages(store::Db& con, int limit = 20);
std::int64_t held_count(store::Db& con);
// The owner's "Try again": a held message's receipt goes, so the next pass
// reads it afresh with a full round of tries. False when it was not held.
// Does not commit.
bool release_hold(store::Db& con, std::int64_t message_id);
// The owner's words for a failure kind ("the model's answer could not be
// read", …); a kind without words of its own is named as it is.
std::string failure_words(const std::string& failure);

// The owner-profile reading of one answer, run in its own transaction
// after the message's promotion whenever the answer holds a
// `profile_facts` list (empty or not). It stands above this room.
using ProfileRead =
    std::function<void(store::Db&, const util::Clock&, const store::Row&, const nlohmann::ordered_json&)>;

// The number of messages handled.
std::int64_t extract_pending(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                             int limit = 50, const ProfileRead& profile = {});

std::string user_turn(store::Db& con, const store::Row& msg, const nlohmann::ordered_json& cfg);
std::string _provenance_line(const store::Row& msg);
std::vector<std::string> _situation_lines(store::Db& con, const store::Row& msg);
// The conversation window, oldest first, ending with the target.
std::vector<store::Row> message_window(store::Db& con, const store::Row& msg);
std::string _row_speaker(const store::Row& row);
std::string _clip(std::string_view body, std::size_t limit);
bool _derive_allowed(store::Db& con, const std::string& source);

// A bare-clock answer to a time question: the up to three messages ending
// with the target, the permitted hours and the minute.
struct ClockEvidence {
  std::vector<store::Row> rows;
  std::vector<int> hours;
  int minute = 0;
};
std::optional<ClockEvidence> _clock_reply_context(const std::vector<store::Row>& rows, const store::Row& msg);
// The earliest permitted local time not more than 5 minutes before the
// message, as ISO 8601 with offset in the zone; none for an unknown zone.
std::optional<std::string> _resolved_clock_candidate(const store::Row& msg, const std::vector<int>& hours, int minute,
                                                     const std::string& tz_name);

// ---- Promotion ------------------------------------------------------------------
//
// Runs inside the pass's write transaction and commits nothing, so the
// caller keeps or drops one message's promises, events, readings and
// quarantine sightings as a unit.
void _promote(store::Db& con, const util::Clock& clock, const store::Row& msg, const std::vector<Item>& items,
              const nlohmann::ordered_json& cfg);
std::int64_t record_reading(store::Db& con, const util::Clock& clock, const store::Row& msg, const Item& it);
std::vector<store::Row> _evidence_rows(store::Db& con, const store::Row& msg, const Item& it);
// "owner", "unclear" or "not_owner".
std::string _incoming_grounding(const store::Row& msg, const std::vector<store::Row>& evidence_rows, const Item& it);
bool _promise_grounded(const Item& it);
// The model's instant as UTC text, or none (no offset, more than a day
// before the message, or equal to a shown instant).
std::optional<std::string> _valid_when(const std::optional<std::string>& raw, const std::string& msg_ts,
                                       const std::vector<std::string>& shown);
nlohmann::ordered_json _date_metadata(const Item& it, const store::Row& msg,
                                      const std::vector<store::Row>& evidence_rows,
                                      const std::optional<ClockEvidence>& clock_evidence);
bool _probable_name(std::string_view who);
// Lower case, everything but a-z, 0-9 and blank to blank, blanks collapsed.
std::string fact_key(std::string_view text);

}  // namespace kavio::intake::extract
