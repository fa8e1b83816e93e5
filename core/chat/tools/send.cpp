/*
 * Turns words the owner dictates into one waiting outbox row, and sends that row only after a tap.
 * Drafting finds the recipient among known people, ties that address to the sending account with a
 * hash stored in the row, and replaces older waiting drafts to the same target. The tap computes
 * the hash again, claims the row with a conditional update and lets the ledger execute it; an edit
 * proposes a new row and then rejects the old one. The listings for the window and for the model
 * read the same rows, and a reason code marks which rows belong to the chat. Apart from the
 * database, the state shared between calls is the replaceable contacts call, kept behind a mutex.
 */
#include "chat/tools/send.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "actions/ledger.hpp"
#include "actions/policy.hpp"
#include "actions/registry.hpp"
#include "connectors/messages/native_call.hpp"
#include "connectors/whatsapp/jid.hpp"
#include "intake/conversation.hpp"
#include "preparation/replies.hpp"
#include "privacy/regex.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "tobrin/types/constants.h"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"
#include "util/strict_json.hpp"

namespace kavio::chat::send {

namespace {

// Goes out as the reason of send_unavailable and not_allowed, the two results that also carry the
// `say` text it points to.
constexpr const char* STOP = "Nothing was drafted. Say the line in `say` and stop.";

// A function-local static is built on first use, so set_contacts_call also works while other
// static objects are still being set up.
std::mutex& cs_contacts_mutex() {
  static std::mutex m;
  return m;
}
// Starts out empty, which cs_packet takes as the sign to use the built-in native call.
ContactsCall& cs_contacts() {
  static ContactsCall c;
  return c;
}

// Accepts the short name from the owner's plan or the action type of an outbox row: "email" and
// "email.send" find the same entry. The pointer stays valid because CHANNELS is a constant static
// list; an unknown name gives null.
const Channel* cs_channel(const std::string& name) {
  for (const auto& c : CHANNELS())
    if (c.channel == name || c.action_type == name) return &c;
  return nullptr;
}

// The shape shared by every drafting result. evidence_refs stays an empty array unless a row was
// really drafted.
Json cs_result(const std::string& status, Json data = Json::object()) {
  return {{"status", status}, {"data", std::move(data)}, {"evidence_refs", Json::array()}};
}

Json cs_rejected(const std::string& reason) {
  Json r = cs_result("rejected");
  r["reason"] = reason;
  return r;
}

// Includes the '@', so a bare number can be joined to it directly.
std::string cs_phone_suffix() {
  return "@" + tobrin::types::service_constant(tobrin::types::ServiceRole::PhoneServer);
}

// The contacts packet, or null for any failure.
Json cs_packet(store::Db& con, const Json& cfg, const util::Clock& clock) {
  Json packet;
  try {
    ContactsCall call;
    {
      // The lock covers only the copy. The call itself runs unlocked, so a slow reader does not
      // hold up set_contacts_call.
      std::lock_guard lock(cs_contacts_mutex());
      call = cs_contacts();
    }
    if (call) packet = call(con, cfg, clock);
    else packet = connectors::messages::built_native_call()(con, cfg, clock, "whatsapp", "whatsapp_contacts",
                                                           Json::object());
  } catch (...) {
    // Drafting and the tap both treat a null packet as a normal answer, so a reader that throws
    // must not break the chat turn.
    packet = Json();
  }
  // The call may leave a transaction open on this connection, while the steps after it expect to
  // start without one.
  if (con.in_transaction()) con.commit();
  // An array or a plain text also becomes null, which leaves callers a single failure to test for.
  return packet.is_object() ? packet : Json();
}

// The account is passed as its own recipient, because this asks about the sending side before any
// contact has been picked.
bool cs_whatsapp_ready(const Json& cfg, const util::Clock& clock, const std::string& account) {
  return preparation::replies::reply_send_status(
             cfg, Json{{"channel", "whatsapp"}, {"recipient_jid", account}, {"account_id", account}}, &clock)
      .first;
}

// Asks the reply code whether mail could go out now. Recipient and subject are fixed words since
// neither matters to the question, and the same identity is given for source and sender so that
// the two agree.
bool cs_email_ready(const Json& cfg, const util::Clock& clock) {
  const std::string identity = preparation::replies::email_sender_identity(cfg);
  if (identity.empty()) return false;
  return preparation::replies::reply_send_status(cfg,
                                                 Json{{"channel", "mail"},
                                                      {"recipient", "known"},
                                                      {"subject", "known"},
                                                      {"source_account_identity", identity},
                                                      {"send_account_identity", identity}},
                                                 &clock)
      .first;
}

// The hash covers the address and the sending identity, so a change in either gives a different
// ref and cs_recheck blocks the tap. Hashing a JSON array keeps the two apart: ["ab","c"] and
// ["a","bc"] differ. Drafts already waiting hold the old text, so changing this form would block
// them.
std::string cs_email_ref(const std::string& address, const Json& cfg) {
  const Json pair = Json::array({address, preparation::replies::email_sender_identity(cfg)});
  return "chat_binding:" + util::sha256_hex(util::json_text(pair, util::JsonForm::Readable, util::NonAscii::Escape));
}

// The people map: (target, label), first label kept per target.
struct People {
  std::vector<std::pair<std::string, std::string>> rows;
  void add(const std::string& target, const std::string& label) {
    // A person without a label could never be matched by name, and one without a target could not
    // be written to.
    if (target.empty() || label.empty()) return;
    for (const auto& [t, l] : rows)
      if (t == target) return;
    rows.emplace_back(target, label);
  }
};

// The first field that is not blank wins, in this order: a full_name of spaces with the first_name
// "Sam" gives "Sam". An empty result makes People::add drop the contact.
std::string cs_first_label(const Json& row) {
  for (const char* k : {"full_name", "first_name", "push_name", "business_name"}) {
    const std::string v = privacy::strip(util::text_of(row, k));
    if (!v.empty()) return v;
  }
  return "";
}

// The stored name is used as it is; the vault is asked only when that name is blank and an alias
// exists.
std::string cs_sender_label(store::Db& con, const store::Row& m) {
  const std::string name = privacy::strip(m.opt_text("sender_name").value_or(""));
  if (!name.empty()) return name;
  const std::string alias = m.opt_text("sender_alias").value_or("");
  return alias.empty() ? std::string() : privacy::strip(privacy::rehydrate(con, alias));
}

// Contacts are added before conversations, so for the same number the contact's label beats a name
// seen in messages.
People cs_whatsapp_people(store::Db& con, const Json& packet) {
  People people;
  const Json contacts = packet.contains("contacts") && packet["contacts"].is_array() ? packet["contacts"] : Json::array();
  for (const auto& c : contacts)
    if (c.is_object()) {
      const std::string jid = privacy::strip(util::text_of(c, "their_jid"));
      if (connectors::whatsapp::phone_user_jid(jid)) people.add(jid, cs_first_label(c));
    }
  // A missing or mistyped map becomes an empty object, so chats that need it find no number and
  // are skipped.
  const Json lid_map = packet.contains("lid_to_pn") && packet["lid_to_pn"].is_object() ? packet["lid_to_pn"] : Json::object();
  // One row per chat and name, ordered by the first message id. If a chat first wrote as "Mo" with
  // id 5 and later as "Mo Ahmed" with id 90, the label is "Mo".
  for (const auto& m : con.query("SELECT chat_id, sender_name, sender_alias, MIN(id) AS first FROM messages WHERE source = "
                                 "'whatsapp' AND is_from_me = 0 AND chat_id IS NOT NULL "
                                 "GROUP BY chat_id, sender_name, sender_alias ORDER BY first")) {
    const std::string chat = m.opt_text("chat_id").value_or("");
    // Groups and other shared chats are no single person and must not become a recipient.
    if (intake::conversation::classify("whatsapp", chat) != intake::conversation::DIRECT) continue;
    const auto at = chat.find('@');
    if (at == std::string::npos) continue;
    std::string phone = chat.substr(0, at);
    // A linked id is not a phone number, so the part before the '@' is translated through the
    // packet's map. Other chat ids keep that part as the number, and the check below decides
    // whether it is a usable one.
    if (chat.substr(at + 1) == tobrin::types::service_constant(tobrin::types::ServiceRole::LinkedIdServer))
      phone = util::text_of(lid_map, phone.c_str());
    const std::string target = phone + cs_phone_suffix();
    // The empty test catches linked ids that the map does not hold.
    if (phone.empty() || !connectors::whatsapp::phone_user_jid(target)) continue;
    people.add(target, cs_sender_label(con, m));
  }
  return people;
}

// The people here are those who have written to the owner. Rows come oldest first, so an address
// keeps the first name it was seen with.
People cs_email_people(store::Db& con) {
  People people;
  for (const auto& m : con.query("SELECT source, sender_raw, sender_name, sender_alias, MIN(id) AS first FROM messages "
                                 "WHERE source = 'mail' AND is_from_me = 0 "
                                 "GROUP BY source, sender_raw, sender_name, sender_alias ORDER BY first")) {
    const std::string raw = m.opt_text("sender_raw").value_or("");
    const std::string address = preparation::replies::resolved_email_sender(raw);
    if (address.empty()) continue;
    std::string label = cs_sender_label(con, m);
    if (label.empty()) {
      const auto lt = raw.find('<');
      if (lt != std::string::npos) {
        std::string display = privacy::strip(raw.substr(0, lt));
        // The length test keeps a lone quote mark from counting as both the opening and the
        // closing one.
        if (display.size() >= 2 && display.front() == '"' && display.back() == '"')
          display = privacy::strip(display.substr(1, display.size() - 2));
        label = display;
      }
    }
    people.add(address, label.empty() ? address : label);
  }
  return people;
}

// Case and punctuation drop out, so "O'Neil, Sam" gives o, neil, sam. Query and label both go
// through here and are therefore compared in the same form.
std::vector<std::string> cs_words(const std::string& text) {
  static const privacy::Regex word(R"([\p{L}\p{N}_]+)");
  std::vector<std::string> out;
  word.scan(privacy::casefold(text), [&](const privacy::Match& m) { out.emplace_back(m.str()); });
  return out;
}

bool cs_whole_address(const std::string& s) {
  static const privacy::Regex addr(R"(^[^@\s,;<>]+@[^@\s,;<>]+\.[^@\s,;<>]+$)");
  return addr.search(s);
}

// The label's vault alias; the label becomes a contact when it has none.
std::string cs_alias(store::Db& con, const std::string& label) {
  // scrub replaces names the vault knows, so an alias in its output means the label was known.
  // Otherwise this adds an entity, which is a write the caller has to commit.
  static const privacy::Regex alias(privacy::ALIAS_RE);
  const std::string scrubbed = privacy::scrub(con, label, false);
  if (alias.search(scrubbed)) return scrubbed;
  return privacy::add_entity(con, label, "person", "contact");
}

// Stores the notice that view shows in the owner's window for ten minutes. The rollback comes
// first so that the commit saves the notice and nothing left over from the attempt.
Json cs_unavailable(store::Db& con, const util::Clock& clock, const Channel& ch) {
  if (con.in_transaction()) con.rollback();
  store::kv_set(con, NOTICE_KEY,
                util::json_text(Json{{"at", util::iso_utc(clock.now())}, {"line", ch.not_ready}, {"setup", ch.setup}},
                                util::JsonForm::Compact, util::NonAscii::Escape));
  con.commit();
  Json r = cs_result("send_unavailable");
  r["say"] = ch.not_ready;
  r["setup"] = ch.setup;
  r["reason"] = STOP;
  return r;
}

struct Proposed {
  // Also empty when the ledger stored the row with a status other than proposed and the insert was
  // rolled back.
  std::optional<std::int64_t> id;   // none: the policy bars it
};

// A chat draft waits for his tap unless the policy forbids the type (or agency is off).
Proposed cs_propose(store::Db& con, const util::Clock& clock, const std::string& type, const Json& params,
                    const std::vector<std::string>& codes, const std::string& ref) {
  actions::policy::DispositionInput in;
  in.action_type = type;
  in.tainted = true;
  in.proposed_by = "kavio";
  in.clock = &clock;
  in.params = params;
  // Asked before the ledger is touched, so a forbidden type never gets as far as an insert.
  if (actions::policy::disposition(con, in).first == "forbidden") return {};
  actions::ledger::Proposal p;
  p.action_type = type;
  p.params = params;
  p.reason_codes = codes;
  p.features_used = {"owner_chat_request", "known_contact"};
  p.source_refs = {ref};
  p.tainted = true;
  p.proposed_by = "kavio";
  // Set here and not taken from the policy's answer, so a policy of "auto" still leaves the row
  // waiting for a tap.
  p.disposition = "conversation_confirm";
  // Keeps the insert in the open transaction until the status below is checked; with a commit
  // inside propose_action the rollback could not remove it.
  p.commit = false;
  const std::int64_t id = actions::ledger::propose_action(con, clock, p);
  if (con.scalar_text("SELECT status FROM action_outbox WHERE id = ?", {id}).value_or("") != "proposed") {
    con.rollback();
    return {};
  }
  con.commit();
  return {id};
}

// Text that does not parse, or is no object, becomes an empty object, so callers can look up
// fields without checking first.
Json cs_params(const Json& row) {
  const auto parsed = util::try_parse_strict_json(util::text_of(row, "params"));
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

// "them" keeps the sentence readable when neither field is set, as in "Sent to them."
std::string cs_label(const Json& params) {
  for (const char* k : {"recipient_name", "to"}) {
    const std::string v = util::text_of(params, k);
    if (!v.empty()) return v;
  }
  return "them";
}

// A failed row is split by its failure code, because one of those codes means the message may have
// gone after all. Any other status, such as a row still approved after execution broke off, is
// unknown.
std::string cs_outcome(const Json& row) {
  const std::string status = util::text_of(row, "status");
  if (status == "executed") return "sent";
  if (status == "failed") return util::text_of(row, "failure") == "action_failed_or_uncertain" ? "uncertain" : "failed";
  return "unknown";
}

// "uncertain" and "unknown" share the last line, so neither claims that the message went or that
// it did not.
std::string cs_line(const std::string& outcome, const std::string& label) {
  if (outcome == "sent") return "Sent to " + label + ".";
  if (outcome == "failed") return "That message to " + label + " did not go.";
  return "I cannot tell whether that message to " + label + " went. Check before sending again.";
}

// Where the row would really go: the mail address, or the WhatsApp number.
std::string cs_destination(const Json& params) {
  if (const std::string to = util::text_of(params, "to"); !to.empty()) return to;
  const std::string jid = util::text_of(params, "recipient_jid");
  // Without an '@', find returns npos and the whole text is kept. A number 4915550001 in front of
  // the server name is shown as +4915550001.
  const std::string user = jid.substr(0, jid.find('@'));
  return user.empty() ? std::string() : "+" + user;
}

// The 30 newest chat rows of both types, newest first.
std::vector<Json> cs_owned_rows(store::Db& con) {
  std::vector<Json> out;
  // The limit counts rows of both types before owned filters them, so fewer than 30 may come back
  // when other parts of the program proposed some.
  for (const auto& r : con.query("SELECT id FROM action_outbox WHERE action_type IN ('whatsapp.send', 'email.send') "
                                 "ORDER BY id DESC LIMIT 30")) {
    auto row = actions::ledger::get_action(con, r.get_int("id"));
    if (row && owned(*row)) out.push_back(*row);
  }
  return out;
}

// The empty text when the draft is still current, else the line that blocks it.
std::string cs_recheck(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& row) {
  const Json params = cs_params(row);
  const auto refs = actions::ledger::json_list(util::text_of(row, "source_refs"));
  auto has = [&](const std::string& ref) { return std::find(refs.begin(), refs.end(), ref) != refs.end(); };
  if (util::text_of(row, "action_type") == "whatsapp.send") {
    // Read anew at the tap, because the paired account or the contact may have changed since the
    // draft was made.
    const Json packet = cs_packet(con, cfg, clock);
    // No packet means no binding, so a reader that fails at the tap blocks the send instead of
    // letting it through unchecked.
    const auto binding = packet.is_null() ? std::nullopt
                                          : preparation::replies::whatsapp_target_binding(
                                                packet, util::text_of(params, "recipient_jid"));
    if (!binding || !has("chat_binding:" + util::text_of(*binding, "binding_hash")))
      return "The sending account or recipient changed. Ask me to draft this again.";
    // Readiness is asked for the account in the fresh binding, which the test above has just tied
    // to the stored one. The channel pointer cannot be null, since CHANNELS holds both names used
    // here.
    if (!cs_whatsapp_ready(cfg, clock, util::text_of(*binding, "account_id"))) return cs_channel("whatsapp")->not_ready;
    return "";
  }
  // Hashes the stored address with today's sending identity, so a draft made under another from
  // address no longer matches.
  if (!has(cs_email_ref(util::text_of(params, "to"), cfg)))
    return "The sending account changed. Ask me to draft this again.";
  if (!cs_email_ready(cfg, clock)) return cs_channel("email")->not_ready;
  return "";
}

}  // namespace

// The values follow the field order of Channel: name, action type, setup link, not-ready line. The
// last two reach the owner as they stand here.
const std::vector<Channel>& CHANNELS() {
  static const std::vector<Channel> c = {
      {"whatsapp", "whatsapp.send", "/settings#wa-section", "WhatsApp sending is not connected yet."},
      {"email", "email.send", "/settings", "Email sending is not connected yet."},
  };
  return c;
}

// Passing an empty call brings back the built-in reader.
void set_contacts_call(ContactsCall call) {
  std::lock_guard lock(cs_contacts_mutex());
  cs_contacts() = std::move(call);
}
KAVIO_SEAM("chat.send.contacts_call", cs_contacts());

// The codes may arrive as JSON text, as the ledger stores them, or as an array. Text that does not
// parse to an array counts as not owned, and so does a row without codes.
bool owned(const Json& row) {
  if (!row.is_object()) return false;
  const Json& codes = row.contains("reason_codes") ? row["reason_codes"] : Json();
  std::vector<std::string> list;
  if (codes.is_string()) {
    const auto parsed = util::try_parse_strict_json(codes.get<std::string>());
    if (!parsed || !parsed->is_array()) return false;
    list = util::text_list(*parsed);
  } else if (codes.is_array()) {
    list = util::text_list(codes);
  }
  return std::find(list.begin(), list.end(), OWNER_REQUESTED) != list.end();
}

// Works in a fixed order: check the words, check the account, find exactly one person, propose the
// row, then retire older drafts. Each step before the proposal can return without leaving an
// outbox row.
tool_protocol::ToolResult draft(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& args,
                                const Json& selected) {
  const Channel* ch = cs_channel(util::text_of(selected, "message_channel"));
  const std::string query_alias = util::text_of(selected, "recipient_query");
  if (!ch || (ch->channel != "whatsapp" && ch->channel != "email") || privacy::strip(query_alias).empty())
    return cs_rejected("The owner plan must name the recipient and channel");
  // The model's own text is kept for the result, aliases included, while the row gets the real
  // names.
  const std::string model_body = util::text_of(args, "body");
  const std::string body = privacy::strip(privacy::rehydrate(con, model_body));
  const std::string subject = privacy::strip(privacy::rehydrate(con, util::text_of(args, "subject")));
  const std::string query = privacy::strip(privacy::rehydrate(con, query_alias));
  if (ch->channel == "email" && subject.empty()) return cs_rejected("An email needs a subject");
  Json packet;
  People people;
  std::string account;
  if (ch->channel == "whatsapp") {
    packet = cs_packet(con, cfg, clock);
    account = privacy::strip(util::text_of(packet, "account_id"));
    // The account must be ready before names are looked up, so an unpaired account leads to the
    // setup notice and not to "no known contact".
    if (packet.is_null() || !connectors::whatsapp::phone_user_jid(account) || !cs_whatsapp_ready(cfg, clock, account))
      return cs_unavailable(con, clock, *ch);
    people = cs_whatsapp_people(con, packet);
  } else {
    if (!cs_email_ready(cfg, clock)) return cs_unavailable(con, clock, *ch);
    people = cs_email_people(con);
  }
  std::vector<std::pair<std::string, std::string>> matches;
  // A fully typed address is taken as it is, so the owner can write to someone who has never sent
  // mail.
  if (ch->channel == "email" && cs_whole_address(query)) {
    matches.emplace_back(query, query);
  } else {
    const auto words = cs_words(query);
    // all_of is true for an empty list, so without this test a query of punctuation alone would
    // match every contact.
    if (!words.empty())
      for (const auto& [target, label] : people.rows) {
        const auto have = cs_words(label);
        // Each query word must be a whole word of the label, in any order. "berg sam" finds "Sam
        // Berg", "sam" finds both "Sam Berg" and "Sam Lund", and "sa" finds neither.
        if (std::all_of(words.begin(), words.end(),
                        [&](const auto& w) { return std::find(have.begin(), have.end(), w) != have.end(); }))
          matches.emplace_back(target, label);
      }
  }
  if (matches.empty()) {
    Json r = cs_result("recipient_not_found");
    r["reason"] = "No known contact matches. Say so in one line; nothing was drafted.";
    return r;
  }
  if (matches.size() > 1) {
    Json choices = Json::array();
    // The model gets aliases to choose from, not names or addresses. cs_alias may have added vault
    // entries, hence the commit after the loop.
    for (const auto& [t, label] : matches) choices.push_back(cs_alias(con, label));
    con.commit();
    Json r = cs_result("ambiguous_recipient", {{"choices", choices}});
    r["reason"] = "Ask them one plain question: which of these. Nothing was drafted.";
    return r;
  }
  const auto [target, label] = matches.front();
  Json params;
  std::string ref;
  if (ch->channel == "whatsapp") {
    // Uses the packet the person was found in, so the hash describes the same account and contact
    // list.
    const auto binding = preparation::replies::whatsapp_target_binding(packet, target);
    if (!binding) return cs_unavailable(con, clock, *ch);
    ref = "chat_binding:" + util::text_of(*binding, "binding_hash");
    params = {{"account_id", util::text_of(*binding, "account_id")},
              {"recipient_jid", target},
              {"body", body},
              {"source_ref", ref},
              {"recipient_name", label}};
  } else {
    ref = cs_email_ref(target, cfg);
    params = {{"to", target}, {"subject", subject}, {"body", body}, {"recipient_name", label}};
  }
  // Made and committed before the proposal, so that a rollback there cannot take back an alias the
  // result will mention.
  const std::string alias = cs_alias(con, label);
  if (con.in_transaction()) con.commit();
  Proposed proposed;
  try {
    proposed = cs_propose(con, clock, ch->action_type, params, {OWNER_REQUESTED}, ref);
  } catch (const actions::registry::ActionValidationError& e) {
    if (con.in_transaction()) con.rollback();
    return cs_rejected(e.what());
  }
  if (!proposed.id) {
    Json r = cs_result("not_allowed");
    r["say"] = SWITCHED_OFF;
    r["reason"] = STOP;
    return r;
  }
  const std::int64_t id = *proposed.id;
  // Read back from the new row, so the search below compares targets in the form the ledger
  // stores.
  const std::string stored_target = con.scalar_text("SELECT target FROM action_outbox WHERE id = ?", {id}).value_or("");
  // One waiting draft per type and target: the newest stays and the older ones are rejected. The
  // id test spares the new row, and owned spares proposals that did not come from the chat.
  for (const auto& r : con.query("SELECT id, reason_codes FROM action_outbox WHERE action_type = ? AND target = ? AND "
                                 "status = 'proposed' AND id <> ?",
                                 {ch->action_type, stored_target, id}))
    if (owned(Json{{"reason_codes", r.opt_text("reason_codes").value_or("")}}))
      actions::ledger::reject_action(con, clock, r.get_int("id"));
  // The draft went through, so an earlier setup notice would only mislead, whichever channel it
  // was about.
  store::kv_delete(con, NOTICE_KEY);
  con.commit();
  Json r = cs_result("drafted", {{"action_id", id},
                                 {"channel", ch->channel},
                                 {"recipient", alias},
                                 {"body", model_body},
                                 {"state", "waiting_for_his_tap"},
                                 {"external_action_executed", false}});
  r["evidence_refs"] = Json::array({"action_outbox:" + std::to_string(id)});
  r["handoff"] = "chat_send_card";
  return r;
}

// Answers already_decided, blocked, or the outcome read back from the row. A blocked draft keeps
// its status and can be tapped again later.
Json send(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t action_id) {
  const auto row = actions::ledger::get_action(con, action_id);
  if (!row || util::text_of(*row, "status") != "proposed" || !owned(*row))
    return {{"status", "already_decided"}, {"action_id", action_id}};
  const std::string line = cs_recheck(con, cfg, clock, *row);
  if (!line.empty()) return {{"status", "blocked"}, {"line", line}, {"action_id", action_id}};
  // The guarded update; only one tap wins it.
  const auto changed = con.exec("UPDATE action_outbox SET status = 'approved', updated_at = ?1, approved_at = ?1, "
                                "approved_by = 'owner', failure = '', not_before = NULL WHERE id = ?2 AND status = "
                                "'proposed'",
                                {util::iso_utc(clock.now()), action_id});
  // Committed before anything leaves the machine: a second connection then finds no proposed row,
  // and a crash in mid-send leaves the row approved, so it cannot be tapped again.
  con.commit();
  if (changed == 0) return {{"status", "already_decided"}, {"action_id", action_id}};
  try {
    actions::ledger::execute_action(con, cfg, clock, action_id);
  } catch (...) {
    // The exception is not reported as a failure, because the message may already be out. The row
    // read next decides what the owner is told.
    if (con.in_transaction()) con.rollback();
  }
  const auto after = actions::ledger::get_action(con, action_id);
  const std::string outcome = after ? cs_outcome(*after) : "unknown";
  const std::string text = cs_line(outcome, cs_label(after ? cs_params(*after) : Json::object()));
  // Stored scrubbed and marked as not replayable, while the returned line keeps the real name for
  // the owner's window.
  con.exec("INSERT INTO chat_turns (created_at, question, reply_aliased, model_replayable) VALUES (?, 'Send', ?, 0)",
           {util::iso_utc(clock.now()), privacy::scrub(con, text, false)});
  con.commit();
  return {{"status", outcome}, {"line", text}, {"action_id", action_id}};
}

Json edit(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t action_id, const std::string& body) {
  (void)cfg;
  const auto row = actions::ledger::get_action(con, action_id);
  if (!row || util::text_of(*row, "status") != "proposed" || !owned(*row))
    return {{"status", "already_decided"}, {"action_id", action_id}};
  Json params = cs_params(*row);
  params["body"] = body;
  // The first ref moves to the new row unchanged, so the tap still tests the account and recipient
  // bound at drafting, not whatever is set up at the time of the edit.
  const auto refs = actions::ledger::json_list(util::text_of(*row, "source_refs"));
  Proposed proposed;
  try {
    // Both codes are needed: without OWNER_REQUESTED, owned would refuse the new row when it is
    // tapped.
    proposed = cs_propose(con, clock, util::text_of(*row, "action_type"), params, {OWNER_REQUESTED, OWNER_EDITED},
                          refs.empty() ? std::string() : refs.front());
  } catch (const util::ValueError& e) {
    if (con.in_transaction()) con.rollback();
    return {{"status", "blocked"}, {"line", e.what()}, {"action_id", action_id}};
  }
  if (!proposed.id) return {{"status", "blocked"}, {"line", SWITCHED_OFF}, {"action_id", action_id}};
  // Rejected only once the replacement is stored, so a blocked edit leaves the old draft waiting.
  actions::ledger::reject_action(con, clock, action_id);
  con.commit();
  return {{"status", "edited"}, {"action_id", *proposed.id}};
}

Json view(store::Db& con, const Json& cfg, const util::Clock& clock) {
  (void)cfg;
  Json drafts = Json::array(), receipts = Json::array();
  auto rows = cs_owned_rows(con);
  // Times are compared as text, so updated_at has to be in the same form that iso_utc writes.
  const std::string recent = util::iso_utc(clock.now() - std::chrono::minutes(2));
  // The rows come newest first; walking them backwards puts the oldest card and receipt on top.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const Json params = cs_params(*it);
    const std::string status = util::text_of(*it, "status");
    const Channel* ch = cs_channel(util::text_of(*it, "action_type"));
    if (status == "proposed") {
      // The display name may be anyone's words (a mail's sender chose it):
      // the card shows the real destination and warns when the vault knows
      // the named person at other addresses only.
      const std::string destination = cs_destination(params);
      // The vault check gets the full JID for WhatsApp, not the "+number" form meant for display.
      const std::string target =
          util::text_of(params, "to").empty() ? util::text_of(params, "recipient_jid") : destination;
      Json card = {{"action_id", (*it)["id"]},
                   {"channel", ch ? ch->channel : ""},
                   {"recipient", cs_label(params)},
                   {"destination", destination}};
      const Json warning =
          preparation::replies::recipient_warning(con, util::text_of(params, "recipient_name"), target);
      // The warning's fields are copied into the card itself, next to the recipient.
      for (const auto& [k, v] : warning.items()) card[k] = v;
      card["subject"] = util::text_of(params, "subject");
      card["body"] = privacy::rehydrate(con, util::text_of(params, "body"));
      drafts.push_back(std::move(card));
    } else if ((status == "failed" || status == "executed") && util::text_of(*it, "updated_at") >= recent) {
      const std::string outcome = cs_outcome(*it);
      receipts.push_back({{"action_id", (*it)["id"]}, {"status", outcome}, {"line", cs_line(outcome, cs_label(params))}});
    }
  }
  Json notice = nullptr;
  // An old notice is merely left out here; the next successful draft deletes it.
  if (const auto stored = store::kv_get(con, NOTICE_KEY)) {
    const auto parsed = util::try_parse_strict_json(*stored);
    if (parsed && parsed->is_object() &&
        util::text_of(*parsed, "at") >= util::iso_utc(clock.now() - std::chrono::minutes(10)))
      notice = {{"line", util::text_of(*parsed, "line")}, {"setup", util::text_of(*parsed, "setup")}};
  }
  return {{"drafts", drafts}, {"receipts", receipts}, {"notice", notice}};
}

// Newest first, up to the limit. Waiting and rejected rows get words of their own, the rest go
// through cs_outcome, and names are scrubbed because the model reads this list.
Json recent_for_model(store::Db& con, int limit) {
  Json out = Json::array();
  for (const auto& row : cs_owned_rows(con)) {
    if (static_cast<int>(out.size()) >= limit) break;
    const std::string status = util::text_of(row, "status");
    const Channel* ch = cs_channel(util::text_of(row, "action_type"));
    out.push_back({{"status", status == "proposed"   ? std::string("waiting_for_his_tap")
                              : status == "rejected" ? std::string("not_sent")
                                                     : cs_outcome(row)},
                   {"channel", ch ? ch->channel : ""},
                   {"recipient", privacy::scrub(con, cs_label(cs_params(row)), false)}});
  }
  return out;
}

}  // namespace kavio::chat::send
