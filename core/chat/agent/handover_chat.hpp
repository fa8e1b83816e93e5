// handover_chat: a piece of prepared work the owner selected in the window,
// resolved into read-only material with a revision so that a chat turn can
// discuss it. Resolving reads the database only (no transport, model,
// preparation or action) and every character of the material is untrusted
// private evidence. model_config keeps such a turn inside the governed
// lanes: the remote seat in a remote mode, else the loopback local model.
//
// Contract: resolve uses the caller's connection on the caller's thread and
// changes nothing. Selection is an immutable value.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "chat/verify/chat_reasoning.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat::handover_chat {

inline constexpr const char* INVALID_SELECTION = "Select a current piece of work before discussing it.";
inline constexpr const char* STALE_REVISION = "The selected version is no longer available. Select the work again.";
inline constexpr const char* NOT_READY =
    "This work has changed or is no longer ready. Refresh the handover and select it again.";
inline constexpr const char* CHANGED_WHILE_TALKING = "This work changed while we were talking. Refresh it and try again.";
inline constexpr const char* TOO_LONG = "This work is too long for the current local model's context window.";
inline constexpr const char* LOCAL_UNAVAILABLE = "The local text model is unavailable for discussing private work.";

extern const char* const INSTRUCTION;

// The owner-facing reason a selection cannot support the conversation.
class Unavailable : public util::ValueError {
 public:
  using util::ValueError::ValueError;
};

struct Selection {
  std::string ref;
  std::string content;    // the material as compact JSON, non-ASCII kept
  std::string revision;   // the material's own revision, else SHA-256 hex of content
  ChatReasoningPacket packet() const;
};

// "<kind>:<id>": kind reply, document, decision, question, plan,
// responsibility or thread; id 1-18 digits without a leading zero.
bool valid_ref(const std::string& ref);

Selection resolve(store::Db& con, const util::Clock& clock, const std::string& ref,
                  const std::optional<std::string>& expected_revision, const nlohmann::ordered_json& cfg);

// The configuration of a handover turn; raises Unavailable.
nlohmann::ordered_json model_config(const nlohmann::ordered_json& cfg);

}  // namespace kavio::chat::handover_chat
