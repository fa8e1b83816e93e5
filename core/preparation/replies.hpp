// Reply options: a `reply` case becomes two reviewed, ready-to-send answers
// (`direct` and `warmer`) to exactly one unanswered incoming message, bound
// to its recipient and sending identity; the owner's edit, dismissal or
// tap; the retirement of options whose conversation moved on; and the
// select-and-send route that persists, approves and runs one send action.
//
// Contract:
// - Every operation runs on the caller's connection and thread with the
//   injected clock. No transaction is open during a model call or a contacts
//   lookup: prepare_reply commits its payload before the writer runs, and
//   reply_target_binding answers none inside an open transaction (a cached
//   binding younger than 60 s may still be answered).
// - Every change of a case is a guarded update inside BEGIN IMMEDIATE; a case
//   another writer moved is left alone and its live state returned.
// - retire_stale_replies and invalidate_replies_for_message write inside the
//   caller's transaction and never commit.
// - decide_reply raises util::ValueError with an owner-facing message.
// - The binding cache is process-wide, guarded by one lock, and hands out
//   copies; everything else keeps no state between calls.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "actions/ledger.hpp"
#include "preparation/attention.hpp"
#include "util/clock.hpp"
#include "work_generation/work_generation.hpp"

namespace kavio::store { class Db; }

namespace kavio::preparation::replies {

extern const char* const REPLY_SYSTEM;
extern const char* const REPLY_REVIEW_SYSTEM;
const nlohmann::ordered_json& REPLY_SCHEMA();
const nlohmann::ordered_json& REPLY_REVIEW_SCHEMA();
const std::vector<std::string>& OPTION_IDS();   // direct, warmer

inline constexpr int SUFFIX_LIMIT = 80;
inline constexpr int PRIOR_LIMIT = 5;
inline constexpr int BINDING_CACHE_SECONDS = 60;

// The native sources' tool call the binding asks for `whatsapp_contacts`:
// (connection, configuration, clock, tool) -> the tool's JSON result.
using ContactsCall = std::function<nlohmann::ordered_json(store::Db&, const nlohmann::ordered_json& cfg,
                                                          const util::Clock&)>;
void set_contacts_call(ContactsCall call);   // none: the build's native call
void clear_binding_cache();

// The reply context of a case, or none; `why` collects "owner_answered".
std::optional<nlohmann::ordered_json> reply_context(store::Db& con, const util::Clock& clock,
                                                     const nlohmann::ordered_json& case_record,
                                                     std::vector<std::string>* why = nullptr);
// The literal mailbox of a raw mail sender, or "".
std::string resolved_email_sender(const std::string& sender_raw);

std::optional<nlohmann::ordered_json> whatsapp_target_binding(const nlohmann::ordered_json& packet,
                                                              const std::string& recipient_jid,
                                                              const nlohmann::ordered_json& map_entry = nullptr);
std::optional<nlohmann::ordered_json> reply_target_binding(store::Db& con, const nlohmann::ordered_json& cfg,
                                                           const util::Clock& clock,
                                                           const nlohmann::ordered_json& case_record,
                                                           bool force = false);

std::string email_sender_identity(const nlohmann::ordered_json& cfg);
// (available, reason); never raises.
std::pair<bool, std::string> reply_send_status(const nlohmann::ordered_json& cfg, const nlohmann::ordered_json& reply,
                                               const util::Clock* clock = nullptr);

// The id of a case that already holds this reply, or none.
std::optional<std::int64_t> current_prepared_reply(store::Db& con, const util::Clock& clock,
                                                   const nlohmann::ordered_json& case_record);

// The model seams of one preparation: packet -> answer. Unset: the writer
// through work generation, the reviewer through the local model.
struct PrepareSeams {
  std::function<nlohmann::ordered_json(const nlohmann::ordered_json& packet)> generate;
  std::function<nlohmann::ordered_json(const nlohmann::ordered_json& packet)> review;
  work_generation::LocalExtract local_extract;
  work_generation::Routes routes;
};
std::string prepare_reply(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                          std::int64_t case_id, const std::string& request,
                          const std::function<bool()>& source_current = {}, const PrepareSeams& seams = {});

std::string reply_revision(store::Db& con, const nlohmann::ordered_json& case_record);
// The reply context now of a reply case whose saved options still wait for
// the owner's choice: waiting_owner without an action, its reply saved
// (receipt reply_options_saved) and not selected, and the context matching it
// in basis hash, target and source references. None otherwise.
std::optional<nlohmann::ordered_json> open_reply_context(store::Db& con, const util::Clock& clock,
                                                         const nlohmann::ordered_json& case_record);
// The saved options ({id, label, body}) with their texts restored from aliases.
nlohmann::ordered_json restored_options(store::Db& con, const nlohmann::ordered_json& case_record);
// `binding`: the fresh WhatsApp binding (none: no binding resolved).
bool reply_is_current(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& case_record,
                      const std::optional<nlohmann::ordered_json>& binding = std::nullopt);
bool reply_target_already_selected(store::Db& con, const nlohmann::ordered_json& reply);

int retire_stale_replies(store::Db& con, const util::Clock& clock);
std::vector<std::int64_t> invalidate_replies_for_message(store::Db& con, const util::Clock& clock,
                                                         std::int64_t message_id,
                                                         const std::string& reason = "message_revision_changed");

nlohmann::ordered_json decide_reply(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& ident,
                                    const std::string& decision, const std::string& revision,
                                    const nlohmann::ordered_json& option_id = nullptr,
                                    const nlohmann::ordered_json& body = nullptr);

// The card of a waiting reply. `recipient_warning` holds when the sender's
// display name carries another address or number than the recipient
// (`recipient_warning_reason` "display_name_holds_other_address"), or when
// the display name or the sender's alias names a vaulted person whose
// vaulted addresses and numbers leave the recipient out
// ("recipient_not_in_vault_for_name", with those addresses, real values for
// the owner only, in `known_recipients`).
std::optional<nlohmann::ordered_json> reply_view(store::Db& con, const nlohmann::ordered_json& cfg,
                                                 const util::Clock& clock, const nlohmann::ordered_json& case_record);

// The same warning for a destination shown under a display name (real
// values): {recipient_warning, recipient_warning_reason, known_recipients}.
// Reads the vault; writes nothing.
nlohmann::ordered_json recipient_warning(store::Db& con, const std::string& display_name, const std::string& recipient);

// The send transport the route hands to the action ledger (tests).
using SmtpSend =
    std::function<void(const std::vector<std::string>&, const std::string&, const std::string&, std::int64_t)>;

// POST /api/responsibilities/reply and /reply/decide: (status, body). A
// reply whose card warns about its recipient is sent only when the body's
// `confirm_recipient` is the shown recipient byte for byte; otherwise 409
// "confirm the address this reply goes to" and nothing is written.
std::pair<int, nlohmann::ordered_json> select_route(store::Db& con, const nlohmann::ordered_json& cfg,
                                                    const util::Clock& clock, const std::string& body,
                                                    const SmtpSend& smtp = {});
std::pair<int, nlohmann::ordered_json> decide_route(store::Db& con, const util::Clock& clock, const std::string& body);

// What the reply room offers its neighbours, which the app hands over once
// per process, before any connection opens.
struct Offers {
  // The ledger's check of a selected reply before its claim.
  actions::ledger::ReplyCheck reply_check;
  // Reconciliation retires moved-on options inside its own transaction.
  std::function<std::int64_t(store::Db& con, const util::Clock& clock)> stale_reply_retirement;
  // A revised message invalidates the replies prepared for it.
  std::function<void(store::Db& con, const util::Clock& clock, long long message_id, const std::string& reason)>
      reply_invalidation;
  // Prepared attention's reply care.
  attention::ReplyCare reply_care;
};
Offers offers();

}  // namespace kavio::preparation::replies
