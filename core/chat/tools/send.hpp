// send: messages the owner dictates in chat, on WhatsApp or by e-mail. The
// recipient comes from the frozen owner plan, never from a tool argument, and
// is resolved against contacts the system already knows. A draft is one
// confirm-first outbox row; the owner's tap re-checks the recipient binding,
// approves the row by a guarded update and executes it through the outbox, the
// only writer of outside effects.
//
// Contract: every call works on the caller's connection with no transaction
// open and commits its own writes. Two taps on one draft send once: the
// loser answers already_decided. A barred proposal is rolled back, so no
// rejected chat draft is left behind. Only contact identity is read here.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "chat/tool_protocol.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat::send {

using Json = nlohmann::ordered_json;

struct Channel {
  std::string channel, action_type, setup, not_ready;
};
const std::vector<Channel>& CHANNELS();

inline constexpr const char* OWNER_REQUESTED = "owner_requested_message";
inline constexpr const char* OWNER_EDITED = "owner_edited_words";
inline constexpr const char* NOTICE_KEY = "chat_send.notice";
inline constexpr const char* SWITCHED_OFF = "Sending messages is switched off in Settings.";

// The work tool message_draft (after its exact-request check).
tool_protocol::ToolResult draft(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& args,
                                const Json& selected);
// The owner's tap on Send.
Json send(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t action_id);
Json edit(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t action_id, const std::string& body);
// {drafts, receipts, notice}: real names, for the owner's window only.
Json view(store::Db& con, const Json& cfg, const util::Clock& clock);
Json recent_for_model(store::Db& con, int limit = 5);
// Whether an outbox row (as get_action gives it) is the owner's chat draft.
bool owned(const Json& row);

// The contacts packet of the WhatsApp reader (the native whatsapp_contacts
// tool); unset: the build's native call. Replace at start-up or in tests.
using ContactsCall = std::function<Json(store::Db&, const Json& cfg, const util::Clock&)>;
void set_contacts_call(ContactsCall call);

}  // namespace kavio::chat::send
