// Reviewed in-person recordings from the paired phone ("conversation_source"
// messages): local source data only, never chat input or an instruction.
// Kept in `phone_conversations` at increasing revisions; a deletion leaves a
// tombstone and, in the same transaction, withdraws what was built on it
// (proposals rejected, the source node expired, its open cases cancelled,
// drafts superseded, the thread-care row gone). The transcript never enters
// the inbox row, a log line or an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::companion::conversations {

using Json = nlohmann::ordered_json;

inline constexpr const char* INGRESS_KIND = "companion-conversations";
inline constexpr std::size_t MAX_TRANSCRIPT = 16000;

struct Operation {
  std::string recording_id;
  std::int64_t revision = 0;
  std::string op;   // keep, delete
  std::string started_at, reviewed_at, locale, transcript;
  bool source_consent = false;
};

// ServiceError "Invalid phone source" for anything off the message's table.
Operation validate(const Json& plaintext, const util::Clock& clock);
// SHA-256 hex of the canonical JSON (non-ASCII kept).
std::string digest(const Json& plaintext);
bool allowed(store::Db& con, const Operation& op);
// {"ok", "source_state"[, "error"]}; ServiceError "Recording revision conflict".
Json apply(store::Db& con, const util::Clock& clock, const std::string& pair_id, const Operation& op,
           const std::string& digest);
// The coordinator's apply; no commit.
Json process_pending_batch(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& batch);
Json _receive_conversation(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& pair_id,
                           const std::string& envelope_id, const Json& plaintext);
// process_pending_batch under the defaults, which the app registers with the
// ingress coordinator under INGRESS_KIND.
std::function<Json(store::Db& con, const Json& batch)> drain_apply();

}  // namespace kavio::companion::conversations
