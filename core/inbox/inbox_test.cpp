/*
 * Runs the inbox rules first without a database, then the stored lifecycle of a question against a
 * fresh database copy and a fixed clock for each test. The usual path opens a case, admits a
 * question on it, writes the question's id into the case's result, then answers, withdraws or
 * reconciles and reads the row back. The id must be in the case before an answer is given, as the
 * case's own record decides whether the question still counts. The last tests send raw bodies
 * through the routes and feed unreadable stored JSON to the readers.
 */
#include "inbox/inbox.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "agenda/tomorrow/tomorrow_work.hpp"
#include "inbox/routes.hpp"
#include "privacy/vault.hpp"
#include "responsibility/case_jobs.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"

namespace kavio::inbox {
namespace {

using json = nlohmann::ordered_json;
namespace rs = responsibility;

class inbox_questions : public ::testing::Test {
 protected:
  // The contact is registered before a question is asked, so "Jo Marsh" is stored as [[Contact1]]
  // and the tests can tell alias form from display form. The commit leaves no transaction open for
  // the test body.
  void SetUp() override {
    con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
    privacy::add_entity(con, "Jo Marsh", "person", "contact");
    con.commit();
  }
  // Opens a case at the fixture's clock, then moves it straight to the wanted state. The default
  // is a case waiting for the owner, which is a live gate; passing "done" gives a settled one.
  std::int64_t ask_case(std::int64_t node = 7, const std::string& state = "waiting_owner") {
    rs::OpenCase c;
    c.source_node_id = node;
    c.source_changed_at = "2026-03-01T09:00:00Z";
    c.source_reason = "owner_input";
    c.judgment = "Ask about the trip";
    c.operation = "ask";
    const auto id = rs::open_case(con, clock, c);
    rs::transition(con, clock, id, state);
    return id;
  }
  // The asker's contract: the admitted id goes into the case's result.
  std::int64_t ask(std::int64_t case_id, const std::string& question = "Is Jo Marsh coming?",
                   json choices = json::array({"Yes", "No"})) {
    // The refs hold a duplicate and an empty entry on purpose: admission keeps one "graph_node:7".
    // Commit is false, so admit leaves the committing to its caller, which still has to write the
    // id into the case.
    auto a = admit(con, clock, question, "responsibility:" + std::to_string(case_id), choices, "Assume yes",
                   json::array({"graph_node:7", "graph_node:7", ""}), "consequence.ask", json::object(), false);
    // EXPECT and not ASSERT, because gtest's fatal assertions return void and this helper returns
    // an id.
    EXPECT_TRUE(a.id) << a.reason.value_or("");
    // Makes the case carry its question. If the result lacked this id, the next answer or
    // reconcile would withdraw the question as case_moved_on.
    rs::transition(con, clock, case_id, "waiting_owner", {json{{"inbox_question_id", *a.id}}});
    return *a.id;
  }
  // The column name is joined into the SQL because placeholders bind values, not identifiers. NULL
  // comes back as "<null>", so a table of plain strings can also expect an unset column.
  std::string col(std::int64_t qid, const char* name) {
    return con.scalar_text(std::string("SELECT ") + name + " FROM inbox_questions WHERE id = ?", {qid}).value_or("<null>");
  }
  // The date is a local day in Berlin, to be read against the fixture's clock: 2026-03-02 is
  // tomorrow and 2026-02-27 is past. The row id is still available after the commit because SQLite
  // keeps it per connection.
  std::int64_t agenda(const std::string& date, const std::string& status = "draft") {
    con.exec("INSERT INTO agendas (local_date, timezone, status, created_at, updated_at) VALUES (?, 'Europe/Berlin', ?, 'x', 'x')",
             {date, status});
    con.commit();
    return con.last_insert_rowid();
  }
  // Declared before the connection, so it is destroyed after it: the database is closed before its
  // directory goes away.
  kavio::util::testing::TempDir dir;
  store::Db con;
  // 10:00 UTC is 11:00 in Berlin, so the UTC day and the agenda's local day are both 2026-03-01.
  util::FixedClock clock{*util::parse_iso_utc("2026-03-01T10:00:00Z")};
};

TEST(inbox_rules, ParseGate) {
  struct Case {
    json in;
    std::optional<Gate> want;
  };
  // A space after the colon and a digit string in a pair are accepted. A plus sign, zero, a float
  // such as 12.0 and a boolean are not, so true is never read as id 1. An unlisted kind, a missing
  // colon or a one-element pair also gives none.
  const std::vector<Case> cases = {
      {"responsibility: 12", Gate{"responsibility", 12}},
      {"action:3", Gate{"action", 3}},
      {json::array({"agenda_block", 4}), Gate{"agenda_block", 4}},
      {json::array({"planning_case", "5"}), Gate{"planning_case", 5}},
      {"responsibility:+12", std::nullopt},
      {"responsibility:0", std::nullopt},
      {json::array({"responsibility", 12.0}), std::nullopt},
      {json::array({"responsibility", true}), std::nullopt},
      {"responsibility:12.0", std::nullopt},
      {"nothing:12", std::nullopt},
      {"12", std::nullopt},
      {json::array({"action"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gate(c.in), c.want) << c.in.dump();
}

TEST(inbox_rules, QuestionOptions) {
  struct Case {
    json choices;
    std::string reading;
    std::optional<std::string> reason;
  };
  // One character over the default limit of 60.
  const std::string long_label(61, 'x');
  // Labels are compared after trimming and case folding, so "Yes" and " yes " count as one choice,
  // below the minimum of two. Seven exceeds the default six. The string "a,b" is not a list and
  // yields no labels. In the last row the number is dropped, and "a" and "b c" are enough.
  const std::vector<Case> cases = {
      {json::array({"Yes", " yes "}), "r", "too_few_choices"},
      {json::array({"a", "b", "c", "d", "e", "f", "g"}), "r", "too_many_choices"},
      {json::array({"a", long_label}), "r", "choice_too_long"},
      {json::array({"a", "b"}), "  ", "no_default_reading"},
      {"a,b", "r", "too_few_choices"},
      {json::array({"a", 3, "  b  c "}), "r", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(question_options(c.choices, c.reading, json::object()).reason, c.reason);
  EXPECT_EQ(question_options(json::array({"a", 3, "  b  c "}), "r", json::object()).labels,
            (std::vector<std::string>{"a", "b c"}));
  // The section is laid over the defaults key by key.
  EXPECT_EQ(question_options(json::array({"a", "b", "c"}), "r", json{{"inbox", {{"max_choices", 2}}}}).reason,
            "too_many_choices");
  // A negative window is raised to 0, not kept and not replaced by the default 14.
  EXPECT_EQ(settings(json{{"inbox", {{"repeat_days", -3}}}}).repeat_days, 0);
  EXPECT_EQ(settings(json::object()).max_choice_chars, 60);
}

TEST_F(inbox_questions, AdmissionStoresAliasFormAndRefusesWithReasons) {
  const auto c = ask_case();
  const auto q = ask(c);
  EXPECT_EQ(col(q, "question"), "Is [[Contact1]] coming?");
  // The key is the alias text in lower case; it is what lets a reworded spacing or casing count as
  // the same question.
  EXPECT_EQ(col(q, "question_key"), "is [[contact1]] coming?");
  EXPECT_EQ(col(q, "source_refs"), "[\"graph_node:7\"]");
  EXPECT_EQ(col(q, "gate_kind"), "responsibility");
  // The defaults are admissible, so each call below is refused for the one argument it spoils.
  auto refusal = [&](const std::string& question, const json& gate, const json& choices = json::array({"a", "b"}),
                     const std::string& reading = "r") {
    return admit(con, clock, question, gate, choices, reading, json(), "", json::object()).reason.value_or("admitted");
  };
  // A gate holds one open question at a time: "Q" is refused although its text differs from the
  // one already open.
  EXPECT_EQ(refusal("Q", "responsibility:" + std::to_string(c)), "already_open");
  EXPECT_EQ(refusal("  ", "responsibility:1"), "empty_question");
  EXPECT_EQ(refusal("Q", "nope:1"), "unknown_gate");
  EXPECT_EQ(refusal("Q", "responsibility:999"), "gate_missing");
  const auto done = ask_case(8, "done");
  EXPECT_EQ(refusal("Q", "responsibility:" + std::to_string(done)), "gate_settled");
  // Both final statuses of an action count as settled. An action marked expired is refused as
  // gate_settled, with no reason of its own.
  for (const char* status : {"executed", "expired"}) {
    con.exec("INSERT INTO action_outbox (created_at, updated_at, action_type, status, disposition)"
             " VALUES ('x', 'x', 'send_message', ?, 'notify_confirm')",
             {std::string(status)});
    con.commit();
    EXPECT_EQ(refusal("Q", "action:" + std::to_string(con.last_insert_rowid())), "gate_settled") << status;
  }
  // A live case with no question on it, so the refusal can come only from the choices.
  const auto other = ask_case(9);
  EXPECT_EQ(refusal("Q", "responsibility:" + std::to_string(other), json::array({"Yes", " yes "})), "too_few_choices");
  // Only the first question was stored; the refusals above left no row.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM inbox_questions"), 1);
}

TEST_F(inbox_questions, RepeatWindow) {
  const auto c = ask_case();
  const auto q = ask(c, "Keep the Tuesday slot?");
  answer(con, clock, q, 0);
  // The default window is 14 days from the answer: on day 13 the question is refused, on day 15
  // admitted. Each round asks on a new case, so an occupied gate cannot be the cause, and the
  // changed case and spacing show that the match uses the normalised text.
  for (auto [days, want] : {std::pair{13, "recently_answered"}, std::pair{15, "admitted"}}) {
    util::FixedClock later{clock.now() + std::chrono::days(days)};
    const auto fresh = ask_case(100 + days);
    auto a = admit(con, later, "keep   the TUESDAY slot?", "responsibility:" + std::to_string(fresh),
                   json::array({"a", "b"}), "r", json(), "", json::object());
    EXPECT_EQ(a.reason.value_or("admitted"), want);
  }
}

TEST_F(inbox_questions, PlanningCaseGate) {
  const auto ag = agenda("2026-03-02");
  rs::OpenCase c;
  c.source_node_id = 50;
  c.source_changed_at = "x";
  c.source_reason = "responsibility_due";
  c.judgment = "Tomorrow";
  c.operation = "adapt_plan";
  // The protocol in the payload is what turns a responsibility into a planning case; the row
  // admitted under "responsibility:" below is stored with the kind planning_case.
  c.operation_payload = json{{"protocol", PLANNING_PROTOCOL}};
  c.agenda_id = ag;
  const auto id = rs::open_case(con, clock, c);
  auto a = admit(con, clock, "Early start?", "responsibility:" + std::to_string(id), json::array({"a", "b"}), "r",
                 json(), "tomorrow_work.question", json::object());
  ASSERT_TRUE(a.id);
  EXPECT_EQ(col(*a.id, "gate_kind"), "planning_case");
  // The same case named by its other kind. Both spellings lead to one gate, so the open question
  // is found and the second refused.
  auto again = admit(con, clock, "Other?", "planning_case:" + std::to_string(id), json::array({"a", "b"}), "r", json(),
                     "", json::object());
  EXPECT_EQ(again.reason, "already_open");
  // Without question_text in the payload the case no longer carries it.
  EXPECT_EQ(reconcile(con, clock), 1);
  EXPECT_EQ(col(*a.id, "withdraw_reason"), "planning_question_replaced");
  // Two days before the clock's date. Pointing the case at this agenda expires the gate although
  // the case itself was never closed, and the effective kind stays planning_case.
  const auto old = agenda("2026-02-27");
  con.exec("UPDATE responsibilities SET agenda_id = ? WHERE id = ?", {old, id});
  con.commit();
  EXPECT_EQ(gate_state(con, clock, "responsibility", id).state, "expired");
  EXPECT_EQ(gate_state(con, clock, "responsibility", id).kind, "planning_case");
}

// Thread care's work gate: an open case whose thread may no longer be worked
// (closed, binned, iced or lapsed) has expired for its questions.
TEST_F(inbox_questions, AnOpenCaseOnAThreadThatMayNotBeWorkedHasExpired) {
  const auto c = ask_case();
  EXPECT_EQ(gate_state(con, clock, "responsibility", c).state, "live");
  // The hook is set by a free function and belongs to no fixture, so it would reach later tests.
  // The state is therefore read into a variable and the hook cleared before anything is checked.
  rs::set_thread_workable([](store::Db&, const util::Clock&, std::int64_t) { return false; });
  const auto held = gate_state(con, clock, "responsibility", c);
  rs::set_thread_workable(nullptr);
  EXPECT_EQ(held.state, "expired");
  EXPECT_EQ(held.kind, "responsibility");
}

TEST_F(inbox_questions, AnswerHandsTheAnswerToTheCaseOnce) {
  const auto c = ask_case();
  const auto q = ask(c);
  // Moves the clock to 10:05, so the wakeup checked below can only come from the answer: the case
  // becomes due at the moment the owner replies.
  clock.advance({.minutes = 5});
  const json reply = answer(con, clock, q, 0);
  EXPECT_EQ(reply["answer"], "Yes");
  // The receipt names the step that took the answer. The case goes from waiting_owner to pending
  // with outcome retry, and its evidence points back to this question.
  EXPECT_EQ(reply["revision"], (json{{"seam", "responsibility.record_observation"}, {"case", c}, {"outcome", "retry"}}));
  const json k = *rs::get(con, c);
  EXPECT_EQ(k["state"], "pending");
  EXPECT_EQ(k["result"]["outcome"], "retry");
  EXPECT_EQ(k["result"]["evidence_ref"], "owner:inbox:" + std::to_string(q));
  EXPECT_EQ(k["result"]["detail"], "Is Jo Marsh coming? — Yes");
  EXPECT_EQ(k["next_wakeup"], "2026-03-01T10:05:00Z");
  EXPECT_EQ(col(q, "stage"), "answered");
  // Answer and case change have been committed together, with no transaction left for the caller
  // to finish.
  EXPECT_FALSE(con.in_transaction());
  // A second answer is refused with 409, which is what keeps the hand-over to a single time.
  try {
    answer(con, clock, q, 0);
    FAIL();
  } catch (const InboxError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_STREQ(e.what(), "that question is already closed");
  }
  EXPECT_EQ(latest_answer(con, "consequence.ask", "graph_node:7"), "Yes");
  EXPECT_EQ(latest_answer(con, "consequence.ask", "graph_node:"), std::nullopt);   // never a part match
  EXPECT_EQ(answers(con, "responsibility:" + std::to_string(c)).size(), 1u);
}

TEST_F(inbox_questions, AnswerChoiceForms) {
  const auto c = ask_case();
  const auto q = ask(c, "Who drives?", json::array({"Jo Marsh", "Me"}));
  EXPECT_EQ(col(q, "choices"), "[\"[[Contact1]]\", \"Me\"]");
  // Two choices allow the indexes 0 and 1, so 2 and -1 are out of range. true and 0.0 are refused
  // by type, though they would convert to 1 and 0. None of these closes the question, since the
  // answer after the loop succeeds.
  for (const json& bad : {json(true), json(2), json(-1), json("  "), json("Nobody"), json(0.0)}) {
    try {
      answer(con, clock, q, bad);
      FAIL() << bad.dump();
    } catch (const InboxError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_STREQ(e.what(), "choice must be one of the offered answers");
    }
  }
  // Text is matched against the display form, ignoring case and extra spaces. The reply gives the
  // label as it was offered, while the row keeps the alias.
  EXPECT_EQ(answer(con, clock, q, " jo   MARSH")["answer"], "Jo Marsh");
  EXPECT_EQ(col(q, "answer"), "[[Contact1]]");
  EXPECT_THROW(answer(con, clock, json(true), 0), InboxError);
  EXPECT_THROW(answer(con, clock, 12345, 0), InboxError);
}

TEST_F(inbox_questions, AnswerOnACaseThatMovedOnWithdraws) {
  const auto c = ask_case();
  const auto q = ask(c);
  // The state stays waiting_owner but the result no longer holds the question's id. That alone is
  // enough to make the answer below too late.
  rs::transition(con, clock, c, "waiting_owner", {json{{"question", "other"}}});
  try {
    answer(con, clock, q, 0);
    FAIL();
  } catch (const InboxError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_STREQ(e.what(), "that decision has moved on; the earlier reading was kept");
  }
  // The refused answer still has an effect: the question is closed as withdrawn, even though the
  // call raised.
  EXPECT_EQ(col(q, "stage"), "withdrawn");
  EXPECT_EQ(col(q, "withdraw_reason"), "case_moved_on");
}

TEST_F(inbox_questions, ReceiptsWithoutACaseChange) {
  const auto c = ask_case();
  const auto q = ask(c);
  // The case still carries the question but is no longer waiting, so the answer is accepted and
  // the case left as it is. The receipt gives the state as the reason.
  rs::transition(con, clock, c, "working", {json{{"inbox_question_id", q}}});
  EXPECT_EQ(answer(con, clock, q, 1)["revision"], (json{{"seam", "none"}, {"reason", "case is working"}}));
  EXPECT_EQ((*rs::get(con, c))["state"], "working");
  const auto ag = agenda("2026-03-01");
  // The block starts at 15:00, five hours after the clock, so it can still gate a question.
  con.exec("INSERT INTO agenda_blocks (agenda_id, start_at, end_at, kind) VALUES (?, '2026-03-01T15:00:00Z', '2026-03-01T16:00:00Z', 'work')",
           {ag});
  con.commit();
  auto a = admit(con, clock, "Move it?", "agenda_block:" + std::to_string(con.last_insert_rowid()), json::array({"a", "b"}),
                 "r", json(), "", json::object());
  ASSERT_TRUE(a.id);
  EXPECT_EQ(answer(con, clock, *a.id, "b")["revision"],
            (json{{"seam", "none"}, {"reason", "no revision seam for agenda_block"}}));
}

TEST_F(inbox_questions, AnswerOnAPlanningCaseIsNewMaterial) {
  namespace tw = kavio::agenda::tomorrow_work;
  const auto ag = agenda("2026-03-02");
  const auto id = tw::ensure_case(con, clock, ag);
  auto a = admit(con, clock, "Which first step?", "planning_case:" + std::to_string(id), json::array({"Draft", "Call"}),
                 "Draft", json(), "tomorrow_work.question", json::object());
  ASSERT_TRUE(a.id);
  // Writes what the asker would leave in the payload: the question's id and its text, without
  // which the case counts as having dropped it. The digest gets a non-null value so that its
  // clearing by the answer can be seen.
  auto p = json::parse(*con.scalar_text("SELECT operation_payload FROM responsibilities WHERE id = ?", {id}));
  p["inbox_question_id"] = *a.id;
  p["question_text"] = "Which first step?";
  p["planning_basis_digest"] = "d";
  con.exec("UPDATE responsibilities SET state = 'waiting_owner', operation_payload = ? WHERE id = ?", {p.dump(), id});
  con.commit();
  const auto updated = *con.scalar_text("SELECT updated_at FROM responsibilities WHERE id = ?", {id});
  EXPECT_EQ(answer(con, clock, *a.id, "Call")["revision"],
            (json{{"seam", "tomorrow_work.mark_new_material"}, {"case", id}, {"outcome", "new_material"}}));
  p = json::parse(*con.scalar_text("SELECT operation_payload FROM responsibilities WHERE id = ?", {id}));
  EXPECT_TRUE(p["planning_basis_digest"].is_null());
  EXPECT_EQ(p["new_material"]["reason"], "inbox:" + std::to_string(*a.id));
  // The back-off timers keep running: the row's time is left alone.
  EXPECT_EQ(*con.scalar_text("SELECT updated_at FROM responsibilities WHERE id = ?", {id}), updated);
  EXPECT_EQ(col(*a.id, "stage"), "answered");
}

TEST_F(inbox_questions, WithdrawAndDigest) {
  auto empty = routes::get_inbox(con, clock);
  EXPECT_EQ(empty.body["questions"], json::array());
  EXPECT_EQ(empty.body["counts"], (json{{"open", 0}, {"answered", 0}, {"withdrawn", 0}, {"expired", 0}}));
  const auto q = ask(ask_case());
  // A boolean or float id is no question id, even where it would convert to 1. The result is
  // false, not an exception.
  EXPECT_FALSE(withdraw(con, clock, json(true)));
  EXPECT_FALSE(withdraw(con, clock, json(1.0)));
  // The hours are rounded, so 23.6 reads as 24h and not as a day.
  util::FixedClock later{clock.now() + std::chrono::minutes(23 * 60 + 36)};   // 23.6 h
  json d = digest(con, later);
  ASSERT_EQ(d["questions"].size(), 1u);
  EXPECT_EQ(d["questions"][0]["question"], "Is Jo Marsh coming?");
  EXPECT_EQ(d["questions"][0]["age"], "24h ago");
  EXPECT_EQ(digest(con, clock)["questions"][0]["age"], "just now");
  // Two and a half days read as 2d, not 3d.
  util::FixedClock days{clock.now() + std::chrono::hours(60)};   // 2.5 d
  EXPECT_EQ(digest(con, days)["questions"][0]["age"], "2d ago");
  EXPECT_TRUE(withdraw(con, clock, q, "withdrawn_on_request"));
  // False because the question is already closed; the first withdrawal stands.
  EXPECT_FALSE(withdraw(con, clock, q));
  d = digest(con, clock);
  EXPECT_EQ(d["counts"], (json{{"open", 0}, {"answered", 0}, {"withdrawn", 1}, {"expired", 0}}));
}

TEST_F(inbox_questions, RouteBodies) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const auto q = ask(ask_case());
  // Ordered by how far each body gets: its shape, then the type of the id, then whether the
  // question exists, and last the choice. An unknown id gives 404, while a malformed one gives
  // 400.
  const std::vector<Case> answer_cases = {
      {"[1]", 400, "expected JSON {id, choice}"},
      {"nope", 400, "expected JSON {id, choice}"},
      {R"({"id": true, "choice": 0})", 400, "id must be a number"},
      {R"({"id": 12.0, "choice": 0})", 400, "id must be a number"},
      {R"({"id": 999, "choice": 0})", 404, "nothing is waiting under that number"},
      {R"({"id": )" + std::to_string(q) + R"(, "choice": true})", 400, "choice must be one of the offered answers"},
      {R"({"id": )" + std::to_string(q) + R"(, "choice": 7})", 400, "choice must be one of the offered answers"},
  };
  for (const auto& c : answer_cases) {
    auto a = routes::post_answer(con, clock, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, (json{{"error", c.error}})) << c.body;
  }
  // None of the refused bodies touched the question, so it can still be answered below.
  EXPECT_EQ(col(q, "stage"), "open");
  const std::vector<Case> withdraw_cases = {
      {"3", 400, "expected JSON {id}"},
      {R"({"id": "3"})", 400, "id must be a number"},
      {R"({"id": 999})", 404, "nothing is waiting under that number"},
  };
  for (const auto& c : withdraw_cases) {
    auto a = routes::post_withdraw(con, clock, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, (json{{"error", c.error}})) << c.body;
  }
  // "no" matches the label "No". This was the only open question, so none remain.
  auto ok = routes::post_answer(con, clock, R"({"id": )" + std::to_string(q) + R"(, "choice": "no"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["remaining"], 0);
  // A known but closed question gives 409, unlike the 404 for an unknown id.
  auto closed = routes::post_withdraw(con, clock, R"({"id": )" + std::to_string(q) + "}");
  EXPECT_EQ(closed.status, 409);
  EXPECT_EQ(closed.body, (json{{"error", "that question is already closed"}}));
}

TEST_F(inbox_questions, ReconcileClosesWhatNoLongerGatesADecision) {
  struct Case {
    const char* name;
    std::function<void(std::int64_t case_id, std::int64_t qid)> change;
    const char* stage;
    const char* reason;
  };
  // The settled row keeps the question's id in the result, so it is the state that closes it. The
  // observation in "answered elsewhere" has evidence beginning "owner:responsibility:", not the
  // "owner:inbox:" an inbox answer leaves. In "moved on" the result is a bare JSON text, which
  // cannot hold an id.
  const std::vector<Case> cases = {
      {"still carried", [](std::int64_t, std::int64_t) {}, "open", "<null>"},
      {"settled", [&](std::int64_t c, std::int64_t q) { rs::transition(con, clock, c, "done", {json{{"inbox_question_id", q}}}); },
       "withdrawn", "decision_settled"},
      {"missing", [&](std::int64_t c, std::int64_t) {
         con.exec("DELETE FROM responsibilities WHERE id = ?", {c});
         con.commit();
       }, "withdrawn", "decision_missing"},
      {"answered elsewhere", [&](std::int64_t c, std::int64_t) { rs::record_observation(con, clock, c, "unknown", "owner:responsibility:1"); },
       "withdrawn", "owner_answered_elsewhere"},
      {"moved on", [&](std::int64_t c, std::int64_t) { rs::transition(con, clock, c, "waiting_owner", {json("text")}); },
       "withdrawn", "case_moved_on"},
  };
  std::int64_t node = 300;
  // Each row gets its own node, case and question. The questions of earlier rows stay in the
  // table, and the one still carried remains open through the later reconcile calls.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    const auto c = ask_case(++node);
    const auto q = ask(c);
    t.change(c, q);
    reconcile(con, clock);
    EXPECT_EQ(col(q, "stage"), t.stage);
    EXPECT_EQ(col(q, "withdraw_reason"), t.reason);
  }
}

TEST_F(inbox_questions, UnreadableJsonColumnsReadAsEmpty) {
  const auto q = ask(ask_case());
  // Neither value parses as JSON. The digest still lists the question, with an empty list of
  // choices, instead of failing as a whole.
  con.exec("UPDATE inbox_questions SET choices = 'x', source_refs = '{' WHERE id = ?", {q});
  con.commit();
  EXPECT_EQ(digest(con, clock)["questions"][0]["choices"], json::array());
  EXPECT_EQ(latest_answer(con, "consequence.ask", "graph_node:7"), std::nullopt);
}

}  // namespace
}  // namespace kavio::inbox
