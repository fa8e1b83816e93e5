/*
 * Pins the wording and shape of what the owner sees about actions: the waiting list, the settled
 * list, single summaries and the offer of a standing grant. Most tests write outbox rows directly
 * through the fixture's insert, which lets them set statuses and codes without passing the policy,
 * and then read them back through the view. The clock stands at noon on 2026-03-10, so time
 * windows have fixed edges. Expected sentences are compared literally, so a change of wording
 * needs a change here.
 */
#include "actions/agency_view.hpp"

#include <gtest/gtest.h>

#include "actions/action_evidence.hpp"
#include "actions/ledger.hpp"
#include "actions/policy.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/testing.hpp"

using nlohmann::ordered_json;
namespace view = kavio::actions::agency_view;
namespace evidence = kavio::actions::action_evidence;
namespace ledger = kavio::actions::ledger;
namespace store = kavio::store;
using kavio::util::FixedClock;
using kavio::util::parse_iso_utc;

namespace {

// dir is declared before con because con opens its database copy inside it; destruction runs in
// reverse, so the connection goes first.
struct AgencyView : ::testing::Test {
  kavio::testing::TempDir dir;
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  FixedClock clock{*parse_iso_utc("2026-03-10T12:00:00Z")};
  ordered_json cfg{{"timezone", "UTC"}, {"actions", ordered_json::object()}};

  // The defaults describe an untainted email waiting for a tap, so a test names only what differs.
  // Designated initialisers must follow the order of these fields.
  struct Row {
    std::string type = "email.send";
    std::string status = "proposed";
    ordered_json params = ordered_json::object();
    std::vector<std::string> codes;
    bool tainted = false;
    bool requires_confirmation = true;
    std::string disposition = "notify_confirm";
    std::string at = "2026-03-10T11:00:00Z";
    std::optional<std::string> executed_at;
    std::string result, failure;
    std::vector<std::string> source_refs;
    std::string params_text;   // overrides params when set
  };
  std::int64_t insert(const Row& r) {
    ordered_json codes = r.codes, refs = r.source_refs;
    // An empty result is stored as null but an empty failure as an empty string. params_text goes
    // in as it is, which lets a test store text that is not JSON.
    con.exec(
        "INSERT INTO action_outbox (created_at, updated_at, action_type, params, status, disposition, reason_codes, "
        "source_refs, tainted, requires_confirmation, executed_at, result, failure) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {r.at, r.at, r.type, r.params_text.empty() ? kavio::util::readable_json(r.params) : r.params_text, r.status,
         r.disposition, kavio::util::readable_json(codes), kavio::util::readable_json(refs), r.tainted,
         r.requires_confirmation, r.executed_at, r.result.empty() ? std::optional<std::string>() : r.result,
         r.failure});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // With no configuration passed, the items carry no standing grant.
  ordered_json pending(const ordered_json* with_cfg = nullptr) { return view::pending_decisions(con, 500, "UTC", with_cfg); }
  ordered_json recent() { return view::recent_outcomes(con, &clock); }
};

TEST_F(AgencyView, AnEmailDraftWaitsInPlainWords) {
  ledger::Proposal p;
  p.action_type = "email.send";
  p.params = {{"to", "bob@example.org"}, {"subject", "Friday"}, {"body", "See you at five"}};
  p.reason_codes = {"manual_email_draft"};
  p.proposed_by = "user";
  // This test goes through the ledger, so the waiting state comes from the policy and not from a
  // hand-written row.
  const auto id = ledger::propose_action(con, clock, p);

  const auto list = pending();
  ASSERT_EQ(list.size(), 1u);
  const auto& item = list[0];
  EXPECT_EQ(item["action_id"], id);
  EXPECT_EQ(item["kind"], "email.send");
  EXPECT_EQ(item["summary"], "Email to bob@example.org");
  EXPECT_EQ(item["requested_at"], "2026-03-10T12:00:00Z");
  EXPECT_EQ(item["do_it_label"], "Send");
  EXPECT_EQ(item["leave_it_label"], "Leave it");
  EXPECT_EQ(item["waiting_because"], "You haven't said Kavio can always do this, so it asks first.");
  EXPECT_EQ(item["from_message"], false);
  // These optional keys are left out entirely when they do not apply; they are not present as null
  // or false.
  EXPECT_FALSE(item.contains("cannot_auto_run_because"));
  EXPECT_FALSE(item.contains("standing_grant"));
  EXPECT_EQ(item["preview"]["subject"], "Friday");
  EXPECT_EQ(item["preview"]["body"], "See you at five");
  // An email preview carries the list of original messages even when it is empty; the WhatsApp
  // preview further down has no such key.
  EXPECT_EQ(item["preview"]["original_messages"], ordered_json::array());
  EXPECT_EQ(item["preview"]["fields"], ordered_json::parse(R"([{"label":"To","value":"bob@example.org"}])"));
  EXPECT_EQ(item["evidence"]["effect"], "Send the text shown above to the displayed recipient.");
  EXPECT_EQ(item["evidence"]["missing_source"], false);
}

TEST_F(AgencyView, PendingRowsAreNewestFirstUpToTheLimit) {
  for (int i = 0; i < 5; ++i) insert({});
  // The sixth row is the newest but already executed. It is filtered out before the limit applies,
  // so the limit of 3 gives ids 5, 4 and 3. The rows share one timestamp, which leaves the id to
  // decide the order.
  insert({.status = "executed"});
  const auto list = view::pending_decisions(con, 3);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["action_id"], 5);
  EXPECT_EQ(list[2]["action_id"], 3);
}

TEST_F(AgencyView, TaintAndTheOwnersOwnRequest) {
  const auto from_mail = insert({.type = "calendar.create",
                                 .params = {{"summary", "Dentist"}, {"start", "2026-03-11T09:00:00Z"}},
                                 .codes = {"taint_requires_confirmation"},
                                 .tainted = true});
  // Both taint signs are present, the flag and the code, yet the owner's own request outranks
  // them: from_message is false and cannot_auto_run_because is absent.
  const auto dictated = insert({.type = "whatsapp.send",
                                .params = {{"body", "On my way"}, {"recipient_name", "Ann"}},
                                .codes = {"owner_requested_message", "taint_requires_confirmation"},
                                .tainted = true});
  const auto list = pending();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["action_id"], dictated);
  EXPECT_EQ(list[0]["waiting_because"], "You asked for this. It leaves on your tap.");
  EXPECT_EQ(list[0]["from_message"], false);
  EXPECT_FALSE(list[0].contains("cannot_auto_run_because"));
  EXPECT_EQ(list[0]["summary"], "WhatsApp to Ann");
  EXPECT_EQ(list[0]["preview"], ordered_json::parse(R"({"body":"On my way","fields":[]})"));
  EXPECT_EQ(list[1]["action_id"], from_mail);
  EXPECT_EQ(list[1]["waiting_because"], view::TAINT_EXPLANATION);
  EXPECT_EQ(list[1]["cannot_auto_run_because"], view::TAINT_EXPLANATION);
  EXPECT_EQ(list[1]["from_message"], true);
  // The waiting list uses curly quotes and leaves the start time to the fields; summary() itself
  // uses straight quotes and appends the time.
  EXPECT_EQ(list[1]["summary"], "Add \u201cDentist\u201d to your calendar");
  EXPECT_EQ(list[1]["do_it_label"], "Add to calendar");
  EXPECT_EQ(list[1]["preview"]["fields"],
            ordered_json::parse(R"([{"label":"Start","value":"2026-03-11T09:00:00Z"}])"));
}

TEST_F(AgencyView, WaitingReasonsByCode) {
  struct Case {
    std::vector<std::string> codes;
    std::string text;
  };
  // The last case has a code without a sentence of its own and gets the default text.
  const std::vector<Case> cases = {
      {{"kavio_code_change_requires_tap"},
       "Kavio proposed this change, so it needs one tap to start \u2014 even for something you've said can usually "
       "just go ahead."},
      {{"revert_cooldown"},
       "A change like this was recently undone, so Kavio is checking with you again before trying it automatically."},
      {{"module_routing_unmeasured"}, "Filing for this work area has not been checked yet, so Kavio asks first here."},
      {{"module_routing_error_above_threshold"},
       "Too much is filed wrongly in this work area for now, so Kavio asks first here."},
      {{"something_else"}, "You haven't said Kavio can always do this, so it asks first."},
  };
  for (const auto& c : cases) EXPECT_EQ(view::waiting_because(c.codes, false), c.text) << c.codes[0];
}

TEST_F(AgencyView, NamesArePutBackForTheOwner) {
  // The rows store only the alias that add_entity returns; the real name in the expected texts
  // must come from the view putting it back.
  const std::string alias = kavio::privacy::add_entity(con, "Maria Lopez", "contact", "contact");
  insert({.type = "calendar.cancel", .params = {{"summary", "Lunch with " + alias}, {"reason", "ill"}}});
  insert({.type = "code.change", .params = {{"title", "Faster"}, {"request", "Ask " + alias}}});
  const auto list = pending();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["summary"], "Change Kavio's own code: Faster");
  EXPECT_EQ(list[0]["preview"]["fields"], ordered_json::parse(R"([{"label":"Change","value":"Ask Maria Lopez"}])"));
  EXPECT_EQ(list[1]["summary"], "Cancel \u201cLunch with Maria Lopez\u201d");
  EXPECT_EQ(list[1]["do_it_label"], "Cancel event");
}

TEST_F(AgencyView, FieldsAreFlattenedInWords) {
  // changes is flattened into one field per entry with no label of its own. List entries are
  // numbered from 1, an empty object reads None, null reads as a dash and true as Yes. The reason
  // gets no field.
  insert({.type = "calendar.update",
          .params = {{"event_ref", "event:99"},
                     {"changes", {{"start_time", "10:00"}, {"attendees", {"a", "b"}}, {"notes", ordered_json::object()},
                                  {"all-day", true}, {"room", nullptr}, {"seats", 4}}},
                     {"reason", "moved"}}});
  const auto list = pending();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["summary"], "Change calendar entry");
  EXPECT_EQ(list[0]["preview"]["fields"], ordered_json::parse(R"([
    {"label":"Calendar entry","value":"event:99"},
    {"label":"Start time","value":"10:00"},
    {"label":"Attendees · 1","value":"a"},
    {"label":"Attendees · 2","value":"b"},
    {"label":"Notes","value":"None"},
    {"label":"All day","value":"Yes"},
    {"label":"Room","value":"—"},
    {"label":"Seats","value":"4"}])"));
  // Underscores, dots and hyphens become spaces, runs of them collapse into one, the ends are
  // trimmed and the first letter is raised.
  EXPECT_EQ(view::words("__send.email--now_"), "Send email now");
}

TEST_F(AgencyView, UnreadableJsonReadsAsEmpty) {
  Row r;
  r.type = "memory.note";
  r.params_text = "{not json";
  const auto id = insert(r);
  // insert() serialises these two columns itself, so they are damaged afterwards. The row must
  // still be listed, with an empty body behind the colon.
  con.exec("UPDATE action_outbox SET reason_codes = '[oops', source_refs = 'x' WHERE id = ?", {id});
  con.commit();
  const auto list = pending();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["summary"], "Remember this: ");
  EXPECT_EQ(list[0]["do_it_label"], "Remember");
}

TEST_F(AgencyView, AStandingGrantIsOfferedForTaintedInternalNotes) {
  // The non-ASCII letter makes the token comparison below also cover how such text is serialised.
  const auto id = insert({.type = "memory.note",
                          .params = {{"body", "Caf\u00e9 opens at 8"}},
                          .codes = {"taint_requires_confirmation"},
                          .tainted = true,
                          .source_refs = {"message:3"}});
  EXPECT_FALSE(pending()[0].contains("standing_grant"));   // no configuration given
  const auto offered = pending(&cfg)[0]["standing_grant"];
  const auto row = *ledger::get_action(con, id);
  // The token is the SHA-256 of this array as text, so the order of its elements matters, and a
  // change to the row's params, source references or updated_at gives another token.
  const ordered_json identity = ordered_json::array(
      {id, "memory.note", row["updated_at"], row["params"], row["source_refs"]});
  EXPECT_EQ(offered["token"], kavio::util::sha256_hex(kavio::util::readable_json(identity)));
  EXPECT_EQ(offered["token"].get<std::string>().size(), 64u);
  EXPECT_EQ(offered["scope_label"], "Saving memory notes from connected sources");

  ordered_json granted = cfg;
  // A scope that is granted already is not offered again.
  granted["actions"]["taint_auto_scopes"] = {"memory.note"};
  EXPECT_FALSE(pending(&granted)[0].contains("standing_grant"));
  // cfg still lacks the grant, so here the agency switch alone withdraws the offer.
  kavio::actions::policy::set_agency_enabled(con, false);
  EXPECT_FALSE(pending(&cfg)[0].contains("standing_grant"));
}

TEST_F(AgencyView, NoOfferWithoutTheTaintGate) {
  struct Case {
    Row row;
    const char* why;
  };
  // Each case breaks one of the conditions an offer needs: the tainted flag, the taint reason
  // code, and an internal action type.
  const std::vector<Case> cases = {
      {{.type = "memory.note", .codes = {"taint_requires_confirmation"}, .tainted = false}, "untainted"},
      {{.type = "memory.note", .codes = {}, .tainted = true}, "no taint gate"},
      {{.type = "email.send", .codes = {"taint_requires_confirmation"}, .tainted = true}, "not internal"},
  };
  for (const auto& c : cases) {
    const auto id = insert(c.row);
    EXPECT_FALSE(view::standing_grant(con, cfg, *ledger::get_action(con, id))) << c.why;
  }
}

TEST_F(AgencyView, WhatHappenedToSettledRows) {
  struct Case {
    Row row;
    std::string happened;
  };
  // Some rows read differently from their status: an unsubscribe that was executed but sent
  // nothing is reported as not done, and a failed mcp.call hides its failure text. A merge hash is
  // cut to 10 characters. For rejected rows the disposition separates a block by the settings from
  // the owner's own no.
  const std::vector<Case> cases = {
      {{.status = "executed", .executed_at = "2026-03-10T11:00:00Z"}, "Kavio did this."},
      {{.type = "code.change", .status = "executed", .executed_at = "2026-03-10T11:00:00Z",
        .result = "merge:0123456789abcdef"},
       "Kavio did this \u2014 merged as 0123456789."},
      {{.type = "email.unsubscribe", .status = "executed", .executed_at = "2026-03-10T11:00:00Z",
        .result = "mailto prepared; nothing was sent"},
       "Not done yet \u2014 mailto prepared; nothing was sent"},
      {{.type = "mcp.call", .status = "failed", .failure = "boom"},
       "The connection did not confirm completion. Check the service before trying again."},
      {{.status = "failed", .failure = "action_failed_or_uncertain"},
       "The result could not be confirmed. Check the service before trying again."},
      {{.status = "failed", .failure = "smtp refused"}, "It didn't happen \u2014 a problem occurred: smtp refused"},
      {{.status = "failed"}, "It didn't happen \u2014 a problem occurred, but no detail was recorded."},
      {{.status = "rejected", .codes = {"google_calendar_unresolvable"}, .disposition = "forbidden"},
       "It was blocked because the calendar's write connection was missing."},
      {{.status = "rejected", .disposition = "forbidden"}, "It was blocked by the settings."},
      {{.status = "rejected"}, "You said leave it."},
      {{.status = "expired"}, "The window to answer closed before you did, so nothing ran."},
  };
  for (const auto& c : cases) {
    const auto id = insert(c.row);
    EXPECT_EQ(view::what_happened(*ledger::get_action(con, id)), c.happened);
  }
  const auto list = recent();
  ASSERT_EQ(list.size(), cases.size());
  // The rows carry the same time, so the later id comes first: entry 0 belongs to the last case
  // and the index runs backwards.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(list[i]["what_happened"], cases[cases.size() - 1 - i].happened);
}

TEST_F(AgencyView, WhyItHappened) {
  struct Case {
    std::vector<std::string> codes;
    std::string why;
  };
  // Codes that only record a policy decision and empty codes are passed over. A code with a known
  // sentence wins over an unknown one before it; an unknown code with no such rival is spelled out
  // in words.
  const std::vector<Case> cases = {
      {{"taint_requires_confirmation", "agency_off"}, "No reason was recorded for this one."},
      {{"odd_code", "user_request"}, "You asked for this directly."},
      {{"", "policy_forbidden", "odd_code_here"}, "Reason on record: odd code here."},
      {{"manual_email_draft"}, "You asked Kavio to draft this email."},
      {{}, "No reason was recorded for this one."},
  };
  for (const auto& c : cases) EXPECT_EQ(view::why_it_happened(c.codes), c.why);
}

TEST_F(AgencyView, RecentOutcomesWindowAndPlanMirror) {
  // 18 days before the fixed clock, so outside the default window and inside the 30 days asked for
  // at the end.
  const auto old = insert({.status = "executed", .executed_at = "2026-02-20T12:00:00Z"});
  // A plan mirror that worked is left out of the list; the failed one below is shown.
  const auto mirrored = insert({.type = "calendar.create", .status = "executed",
                                .params = {{"summary", "Run"}, {"start", "2026-03-11T07:00:00Z"}, {"plan_mirror", true}},
                                .executed_at = "2026-03-10T10:00:00Z"});
  const auto mirror_failed = insert({.type = "calendar.create", .status = "failed",
                                     .params = {{"summary", "Run"}, {"plan_mirror", true}}, .at = "2026-03-10T10:30:00Z",
                                     .failure = "down"});
  const auto waiting = insert({.status = "proposed"});
  // Created nine days earlier but executed last: the list sorts and dates by executed_at, so this
  // row leads.
  const auto sent = insert({.status = "executed", .params = {{"to", {"a@x.org", "b@x.org"}}},
                            .codes = {"manual_email_draft"}, .tainted = true, .at = "2026-03-01T09:00:00Z",
                            .executed_at = "2026-03-10T11:30:00Z"});
  (void)old, (void)mirrored, (void)waiting;
  const auto list = recent();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["action_id"], sent);
  EXPECT_EQ(list[0]["summary"], "Email to a@x.org, b@x.org");
  EXPECT_EQ(list[0]["when"], "2026-03-10T11:30:00Z");
  EXPECT_EQ(list[0]["why"], "You asked Kavio to draft this email.");
  EXPECT_EQ(list[0]["from_message"], true);
  // The tainted flag alone is enough here; the row has no taint reason code.
  EXPECT_EQ(list[0]["cannot_auto_run_because"], view::TAINT_EXPLANATION);
  EXPECT_EQ(list[1]["action_id"], mirror_failed);
  // Without an executed_at the row's own timestamp is shown.
  EXPECT_EQ(list[1]["when"], "2026-03-10T10:30:00Z");
  EXPECT_EQ(list[1]["summary"], "Add \"Run\" to your calendar");
  EXPECT_FALSE(list[1].contains("cannot_auto_run_because"));
  EXPECT_EQ(view::recent_outcomes(con, &clock, 14, 1).size(), 1u);
  // The wider window adds only the old row; the mirror that worked stays hidden and the waiting
  // one is no outcome.
  EXPECT_EQ(view::recent_outcomes(con, &clock, 30).size(), 3u);
}

TEST_F(AgencyView, SummariesByType) {
  struct Case {
    std::string type;
    ordered_json params;
    std::string line;
  };
  // Several types appear with and without their parameters to pin the fallback words, such as "a
  // contact" for a missing recipient. The last type has no sentence of its own and is spelled out
  // from its name.
  const std::vector<Case> cases = {
      {"mcp.call", {{"tool", "create_issue"}}, "Create issue"},
      {"mcp.call", ordered_json::object(), "Run connected action"},
      {"whatsapp.send", ordered_json::object(), "WhatsApp to a contact"},
      {"email.unsubscribe", {{"sender", "news@x.org"}}, "Unsubscribe from news@x.org"},
      {"email.unsubscribe", ordered_json::object(), "Unsubscribe from a sender"},
      {"calendar.create", {{"summary", "Gym"}, {"start", "9"}}, "Add \"Gym\" to your calendar at 9"},
      {"calendar.create", ordered_json::object(), "Add \"an event\" to your calendar"},
      {"calendar.update", {{"reason", "later"}}, "Change a calendar event: later"},
      {"calendar.update", ordered_json::object(), "Change a calendar event"},
      {"calendar.cancel", {{"summary", "Gym"}, {"reason", "ill"}}, "Cancel \"Gym\" on your calendar \u2014 ill"},
      {"memory.note", {{"body", "x"}}, "Remember this: x"},
      {"code.change", ordered_json::object(), "Change Kavio's own code"},
      {"promise.archive", ordered_json::object(), "Archive this recorded commitment"},
      {"calendar.provision", ordered_json::object(), "Calendar provision"},
  };
  for (const auto& c : cases) EXPECT_EQ(view::summary(c.type, c.params), c.line) << c.type;
}

TEST_F(AgencyView, TheRecommendationOfAnActionIsMatchedExactly) {
  // Both references begin with action:1, so a search without the closing quote would find 123 when
  // asked for 12, and both rows when asked for 1.
  con.exec("INSERT INTO recommendations (ts, goal_refs, delivered) VALUES ('2026-03-10T10:00:00Z', '[\"action:12\"]', 1)");
  con.exec("INSERT INTO recommendations (ts, goal_refs) VALUES ('2026-03-10T10:00:00Z', '[\"action:123\"]')");
  con.commit();
  EXPECT_EQ(view::recommendation_id_for_action(con, 12), 1);
  EXPECT_EQ(view::recommendation_id_for_action(con, 123), 2);
  EXPECT_FALSE(view::recommendation_id_for_action(con, 1));
  EXPECT_TRUE(view::recommendation_for_action(con, 12)->delivered);
}

}  // namespace
