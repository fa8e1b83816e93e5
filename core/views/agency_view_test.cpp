/*
 * Exercises the owner-facing view of proposed and finished actions against a temporary database:
 * what waits for a decision, what happened lately, and the words and evidence shown for each.
 * Tests seed rows through a fixture, either by direct SQL or through the ledger, then compare the
 * JSON or text the view returns. A fixed clock stands in for the present, so time windows and
 * stamped times are exact. Ids count up from 1 in a fresh database, and several expectations rest
 * on that, so the order of inserts in a test matters. A second fixture adds a short conversation
 * for the evidence tests.
 */
#include "views/agency_view.hpp"

#include <gtest/gtest.h>

#include <map>

#include "actions/action_evidence.hpp"
#include "actions/ledger.hpp"
#include "actions/ledger_claims.hpp"
#include "actions/policy.hpp"
#include "actions/registry.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/process_identity.hpp"
#include "util/testing.hpp"

using nlohmann::ordered_json;
namespace view = kavio::views::agency_view;
namespace evidence = kavio::actions::action_evidence;
namespace ledger = kavio::actions::ledger;
namespace store = kavio::store;
using kavio::util::FixedClock;
using kavio::util::parse_iso_utc;

namespace {

// Shared state for one test. GoogleTest builds a new instance per test, so rows and ids do not
// carry over from one test to the next.
struct AgencyView : ::testing::Test {
  kavio::util::testing::TempDir dir;
  // Members are built in declaration order and destroyed in reverse, so dir must stay above con:
  // the connection needs the directory to open its copy and closes before the directory object is
  // destroyed.
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  // Noon on 10 March 2026 is "now" wherever the clock is passed; row times in the tests are chosen
  // relative to it.
  FixedClock clock{*parse_iso_utc("2026-03-10T12:00:00Z")};
  ordered_json cfg{{"timezone", "UTC"}, {"actions", ordered_json::object()}};

  // A bare insert({}) gives a waiting, untainted email proposal, so a test names just the fields
  // that matter to it. Designated initializers must follow the declaration order here; moving a
  // member breaks the tests that set it together with a neighbour.
  struct Row {
    std::string type = "email.send";
    std::string status = "proposed";
    ordered_json params = ordered_json::object();
    std::vector<std::string> codes{};
    bool tainted = false;
    bool requires_confirmation = true;
    std::string disposition = "notify_confirm";
    std::string at = "2026-03-10T11:00:00Z";
    std::optional<std::string> executed_at{};
    std::string result{}, failure{};
    std::vector<std::string> source_refs{};
    // Stored exactly as given, which lets a test put malformed JSON in the params column. An empty
    // string means "use params".
    std::string params_text{}; // overrides params when set
  };
  // Writes the outbox row directly instead of going through the ledger, so a test can start from
  // any status, time or code combination without walking through the steps that lead there.
  std::int64_t insert(const Row& r) {
    // Converting the vectors to JSON first makes an empty list be stored as [] and not as null.
    ordered_json codes = r.codes, refs = r.source_refs;
    // The row's single time fills both created_at and updated_at. An empty result is bound as
    // NULL, while an empty failure is stored as an empty string.
    con.exec(
        "INSERT INTO action_outbox (created_at, updated_at, action_type, params, status, disposition, reason_codes, "
        "source_refs, tainted, requires_confirmation, executed_at, result, failure) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {r.at, r.at, r.type, r.params_text.empty() ? kavio::util::readable_json(r.params) : r.params_text, r.status,
         r.disposition, kavio::util::readable_json(codes), kavio::util::readable_json(refs), r.tainted,
         r.requires_confirmation, r.executed_at, r.result.empty() ? std::optional<std::string>() : r.result,
         r.failure});
    // The rowid belongs to the latest insert on this connection, so it has to be read before
    // another insert runs.
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Without a configuration the view makes no standing-grant offer, so tests about grants must
  // pass one.
  ordered_json pending(const ordered_json* with_cfg = nullptr) { return view::pending_decisions(con, 500, "UTC", with_cfg); }
  // Uses the view's default window and cap; tests of those limits call the view directly with
  // their own numbers.
  ordered_json recent() { return view::recent_outcomes(con, &clock); }
};

// Goes through the ledger instead of insert(), so it also covers how a real proposal is stored:
// requested_at comes out as the fixed clock's noon.
TEST_F(AgencyView, AnEmailDraftWaitsInPlainWords) {
  ledger::Proposal p;
  p.action_type = "email.send";
  p.params = {{"to", "bob@example.org"}, {"subject", "Friday"}, {"body", "See you at five"}};
  p.reason_codes = {"manual_email_draft"};
  p.proposed_by = "user";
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
  // Both keys are left out altogether when they do not apply, so a reader has to test for presence
  // and not for null.
  EXPECT_FALSE(item.contains("cannot_auto_run_because"));
  EXPECT_FALSE(item.contains("standing_grant"));
  EXPECT_EQ(item["preview"]["subject"], "Friday");
  EXPECT_EQ(item["preview"]["body"], "See you at five");
  EXPECT_EQ(item["preview"]["original_messages"], ordered_json::array());
  // Subject and body have their own preview keys and are not repeated among the fields, which
  // leaves just the recipient.
  EXPECT_EQ(item["preview"]["fields"], ordered_json::parse(R"([{"label":"To","value":"bob@example.org"}])"));
  EXPECT_EQ(item["evidence"]["effect"], "Send the text shown above to the displayed recipient.");
  EXPECT_EQ(item["evidence"]["missing_source"], false);
}

// The five waiting rows get ids 1 to 5 and share one timestamp, so the id has to settle the order.
// The executed row gets id 6 and must not use up a place: a limit of 3 returns 5, 4, 3.
TEST_F(AgencyView, PendingRowsAreNewestFirstUpToTheLimit) {
  for (int i = 0; i < 5; ++i) insert({});
  insert({.status = "executed"});
  const auto list = view::pending_decisions(con, 3);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["action_id"], 5);
  EXPECT_EQ(list[2]["action_id"], 3);
}

// Both rows are tainted and carry the taint code, but the second also carries
// owner_requested_message. That code takes precedence: the row reads as the owner's own request,
// with no taint explanation and from_message false.
TEST_F(AgencyView, TaintAndTheOwnersOwnRequest) {
  const auto from_mail = insert({.type = "calendar.create",
                                 .params = {{"summary", "Dentist"}, {"start", "2026-03-11T09:00:00Z"}},
                                 .codes = {"taint_requires_confirmation"},
                                 .tainted = true});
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
  // The recipient's name is already in the summary, so the fields stay empty.
  EXPECT_EQ(list[0]["preview"], ordered_json::parse(R"({"body":"On my way","fields":[]})"));
  EXPECT_EQ(list[1]["action_id"], from_mail);
  EXPECT_EQ(list[1]["waiting_because"], view::TAINT_EXPLANATION);
  EXPECT_EQ(list[1]["cannot_auto_run_because"], view::TAINT_EXPLANATION);
  EXPECT_EQ(list[1]["from_message"], true);
  // The waiting list uses curly quotes and leaves the start time to the preview fields.
  // view::summary, tested further down, uses straight quotes and puts the start in the line, so
  // the two wordings must be changed separately.
  EXPECT_EQ(list[1]["summary"], "Add \u201cDentist\u201d to your calendar");
  EXPECT_EQ(list[1]["do_it_label"], "Add to calendar");
  EXPECT_EQ(list[1]["preview"]["fields"],
            ordered_json::parse(R"([{"label":"Start","value":"2026-03-11T09:00:00Z"}])"));
}

// Each known code has its own sentence; an unknown one falls back to the general "asks first"
// text, so a new code still reads sensibly before it has wording.
TEST_F(AgencyView, WaitingReasonsByCode) {
  struct Case {
    std::vector<std::string> codes;
    std::string text;
  };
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
  // The failure message prints codes[0], so a case added here needs at least one code.
  for (const auto& c : cases) EXPECT_EQ(view::waiting_because(c.codes, false), c.text) << c.codes[0];
}

// Stored params hold an alias in place of the person's name, and the view must swap the real name
// back in both the summary and the preview fields. The code.change row is inserted last and
// therefore comes first in the list.
TEST_F(AgencyView, NamesArePutBackForTheOwner) {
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

// Nested changes are lifted to the top level, each key becoming a label with underscores and
// hyphens turned into spaces. List items are numbered from 1, an empty object reads "None", true
// reads "Yes" and null becomes a dash. The comparison is exact, so it also pins that neither a
// "Changes" heading nor the reason appears.
TEST_F(AgencyView, FieldsAreFlattenedInWords) {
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
  // Runs of underscores, dots and hyphens collapse to one space, the ends are trimmed and the
  // first letter is capitalised.
  EXPECT_EQ(view::words("__send.email--now_"), "Send email now");
}

// A row whose JSON cannot be parsed must still be listed, so that one bad row does not take the
// whole list down. Its params count as empty, hence the summary with nothing after the colon.
TEST_F(AgencyView, UnreadableJsonReadsAsEmpty) {
  Row r;
  r.type = "memory.note";
  r.params_text = "{not json";
  const auto id = insert(r);
  // insert() serialises codes and refs itself and so writes valid JSON; the columns have to be
  // damaged afterwards.
  con.exec("UPDATE action_outbox SET reason_codes = '[oops', source_refs = 'x' WHERE id = ?", {id});
  con.commit();
  const auto list = pending();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["summary"], "Remember this: ");
  EXPECT_EQ(list[0]["do_it_label"], "Remember");
}

// The offer needs several things at once: a configuration, a tainted row held by the taint gate,
// an action type that qualifies, a scope not yet granted and agency switched on. The test begins
// with an offer and then removes one condition at a time.
TEST_F(AgencyView, AStandingGrantIsOfferedForTaintedInternalNotes) {
  const auto id = insert({.type = "memory.note",
                          .params = {{"body", "Caf\u00e9 opens at 8"}},
                          .codes = {"taint_requires_confirmation"},
                          .tainted = true,
                          .source_refs = {"message:3"}});
  EXPECT_FALSE(pending()[0].contains("standing_grant"));   // no configuration given
  const auto offered = pending(&cfg)[0]["standing_grant"];
  const auto row = *ledger::get_action(con, id);
  // The token is the SHA-256 of this array's JSON text, so the order of elements and the exact
  // text both count. Because updated_at, params and source_refs are part of it, a token no longer
  // matches once one of them changes. The accented letter in the body checks that non-ASCII text
  // hashes the same on both sides.
  const ordered_json identity = ordered_json::array(
      {id, "memory.note", row["updated_at"], row["params"], row["source_refs"]});
  EXPECT_EQ(offered["token"], kavio::util::sha256_hex(kavio::util::readable_json(identity)));
  // A SHA-256 digest is 32 bytes, written as two hex digits each.
  EXPECT_EQ(offered["token"].get<std::string>().size(), 64u);
  EXPECT_EQ(offered["scope_label"], "Saving memory notes from connected sources");

  ordered_json granted = cfg;
  // The braces build a one-element JSON array here, not a plain string.
  granted["actions"]["taint_auto_scopes"] = {"memory.note"};
  EXPECT_FALSE(pending(&granted)[0].contains("standing_grant"));
  // The check that follows uses the original cfg, in which the scope is not granted, so the
  // missing offer can only come from the switch.
  kavio::actions::policy::set_agency_enabled(con, false);
  EXPECT_FALSE(pending(&cfg)[0].contains("standing_grant"));
}

// Each case fails on one condition alone: the row is not tainted, the taint code is absent, or the
// action is not an internal one. Taint flag and taint code are thus both required.
TEST_F(AgencyView, NoOfferWithoutTheTaintGate) {
  struct Case {
    Row row;
    const char* why;
  };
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

// Status picks the family of sentences, and then type, codes, result, failure and disposition
// refine it. An executed unsubscribe whose result says nothing was sent reads "Not done yet", and
// a failed connected call hides the raw error because the service may have acted anyway. A merge
// result is cut to ten characters of its hash: merge:0123456789abcdef shows 0123456789.
TEST_F(AgencyView, WhatHappenedToSettledRows) {
  struct Case {
    Row row;
    std::string happened;
  };
  const std::vector<Case> cases = {
      {{.status = "executed", .executed_at = "2026-03-10T11:00:00Z"}, "Kavio did this."},
      {{.type = "email.send", .status = "executed", .codes = {"message_reply", "owner_selected_exact_reply"},
        .executed_at = "2026-03-10T11:00:00Z"},
       "You sent this."},
      {{.type = "email.send", .status = "executed", .codes = {"message_reply"}, .executed_at = "2026-03-10T11:00:00Z"},
       "Kavio did this."},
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
  // The same rows must also come through the history unchanged in wording. Failed, rejected and
  // expired rows have no executed_at and are still included.
  const auto list = recent();
  ASSERT_EQ(list.size(), cases.size());
  // All rows carry the same time, so the newest id comes first and the list runs backwards through
  // the cases: with 13 of them, list[0] is matched with cases[12].
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(list[i]["what_happened"], cases[cases.size() - 1 - i].happened);
}

// Codes that describe a gate, such as agency_off or policy_forbidden, are skipped because they say
// why something was held and not why it was wanted. A known reason wins even when an unknown code
// precedes it. If only an unknown one is left, it is spelled out in words, so odd_code_here
// becomes "odd code here".
TEST_F(AgencyView, WhyItHappened) {
  struct Case {
    std::vector<std::string> codes;
    std::string why;
  };
  const std::vector<Case> cases = {
      {{"taint_requires_confirmation", "agency_off"}, "No reason was recorded for this one."},
      {{"odd_code", "user_request"}, "You asked for this directly."},
      {{"", "policy_forbidden", "odd_code_here"}, "Reason on record: odd code here."},
      {{"manual_email_draft"}, "You asked Kavio to draft this email."},
      {{}, "No reason was recorded for this one."},
  };
  for (const auto& c : cases) EXPECT_EQ(view::why_it_happened(c.codes), c.why);
}

// An executed row is dated by executed_at, not by its last update. The first row was updated today
// but ran 18 days before the clock and is left out, while the last has a March 1 update and ran
// half an hour ago, so it leads. A successful plan mirror is hidden as routine; a failed one is
// shown.
TEST_F(AgencyView, RecentOutcomesWindowAndPlanMirror) {
  const auto old = insert({.status = "executed", .executed_at = "2026-02-20T12:00:00Z"});
  const auto mirrored = insert({.type = "calendar.create", .status = "executed",
                                .params = {{"summary", "Run"}, {"start", "2026-03-11T07:00:00Z"}, {"plan_mirror", true}},
                                .executed_at = "2026-03-10T10:00:00Z"});
  const auto mirror_failed = insert({.type = "calendar.create", .status = "failed",
                                     .params = {{"summary", "Run"}, {"plan_mirror", true}}, .at = "2026-03-10T10:30:00Z",
                                     .failure = "down"});
  const auto waiting = insert({.status = "proposed"});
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
  EXPECT_EQ(list[0]["cannot_auto_run_because"], view::TAINT_EXPLANATION);
  EXPECT_EQ(list[1]["action_id"], mirror_failed);
  // With no executed_at, the row's update time is shown instead.
  EXPECT_EQ(list[1]["when"], "2026-03-10T10:30:00Z");
  EXPECT_EQ(list[1]["summary"], "Add \"Run\" to your calendar");
  EXPECT_FALSE(list[1].contains("cannot_auto_run_because"));
  EXPECT_EQ(view::recent_outcomes(con, &clock, 14, 1).size(), 1u);
  // Thirty days bring back the 18-day-old row for a total of three. The successful mirror and the
  // waiting proposal stay out whatever the window.
  EXPECT_EQ(view::recent_outcomes(con, &clock, 30).size(), 3u);
}

// A row still marked executing is a leftover unless a live process holds a claim on it. Leftovers
// go ahead of the ordinary history and are exempt from both the time window and the cap.
TEST_F(AgencyView, ARowACrashLeftExecutingIsNeverOutOfSight) {
  const auto sent = insert({.status = "executed", .executed_at = "2026-03-10T11:30:00Z"});
  // Old, and unclaimed as a crash leaves it: shown first whatever its age.
  const auto left = insert({.status = "executing", .params = {{"to", "ann@example.org"}},
                            .codes = {"manual_email_draft"}, .at = "2025-12-01T09:00:00Z"});
  // Claimed by this very process: still at work, not a leftover.
  const auto working = insert({.status = "executing", .at = "2026-03-10T11:59:00Z"});
  // This claim is what separates the row from the one above; both have the status executing. The
  // holder must be the running test process's own identity, so that the claim counts as live.
  con.exec("INSERT INTO action_claims (action_id, holder, claimed_at) VALUES (?, ?, '2026-03-10T11:59:00Z')",
           {working, kavio::util::own_process_identity()});
  con.commit();
  const auto list = recent();
  ASSERT_EQ(list.size(), 2u) << list.dump();
  // It dates from December yet precedes a row executed half an hour ago.
  EXPECT_EQ(list[0]["action_id"], left);
  EXPECT_EQ(list[0]["code"], "interrupted_uncertain");
  EXPECT_EQ(list[0]["what_happened"],
            "Kavio started this and was stopped before it could tell whether it happened. Check before doing it again.");
  EXPECT_EQ(list[0]["summary"], "Email to ann@example.org");
  EXPECT_EQ(list[0]["when"], "2025-12-01T09:00:00Z");
  EXPECT_EQ(list[0]["why"], "You asked Kavio to draft this email.");
  EXPECT_EQ(list[1]["action_id"], sent);
  EXPECT_FALSE(list[1].contains("code"));
  // The cap of 1 applies to ordinary outcomes alone: one leftover plus one settled row makes two.
  EXPECT_EQ(view::recent_outcomes(con, &clock, 14, 1).size(), 2u) << "the cap never hides a leftover";
}

// The owner settles a row a crash left: once, only while no live process
// holds it, and the outcome stays in the history in the owner's words.
TEST_F(AgencyView, TheOwnerSettlesARowACrashLeftAndTheHistorySaysSo) {
  const auto happened = insert({.type = "calendar.create", .status = "executing", .params = {{"title", "Run"}},
                                .at = "2026-03-10T09:00:00Z"});
  const auto not_happened = insert({.type = "calendar.create", .status = "executing", .params = {{"title", "Swim"}},
                                    .at = "2026-03-10T09:30:00Z"});
  // This row and the next are ones the owner may not settle: the first is claimed by a live
  // process, the second is already finished.
  const auto working = insert({.status = "executing", .at = "2026-03-10T11:59:00Z"});
  const auto done = insert({.status = "executed", .executed_at = "2026-03-10T11:30:00Z"});
  con.exec("INSERT INTO action_claims (action_id, holder, claimed_at) VALUES (?, ?, '2026-03-10T11:59:00Z')",
           {working, kavio::util::own_process_identity()});
  con.commit();
  // The last argument is the owner's answer: true records the action as executed, false as failed.
  EXPECT_TRUE(ledger::settle_interrupted(con, clock, happened, true));
  // The second answer contradicts the first and is refused; the checks below confirm that the
  // first one stands.
  EXPECT_FALSE(ledger::settle_interrupted(con, clock, happened, false)) << "settled once";
  EXPECT_TRUE(ledger::settle_interrupted(con, clock, not_happened, false));
  EXPECT_FALSE(ledger::settle_interrupted(con, clock, working, true)) << "a live claim is not the owner's to settle";
  EXPECT_FALSE(ledger::settle_interrupted(con, clock, done, false));
  // An id with no row returns false and does not throw.
  EXPECT_FALSE(ledger::settle_interrupted(con, clock, 999999, true));
  const auto a = *ledger::get_action(con, happened);
  EXPECT_EQ(a["status"], "executed");
  EXPECT_EQ(a["result"], ledger::OWNER_SETTLED_RESULT);
  // The time recorded is when the owner answered, noon on the fixed clock, and not the 09:00 of
  // the row itself.
  EXPECT_EQ(a["executed_at"], "2026-03-10T12:00:00Z");
  const auto b = *ledger::get_action(con, not_happened);
  EXPECT_EQ(b["status"], "failed");
  EXPECT_EQ(b["failure"], ledger::OWNER_SETTLED_FAILURE);
  EXPECT_EQ((*ledger::get_action(con, working))["status"], "executing");
  EXPECT_EQ((*ledger::get_action(con, done))["status"], "executed");
  // The claimed row is still executing but does not count as interrupted, so nothing is left for
  // the owner to settle.
  EXPECT_TRUE(ledger::interrupted_executing(con).empty());
  // Keyed by id because order is not the point here. An action missing from the history would read
  // as an empty string and fail the comparison.
  std::map<std::int64_t, std::string> said;
  for (const auto& item : recent()) said[item["action_id"].get<std::int64_t>()] = item["what_happened"];
  EXPECT_EQ(said[happened], "You checked and said it happened.");
  EXPECT_EQ(said[not_happened], "You checked and said it did not happen.");
  // Not the uncertain failure: a new approval may try it again.
  EXPECT_TRUE(ledger::approve_action(con, clock, not_happened));
}

// Covers the one-line wording used in the history, with a fallback for each detail that may be
// absent, such as "a contact" or "an event". A WhatsApp recipient also shows the digits before the
// @ with a plus sign, so that a display name alone does not identify the person. A type without
// its own wording, like calendar.provision, is turned into words.
TEST_F(AgencyView, SummariesByType) {
  struct Case {
    std::string type;
    ordered_json params;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"mcp.call", {{"tool", "create_issue"}}, "Create issue"},
      {"mcp.call", ordered_json::object(), "Run connected action"},
      {"whatsapp.send", ordered_json::object(), "WhatsApp to a contact"},
      {"whatsapp.send", {{"recipient_name", "Mallory"}, {"recipient_jid", "4915550009@phone.test"}},
       "WhatsApp to Mallory (+4915550009)"},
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

// References are stored as JSON text, and action:12 is a prefix of action:123. A plain substring
// search would let action 12 match the second row, and action 1 match both; the lookup must
// compare whole references.
TEST_F(AgencyView, TheRecommendationOfAnActionIsMatchedExactly) {
  con.exec("INSERT INTO recommendations (ts, goal_refs, delivered) VALUES ('2026-03-10T10:00:00Z', '[\"action:12\"]', 1)");
  con.exec("INSERT INTO recommendations (ts, goal_refs) VALUES ('2026-03-10T10:00:00Z', '[\"action:123\"]')");
  con.commit();
  EXPECT_EQ(view::recommendation_id_for_action(con, 12), 1);
  EXPECT_EQ(view::recommendation_id_for_action(con, 123), 2);
  EXPECT_FALSE(view::recommendation_id_for_action(con, 1));
  EXPECT_TRUE(view::recommendation_for_action(con, 12)->delivered);
}

// Adds one WhatsApp chat of three messages: the contact asks, the owner replies, the contact
// writes again. Their ids are fixed at 1 to 3 because tests refer to them by number.
struct AgencyEvidence : AgencyView {
  std::string alias;
  // Runs after the base members are built, so the connection is ready. Message 3 has the alias in
  // its text as well as in its sender, to show that names are restored inside quoted text too.
  void SetUp() override {
    alias = kavio::privacy::add_entity(con, "Jo Marsh", "person", "contact");
    message(1, "whatsapp", "c1", alias, "2026-03-10T09:00:00Z", "Are you free Friday?", false);
    message(2, "whatsapp", "c1", "", "2026-03-10T09:05:00Z", "Let me check", true);
    message(3, "whatsapp", "c1", alias, "2026-03-10T09:10:00Z", "Or Saturday, " + alias + "?", false);
  }
  // An empty alias is stored as NULL, and a sender without one is shown by the raw address. The id
  // also forms the source record id, which keeps records distinct.
  void message(std::int64_t id, const std::string& source, const std::string& chat, const std::string& alias_,
               const std::string& ts, const std::string& body, bool mine, bool bulk = false,
               const std::string& raw = "jo@example.org") {
    con.exec("INSERT INTO messages (id, source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, is_from_me,"
             " is_bulk) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {id, source, "r" + std::to_string(id), chat, raw, alias_.empty() ? std::optional<std::string>() : alias_, ts,
              body, mine, bulk});
    con.commit();
  }
  // The evidence text doubles as the node key, so nodes with different evidence do not clash. It
  // is passed as raw JSON text, which lets a test include odd entries.
  std::int64_t node_with_evidence(const std::string& evidence) {
    con.exec("INSERT INTO graph_nodes (type, node_key, evidence, created_at, updated_at) VALUES ('fact', ?, ?, 'x', 'x')",
             {evidence, evidence});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Each call adds another proposal and leaves the earlier ones waiting. Reading element 0 still
  // gives the new one because the list is newest first.
  ordered_json preview_of(const std::vector<std::string>& refs) {
    insert({.params = {{"to", "jo@example.org"}, {"subject", "Re"}, {"body", "Friday works"}}, .source_refs = refs});
    return pending()[0]["preview"]["original_messages"];
  }
};

// The preview quotes one message, from the other side, so the owner can see what the draft
// answers. With several listed messages the newest is used: 1 and 3 give 3.
TEST_F(AgencyEvidence, TheEmailPreviewShowsTheOtherSidesLastMessage) {
  struct Case {
    std::vector<std::string> refs;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{"message:1"}, "Are you free Friday?"},             // a listed message of the other side
      {{"messages:2"}, "Or Saturday, Jo Marsh?"},         // only the owner's own: the conversation around it
      {{"message:1", "message:3"}, "Or Saturday, Jo Marsh?"},
  };
  for (const auto& c : cases) {
    const auto shown = preview_of(c.refs);
    ASSERT_EQ(shown.size(), 1u) << c.refs[0];
    EXPECT_EQ(shown[0]["speaker"], "Jo Marsh");
    EXPECT_EQ(shown[0]["body"], c.body) << c.refs[0];
  }
  // A message reached through a graph node leads to the newest one in its chat: the node names
  // message 1, but message 3 is shown. Listing message 1 directly, as in the first case, shows
  // message 1 itself.
  const auto node = node_with_evidence("[\"message:1\"]");
  const auto via_node = preview_of({"graph_node:" + std::to_string(node)});
  ASSERT_EQ(via_node.size(), 1u);
  EXPECT_EQ(via_node[0]["body"], "Or Saturday, Jo Marsh?");
  EXPECT_EQ(preview_of({}), ordered_json::array());
}

// Directly listed messages come first and those found through a node follow in the node's own
// order, giving 1, 3, 2 although the node is listed first. The number 7, the unparsable message:x
// and the repeated message:1 add nothing. Both message: and messages: are accepted, and the output
// uses messages:.
TEST_F(AgencyEvidence, SourcesFollowNodesAndReadInTheOwnersZone) {
  const auto node = node_with_evidence("[\"messages:3\", 7, \"message:2\"]");
  const auto ctx = evidence::context(con, "calendar.create", {{"reason", "asked by " + alias}},
                                     {"graph_node:" + std::to_string(node), "message:1", "message:x", "message:1"},
                                     "Europe/Berlin");
  ASSERT_EQ(ctx["sources"].size(), 3u);
  // 09:00 UTC reads as 10:00 because Berlin is one hour ahead in early March, before summer time
  // starts.
  EXPECT_EQ(ctx["sources"][0], ordered_json::parse(R"({"from": "Jo Marsh", "channel": "whatsapp",
      "at": "10 Mar 2026, 10:00", "text": "Are you free Friday?", "ref": "messages:1"})"));
  EXPECT_EQ(ctx["sources"][1]["ref"], "messages:3");
  EXPECT_EQ(ctx["sources"][1]["text"], "Or Saturday, Jo Marsh?");
  EXPECT_EQ(ctx["sources"][2]["from"], "You");
  EXPECT_EQ(ctx["reason"], "asked by Jo Marsh");
  EXPECT_EQ(ctx["effect"], "Add this event to the connected calendar.");
  EXPECT_EQ(ctx["missing_source"], false);
  // A long reason is cut to 400 characters, and an action type with no effect text yields null
  // instead of an invented sentence.
  const auto cut = evidence::context(con, "memory.note", {{"reason", std::string(450, 'r')}}, {});
  EXPECT_EQ(cut["reason"], std::string(400, 'r'));
  EXPECT_TRUE(cut["effect"].is_null());
}

// The proposal lists no references, so the source is looked up by the sender's address; of the two
// mails, the later one, 11, is used. The reason comes from that mail's bulk flag. With no mail
// from the sender, the reason says that no classification is recorded, and missing_source becomes
// true.
TEST_F(AgencyEvidence, AnUnsubscribeFindsTheSendersNewestMail) {
  message(10, "mail", "m1", "", "2026-03-01T08:00:00Z", "Old news", false, true, "news@x.org");
  message(11, "mail", "m2", "", "2026-03-05T08:00:00Z", "Weekly news", false, true, "news@x.org");
  const auto found = evidence::context(con, "email.unsubscribe", {{"sender", "news@x.org"}}, {});
  ASSERT_EQ(found["sources"].size(), 1u);
  EXPECT_EQ(found["sources"][0]["ref"], "messages:11");
  EXPECT_EQ(found["sources"][0]["from"], "news@x.org");
  EXPECT_EQ(found["reason"], "The source email was classified as bulk mail.");
  EXPECT_EQ(found["effect"],
            "Ask this mailing list to stop sending emails. Existing emails stay. This does not block the sender.");
  EXPECT_EQ(found["missing_source"], false);
  const auto none = evidence::context(con, "email.unsubscribe", {{"sender", "other@x.org"}}, {});
  EXPECT_EQ(none["sources"], ordered_json::array());
  EXPECT_EQ(none["reason"], "No newsletter classification is recorded for this proposal.");
  EXPECT_EQ(none["missing_source"], true);
}

// The reason shown comes from the stored state of the promises and not from the "done" in the
// params, so a proposal cannot present an open promise as completed.
TEST_F(AgencyEvidence, ArchivingPromisesSaysWhatIsRecorded) {
  auto promise = [&](const std::string& what, const std::string& status, bool confirmed, const std::string& provenance) {
    con.exec("INSERT INTO promises (what, made_on, status, user_confirmed, provenance) VALUES (?, '2026-03-01', ?, ?, ?)",
             {what, status, confirmed, provenance});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  };
  const auto kept = promise("Send the slides", "kept", true, "[]");
  // The one promise whose provenance names a message, which is why missing_source is false just
  // for the case that includes it.
  const auto inferred = promise("Call " + alias, "open", false, "[\"message:1\"]");
  const auto open = promise("Book the hall", "open", true, "[]");
  struct Case {
    ordered_json ids;
    std::string reason;
    bool missing;
  };
  // In the mixed case, one unconfirmed promise outweighs a kept one. Ids may be numbers or numeric
  // strings, and the unknown 999 is ignored.
  const std::vector<Case> cases = {
      {{kept}, "These commitments are recorded as completed.", true},
      {{kept, std::to_string(inferred), 999},
       "Kavio inferred this from a message. You have not confirmed it is a commitment; it is not recorded as completed.",
       false},
      {{open}, "This is still recorded as open. No completion evidence is recorded.", true},
  };
  for (const auto& c : cases) {
    const ordered_json params = {{"promise_ids", c.ids}, {"reason", "done"}};
    const auto ctx = evidence::context(con, "promise.archive", params, {});
    EXPECT_EQ(ctx["reason"], c.reason);
    EXPECT_EQ(ctx["missing_source"], c.missing);
    EXPECT_EQ(ctx["effect"], "Remove it from active commitments. Keep its history; do not mark it completed.");
  }
  // An unknown id produces no field, so three ids give two commitments, the second with the alias
  // replaced by the name.
  const auto d = view::action_details(con, "promise.archive", {{"promise_ids", {kept, inferred, 999}}});
  EXPECT_EQ(d.title, "Archive this recorded commitment");
  EXPECT_EQ(d.fields, ordered_json::parse(R"([{"label": "Commitment", "value": "Send the slides"},
      {"label": "Commitment", "value": "Call Jo Marsh"}])"));
}

// Titles come from the stored inventory of the connection: the tool's own title and, for repo, the
// title in its input schema. The argument issue_labels is not in the schema, so its key is turned
// into words and its list items are numbered.
TEST_F(AgencyView, AConnectedToolIsDescribedByItsInventory) {
  con.exec("INSERT INTO mcp_connections (id, inventory, updated_at) VALUES ('git-hub', ?, 'x')",
           {std::string(R"({"tools": {"create_issue": {"title": "Create an issue",
               "inputSchema": {"properties": {"repo": {"title": "Repository"}}}}}})")});
  con.commit();
  const ordered_json params = {{"connection_id", "git-hub"},
                               {"tool", "create_issue"},
                               {"arguments", {{"repo", "kavio"}, {"issue_labels", {"bug"}}}}};
  const auto d = view::action_details(con, "mcp.call", params);
  EXPECT_EQ(d.title, "Create an issue");
  EXPECT_EQ(d.fields, ordered_json::parse(R"([{"label": "Service", "value": "Git hub"},
      {"label": "Repository", "value": "kavio"}, {"label": "Issue labels · 1", "value": "bug"}])"));
  // With an unknown connection there is no inventory to consult, and the tool's name in words
  // serves as the title.
  ordered_json unknown = params;
  unknown["connection_id"] = "gone";
  EXPECT_EQ(view::action_details(con, "mcp.call", unknown).title, "Create issue");
  EXPECT_EQ(view::approve_label("mcp.call"), "Approve");
  EXPECT_EQ(view::approve_label("something.else"), "Do it");
}

// There is one entry for each registered action type, whether or not a policy is stored for it.
// The fixed indexes below depend on the registry's order, so a type inserted before the end shifts
// them.
TEST_F(AgencyView, ScopePoliciesInPlainWords) {
  kavio::actions::policy::set_policy(con, clock, "email.send", "forbidden", "never");
  // Written straight to the table to give the view a mode it does not know. It must say so rather
  // than show it as allowed or forbidden.
  con.exec("INSERT INTO action_policies (scope, mode, updated_at) VALUES ('whatsapp.send', 'sometimes', 'x')");
  con.commit();
  const auto list = view::scope_policies(con);
  ASSERT_EQ(list.size(), kavio::actions::registry::ACTION_TYPES().size());
  EXPECT_EQ(list[1], ordered_json::parse(R"({"action_type": "email.send", "label": "Sending emails",
      "how_it_works": "Never allowed to do this.", "always_allowed": false, "never_allowed": true,
      "updated_at": "2026-03-10T12:00:00Z"})"));
  EXPECT_EQ(list[2]["how_it_works"], "Setting not recognized.");
  EXPECT_EQ(list[8]["action_type"], "memory.note");
  // No policy was stored for this type in the test, so "always allowed" is its default.
  EXPECT_EQ(list[8]["always_allowed"], true);
  EXPECT_EQ(list[8]["label"], "Remembering notes");
  EXPECT_EQ(list[9]["label"], "Putting away finished commitments");
}

// A decision belongs to the pile when it is unresolved and its recommendation carries the
// coalesced_member code. Of the six seeded, the first three qualify; the others are resolved, tied
// to a different code, or have no recommendation.
TEST_F(AgencyView, TheIntakePileAndItsSignalTargets) {
  auto rec = [&](const std::string& codes, int delivered = 0) {
    con.exec("INSERT INTO recommendations (ts, reason_codes, goal_refs, delivered) VALUES ('x', ?, '[]', ?)",
             {codes, delivered});
    return con.last_insert_rowid();
  };
  auto decision = [&](const std::string& ref, std::optional<std::int64_t> rec_id, int resolved = 0,
                      const std::string& kind = "notice") {
    con.exec("INSERT INTO intake_decisions (source_ref, source, decision, action_type, summary, recommendation_id,"
             " resolved) VALUES (?, 'whatsapp', ?, 'remember_date', 'A birthday', ?, ?)",
             {ref, kind, rec_id, resolved});
    return con.last_insert_rowid();
  };
  // The code is matched inside a JSON array, so it is stored in that form.
  const std::string member = R"(["coalesced_member"])";
  const auto r1 = rec(member), r2 = rec(member), r3 = rec(member), plain = rec(R"(["other"])");
  const auto oldest = decision("m:1", r1, 0, "act");
  const auto shared_a = decision("m:2", r2);
  const auto shared_b = decision("m:3", r2);
  const auto settled = decision("m:4", r3, 1);
  const auto not_member = decision("m:5", plain);
  const auto no_rec = decision("m:6", std::nullopt);
  // The two helpers above do not commit, unlike insert(), so it is done once here.
  con.commit();
  // The cap keeps the newest two, shared_b and shared_a, which pushes the oldest out of the list.
  const auto capped = view::pending_intake_decisions(con, 2);
  ASSERT_EQ(capped.size(), 2u);
  EXPECT_EQ(capped[0]["decision_id"], shared_b);
  EXPECT_EQ(capped[0]["kind"], "A date worth remembering");
  EXPECT_EQ(capped[0]["where_from"], "WhatsApp");
  EXPECT_EQ(capped[0]["waiting_because"], "Kavio noted this and wants to know if it mattered.");
  EXPECT_EQ(view::pending_intake_decisions(con).size(), 3u);
  // Looking up a single decision ignores the cap but applies the same membership rules, so the
  // oldest is found while the three outsiders and an unknown id are not.
  const auto beyond = view::pending_intake_decision(con, oldest);
  ASSERT_TRUE(beyond);
  // The wording follows the kind of decision: "act" asks for permission, while "notice" asks
  // whether it mattered.
  EXPECT_EQ((*beyond)["waiting_because"], "Kavio thinks this is worth acting on and is asking you first.");
  EXPECT_EQ((*beyond)["cannot_auto_run_because"], view::INTAKE_TAINT_EXPLANATION);
  for (auto id : {settled, not_member, no_rec, std::int64_t{999}}) EXPECT_FALSE(view::pending_intake_decision(con, id)) << id;
  // A signal may go to a recommendation only if it stands for this one decision. r1 has a single
  // decision and is returned; r2 is shared by two, so an answer about one would also count for the
  // other, and nothing is returned. A resolved decision has no target either.
  EXPECT_EQ(view::intake_signal_target(con, oldest), r1);
  EXPECT_FALSE(view::intake_signal_target(con, shared_a));
  EXPECT_FALSE(view::intake_signal_target(con, settled));
}

// Checks the default limit and the upper bound together. Ids run from 1 to 600, so the newest 500
// end at 600 - 499 = 101.
TEST_F(AgencyView, SixHundredWaitingShowTheNewestFiveHundred) {
  // One transaction covers all 600 inserts; going through insert() would commit after every row
  // and be much slower.
  con.begin();
  for (int i = 0; i < 600; ++i)
    con.exec("INSERT INTO action_outbox (created_at, updated_at, action_type, status, disposition) VALUES"
             " ('2026-03-10T11:00:00Z', '2026-03-10T11:00:00Z', 'memory.note', 'proposed', 'notify_confirm')");
  con.commit();
  const auto list = view::pending_decisions(con);
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list[0]["action_id"], 600);
  EXPECT_EQ(list[499]["action_id"], 101);
  // A larger request is clamped to 500 rather than refused.
  EXPECT_EQ(view::pending_decisions(con, 900).size(), 500u);
}

}  // namespace
