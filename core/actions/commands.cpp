/*
 * Carries out the owner's agency commands, each writing its answer to a stream and returning 0 or
 * 1 as its result. Email and calendar drafts become a proposal that goes through draft, either
 * straight to the ledger or through agency::propose_and_notify; code requests and MCP calls go to
 * the ledger without a notice. The commands that approve, reject, send or run rows leave the
 * decision to the ledger and turn its answer into text and a result code. A proposal the settings
 * refuse is still a stored row, so drafting it returns 0 and the printed status tells the outcome.
 */
#include "actions/commands.hpp"

#include <cstdio>

#include "actions/ledger.hpp"
#include "actions/ledger_claims.hpp"
#include "actions/policy.hpp"
#include "actions/registry.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"

using nlohmann::ordered_json;

namespace kavio::actions::commands {

namespace {

// The width counts bytes, and a longer string is returned whole, so a long scope pushes its line's
// later columns right instead of losing text.
std::string pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string status_line(const ordered_json& row) {
  return row["status"].get<std::string>() + " (" + row["disposition"].get<std::string>() + ")";
}

// The proposer is "user", yet the draft's source references and taint go along, so content taken
// from elsewhere keeps its mark even when the owner issues the command.
ledger::Proposal owner_proposal(const std::string& type, ordered_json params, const std::string& code, const Draft& d) {
  ledger::Proposal p;
  p.action_type = type;
  p.params = std::move(params);
  p.reason_codes = {code};
  p.source_refs = d.source_refs;
  p.tainted = d.tainted;
  p.proposed_by = "user";
  return p;
}

// The first 90 code points.
std::string cut90(const std::string& s) {
  std::size_t points = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls just
  // before the 91st character and never inside one. For 89 letters "a", then "é" and "b", it
  // returns 91 bytes holding 90 code points.
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && points++ == 90) return s.substr(0, i);
  return s;
}

std::string list_line(store::Db& con, const ordered_json& row) {
  // Parsing without exceptions turns broken JSON into a value that is not an object, so one bad
  // row is listed with an empty subject instead of stopping the whole list.
  auto params = ordered_json::parse(row["params"].get<std::string>(), nullptr, false);
  std::string subject;
  if (params.is_object())
    for (const char* key : {"subject", "summary", "request", "sender", "body"}) {
      // The first key with non-empty text wins, in the order given: an email with both subject and
      // body shows its subject, and one with an empty subject falls through to the body.
      if (!params.contains(key) || params[key].is_null()) continue;
      const std::string v = registry::as_text(params[key]);
      if (!v.empty()) {
        subject = v;
        break;
      }
    }
  // Aliases are restored before the cut, so none is split in half and the 90 characters count the
  // text the owner sees.
  if (!subject.empty()) subject = cut90(privacy::rehydrate(con, subject));
  std::string line = "#" + std::to_string(row["id"].get<std::int64_t>()) + " " + row["action_type"].get<std::string>() +
                     " " + row["status"].get<std::string>() + "/" + row["disposition"].get<std::string>() +
                     " target=" + row["target"].get<std::string>() + ": " + subject;
  if (row["not_before"].is_string()) line += " — not before " + row["not_before"].get<std::string>();
  return line;
}

// Proposes an owner draft, with or without a notice; the note says whether
// a tap is needed. A row that neither waits on a notice nor was approved
// (refused by the settings) gets no note: neither would be true.
int draft(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const agency::Push& push,
          const ledger::Proposal& p, const Draft& d, const std::string& head, const std::string& title,
          const std::string& body, const std::string& note_tap, const std::string& note_auto, std::ostream& out,
          bool aliased_push = false) {
  // Without a notice the row is only stored, and the printed status is the owner's sole hint of
  // what comes next.
  if (!d.notify) {
    const auto id = ledger::propose_action(con, clock, p);
    out << head << " #" << id << ": " << status_line(*ledger::get_action(con, id)) << "\n";
    return 0;
  }
  agency::NoticeOptions o;
  o.source_refs = p.source_refs;
  o.tainted = p.tainted;
  o.proposed_by = "user";
  o.aliased_push = aliased_push;
  const auto [id, rec] = agency::propose_and_notify(con, cfg, clock, push, p.action_type, p.params, p.reason_codes,
                                                    title, body, o);
  // The row is read again after the notice step so that the line shows the status it has now, not
  // the one it was proposed with.
  const auto row = *ledger::get_action(con, id);
  std::string line = head + " #" + std::to_string(id) + ": " + status_line(row);
  const std::string status = row["status"].get<std::string>();
  if (rec) line += " — " + note_tap;
  else if (status == "approved" || status == "executing" || status == "executed" || status == "failed")
    line += " — " + note_auto;
  out << line << "\n";
  return 0;
}

// A recipient that the vault does not hold but the scrubber would mask
// becomes a contact handle of its own.
void vault_recipient(store::Db& con, const std::string& to) {
  // If scrubbing changes nothing, the address needs no alias. If the scrubbed text can be
  // restored, the vault already holds one. Only an address masked beyond restoring is added as a
  // contact.
  const std::string address = privacy::strip(to);
  if (address.empty()) return;
  const std::string scrubbed = privacy::scrub(con, address, false);
  if (scrubbed == address || privacy::rehydrate(con, scrubbed) != scrubbed) return;
  privacy::add_entity(con, address, "contact", "contact");
}

}  // namespace

int agency_status(store::Db& con, std::ostream& out) {
  out << (policy::agency_enabled(con) ? "agency: on" : "agency: off") << "\n";
  for (const auto& e : policy::list_policies(con)) out << pad(e.scope, 16) << " " << pad(e.mode, 22) << " " << e.reason << "\n";
  return 0;
}

int agency_switch(store::Db& con, bool on, std::ostream& out) {
  policy::set_agency_enabled(con, on);
  out << (on ? "agency on." : "agency off.") << "\n";
  return 0;
}

int agency_policy(store::Db& con, const util::Clock& clock, const std::string& scope, const std::string& mode,
                  const std::string& reason, std::ostream& out) {
  policy::set_policy(con, clock, scope, mode, reason);
  out << scope << ": " << mode << "\n";
  return 0;
}

int draft_email(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const agency::Push& push,
                const std::string& to, const std::string& subject, const std::string& body, const Draft& d,
                std::ostream& out) {
  auto p = owner_proposal("email.send", ordered_json{{"to", to}, {"subject", subject}, {"body", body}},
                          "manual_email_draft", d);
  // The notice is stored and pushed aliased and restored only in the owner's
  // window, so its recipient needs an alias that restores there: a masked
  // address would show as the mask.
  if (d.notify) vault_recipient(con, to);
  // The recipient must be in the vault by now, because this call sends the notice. The proposal
  // itself was built with the address as given.
  return draft(con, cfg, clock, push, p, d, "email draft/action", "Kavio: email draft ready",
               "Send this email to " + to + "? Subject: " + subject, "buzzed your phone — tap Send to approve",
               "auto-approved, no tap needed", out, true);
}

int draft_calendar(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const agency::Push& push,
                   const std::string& summary, const std::string& start, const std::string& end,
                   const std::string& calendar, const std::string& location, const std::string& description,
                   const Draft& d, std::ostream& out) {
  ordered_json params{{"summary", summary}, {"start", start}, {"end", end}};
  // Optional fields are left out when empty, so the stored parameters hold no blank calendar,
  // location or description.
  if (!calendar.empty()) params["calendar"] = calendar;
  if (!location.empty()) params["location"] = location;
  if (!description.empty()) params["description"] = description;
  auto p = owner_proposal("calendar.create", params, "manual_calendar_create", d);
  return draft(con, cfg, clock, push, p, d, "calendar action", "Kavio: calendar event ready",
               "Add to your calendar? " + summary + " (" + start + ")", "buzzed your phone — tap to approve",
               "auto-approved, Kavio will add it", out);
}

int request_code(store::Db& con, const util::Clock& clock, const std::string& title, const std::string& body,
                 std::ostream& out) {
  // The default Draft adds no source references of its own, and no notice is sent, so the owner
  // learns the row's state from the printed line.
  auto p = owner_proposal("code.change", ordered_json{{"title", title}, {"request", body}}, "manual_code_request", {});
  const auto id = ledger::propose_action(con, clock, p);
  out << "code change action #" << id << ": " << status_line(*ledger::get_action(con, id)) << "\n";
  return 0;
}

int list(store::Db& con, const util::Clock& clock, const std::optional<std::string>& status, int limit,
         std::ostream& out) {
  auto rows = ledger::list_actions(con, status, limit);
  // A row a crash left executing is never hidden behind the page.
  if (!status || *status == "executing")
    for (const auto& stuck : ledger::stuck_executing(con, util::iso_utc(clock.now()))) {
      bool shown = false;
      for (const auto& r : rows) shown = shown || r["id"] == stuck["id"];
      if (!shown) rows.push_back(stuck);
    }
  if (rows.empty()) {
    out << "no actions.\n";
    return 0;
  }
  for (const auto& row : rows) out << list_line(con, row) << "\n";
  return 0;
}

int approve(store::Db& con, const util::Clock& clock, std::int64_t id, std::ostream& out) {
  // A false answer covers an unknown id as well as a row that cannot be approved, so the message
  // does not tell them apart.
  if (ledger::approve_action(con, clock, id)) {
    out << "action #" << id << " approved\n";
    return 0;
  }
  out << "no approvable action #" << id << "\n";
  return 1;
}

int reject(store::Db& con, const util::Clock& clock, std::int64_t id, std::ostream& out) {
  if (ledger::reject_by_owner(con, clock, id)) {
    out << "action #" << id << " rejected\n";
    return 0;
  }
  out << "no rejectable action #" << id << "\n";
  return 1;
}

int send(store::Db& con, const ordered_json& cfg, const util::Clock& clock, std::int64_t id, std::ostream& out,
         std::ostream& err) {
  try {
    // Success is signalled by returning normally and failure by an exception, whose text goes to
    // err while the command returns 1.
    ledger::execute_action(con, cfg, clock, id);
  } catch (const std::exception& e) {
    err << "quendo: action send failed: " << e.what() << "\n";
    return 1;
  }
  out << "action #" << id << " executed\n";
  return 0;
}

int run_ready(store::Db& con, const ordered_json& cfg, const util::Clock& clock, int limit, std::ostream& out,
              std::ostream& err) {
  const auto [executed, errors] = ledger::execute_ready(con, cfg, clock, limit);
  out << "executed " << executed << " approved action(s)\n";
  for (const auto& e : errors) err << "quendo: " << e << "\n";
  // One error makes the result 1 even if other actions went through: three executed and one error
  // prints both and returns 1.
  return errors.empty() ? 0 : 1;
}

int propose_mcp_call(store::Db& con, const util::Clock& clock, const ordered_json& params, const std::string& reason,
                     std::ostream& out) {
  ledger::Proposal p;
  p.action_type = "mcp.call";
  p.params = params;
  p.reason_codes = {reason};
  p.proposed_by = "user";
  std::int64_t id = 0;
  try {
    id = ledger::propose_action(con, clock, p);
  } catch (const ledger::McpAuthorityError& e) {
    // A refused proposal may leave a transaction open, so it is rolled back before returning and
    // the caller gets the connection back without one. Other exception types pass through to the
    // caller.
    if (con.in_transaction()) con.rollback();
    out << e.what() << std::endl;
    return 1;
  } catch (const registry::ActionValidationError& e) {
    if (con.in_transaction()) con.rollback();
    out << e.what() << std::endl;
    return 1;
  }
  out << "Persisted action #" << id << "; review through the existing action controls." << std::endl;
  return 0;
}

}  // namespace kavio::actions::commands
