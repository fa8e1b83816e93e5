// The day work view on a real database file: its words, its buckets and the
// records on file about one block.
#include "views/work_view.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "graph/nodes.hpp"
#include "preparation/basis.hpp"
#include "privacy/vault.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/json_text.hpp"
#include "util/testing.hpp"

namespace kavio::views::work_view {
namespace {

using json = nlohmann::ordered_json;
namespace rs = kavio::responsibility;

// This instant is a Thursday. Berlin is two hours ahead of UTC in late September, so local noon is
// "now" here. The ages, weekday words and the weekly cut-off in the tests are worked out from it,
// so moving it changes most expected strings.
constexpr const char* WV_NOW = "2026-09-24T10:00:00Z";

// GoogleTest builds a new fixture object for each test, so each one starts with its own fresh
// database copy, and the ids and ages in one test do not depend on another.
class work_view : public ::testing::Test {
 protected:
  void SetUp() override {
    path = store::testing::fresh_db_copy(dir.path());
    con = store::Db::open(path);
  }
  // Opens a case through the real open_case and then overwrites its state by SQL, so a test can
  // begin in a state such as "blocked" without walking through the steps that lead there. Evidence
  // order matters to the linked-record test, which matches on the first entry.
  std::int64_t make_case(const std::string& op, const std::string& state, std::vector<std::string> evidence = {"messages:1"},
                         const std::string& judgment = "Check the lease") {
    rs::OpenCase c;
    // Each case takes the next number, so no two cases from this helper share a source node. The
    // number is only a counter value; no graph node is created for it here.
    c.source_node_id = next_node++;
    c.source_changed_at = "2026-09-24T09:00:00Z";
    c.source_reason = "owner_input";
    c.judgment = judgment;
    c.rationale = "It ends soon";
    c.operation = op;
    c.evidence = std::move(evidence);
    const auto id = rs::open_case(con, clock, c);
    con.exec("UPDATE responsibilities SET state = ? WHERE id = ?", {state, id});
    con.commit();
    return id;
  }
  // Inserts an outbox row directly. Refs is stored as the text of a JSON array. Created, updated
  // and executed times are 08:00, 08:30 and 08:20 UTC, all different, so a test can tell which one
  // a view has used.
  std::int64_t action(const std::string& status, const std::string& failure = "", const std::string& refs = "[]") {
    // The status is bound twice, first for its column and last for the CASE. Only "executed" gets
    // an executed_at; for other statuses the CASE has no ELSE and gives NULL.
    con.exec("INSERT INTO action_outbox (created_at, updated_at, action_type, params, status, disposition, failure,"
             " source_refs, executed_at) VALUES ('2026-09-24T08:00:00Z', '2026-09-24T08:30:00Z', 'email.send', '{}', ?,"
             " 'notify_confirm', ?, ?, CASE WHEN ? = 'executed' THEN '2026-09-24T08:20:00Z' END)",
             {status, failure, refs, status});
    con.commit();
    return con.last_insert_rowid();
  }
  // The assignments go into the SQL as text, and their question marks are filled from values in
  // order. The id is appended last for the WHERE clause, so the number of question marks must
  // equal the number of values.
  void set(std::int64_t id, const std::string& assignments, const std::vector<store::Param>& values) {
    std::vector<store::Param> p = values;
    p.emplace_back(id);
    con.exec("UPDATE responsibilities SET " + assignments + " WHERE id = ?", p);
    con.commit();
  }
  // Builds one case as the view would show it. The left join keeps a case that has no action, with
  // action_status and action_failure null. The row is dereferenced unchecked, so the id must
  // exist.
  json item(std::int64_t id) {
    auto row = con.query_one("SELECT r.*, a.status AS action_status, a.failure AS action_failure FROM responsibilities r"
                             " LEFT JOIN action_outbox a ON a.id = r.action_id WHERE r.id = ?",
                             {id});
    return case_item(con, clock, "Europe/Berlin", rs::as_dict(*row));
  }
  // Keeps the list order, so comparing the result with a vector checks the sorting of a bucket as
  // well as its members.
  std::vector<std::int64_t> ids(const json& items) {
    std::vector<std::int64_t> out;
    for (const auto& i : items) out.push_back(i["id"].get<std::int64_t>());
    return out;
  }
  // Members are destroyed in reverse order, so the connection goes before the temporary directory
  // that holds its file. Keep dir declared above con.
  kavio::util::testing::TempDir dir;
  std::string path;
  store::Db con;
  util::FixedClock clock{*util::parse_iso_utc(WV_NOW)};
  std::int64_t next_node = 1;
};

TEST_F(work_view, TimesReadAsLocalWords) {
  // 07:00 UTC is 09:00 in Berlin. An empty time and one that cannot be parsed both give an empty
  // string rather than an error.
  EXPECT_EQ(local_time_word("2026-09-24T07:00:00Z", "Europe/Berlin"), "Thu 09:00");
  EXPECT_EQ(local_time_word("", "Europe/Berlin"), "");
  EXPECT_EQ(local_time_word("soon", "Europe/Berlin"), "");
  const auto now = clock.now();
  struct Case {
    const char* at;
    const char* words;
  };
  // Several rows sit exactly on a half, and the expected words round it to the even number: 2.5
  // hours reads 2h and 4.5 reads 4h, but 23.5 reads 24h. Days follow the same rule, with 2.5 and
  // 4.5 days reading 2d and 4d. Half an hour is still "just now", and an empty time gives no
  // words.
  const Case ages[] = {{"2026-09-24T09:30:00Z", "just now"}, {"2026-09-24T07:30:00Z", "2h ago"},
                       {"2026-09-24T05:30:00Z", "4h ago"},   {"2026-09-23T10:30:00Z", "24h ago"},
                       {"2026-09-21T22:00:00Z", "2d ago"},   {"2026-09-19T22:00:00Z", "4d ago"},
                       {"", ""}};
  for (const auto& c : ages) EXPECT_EQ(age(c.at, now), c.words) << c.at;
  // A zoned instant becomes local words; one written without a zone stays as written.
  EXPECT_EQ(plain_times("Call at 2026-09-24T07:00:00Z please", "Etc/GMT-2"), "Call at Thu 24 Sep 09:00 please");
  // The sign in Etc zone names is reversed, so Etc/GMT-2 is two hours ahead of UTC and 07:00
  // becomes 09:00. A time without seconds and with a numeric offset counts as zoned, just as one
  // ending in Z does.
  EXPECT_EQ(plain_times("Call at 2026-09-24T07:00+00:00", "Etc/GMT-2"), "Call at Thu 24 Sep 09:00");
  EXPECT_EQ(plain_times("Call at 2026-09-24T07:00:00 please", "Etc/GMT-2"), "Call at 2026-09-24T07:00:00 please");
}

TEST_F(work_view, ReasonExecutionAndOutcomeWords) {
  // The cases cover the paths a reason can take: a known code has its own sentence, an unknown
  // code gets a general one, plain prose passes through unchanged, and prose holding a
  // [[Contact9]] token gives no words here.
  EXPECT_EQ(reason_words(con, ""), "");
  EXPECT_EQ(reason_words(con, "retry_limit"), "Kavio tried several times and could not finish this");
  EXPECT_EQ(reason_words(con, "smtp_server_refused"), "Kavio could not finish this");
  EXPECT_EQ(reason_words(con, "The venue is closed"), "The venue is closed");
  EXPECT_EQ(reason_words(con, "Ask [[Contact9]] first"), "");
  struct Exec {
    const char* status;
    const char* failure;
    // Optional, because an empty status must give no value at all, which is different from giving
    // an empty string.
    std::optional<std::string> words;
  };
  // For a failed action the failure text is shown only when it reads as prose: "mailbox full"
  // follows the dash, while the code "smtp_server_refused" is left out. The one code with its own
  // wording is action_failed_or_uncertain, which must not claim that nothing was sent.
  const Exec execs[] = {{"executed", "", "Kavio did this"},
                        {"failed", "mailbox full", "It did not happen — mailbox full"},
                        {"failed", "", "It did not happen"},
                        {"failed", "smtp_server_refused", "It did not happen"},
                        {"failed", "action_failed_or_uncertain",
                         "It may not have gone out — the result could not be confirmed"},
                        {"approved", "", "Not done yet"},
                        {"executing", "", "Not done yet"},
                        {"rejected", "", "You said leave it"},
                        {"expired", "", "The window closed before anything ran"},
                        {"", "", std::nullopt}};
  for (const auto& e : execs) EXPECT_EQ(execution_words(e.status, e.failure), e.words) << e.status;
}

TEST_F(work_view, ExecutedActionIsAReceiptNotAnOutcome) {
  // The case has a linked action that ran but no observed_at and no result. That the action ran
  // must show in execution and ran, while outcome stays null and can_observe stays true.
  const auto id = make_case("propose_action", "waiting_evidence");
  set(id, "action_id = ?", {action("executed")});
  json i = item(id);
  EXPECT_EQ(i["execution"], "Kavio did this");
  EXPECT_EQ(i["ran"], true);
  EXPECT_TRUE(i["outcome"].is_null());
  EXPECT_EQ(i["outcome_checked"], false);
  EXPECT_EQ(i["can_observe"], true);
  EXPECT_EQ(i["doing"], "an action Kavio proposed");
  EXPECT_EQ(i["state_word"], "waiting to see what happened");
  set(id, "observed_at = ?, result = ?", {std::string(WV_NOW), std::string(R"({"outcome": "done", "detail": "Paid"})")});
  // The item is read again because the earlier JSON is a snapshot. With observed_at and a result
  // in place, the outcome sentence is put together from the outcome "done" and the detail "Paid".
  i = item(id);
  EXPECT_EQ(i["outcome"], "Confirmed done — Paid");
  EXPECT_EQ(i["outcome_checked"], true);
}

TEST_F(work_view, BlockedCasesSayWhyOnlyWithoutAnOutcome) {
  struct Case {
    const char* result;
    bool observed;
    const char* words;
  };
  // The third row carries the same reason as the first, but it also has an outcome and an observed
  // time. The reason must then disappear, so that the case does not explain itself twice.
  const Case cases[] = {{R"({"reason": "retry_limit"})", false, "Kavio tried several times and could not finish this"},
                        {R"({"reason": "calendar_provider_gone"})", false, "Kavio could not finish this"},
                        {R"({"reason": "retry_limit", "outcome": "blocked"})", true, ""}};
  for (const auto& c : cases) {
    const auto id = make_case("investigate", "blocked");
    set(id, "result = ?, observed_at = ?",
        {std::string(c.result), c.observed ? store::Param(WV_NOW) : store::Param(nullptr)});
    EXPECT_EQ(item(id)["blocked_reason"], c.words) << c.result;
  }
}

TEST_F(work_view, DigestSortsCasesIntoWhatNeedsTheOwnerAndWhatIsInHand) {
  // A waiting_owner case lands in needs_you here because it carries a question. The prepare case
  // below has the same state but no question or document, and is expected under handling.
  const auto question = make_case("ask", "waiting_owner");
  set(question, "result = ?", {std::string(R"({"question": "Does the lease end in May?"})")});
  const auto prepare = make_case("prepare", "waiting_owner");
  const auto working = make_case("investigate", "working");
  const auto waiting = make_case("propose_action", "waiting_evidence");
  const auto done = make_case("investigate", "done");
  set(done, "updated_at = ?", {std::string("2026-09-23T10:00:00Z")});
  // Both finished cases have the same state and differ only in updated_at. One day before now is
  // listed as finished; 23 days before is left out of the list and out of the done count.
  const auto old = make_case("investigate", "done");
  set(old, "updated_at = ?", {std::string("2026-09-01T10:00:00Z")});

  json d = digest(con, clock, "Europe/Berlin");
  EXPECT_EQ(d["as_of"], WV_NOW);
  ASSERT_EQ(ids(d["needs_you"]), (std::vector<std::int64_t>{question}));
  EXPECT_EQ(d["needs_you"][0]["waiting_for"], "your answer");
  EXPECT_EQ(d["needs_you"][0]["prompt"], "Does the lease end in May?");
  // The working case comes first although the prepare case was opened before it, so this checks
  // the order inside the bucket too.
  EXPECT_EQ(ids(d["handling"]), (std::vector<std::int64_t>{working, prepare}));
  EXPECT_EQ(ids(d["waiting"]), (std::vector<std::int64_t>{waiting}));
  EXPECT_EQ(ids(d["finished"]), (std::vector<std::int64_t>{done}));
  // Both sides are ordered_json, which keeps keys in insertion order and compares them in that
  // order, so the counts must also come out in this sequence.
  EXPECT_EQ(d["counts"], (json{{"needs_you", 1}, {"handling", 2}, {"waiting", 1}, {"done", 1}, {"removed", 0}}));
  EXPECT_EQ(d["summary"], "1 needs you · 2 in hand · 1 waiting on what happened · 1 done this week");

  const auto second = make_case("ask", "waiting_owner");
  set(second, "result = ?", {std::string(R"({"question": "Which bank?"})")});
  // A second question changes the count and the verb, from "1 needs you" to "2 need you". The
  // other parts of the summary must stay as they were.
  d = digest(con, clock, "Europe/Berlin");
  EXPECT_EQ(d["summary"], "2 need you · 2 in hand · 1 waiting on what happened · 1 done this week");
}

// A send that failed or may not have gone out is never filed as done and
// never shows its code: the owner is asked to look.
TEST_F(work_view, AFailedOrUncertainSendNeedsTheOwnerNotDone) {
  // The case is blocked and its action has failed with the uncertain code. The sent case below
  // differs in state and action status, and it is the only one that may reach finished.
  const auto uncertain = make_case("reply", "blocked");
  set(uncertain, "action_id = ?, updated_at = ?", {action("failed", "action_failed_or_uncertain"), std::string(WV_NOW)});
  const auto sent = make_case("reply", "done");
  set(sent, "action_id = ?, updated_at = ?", {action("executed"), std::string(WV_NOW)});
  const json d = digest(con, clock, "Europe/Berlin");
  ASSERT_EQ(ids(d["needs_you"]), (std::vector<std::int64_t>{uncertain})) << d.dump();
  EXPECT_EQ(ids(d["finished"]), (std::vector<std::int64_t>{sent}));
  const json& shown = d["needs_you"][0];
  EXPECT_EQ(shown["execution"], "It may not have gone out — the result could not be confirmed");
  EXPECT_EQ(shown["waiting_for"], "you to check whether it went out");
  // Searches the text of the whole digest, so the raw code is caught in whichever field it might
  // leak through.
  EXPECT_EQ(d.dump().find("action_failed_or_uncertain"), std::string::npos);
}

// A stuck case, whether Kavio gave up or the owner said so, is listed under
// what needs him and never as done.
TEST_F(work_view, StuckCasesNeedTheOwnerNotDone) {
  // The two blocked cases get there differently: this one has only a reason and no observed time,
  // while the next has an observed outcome of "blocked". Both must ask the owner to look, in the
  // same words.
  const auto gave_up = make_case("investigate", "blocked");
  set(gave_up, "result = ?, updated_at = ?", {std::string(R"({"reason": "retry_limit"})"), std::string(WV_NOW)});
  const auto said = make_case("prepare", "blocked");
  set(said, "result = ?, observed_at = ?, updated_at = ?",
      {std::string(R"({"outcome": "blocked"})"), std::string(WV_NOW), std::string("2026-09-23T10:00:00Z")});
  const auto done = make_case("investigate", "done");
  set(done, "updated_at = ?", {std::string(WV_NOW)});
  const json d = digest(con, clock, "Europe/Berlin");
  EXPECT_EQ(ids(d["needs_you"]), (std::vector<std::int64_t>{gave_up, said})) << d.dump();
  for (const auto& i : d["needs_you"]) EXPECT_EQ(i["waiting_for"], "you to see what is stuck");
  EXPECT_EQ(ids(d["finished"]), (std::vector<std::int64_t>{done}));
  // The done count must agree with the finished list, so the two blocked cases add nothing to it.
  EXPECT_EQ(d["counts"]["done"], 1);
}

TEST_F(work_view, EmptyDigestSaysNothingInHand) {
  const json d = digest(con, clock, "Europe/Berlin");
  EXPECT_EQ(d["summary"], "Nothing in hand");
  // With no rows at all, each of these keys must still hold an empty array rather than null, so
  // code that loops over the lists needs no special case for an empty day.
  for (const char* k : {"needs_you", "decisions", "handling", "waiting", "finished", "recent_actions", "removed"})
    EXPECT_TRUE(d[k].is_array() && d[k].empty()) << k;
}

TEST_F(work_view, PlanningCasesReadAsPlans) {
  // The row's state stays waiting_owner throughout this test. Only the payload and the result
  // change, so the different titles and state words must come from those two.
  const auto id = make_case("prepare", "waiting_owner");
  set(id, "operation_payload = ?, result = ?",
      {std::string(R"({"protocol": "tomorrow-plan-v1", "target_date": "2026-09-24", "inbox_question_id": 4})"),
       std::string(R"({"status": "planned"})")});
  json i = item(id);
  EXPECT_EQ(i["title"], "Plan for Thursday 24 September");
  EXPECT_EQ(i["planning"], true);
  EXPECT_EQ(i["inbox_question_id"], 4);
  EXPECT_EQ(i["state_word"], "Plan available to review");
  set(id, "operation_payload = ?, result = ?",
      {std::string(R"({"protocol": "tomorrow-plan-v1", "target_date": "soon"})"),
       std::string(R"({"reason_codes": ["no_assignable_work"]})")});
  // A target_date that is not a date falls back to the general title, and the reason code
  // no_assignable_work picks the state words.
  i = item(id);
  EXPECT_EQ(i["title"], "Your plan");
  EXPECT_EQ(i["state_word"], "No confirmed work to place yet");
}

TEST_F(work_view, LinkedRecordsMatchTheFirstEvidenceEntryExactly) {
  // The lookup below asks for "promise:12" while this evidence says "promises:12", so singular and
  // plural must count as the same reference.
  const auto plural = make_case("investigate", "waiting_evidence", {"promises:12"});
  make_case("investigate", "waiting_evidence", {"messages:3", "promise:12"});   // cited, not caused
  make_case("investigate", "waiting_evidence", {"promises:123"});               // a prefix is not a match
  make_case("investigate", "waiting_evidence", {"promises_12"});
  // Action references are matched as whole entries of the JSON array. The next action holds
  // "promise:123", which contains the wanted text but must not match.
  const auto linked_action = action("executed", "", R"(["promise:12", "messages:3"])");
  action("executed", "", R"(["promise:123"])");

  json r = linked_records(con, clock, "Europe/Berlin", "promise:12", std::nullopt);
  EXPECT_EQ(ids(r["responsibilities"]), (std::vector<std::int64_t>{plural}));
  ASSERT_EQ(r["actions"].size(), 1u);
  // A linked action carries the words for what happened and the local time it ran: executed_at
  // 08:20 UTC reads as Thu 10:20 in Berlin.
  EXPECT_EQ(r["actions"][0]["action_id"], linked_action);
  EXPECT_EQ(r["actions"][0]["execution"], "Kavio did this");
  EXPECT_EQ(r["actions"][0]["when"], "Thu 10:20");
  EXPECT_EQ(r["recorded"], true);

  // Text that would widen a pattern matches nothing.
  for (const char* ref : {"%", "promise:1%", "promise:1_", "messages:1 OR 1=1", "promises:%"}) {
    // These references hold the SQL wildcards % and _ or a piece of SQL. They must be compared as
    // plain text, so each one finds nothing even though promise:12 is on file.
    r = linked_records(con, clock, "Europe/Berlin", ref, std::nullopt);
    EXPECT_TRUE(r["responsibilities"].empty()) << ref;
    EXPECT_TRUE(r["actions"].empty()) << ref;
    EXPECT_EQ(r["recorded"], false) << ref;
  }
  r = linked_records(con, clock, "Europe/Berlin", "", std::nullopt);
  // An empty reference still returns the full shape, with empty arrays and a null removal, so
  // callers can read the same keys either way.
  EXPECT_EQ(r, (json{{"responsibilities", json::array()}, {"actions", json::array()}, {"removal", nullptr},
                     {"recorded", false}}));
}

TEST_F(work_view, LinkedRouteCutsTheReferenceAndIgnoresABlockIdOfLetters) {
  // Puts one removal on file for block 3. The two lookups below differ only in the block id text,
  // so the row shows whether that text was accepted as a number.
  con.exec("INSERT INTO plan_removals (block_id, agenda_id, local_date, kind, source_ref, title, created_at,"
           " feedback_until) VALUES (3, 1, '2026-09-24', 'guess', 'goal:1', 'Walk', ?, ?)",
           {std::string(WV_NOW), std::string(WV_NOW)});
  con.commit();
  // "3a" must be refused as a whole. A parser that stopped at the first letter would read 3 and
  // return the row above.
  auto [status, body] = day_work_linked_route(con, clock, json::object(), std::nullopt, std::string("3a"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["recorded"], false);
  EXPECT_TRUE(body["removal"].is_null());
  std::tie(status, body) = day_work_linked_route(con, clock, json::object(), std::nullopt, std::string("3"));
  EXPECT_EQ(body["recorded"], true);
  EXPECT_EQ(body["removal"]["title"], "Walk");
  EXPECT_EQ(body["removal"]["source_ref"], "goal:1");
  const auto long_ref = std::string(300, 'x');
  // The evidence has 200 characters and the reference passed to the route has 300. They can match
  // only if the route cuts the reference to 200 before looking it up.
  make_case("investigate", "waiting_evidence", {std::string(200, 'x')});
  std::tie(status, body) = day_work_linked_route(con, clock, json::object(), long_ref, std::nullopt);
  EXPECT_EQ(body["responsibilities"].size(), 1u);
}


TEST_F(work_view, DecisionsAndRecentActionsComeFromTheOutbox) {
  const auto waiting = action("proposed");
  // The helper stores empty params and 08:00, so both are replaced here. From 07:30 to 10:00 is
  // 2.5 hours, which the view shows as "2h ago".
  con.exec("UPDATE action_outbox SET params = ?, created_at = '2026-09-24T07:30:00Z' WHERE id = ?",
           {std::string(R"({"to": ["sam@example.org"], "subject": "Friday", "body": "Yes"})"), waiting});
  const auto sent = action("executed");
  con.commit();
  // The case points at the executed action, and this link is how the recent action below gets its
  // outcome sentence. The case row itself stays in waiting_evidence.
  const auto c = make_case("propose_action", "waiting_evidence");
  set(c, "action_id = ?, observed_at = ?, result = ?",
      {sent, std::string(WV_NOW), std::string(R"({"outcome": "done", "detail": "Sam answered"})")});

  const json d = digest(con, clock, "Europe/Berlin");
  ASSERT_EQ(d["decisions"].size(), 1u) << d.dump();
  const json& decision = d["decisions"][0];
  EXPECT_EQ(decision["action_id"], waiting);
  EXPECT_EQ(decision["kind"], "email.send");
  EXPECT_EQ(decision["since"], "2h ago");
  EXPECT_FALSE(decision["do_it_label"].get<std::string>().empty());
  EXPECT_EQ(decision["leave_it_label"], "Leave it");
  ASSERT_EQ(d["recent_actions"].size(), 1u) << d.dump();
  const json& recent = d["recent_actions"][0];
  EXPECT_EQ(recent["action_id"], sent);
  EXPECT_EQ(recent["ran"], true);
  EXPECT_EQ(recent["when"], "Thu 10:20");
  // The raw time is executed_at, 08:20. It is neither the row's updated_at of 08:30 nor the case's
  // observed_at of 10:00.
  EXPECT_EQ(recent["recorded_at"], "2026-09-24T08:20:00Z");
  EXPECT_EQ(recent["outcome"], "Confirmed done — Sam answered");
  EXPECT_EQ(d["counts"]["needs_you"], 1);   // the decision counts as needing the owner
  // The done count is 1 although the case's stored state is still waiting_evidence.
  EXPECT_EQ(d["counts"]["done"], 1);
}


TEST_F(work_view, UsedDocumentsFinishUnlessTheirNextStepWaits) {
  // A prepared document on an active task, used by the owner on its current basis.
  auto used_case = [&](const std::string& key, const std::string& next_step, const std::string& decided_at) {
    graph::Fields f;
    f.label = "Renew the lease";
    const auto node = graph::upsert_node(con, clock, "task", key, f);
    con.commit();
    // Copies the time and revision of the node's change into the case, and later into the draft,
    // so both refer to the node as it stands now.
    auto ch = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node});
    rs::OpenCase oc;
    oc.source_node_id = node;
    oc.source_changed_at = ch->get_text("at");
    oc.source_revision = ch->get_int("revision");
    oc.source_reason = "node_new";
    oc.judgment = "Draft the renewal letter";
    oc.operation = "prepare";
    oc.operation_payload = json{{"deliverable", true}};
    const auto id = rs::open_case(con, clock, oc);
    // The record is read back after open_case, and the basis text stored with the draft is
    // computed from it by the preparation code itself. A hand-written basis could differ from the
    // current one, and the draft would then not count as current.
    const json record = *rs::get(con, id);
    con.exec("INSERT INTO prepared_drafts (responsibility_id, version, created_at, title, body, source_node_id,"
             " source_changed_at, source_revision, basis, next_step, disposition, decided_at)"
             " VALUES (?, 1, ?, 'Letter', 'Dear landlord', ?, ?, ?, ?, ?, 'used', ?)",
             {id, decided_at, node, ch->get_text("at"), ch->get_int("revision"),
              preparation::basis_text(preparation::_basis(con, record)), next_step, decided_at});
    // Taken right after the draft's insert, since another insert on this connection would replace
    // the value.
    const auto draft = con.last_insert_rowid();
    // The stored state stays waiting_owner. The result only names the draft, so "used" has to be
    // read from the draft's disposition.
    con.exec("UPDATE responsibilities SET state = 'waiting_owner', result = ? WHERE id = ?",
             {util::compact_json(json{{"receipt", "artifact_saved"}, {"draft_id", draft}}), id});
    con.commit();
    return std::make_pair(id, draft);
  };
  // The two cases differ only in their key and next step, so the next step alone decides which
  // bucket each one reaches.
  const auto [finished, finished_draft] = used_case("lease-a", "", "2026-09-21T10:00:00Z");
  const auto [next, next_draft] = used_case("lease-b", "Post it on Monday", "2026-09-21T10:00:00Z");

  const json d = digest(con, clock, "Europe/Berlin");
  ASSERT_EQ(ids(d["finished"]), (std::vector<std::int64_t>{finished})) << d.dump();
  const json& done = d["finished"][0];
  EXPECT_EQ(done["state_word"], "You marked this used");
  EXPECT_EQ(done["doing"], "prepared work you used");
  // The time shown is the draft's decided_at, exactly three days before now.
  EXPECT_EQ(done["recorded_at"], "2026-09-21T10:00:00Z");
  EXPECT_EQ(done["since"], "3d ago");
  EXPECT_EQ(done["prepared_artifact_id"], finished_draft);
  EXPECT_EQ(done["next_step_pending"], false);
  // The pending next step keeps the other one in hand (the owner cannot observe a document).
  ASSERT_EQ(ids(d["handling"]), (std::vector<std::int64_t>{next})) << d.dump();
  EXPECT_EQ(d["handling"][0]["state_word"], "Document used — next step waiting");
  EXPECT_EQ(d["handling"][0]["artifact_disposition"], "used");
  EXPECT_EQ(d["handling"][0]["prepared_artifact_id"], next_draft);
}

}  // namespace
}  // namespace kavio::views::work_view
