// The delivery queue: everything the core says to a paired phone is a
// `delivery_queue` row before it is sealed. Rows are revised, never deleted;
// per phone, `companion_delivery_receipts` record how far each revision got.
// All time arithmetic of the companion lives here.
//
// Every function works on the connection it is given and commits itself
// (enqueue only when asked). Nothing here keeps state; safe from any thread
// with a connection of that thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }
namespace kavio::deliver { struct PushNotice; }

namespace kavio::deliver::companion_queue {

inline constexpr std::size_t MAX_TITLE_CHARS = 500;
inline constexpr std::size_t MAX_BODY_CHARS = 24000;
inline constexpr std::int64_t DEFAULT_TTL_SECONDS = 86400;
inline constexpr std::int64_t PENDING_CAP = 100;

inline constexpr const char* BAD_DELAY = "delay must name an absolute time or a duration";
inline constexpr const char* NEEDS_TEXT = "notification requires text";
inline constexpr const char* OUT_OF_BOUNDS = "notification outside bounds";
inline constexpr const char* BAD_LIMIT = "delivery limit must be a non-negative number";

// One `delivery_queue` row.
struct DeliveryRow {
  std::string id, kind, title, body, actions_json, payload_json, fire_at, expires_at;
  std::int64_t priority = 3;
  std::optional<std::string> dedupe_key;
  std::string state;
  std::int64_t revision = 1;
  std::string created_at, updated_at;
};

// The instant to show a row: none or "" is now; "<digits><s|m|h|d>" a span
// from now; digits alone Unix seconds; else an ISO-8601 instant with a zone.
// util::ValueError(BAD_DELAY) otherwise.
util::Instant fire_time(const std::optional<std::string>& delay, const util::Clock& clock);

struct Enqueue {
  // Texts are JSON so that a caller's non-text is refused with NEEDS_TEXT.
  nlohmann::ordered_json title = "";
  nlohmann::ordered_json body = "";
  std::optional<std::string> delay;
  std::int64_t priority = 3;
  nlohmann::ordered_json actions = nullptr;   // list of button objects, or null
  std::string kind = "notification";
  nlohmann::ordered_json payload = nullptr;   // object, or null
  std::optional<std::string> dedupe_key;
  std::int64_t ttl_seconds = DEFAULT_TTL_SECONDS;
  bool commit = true;
};

// The row id. ValueError(NEEDS_TEXT / OUT_OF_BOUNDS / BAD_DELAY) before
// anything is written.
std::string enqueue(store::Db& con, const util::Clock& clock, const Enqueue& e);

// Whether a queued row was cancelled (revision raised); commits.
bool cancel(store::Db& con, const util::Clock& clock, const std::string& id);

// The rows this phone still needs, at most min(limit, 100): live rows first,
// then finished ones (see the lanes in queue.cpp). Expires overdue rows of
// every phone first and commits. `limit` must be a non-negative integer
// (not a flag): ValueError(BAD_LIMIT).
std::vector<DeliveryRow> pending(store::Db& con, const util::Clock& clock, const std::string& pair_id,
                                 const nlohmann::ordered_json& limit = 100);

// A receipt from the helper or the phone; false when refused. "responded"
// is always refused here. Commits.
bool receipt(store::Db& con, const util::Clock& clock, const std::string& pair_id, const std::string& delivery_id,
             std::int64_t revision, const std::string& state);
// Records "responded"; only after the feedback handler accepted the tap.
bool action_response(store::Db& con, const util::Clock& clock, const std::string& pair_id,
                     const std::string& delivery_id, std::int64_t revision);

// A button of that revision was tapped on that phone and its handling succeeded.
bool has_accepted_action(store::Db& con, const std::string& pair_id, const std::string& delivery_id,
                         std::int64_t revision);

// The phone's object for one row (`display_time` in `zone`, UTC when the
// zone is empty or unknown).
nlohmann::ordered_json notification_payload(const DeliveryRow& row, const std::string& zone);
// The same object as the envelope's plaintext bytes (compact, non-ASCII
// kept), written without parsing the stored JSON columns again.
std::string notification_plaintext(const DeliveryRow& row, const std::string& zone);

// The companion transport of the delivery channels: one notification row on
// its own connection (`companion.db_path`, else the profile's database).
// Raises on failure.
void push(const nlohmann::ordered_json& cfg, const deliver::PushNotice& notice);

// A random version-4 UUID in its usual text form.
std::string new_uuid();

// The receipt states and their ranks.
std::optional<int> receipt_rank(const std::string& state);

}  // namespace kavio::deliver::companion_queue
