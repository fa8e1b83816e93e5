/*
 * Answers the window's requests about waiting actions and intake decisions: reads compose a page
 * or list, while decisions are checked, applied to the store and answered with a count of what
 * still waits. Each handler opens its own connection, and the POST handlers turn away malformed
 * input before they do so. A decision on an action flows from the body check through the row
 * lookup into one of three paths: settling an interrupted row, the chat send path, or a guarded
 * approve or reject. The guards sit in the updates themselves, so of two competing taps one takes
 * effect and the other is told that nothing waits.
 */
#include "routes/agency.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "actions/ledger.hpp"
#include "actions/ledger_claims.hpp"
#include "calendar/feed_status.hpp"
#include "chat/tools/send.hpp"
#include "feedback/signals.hpp"
#include "preparation/documents.hpp"
#include "privacy/text.hpp"
#include "responsibility/case_jobs.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_values.hpp"
#include "views/agency_view.hpp"
#include "http/settings_writer.hpp"
#include "http/frame.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"

namespace kavio::routes::agency_routes {

using http::RouteHost;

using nlohmann::ordered_json;
namespace view = views::agency_view;

namespace {

constexpr const char* NOTHING_WAITING = "nothing is waiting under that number";
constexpr const char* NOTHING_TO_SETTLE = "nothing under that number is waiting to be settled";

std::int64_t agency_remaining(store::Db& con) {
  // Callers count after their own decision is stored, so the row just decided is no longer
  // included. A query that yields no value counts as 0.
  return con.scalar_int("SELECT COUNT(*) FROM action_outbox WHERE status = 'proposed'").value_or(0);
}

}  // namespace

// Whether the row calls for a refresh is decided in after_action. The decide handler passes the
// row as re-read after execution, or null if it is gone, and ignores the result, so the reply is
// the same either way.
bool queue_calendar_refresh(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json& row) {
  return calendar::feed_status::after_action(con, cfg, clock, row);
}

void get_agency(RouteHost& server, Exchange& ex) {
  const auto cfg = server.cfg();
  store::Db con = server.con();
  const ordered_json body = view::agency_page(con, *cfg, server.clock());
  // The page is already a value of its own, so the connection is released before the reply is
  // written and a slow client does not keep it open.
  con.close();
  ex.json(body);
}

void post_agency_decide(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  // With exceptions switched off, bad JSON comes back as a discarded value, which the next line
  // turns into a 400.
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded()) return ex.deny(400, "expected JSON {action_id, decision}");
  const auto action_id = util::optional_int(body, "action_id");
  if (!action_id) return ex.deny(400, "action_id must be a number");
  const std::string decision = util::text_of(body, "decision");
  // These two words are handled before the approve or reject check because they concern a row
  // whose execution was already started, not one still waiting for consent.
  if (decision == "happened" || decision == "not_happened") {
    // The owner settles a row a crash left without its outcome, after
    // checking the service; only such a row, and only once.
    store::Db con = server.con();
    if (!actions::ledger::settle_interrupted(con, server.clock(), *action_id, decision == "happened"))
      return ex.deny(404, NOTHING_TO_SETTLE);
    ordered_json reply = ordered_json::object();
    reply["ok"] = true;
    reply["remaining"] = agency_remaining(con);
    con.close();
    return ex.json(reply);
  }
  if (decision != "approve" && decision != "reject") return ex.deny(400, "decision must be approve or reject");
  // value() throws on anything but an object; the action_id check above has already turned such
  // bodies away. A missing reason and an explicit null both arrive here as null and count as no
  // reason.
  const ordered_json reason_value = body.value("reason", ordered_json());
  const auto& reasons = preparation::REASONS();
  const bool reason_text = reason_value.is_null() || reason_value.is_string();
  const std::string reason = reason_value.is_string() ? reason_value.get<std::string>() : "";
  // A reason is optional, but it must be text, from the known list, and sent with reject. So
  // reject alone passes, reject with "mine" passes, approve with "mine" gets 400, and so does a
  // reason of 5. An empty string counts as none.
  if (!reason_text ||
      (!reason.empty() && (decision != "reject" || std::find(reasons.begin(), reasons.end(), reason) == reasons.end())))
    return ex.deny(400, "reason must be one of not_needed, mine, wrong_kind, already_done, with reject");

  const auto cfg = server.cfg();
  const util::Clock& clock = server.clock();
  store::Db con = server.con();
  const auto row = actions::ledger::get_action(con, *action_id);
  // This check gives an early answer only. The row can still change before the write below, which
  // is why the outcome is taken from the write and not from this read.
  if (!row || (*row)["status"] != "proposed") return ex.deny(404, NOTHING_WAITING);
  // The owner's own chat drafts go through the chat send path, which
  // re-checks the recipient binding before its guarded approval.
  if (decision == "approve" && chat::send::owned(*row)) {
    const ordered_json receipt = chat::send::send(con, *cfg, clock, *action_id);
    const std::string status = receipt.value("status", std::string());
    if (status == "blocked") return ex.deny(409, receipt.value("line", std::string()));
    // A tap that lost the race sent nothing.
    if (status == "already_decided") return ex.deny(404, NOTHING_WAITING);
    ordered_json reply = ordered_json::object();
    reply["ok"] = true;
    // Any status other than the two refused above is reported as ok, with the whole receipt
    // attached, so the client learns from the receipt what became of the message.
    reply["receipt"] = receipt;
    reply["remaining"] = agency_remaining(con);
    con.close();
    return ex.json(reply);
  }
  // The first tap wins: the decision is one guarded update on the row still
  // waiting, in one BEGIN IMMEDIATE with its feedback row; a tap that lost a
  // race answers like one that came late, and writes nothing.
  const bool approve = decision == "approve";
  bool decided = false;
  // An action tied to a recommendation is decided through the feedback path, which receives the
  // reason too. Without one, the same work is done here by hand: decision, optional feedback row,
  // commit, then execution.
  if (const auto rec = view::recommendation_id_for_action(con, *action_id)) {
    decided = feedback::apply_signal(con, *cfg, clock, *rec, approve ? "confirm" : "reject", reason);
  } else {
    store::ImmediateTx tx(con);
    decided = actions::ledger::decide_waiting(con, clock, *action_id, approve);
    // Only reject can carry a reason at this point, hence the fixed signal. With no recommendation
    // to refer to, rec_id stays NULL and the action is named in the reason text: rejecting action
    // 12 with "mine" stores "action:12:mine".
    if (decided && !reason.empty())
      con.exec("INSERT INTO feedback (rec_id, ts, signal, reason) VALUES (NULL, ?, 'reject', ?)",
               {util::iso_utc(clock.now()), "action:" + std::to_string(*action_id) + ":" + reason});
    if (decided) tx.commit();
    else tx.rollback();
    // Runs after the commit, so the approval is already durable and the write lock released when
    // execution begins.
    if (decided && approve) actions::ledger::execute_ready(con, *cfg, clock);
  }
  if (!decided) return ex.deny(404, NOTHING_WAITING);
  responsibility::reconcile(con, clock);
  // The row is read again because execution may have changed it since the lookup at the top, and
  // the refresh depends on its present state.
  queue_calendar_refresh(con, *cfg, clock, actions::ledger::get_action(con, *action_id).value_or(ordered_json()));
  ordered_json reply = ordered_json::object();
  reply["ok"] = true;
  reply["remaining"] = agency_remaining(con);
  con.close();
  ex.json(reply);
}

void post_agency_grant(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  const auto action_id = util::optional_int(body, "action_id");  // none for a body that is no object
  const bool token_given = !body.is_discarded() && body.is_object() && body.contains("token") && body["token"].is_string();
  const std::string token = token_given ? body["token"].get<std::string>() : "";
  // Bad JSON, a non-object, an id below 1 and a token that is missing, not text or not 64
  // characters long all get the same 400, before the store is opened.
  if (!action_id || *action_id < 1 || !token_given || privacy::char_count(token) != 64)
    return ex.deny(400, "Select an offered permission");

  const auto cfg = server.cfg();
  store::Db con = server.con();
  // The offer is computed again under the write lock, so a row that changed
  // since the window showed it is refused.
  store::ImmediateTx tx(con);
  const auto row = actions::ledger::get_action(con, *action_id);
  const auto offer = row ? view::standing_grant(con, *cfg, *row) : std::nullopt;
  // A row that is gone, a row that no longer earns an offer and a token from an earlier offer are
  // answered alike with 409.
  if (!offer || !util::constant_time_equal(token, (*offer)["token"].get<std::string>())) {
    tx.rollback();
    return ex.deny(409, "That permission offer has changed");
  }
  const ordered_json actions_cfg = util::object_field(*cfg, "actions");
  // The override carries the full list, so it starts from the scopes already granted. With "a"
  // granted and an action of type "b", ["a","b"] is saved; a missing or non-array setting starts
  // from an empty list.
  ordered_json scopes = actions_cfg.contains("taint_auto_scopes") && actions_cfg["taint_auto_scopes"].is_array()
                            ? actions_cfg["taint_auto_scopes"]
                            : ordered_json::array();
  scopes.push_back((*row)["action_type"]);
  // Saved while the write lock is still held, so no other connection can change the row between
  // the check of the offer and the grant.
  persist_cfg_override(server, ordered_json{{"actions", {{"taint_auto_scopes", scopes}}}});
  tx.rollback();   // nothing in the database changes: the grant lives in the configuration
  ordered_json reply = ordered_json::object();
  reply["ok"] = true;
  reply["scope_label"] = (*offer)["scope_label"];
  ex.json(reply);
}

void get_intake_pending(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  ordered_json body = ordered_json::object();
  body["pending"] = view::pending_intake_decisions(con);
  con.close();
  ex.json(body);
}

void post_intake_decide(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded()) return ex.deny(400, "expected JSON {id, action}");
  const auto id = util::optional_int(body, "id");
  if (!id) return ex.deny(400, "id must be a number");
  const std::string action = util::text_of(body, "action");
  if (action != "got_it" && action != "ignore") return ex.deny(400, "action must be got_it or ignore");

  const auto cfg = server.cfg();
  store::Db con = server.con();
  // The in-tray offers every open ask beside the Actions pile.
  if (view::pending_intake_decision(con, *id) || view::open_ask_decision(con, *id)) {
    // Looked up before the update touches the decision; a decision without a target is still
    // resolved, just without a signal.
    const auto target = view::intake_signal_target(con, *id);
    // The resolved = 0 condition makes this the deciding step: if two taps both get past the check
    // above, one changes the row and the other changes 0 rows and sends no signal.
    const auto changed = con.exec("UPDATE intake_decisions SET resolved = 1 WHERE id = ? AND resolved = 0", {*id});
    con.commit();
    if (changed > 0 && target)
      feedback::apply_signal(con, *cfg, server.clock(), *target, action == "got_it" ? "up" : "dismiss");
  } else {
    // A second tap on a settled decision is a plain success.
    const auto resolved = con.scalar_int("SELECT resolved FROM intake_decisions WHERE id = ?", {*id});
    // No such id, or a row still unresolved that neither list offers, gets 404; a resolved one
    // falls through to the ok reply.
    if (!resolved || *resolved == 0) return ex.deny(404, NOTHING_WAITING);
  }
  ordered_json reply = ordered_json::object();
  reply["ok"] = true;
  // Counts the pending list alone, although open asks can be decided here as well.
  reply["remaining"] = view::pending_intake_decisions(con).size();
  con.close();
  ex.json(reply);
}


void register_agency_routes() {
  http::register_route("GET", "/api/agency", get_agency);
  http::register_route("GET", "/api/intake/pending", get_intake_pending);
  http::register_route("POST", "/api/agency/decide", post_agency_decide);
  http::register_route("POST", "/api/agency/grant", post_agency_grant);
  http::register_route("POST", "/api/intake/decide", post_intake_decide);
}
}  // namespace kavio::routes::agency_routes
