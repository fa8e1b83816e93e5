// The in-tray routes through the real window server: the question inbox and
// the cases that wait for the owner's word, on a real database file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/wiring.hpp"
#include "actions/executors/internal.hpp"
#include "views/agency_view.hpp"
#include "actions/ledger.hpp"
#include "agenda/baseline.hpp"
#include "agenda/planner/day_planner.hpp"
#include "agenda/store.hpp"
#include "agenda/tomorrow/tomorrow_work.hpp"
#include "actions/registry.hpp"
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "graph/utility.hpp"
#include "preparation/replies.hpp"
#include "privacy/vault.hpp"
#include "responsibility/case_jobs.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/process.hpp"
#include "util/testing.hpp"
#include "routes/agency.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace ws = kavio::webserver;
namespace rs = kavio::responsibility;
using ws::testing::Client;
using ws::testing::request;
using nlohmann::ordered_json;

namespace {

constexpr const char* TOKEN = "tok123";
// The busy timeout of the tests that hold the write lock (the store's own is 30 s).
constexpr int BUSY_WAIT_MS = 1500;

// Fixture with a real server on its own thread and a second connection, con_, on the same database
// file. Tests seed and inspect rows through con_ and act through call(). The two sides share
// nothing but the file, so rows written through con_ must be committed before a request can see
// them, and a write transaction left open on con_ holds the server's writes back.
class OwnerWork : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is set before the server starts, so the home directory and the file-backed
    // keychain both lie in the temporary directory and the account running the tests is not
    // touched.
    env_.set("HOME", home_.str());
    env_.set("KAVIO_KEYCHAIN_FILE", (home_ / "kc.json").string());
    env_.set("KAVIO_KEYCHAIN", "file");
    db_ = kavio::store::testing::fresh_db_copy(home_.path() / "data");
    con_ = kavio::store::Db::open(db_);
    // This person is what the placeholder [[Contact1]] stands for throughout the tests: rows are
    // seeded with the placeholder, and replies are expected to show Jo Marsh.
    kavio::privacy::add_entity(con_, "Jo Marsh", "person", "contact");
    con_.commit();
    start();
  }
  // Builds the server from the fixture's current settings and begins serving. SetUp calls it once,
  // and restart_with_busy_timeout() calls it again on the same database. Port 0 asks the system
  // for a free port, so port_ has to be read again after a restart.
  void start() {
    ws::ServerParams p;
    p.port = 0;
    p.db_path = db_;
    p.cfg_path = (home_ / "config.yaml").string();
    p.token = std::string(TOKEN);
    // An empty optional keeps the store's own timeout; a test that holds the lock for the whole
    // request sets a shorter one.
    p.busy_timeout_ms = busy_timeout_ms_;
    server_ = ws::make_server(ordered_json::object(), std::move(p));
    port_ = server_->port();
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  // A server whose connections give up on a held lock after ms.
  void restart_with_busy_timeout(int ms) {
    // The old thread must be joined before start() assigns a new one, since assigning over a
    // joinable std::thread ends the program; shutdown() is what lets serve_forever() return so
    // that the join can finish.
    server_->shutdown();
    thread_.join();
    busy_timeout_ms_ = ms;
    start();
  }
  void TearDown() override {
    server_->shutdown();
    thread_.join();
  }
  struct Reply {
    int status;
    ordered_json body;
  };
  // One request on a connection of its own, which lets tests call this from several threads at
  // once. It carries the session cookie but no Origin header; the test of the Origin guard
  // therefore builds its request by hand. A reply that is not JSON gives a discarded value rather
  // than an exception.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    Client cl(port_);
    cl.set_timeout(60);   // a busy database answers after the 30 s busy timeout
    std::vector<std::string> headers = {"Host: 127.0.0.1:" + std::to_string(port_),
                                        std::string("Cookie: kavio_session=") + TOKEN};
    if (method == "POST") {
      headers.push_back("Content-Type: application/json");
      headers.push_back("Content-Length: " + std::to_string(body.size()));
    }
    cl.send(request(method, path, headers, body));
    auto r = cl.read_response();
    return {r.status, ordered_json::parse(r.body, nullptr, false)};
  }
  // Opens a case for the given operation and moves it to waiting_owner, the state in which the
  // owner's routes find it. Several tests pass a node number for which they made no node; those
  // about graph rejection pass a real one. The judgment holds the placeholder, so titles in
  // replies also show whether names were restored.
  std::int64_t waiting_case(const std::string& op, std::int64_t node) {
    rs::OpenCase c;
    c.source_node_id = node;
    c.source_changed_at = "2026-03-01T09:00:00Z";
    c.source_reason = "owner_input";
    c.judgment = "Ask whether [[Contact1]] comes";
    c.operation = op;
    const auto id = rs::open_case(con_, clock_, c);
    rs::transition(con_, clock_, id, "waiting_owner");
    return id;
  }
  // Reads one text value with id bound to the single placeholder. A missing value comes back as
  // the text <null>, so an expectation can name it instead of dereferencing an empty optional.
  std::string q(const char* sql, std::int64_t id) { return con_.scalar_text(sql, {id}).value_or("<null>"); }

  // The order of these members matters at the end of a test: they are destroyed from last to
  // first, so the database connection closes before the temporary directory that holds its file is
  // removed.
  kavio::util::testing::TempDir home_;
  kavio::util::testing::ScopedEnv env_;
  std::string db_;
  kavio::store::Db con_;
  kavio::util::SystemClock clock_;
  std::unique_ptr<ws::WindowServer> server_;
  std::optional<int> busy_timeout_ms_;
  std::thread thread_;
  int port_ = 0;
};

// Follows one question from the inbox to its case and back: the list shows it, the answer wakes
// the case, a second answer is refused. Then a question whose case does not point back at it is
// answered, which must withdraw the question instead of moving the case.
TEST_F(OwnerWork, InboxAnswerHandsTheAnswerToTheCase) {
  const auto c = waiting_case("ask", 7);
  con_.exec("INSERT INTO inbox_questions (created_at, question, question_key, gate_kind, gate_id, choices,"
            " default_reading) VALUES ('2026-03-01T09:00:00Z', 'Is [[Contact1]] coming?', 'is [[contact1]] coming?',"
            " 'responsibility', ?, '[\"Yes\", \"No\"]', 'Assume yes')",
            {c});
  const auto qid = con_.last_insert_rowid();
  con_.commit();
  // The link has to exist in both directions. The question names the case through gate_id, and
  // this second transition makes the case name the question; the question further down is left
  // without it on purpose and is treated as moved on.
  rs::transition(con_, clock_, c, "waiting_owner", {ordered_json{{"inbox_question_id", qid}}});

  auto inbox = call("GET", "/api/inbox");
  ASSERT_EQ(inbox.status, 200);
  ASSERT_EQ(inbox.body["questions"].size(), 1u);
  EXPECT_EQ(inbox.body["questions"][0]["question"], "Is Jo Marsh coming?");
  // The real name belongs to the reply alone: the stored question still holds the placeholder
  // after the list was served.
  EXPECT_EQ(q("SELECT question FROM inbox_questions WHERE id = ?", qid), "Is [[Contact1]] coming?");

  // The choice is given by position here, 0 meaning Yes. The later question is answered with the
  // choice's text, so both forms pass through the route.
  const std::string body = R"({"id": )" + std::to_string(qid) + R"(, "choice": 0})";
  auto a = call("POST", "/api/inbox/answer", body);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["revision"]["seam"], "responsibility.record_observation");
  EXPECT_EQ(a.body["remaining"], 0);
  auto k = *rs::get(con_, c);
  // An answer does not finish the case. It goes back to pending with the outcome retry, an
  // evidence reference naming the question, and a wake-up time equal to the time of the update, so
  // it can be taken up at once.
  EXPECT_EQ(k["state"], "pending");
  EXPECT_EQ(k["result"]["outcome"], "retry");
  EXPECT_EQ(k["result"]["evidence_ref"], "owner:inbox:" + std::to_string(qid));
  EXPECT_EQ(k["next_wakeup"], k["updated_at"]);   // due now
  // The same body again meets a closed question, and the 409 shows that a repeated tap is not
  // recorded as a second answer.
  auto again = call("POST", "/api/inbox/answer", body);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, (ordered_json{{"error", "that question is already closed"}}));

  // A question its case no longer names.
  const auto c2 = waiting_case("ask", 8);
  con_.exec("INSERT INTO inbox_questions (created_at, question, question_key, gate_kind, gate_id, choices,"
            " default_reading) VALUES ('2026-03-01T09:00:00Z', 'Other?', 'other?', 'responsibility', ?, '[\"a\", \"b\"]', 'r')",
            {c2});
  const auto q2 = con_.last_insert_rowid();
  con_.commit();
  auto moved = call("POST", "/api/inbox/answer", R"({"id": )" + std::to_string(q2) + R"(, "choice": "a"})");
  EXPECT_EQ(moved.status, 409);
  EXPECT_EQ(moved.body, (ordered_json{{"error", "that decision has moved on; the earlier reading was kept"}}));
  // Both columns are joined into one text to check them in a single read; if either were NULL the
  // whole expression would be NULL and q() would return <null>.
  EXPECT_EQ(q("SELECT stage || ' ' || withdraw_reason FROM inbox_questions WHERE id = ?", q2), "withdrawn case_moved_on");
}

TEST_F(OwnerWork, ASecondInboxReadWhileOneRunsSharesItsAnswer) {
  // The first read's reconciliation waits for the write lock held here.
  con_.exec("INSERT INTO inbox_questions (created_at, question, question_key, gate_kind, gate_id, choices,"
            " default_reading) VALUES ('2026-03-01T09:00:00Z', 'Q', 'q', 'responsibility', 999, '[]', 'r')");
  con_.commit();
  // A separate connection takes the write lock, so the first read stays inside its reconciliation
  // long enough for the second to arrive.
  kavio::store::Db holder = kavio::store::Db::open(db_);
  holder.begin_immediate();
  // Whichever read arrives second waits for the first one's answer.
  Reply a, b;
  std::thread first([&] { a = call("GET", "/api/inbox"); });
  std::thread second([&] { b = call("GET", "/api/inbox"); });
  // This is an EXPECT and not an ASSERT because the test must go on to the rollback and the joins:
  // returning here would destroy two joinable threads, which ends the program.
  EXPECT_TRUE(kavio::testing::peers::wait_until([&] { return server_->heavy_reads_waiting() == 1; }));
  // The lock is released before the joins. The other way round, the test would sit in join() while
  // the server waits for the lock this same thread holds.
  holder.rollback();
  first.join();
  second.join();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b.status, 200);
  // Equal bodies are the visible sign of sharing; the waiting count of 1 above shows that the
  // second request really did queue behind the first.
  EXPECT_EQ(a.body, b.body);
}

// Covers the report of what came of a case: malformed reports change nothing, a good one closes
// the case and its gap, a late one is refused, and a question put to the owner needs an answer
// with words in it.
TEST_F(OwnerWork, ObserveRoute) {
  const auto c = waiting_case("investigate", 9);
  con_.exec("INSERT INTO gaps (kind, key, title, opened_at, changed_at) VALUES ('k', 'g', 't', 'x', 'x')");
  const auto gap = con_.last_insert_rowid();
  // The state and the gap are written directly, which puts the case where the test needs it
  // without running the steps that normally lead there.
  con_.exec("UPDATE responsibilities SET state = 'waiting_evidence', gap_id = ? WHERE id = ?", {gap, c});
  con_.commit();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // One character over the limit of 500, so the boundary itself is what is refused.
  const std::string big(501, 'x');
  // An id must be a JSON integer: true and 12.0 are both turned down with the same words. The last
  // row is well formed but names no case, which is a 404 and not a 400.
  const std::vector<Case> bad = {
      {"[]", 400, "expected JSON {id, outcome, detail}"},
      {R"({"id": true, "outcome": "done"})", 400, "id must be a number"},
      {R"({"id": 12.0, "outcome": "done"})", 400, "id must be a number"},
      {R"({"id": 1, "outcome": "maybe"})", 400, "outcome must be done, blocked, retry or unknown"},
      {R"({"id": 1, "outcome": "done", "detail": ")" + big + "\"}", 400, "detail must be at most 500 characters"},
      {R"({"id": 4040, "outcome": "done"})", 404, "nothing is waiting under that number"},
  };
  for (const auto& b : bad) {
    auto r = call("POST", "/api/responsibilities/observe", b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
    EXPECT_EQ(r.body, (ordered_json{{"error", b.error}})) << b.body;
  }
  // After all the refusals the case is still where it was, so none of them acted before checking.
  EXPECT_EQ(q("SELECT state FROM responsibilities WHERE id = ?", c), "waiting_evidence");

  auto listed = call("GET", "/api/responsibilities");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body["pending"].size(), 1u);
  EXPECT_EQ(listed.body["pending"][0]["kind"], "Waiting for more evidence");
  EXPECT_EQ(listed.body["pending"][0]["title"], "Ask whether Jo Marsh comes");
  // A case waiting for evidence is listed for the owner to see, yet it is marked as one that takes
  // no answer.
  EXPECT_EQ(listed.body["pending"][0]["can_answer"], false);

  // No detail is sent, and for an investigate case that is accepted. Contrast the ask case at the
  // end, where a detail made of spaces counts as no answer.
  auto ok = call("POST", "/api/responsibilities/observe", R"({"id": )" + std::to_string(c) + R"(, "outcome": "done"})");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, (ordered_json{{"ok", true}, {"remaining", 0}, {"state", "done"}}));
  // The gap was tied to the case through gap_id, so finishing the case as done closes it as
  // resolved in the same request.
  EXPECT_EQ(q("SELECT close_reason FROM gaps WHERE id = ?", gap), "resolved");
  // The case is finished by now, so a late retry must neither reopen it nor replace the recorded
  // state.
  auto late = call("POST", "/api/responsibilities/observe", R"({"id": )" + std::to_string(c) + R"(, "outcome": "retry"})");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, (ordered_json{{"error", "that case is no longer waiting"}}));
  EXPECT_EQ(q("SELECT state FROM responsibilities WHERE id = ?", c), "done");

  const auto ask = waiting_case("ask", 10);
  auto blank = call("POST", "/api/responsibilities/observe", R"({"id": )" + std::to_string(ask) + R"(, "outcome": "retry", "detail": "  "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, (ordered_json{{"error", "an answer is required for this question"}}));
}

// A node the owner rejects retires the action-free cases resting on it.
TEST_F(OwnerWork, GraphRejectionRetiresTheCasesOfTheNode) {
  // A real node is needed here, because the route rejects the node itself and then looks for the
  // cases whose source it is.
  const auto node = kavio::graph::upsert_node(con_, clock_, "event", "trip-1");
  con_.commit();
  const auto c = waiting_case("investigate", node);
  auto r = call("POST", "/api/graph/reject", R"({"kind": "node", "id": )" + std::to_string(node) + "}");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  auto k = *rs::get(con_, c);
  // The case ends as cancelled rather than done, with the rejection recorded both as the change of
  // its premise and as one entry in its corrections.
  EXPECT_EQ(k["state"], "cancelled");
  EXPECT_EQ(k["result"]["premise_change"], "rejected");
  EXPECT_EQ(k["correction"].size(), 1u);
}

// A rejection retires the case, its action and its gap in the same
// transaction as the node's status: a refused gap close undoes all of it.
TEST_F(OwnerWork, GraphRejectionAndItsRetiredWorkCommitTogether) {
  const auto node = kavio::graph::upsert_node(con_, clock_, "event", "trip-2");
  // An action and a gap are attached to this case, so the rejection has four rows to change: the
  // node, the case, the action and the gap.
  const auto c = waiting_case("propose_action", node);
  con_.exec("INSERT INTO action_outbox (created_at, updated_at, action_type, params, status, disposition)"
            " VALUES ('2026-03-01T09:00:00Z', '2026-03-01T09:00:00Z', 'email.send', '{}', 'proposed', 'notify_confirm')");
  const auto action = con_.last_insert_rowid();
  con_.exec("INSERT INTO gaps (kind, key, title, opened_at, changed_at) VALUES ('k', 'trip-2', 't', 'x', 'x')");
  const auto gap = con_.last_insert_rowid();
  con_.exec("UPDATE responsibilities SET action_id = ?, gap_id = ? WHERE id = ?", {action, gap, c});
  // The trigger aborts any update of gaps. That makes one part of the retirement fail inside the
  // database, with no change to the code under test.
  con_.exec("CREATE TRIGGER refuse_gap_close BEFORE UPDATE ON gaps BEGIN SELECT RAISE(ABORT, 'refused'); END");
  con_.commit();
  const std::string body = R"({"kind": "node", "id": )" + std::to_string(node) + "}";

  auto r = call("POST", "/api/graph/reject", body);
  // The failure has to reach the caller as a 500; answering success with the gap left open would
  // hide work that was only half retired.
  EXPECT_EQ(r.status, 500) << r.body.dump();
  // The five reads below check that each row, and the owner's correction mark on the node, is as
  // it was before the request. A single changed value would mean that some part had been committed
  // on its own.
  EXPECT_EQ(q("SELECT status FROM graph_nodes WHERE id = ?", node), "active");
  EXPECT_EQ(q("SELECT json_extract(props, '$.owner_corrected') FROM graph_nodes WHERE id = ?", node), "<null>");
  EXPECT_EQ(q("SELECT state FROM responsibilities WHERE id = ?", c), "waiting_owner");
  EXPECT_EQ(q("SELECT status FROM action_outbox WHERE id = ?", action), "proposed");
  EXPECT_EQ(q("SELECT COALESCE(close_reason, 'open') FROM gaps WHERE id = ?", gap), "open");

  // With the trigger gone the very same body succeeds, so the earlier failure came from the
  // trigger and left nothing behind that blocks a second try.
  con_.exec("DROP TRIGGER refuse_gap_close");
  con_.commit();
  r = call("POST", "/api/graph/reject", body);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(q("SELECT status FROM graph_nodes WHERE id = ?", node), "rejected");
  EXPECT_EQ(q("SELECT state FROM responsibilities WHERE id = ?", c), "cancelled");
  EXPECT_EQ(q("SELECT status FROM action_outbox WHERE id = ?", action), "rejected");
  // The gap closes as superseded, since its question fell away, and not as resolved, the reason
  // given when a case is reported done.
  EXPECT_EQ(q("SELECT close_reason FROM gaps WHERE id = ?", gap), "superseded");
}

// A promise node's correction lands on its source row too; a confirmed
// connection loses its validity window.
TEST_F(OwnerWork, CorrectingAPromiseNodeCorrectsThePromiseAndConfirmingAnEdgeClearsItsWindow) {
  con_.exec("INSERT INTO promises (made_to, what, made_on) VALUES ('[[Contact1]]', 'send the slides', '2026-03-01')");
  const auto promise = con_.last_insert_rowid();
  kavio::graph::Fields f;
  f.label = "send the slides";
  // The node names its promise row both in its key and in its evidence, next to a reference to a
  // message. The correction has to find its way from the node to that row.
  f.evidence = {"messages:x", "promises:" + std::to_string(promise)};
  const auto node = kavio::graph::upsert_node(con_, clock_, "promise", "promise:" + std::to_string(promise),
                                              ordered_json::object(), f);
  const auto other = kavio::graph::upsert_node(con_, clock_, "place", "office");
  kavio::graph::Fields e;
  // The connection starts with both ends of its validity window set, so that clearing them can be
  // seen afterwards.
  e.valid_from = "2026-01-01T00:00:00Z";
  e.valid_until = "2026-02-01T00:00:00Z";
  const auto edge = kavio::graph::add_edge(con_, clock_, node, other, "at", ordered_json::object(), e);
  con_.commit();

  auto r = call("POST", "/api/graph/correct",
                R"({"kind": "node", "id": )" + std::to_string(node) + R"(, "value": " send the final slides "})");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body, (ordered_json{{"ok", true}, {"applied_to", "graph"}, {"note", "Updated in the graph."}}));
  // The trailing 1 is user_confirmed: the owner's wording also marks the promise as confirmed.
  EXPECT_EQ(q("SELECT what || ' ' || user_confirmed FROM promises WHERE id = ?", promise), "send the final slides 1");
  EXPECT_EQ(q("SELECT label FROM graph_nodes WHERE id = ?", node), "send the final slides");

  r = call("POST", "/api/graph/confirm", R"({"kind": "edge", "id": )" + std::to_string(edge) + "}");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // In SQL, joining text with NULL gives NULL, so the two dates go through COALESCE first. The
  // expected text reads as no start, no end, confirmed.
  EXPECT_EQ(q("SELECT COALESCE(valid_from, 'none') || ' ' || COALESCE(valid_until, 'none') || ' ' || user_confirmed "
              "FROM graph_edges WHERE id = ?", edge),
            "none none 1");
}

// The mind surface's read log through the window: newest receipts first with
// their anchors and paths decoded, and the drawn view focused on the goal.
TEST_F(OwnerWork, GraphLookupsAnswerTheNewestReceiptsAndTheDrawnView) {
  // Seeds 250 receipts dated 2020 in one statement: the recursive part counts from 1 to 250. The
  // number must exceed 200, or the default limit checked at the end would have nothing to cut off.
  con_.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
      "INSERT INTO graph_lookups(at, query_id, consumer) SELECT '2020-01-01T00:00:00Z', 'old', 'x' FROM n");
  kavio::graph::Fields f;
  f.label = "Run a 5k";
  f.confidence = 0.9;
  f.evidence = {"goal:1"};
  const auto goal = kavio::graph::upsert_node(con_, clock_, "goal", "goal:1", f);
  f.label = "Pat";
  f.evidence = {"person:pat"};
  const auto pat = kavio::graph::upsert_node(con_, clock_, "person", "pat", f);
  kavio::graph::Fields e;
  e.confidence = 0.9;
  kavio::graph::add_edge(con_, clock_, pat, goal, "pursues", ordered_json::object(), e);
  con_.commit();
  // Asking for the goal's connections leaves a receipt dated now. Against rows from 2020 it must
  // come first in the list, and the entry after it must be an old one.
  kavio::graph::utility::query(con_, "chat.connected_context", {goal});

  auto r = call("GET", "/api/graph/lookups?limit=5&include_graph=1");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  ASSERT_TRUE(r.body.is_object());
  // The reply keeps the order of its keys, and graph is expected ahead of lookups.
  EXPECT_EQ(r.body.begin().key(), "graph");
  ASSERT_EQ(r.body["lookups"].size(), 5u);
  const auto& newest = r.body["lookups"][0];
  EXPECT_EQ(newest["query_id"], "chat.connected_context");
  // Anchors and path are checked as JSON values, an array holding the goal's number and an array
  // of one step, the connection from Pat to the goal. Text holding encoded JSON would fail here.
  EXPECT_EQ(newest["anchor_ids"], (ordered_json{goal}));
  ASSERT_EQ(newest["path"].size(), 1u);
  EXPECT_EQ(r.body["lookups"][1]["query_id"], "old");
  EXPECT_EQ(r.body["graph"]["focus"], goal);
  bool goal_drawn = false;
  // The flag is accumulated over the nodes because their order is not part of what is checked; the
  // goal has to appear once with its label.
  for (const auto& n : r.body["graph"]["nodes"]) goal_drawn = goal_drawn || (n["id"] == goal && n["label"] == "Run a 5k");
  EXPECT_TRUE(goal_drawn) << r.body["graph"].dump();
  // With more than 250 receipts stored, the sizes show how the limit is read: text that is not a
  // number falls back to 200, and 0 is raised to 1. Without include_graph the graph field is null.
  EXPECT_EQ(call("GET", "/api/graph/lookups?limit=abc").body["lookups"].size(), 200u);
  EXPECT_EQ(call("GET", "/api/graph/lookups?limit=0").body["lookups"].size(), 1u);
  EXPECT_TRUE(call("GET", "/api/graph/lookups").body["graph"].is_null());
}


// Checks that an action which has run is not shown as finished work: the case still waits to learn
// what came of it, and the linked view finds the action through the message it rests on.
TEST_F(OwnerWork, DayWorkShowsAnExecutedActionAsWaitingOnWhatHappened) {
  const auto c = waiting_case("propose_action", 11);
  con_.exec("INSERT INTO action_outbox (created_at, updated_at, action_type, params, status, disposition, source_refs,"
            " executed_at) VALUES ('2026-03-01T09:00:00Z', '2026-03-01T09:00:00Z', 'email.send', '{}', 'executed',"
            " 'notify_confirm', '[\"messages:4\"]', '2026-03-01T09:00:00Z')");
  const auto a = con_.last_insert_rowid();
  con_.commit();
  // The action's number is the fourth field of the transition's details, so the three before it
  // are passed as empty. This leaves the case in waiting_action although its action already reads
  // executed, the mismatch the route has to settle.
  rs::transition(con_, clock_, c, "waiting_action", {std::nullopt, std::nullopt, std::nullopt, a});

  auto r = call("GET", "/api/day/work");
  ASSERT_EQ(r.status, 200);
  // The route settles the receipt first: the case waits on the outcome, not on the action.
  ASSERT_EQ(r.body["waiting"].size(), 1u) << r.body.dump();
  const auto& item = r.body["waiting"][0];
  EXPECT_EQ(item["id"], c);
  EXPECT_EQ(item["title"], "Ask whether Jo Marsh comes");
  EXPECT_EQ(item["execution"], "Kavio did this");
  // The reply keeps two facts apart: the action ran, and its outcome is still unknown, which is
  // given as null.
  EXPECT_EQ(item["ran"], true);
  EXPECT_TRUE(item["outcome"].is_null());
  EXPECT_EQ(q("SELECT state FROM responsibilities WHERE id = ?", c), "waiting_evidence");
  EXPECT_EQ(r.body["counts"]["waiting"], 1);

  // The reference is percent-encoded in the target, %3A being the colon, so it must be decoded to
  // messages:4 before it can match the stored source reference.
  auto linked = call("GET", "/api/day/work/linked?source_ref=messages%3A4&block_id=3a");
  ASSERT_EQ(linked.status, 200);
  EXPECT_EQ(linked.body["actions"].size(), 1u);
  EXPECT_TRUE(linked.body["removal"].is_null());
  // The first reference decodes to a lone percent sign, a wildcard if it reached a LIKE pattern,
  // and the second carries an SQL condition behind a valid number. The last two give no reference
  // at all. In all four cases the answer is an ordinary 200 that says nothing is recorded.
  for (const char* path : {"/api/day/work/linked?source_ref=%25", "/api/day/work/linked?source_ref=messages%3A1%20OR%201%3D1",
                           "/api/day/work/linked?block_id=3a", "/api/day/work/linked"}) {
    auto none = call("GET", path);
    EXPECT_EQ(none.status, 200) << path;
    EXPECT_EQ(none.body["recorded"], false) << path;
  }
}

// A reply case with two saved options on Sam's mail, prepared through the
// reply room with a scripted writer and reviewer.
std::int64_t ow_reply_case(kavio::store::Db& con, const kavio::util::Clock& clock, const std::string& key,
                           const std::string& ts, const std::string& from = "Sam Reed <sam@example.org>") {
  con.exec("INSERT INTO messages (source, source_record_id, sender_raw, sender_name, ts, body, subject,"
           " provider_identity, processed) VALUES ('mail', ?, ?, 'Sam Reed', ?,"
           " 'Are you free on Friday?', 'Friday', 'acct-1', 1)",
           {key, from, ts});
  // The row number is read right after the insert, since any later insert on this connection would
  // replace it. The node, the case and the reply all refer to the message by this text.
  const std::string ref = "messages:" + std::to_string(con.last_insert_rowid());
  con.commit();
  kavio::graph::Fields f;
  f.label = "Friday plan";
  f.evidence = {ref};
  const auto node = kavio::graph::upsert_node(con, clock, "task", "task:" + key, ordered_json::object(), f);
  rs::OpenCase c;
  c.source_node_id = node;
  // The case takes its time from the change recorded for the node rather than from the clock, so
  // the two agree. The dereference relies on the node having been recorded as a change by the call
  // above.
  c.source_changed_at = *con.scalar_text("SELECT at FROM graph_changes WHERE node_id = ?", {node});
  c.source_reason = "node_new";
  c.judgment = "Sam asked about Friday";
  c.operation = "reply";
  // The payload names the message the reply answers; the evidence below repeats the same
  // reference.
  c.operation_payload = ordered_json{{"reply_anchor_refs", {ref}}};
  c.evidence = {ref};
  const auto id = rs::open_case(con, clock, c);
  // The case must be in working before the reply room is asked to prepare it, and a successful
  // preparation takes it on to waiting_owner, as the check below expects.
  rs::transition(con, clock, id, "working");
  kavio::preparation::replies::PrepareSeams seams;
  // Stands in for the model that writes the replies and returns the same two options each time, so
  // the tests know what is on offer without calling a model.
  seams.generate = [](const ordered_json&) {
    return ordered_json{{"locale", "en"},
                        {"tone", "casual"},
                        {"options",
                         {{{"label", "Confirm"}, {"body", "Friday works."}},
                          {{"label", "Ask"}, {"body", "What time suits you?"}}}}};
  };
  seams.review = [](const ordered_json&) { return ordered_json{{"verdict", "useful"}, {"reason", "Answers Sam."}}; };
  EXPECT_EQ(kavio::preparation::replies::prepare_reply(con, ordered_json::object(), clock, id, "Answer Sam", {}, seams),
            "waiting_owner");
  return id;
}

TEST_F(OwnerWork, ReplyOptionsAreListedDecidedAndRetiredThroughTheRoutes) {
  // Reconciliation retires moved-on options through the reply room, as the core installs it.
  kavio::responsibility::set_stale_reply_retirement([](kavio::store::Db& c, const kavio::util::Clock& k) -> std::int64_t {
    // The hook passes straight through to the reply room, so the retirement seen in this test is
    // the real one.
    return kavio::preparation::replies::retire_stale_replies(c, k);
  });
  // The hook belongs to the whole program and not to this test. Clearing it in a destructor also
  // covers the early return of a failed ASSERT, after which later tests would otherwise inherit
  // it.
  struct Uninstall {
    ~Uninstall() { kavio::responsibility::set_stale_reply_retirement(nullptr); }
  } uninstall;
  const auto c = ow_reply_case(con_, clock_, "r1", "2026-03-01T09:00:00Z");
  // Two cases are prepared in the same way, but the second is about a mail from Ana, and the
  // message she sends next makes its options out of date. The first case is the control that has
  // to stay on offer.
  const auto moved = ow_reply_case(con_, clock_, "r2", "2026-03-01T09:05:00Z", "Ana Ruiz <ana@example.org>");
  // Ana writes again before the list is read.
  con_.exec("INSERT INTO messages (source, source_record_id, sender_raw, sender_name, ts, body, subject,"
            " provider_identity, processed) VALUES ('mail', 'r3', 'Ana Ruiz <ana@example.org>', 'Ana Ruiz',"
            " '2026-03-01T09:30:00Z', 'Or Saturday?', 'Friday', 'acct-1', 1)");
  con_.commit();

  // Reading the list is what triggers the retirement; no other request is made between Ana's new
  // message and the checks on her case.
  auto listed = call("GET", "/api/responsibilities");
  ASSERT_EQ(listed.status, 200);
  // The case is looked up by its number because the list's order is not relied on. If it is
  // absent, item stays null and the ASSERT below stops the test with the whole reply printed.
  ordered_json item;
  for (const auto& i : listed.body["pending"])
    if (i["id"] == c) item = i;
  ASSERT_TRUE(item.is_object()) << listed.body.dump();
  EXPECT_EQ(item["kind"], "Reply options");
  EXPECT_EQ(item["reply"]["recipient"], "sam@example.org");
  EXPECT_EQ(item["reply"]["options"][0]["id"], "direct");
  // The revision identifies the options as they were shown. A decision has to send it back, so
  // that the owner cannot decide on replies other than the ones on the screen.
  const std::string revision = item["reply"]["revision"];
  EXPECT_FALSE(revision.empty());
  auto parked = *rs::get(con_, moved);
  // The outdated case is set aside to wait for evidence instead of being cancelled, and its latest
  // step records the retirement by name.
  EXPECT_EQ(parked["state"], "waiting_evidence");
  EXPECT_EQ(parked["result"]["outcome"], "reply_options_retired");
  EXPECT_EQ(q("SELECT tool FROM agent_steps WHERE responsibility_id = ? ORDER BY seq DESC LIMIT 1", moved),
            "reply_choices_retired");

  const std::string id = std::to_string(c);
  // An old revision is refused even for a dismissal, which would send nothing.
  auto stale = call("POST", "/api/responsibilities/reply/decide",
                    R"({"id": )" + id + R"(, "decision": "dismiss", "revision": "old"})");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body["error"], "the displayed replies changed; reload before deciding");
  // This body has both an unknown option and a wrong revision; the answer speaks of the option, so
  // that is what is checked first.
  auto third = call("POST", "/api/responsibilities/reply", R"({"id": )" + id + R"(, "option_id": "third", "revision": "x"})");
  EXPECT_EQ(third.status, 400);
  EXPECT_EQ(third.body["error"], "unknown reply option");
  auto gone = call("POST", "/api/responsibilities/reply", R"({"id": 999999, "option_id": "direct", "revision": "x"})");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body["error"], "no reply is waiting under that number");
  // No sending connection is configured, so the tap is refused with the gate's reason.
  auto refused = call("POST", "/api/responsibilities/reply",
                      R"({"id": )" + id + R"(, "option_id": "direct", "revision": ")" + revision + R"("})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["error"], "The sending account changed or the source account is unverified.");
  // The refused send left the offer as it was: the same revision is still accepted here, and the
  // case ends as cancelled.
  auto dismissed = call("POST", "/api/responsibilities/reply/decide",
                        R"({"id": )" + id + R"(, "decision": "dismiss", "revision": ")" + revision + R"("})");
  EXPECT_EQ(dismissed.status, 200);
  EXPECT_EQ(dismissed.body["state"], "cancelled");
}

// The owner's "Do it" / "Leave it" on waiting actions.
std::int64_t propose_for_owner(kavio::store::Db& con, const kavio::util::Clock& clock, const std::string& type,
                               const ordered_json& params, std::vector<std::string> codes, bool tainted,
                               std::vector<std::string> source_refs = {}) {
  // Puts one action in the ledger the way the program does, instead of inserting the row by hand.
  // The tainted flag also decides the proposer: kavio for material from connected sources, user
  // for the owner's own request.
  kavio::actions::ledger::Proposal p;
  p.action_type = type;
  p.params = params;
  p.reason_codes = std::move(codes);
  p.tainted = tainted;
  p.proposed_by = tainted ? "kavio" : "user";
  p.source_refs = std::move(source_refs);
  return kavio::actions::ledger::propose_action(con, clock, p);
}

// Drafts an email with the program itself, run as a separate process, then follows it through the
// window: how it is listed, which decisions are refused, and what a refusal by the owner leaves
// behind.
TEST_F(OwnerWork, AgencyListsAndLeavesAnEmailDraft) {
  // The owner's own draft, made by the program on this profile.
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  // This stops the test when the variable is unset, because building a std::string from a null
  // pointer further down would be undefined.
  ASSERT_NE(build, nullptr);
  // The child process inherits these two variables, which point it at the database and config file
  // that the running server uses.
  env_.set("QUENDO_DB", db_);
  env_.set("QUENDO_CONFIG", (home_ / "config.yaml").string());
  kavio::util::ProcessOptions o;
  o.timeout = std::chrono::milliseconds(120000);
  const auto drafted = kavio::util::run_process(
      {std::string(build) + "/core/kavio-core", "action", "draft-email", "bob@example.org", "See you at five",
       "--subject", "Friday"},
      o);
  ASSERT_EQ(drafted.exit_code, 0) << drafted.error_output;
  // The database is a fresh copy, so the draft gets number 1. The request bodies below rely on
  // that and write the number out.
  EXPECT_EQ(drafted.output, "email draft/action #1: proposed (conversation_confirm)\n");
  auto view = call("GET", "/api/agency");
  ASSERT_EQ(view.status, 200);
  ASSERT_EQ(view.body["pending"].size(), 1u);
  const auto& item = view.body["pending"][0];
  EXPECT_EQ(item["action_id"], 1);
  EXPECT_EQ(item["summary"], "Email to bob@example.org");
  EXPECT_EQ(item["do_it_label"], "Send");
  EXPECT_EQ(item["leave_it_label"], "Leave it");
  EXPECT_EQ(item["waiting_because"], "You haven't said Kavio can always do this, so it asks first.");
  // The policies are compared with the registry as it stands, order included, so a newly
  // registered action type must also appear in the view, in the same place.
  std::vector<std::string> order;
  for (const auto& p : view.body["policies"]) order.push_back(p["action_type"].get<std::string>());
  std::vector<std::string> registered;
  for (const auto& t : kavio::actions::registry::ACTION_TYPES()) registered.push_back(t.name);
  EXPECT_EQ(order, registered);
  EXPECT_EQ(view.body["policies"][0]["label"], "Using connected services");
  EXPECT_EQ(view.body["policies"][1]["label"], "Sending emails");
  EXPECT_EQ(view.body["policies"][1]["how_it_works"], "Asks first and talks it through with you before doing it.");
  EXPECT_EQ(view.body["recent"], ordered_json::array());

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // As elsewhere, true and 1.0 do not count as numbers. The reason is checked together with the
  // decision: mine is a known reason, yet it is refused with approve, and a reject needs one of
  // the four listed or none.
  const std::vector<Case> bad = {
      {"{", 400, "expected JSON {action_id, decision}"},
      {"[]", 400, "action_id must be a number"},
      {R"({"action_id": true, "decision": "reject"})", 400, "action_id must be a number"},
      {R"({"action_id": 1.0, "decision": "reject"})", 400, "action_id must be a number"},
      {R"({"action_id": 1, "decision": "maybe"})", 400, "decision must be approve or reject"},
      {R"({"action_id": 1, "decision": "approve", "reason": "mine"})", 400,
       "reason must be one of not_needed, mine, wrong_kind, already_done, with reject"},
      {R"({"action_id": 1, "decision": "reject", "reason": "other"})", 400,
       "reason must be one of not_needed, mine, wrong_kind, already_done, with reject"},
      {R"({"action_id": 1, "decision": "reject", "reason": true})", 400,
       "reason must be one of not_needed, mine, wrong_kind, already_done, with reject"},
      {R"({"action_id": 99, "decision": "reject"})", 404, "nothing is waiting under that number"},
  };
  for (const auto& b : bad) {
    auto r = call("POST", "/api/agency/decide", b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
    EXPECT_EQ(r.body, (ordered_json{{"error", b.error}})) << b.body;
  }
  // None of the refused bodies decided the action, so the good request below still finds it
  // waiting.
  EXPECT_EQ(q("SELECT status FROM action_outbox WHERE id = ?", 1), "proposed");

  auto left = call("POST", "/api/agency/decide", R"({"action_id": 1, "decision": "reject", "reason": "mine"})");
  ASSERT_EQ(left.status, 200);
  EXPECT_EQ(left.body, (ordered_json{{"ok", true}, {"remaining", 0}}));
  EXPECT_EQ(q("SELECT status FROM action_outbox WHERE id = ?", 1), "rejected");
  // No notice carried this draft, so the feedback row has no recommendation and keeps the action
  // and the reason in its own text, here action:1:mine.
  EXPECT_EQ(con_.scalar_int("SELECT COUNT(*) FROM feedback WHERE rec_id IS NULL AND signal = 'reject' AND reason = ?",
                            {std::string("action:1:mine")}),
            1);
  EXPECT_EQ(con_.scalar_int("SELECT COUNT(*) FROM feedback"), 1);
  // A decided action counts as no longer waiting, so deciding it again is answered as if the
  // number were unknown.
  auto again = call("POST", "/api/agency/decide", R"({"action_id": 1, "decision": "reject"})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, (ordered_json{{"error", "nothing is waiting under that number"}}));

  auto after = call("GET", "/api/agency");
  EXPECT_EQ(after.body["pending"], ordered_json::array());
  ASSERT_EQ(after.body["recent"].size(), 1u);
  // The action moves from pending to recent, where it is described with the owner's decision and
  // with why it existed in the first place.
  EXPECT_EQ(after.body["recent"][0]["what_happened"], "You said leave it.");
  EXPECT_EQ(after.body["recent"][0]["why"], "You asked Kavio to draft this email.");
}

TEST_F(OwnerWork, AgencyDecisionOnANoticeGoesThroughTheFeedbackPath) {
  // This is the owner's own email, so the tainted flag is false and no reason codes are given.
  const auto id = propose_for_owner(con_, clock_, "email.send",
                                    {{"to", "ann@example.org"}, {"subject", "Hi"}, {"body", "Hello"}}, {}, false);
  // The recommendation stands for a notice already delivered to the owner. Its goal_refs hold the
  // text action:<id> in a JSON array, which is how the decision finds the notice that asked.
  con_.exec("INSERT INTO recommendations (ts, domain, type, goal_refs, delivered) VALUES (?, 'admin', 'action_confirm', ?, 1)",
            {kavio::util::iso_utc(clock_.now()), "[\"action:" + std::to_string(id) + "\"]"});
  const auto rec = con_.last_insert_rowid();
  con_.commit();
  auto r = call("POST", "/api/agency/decide",
                R"({"action_id": )" + std::to_string(id) + R"(, "decision": "reject", "reason": "not_needed"})");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body, (ordered_json{{"ok", true}, {"remaining", 0}}));
  EXPECT_EQ(q("SELECT status FROM action_outbox WHERE id = ?", id), "rejected");
  // The two counts belong together: the rejection is recorded once, against the notice, and there
  // is no second row without a recommendation as there is for a draft that had no notice.
  EXPECT_EQ(con_.scalar_int("SELECT COUNT(*) FROM feedback WHERE rec_id = ? AND signal = 'reject'", {rec}), 1);
  EXPECT_EQ(con_.scalar_int("SELECT COUNT(*) FROM feedback WHERE rec_id IS NULL"), 0);
}

TEST_F(OwnerWork, ApprovingAWaitingNoteRunsItAndTheOldestOfManyIsDecidable) {
  // The run is to fail: no note writer, whatever an earlier test of this
  // program installed.
  kavio::actions::executors::internal::set_note_writer({});
  // All 600 rows go in as one transaction, which is quicker than a commit for each and shows the
  // server either none or all of them.
  con_.begin();
  for (int i = 0; i < 600; ++i)
    con_.exec("INSERT INTO action_outbox (created_at, updated_at, action_type, params, status, disposition)"
              " VALUES ('2026-03-10T11:00:00Z', '2026-03-10T11:00:00Z', 'memory.note', ?, 'proposed', 'notify_confirm')",
              {std::string(R"({"body": "note )") + std::to_string(i) + R"(", "domain": "people"})"});
  con_.commit();
  auto listed = call("GET", "/api/agency");
  ASSERT_EQ(listed.status, 200);
  // The list stops at 500 of the 600 waiting notes. Action 1, the first one inserted, is decided
  // next, so a decision must look in the table and not in the list that was served.
  ASSERT_EQ(listed.body["pending"].size(), 500u);
  auto r = call("POST", "/api/agency/decide", R"({"action_id": 1, "decision": "approve"})");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // The remaining count covers what waits and not what is listed: 600 less the one decided is 599,
  // although a list would show 500.
  EXPECT_EQ(r.body, (ordered_json{{"ok", true}, {"remaining", 599}}));
  EXPECT_EQ(q("SELECT approved_by FROM action_outbox WHERE id = ?", 1), "owner");
  // The approval ran the row; a failure of the run lands on the row, not on the request.
  EXPECT_EQ(q("SELECT status FROM action_outbox WHERE id = ?", 1), "failed");
  auto after = call("GET", "/api/agency");
  ASSERT_EQ(after.body["recent"].size(), 1u);
  // rfind with position 0 can match at the start alone, so this tests the opening words and leaves
  // the reason after them open.
  EXPECT_EQ(after.body["recent"][0]["what_happened"].get<std::string>().rfind("It didn't happen \u2014 a problem occurred: ", 0), 0u);
  // A failed run does not put the note back in the queue; approving it again finds nothing
  // waiting.
  EXPECT_EQ(call("POST", "/api/agency/decide", R"({"action_id": 1, "decision": "approve"})").status, 404);
}

TEST_F(OwnerWork, AStandingGrantOpensTheScopeAndLeavesTheRowWaiting) {
  // Both notes come from messages and are marked as tainted, so they wait for the owner and carry
  // an offer of standing permission. The list puts the newer row first: other is at position 0 and
  // note at position 1.
  const auto note = propose_for_owner(con_, clock_, "memory.note", {{"body", "Pat likes tea"}}, {}, true, {"message:4"});
  const auto other = propose_for_owner(con_, clock_, "memory.note", {{"body", "Pat runs"}}, {}, true, {"message:5"});
  ASSERT_EQ(q("SELECT status FROM action_outbox WHERE id = ?", note), "proposed");
  auto view = call("GET", "/api/agency");
  ASSERT_EQ(view.status, 200);
  ASSERT_EQ(view.body["pending"].size(), 2u);
  const auto& offered = view.body["pending"][1]["standing_grant"];
  const auto row = *kavio::actions::ledger::get_action(con_, note);
  // The token is the SHA-256 of these five values as JSON text, in this order: number, type, time
  // of the last update, parameters and source references. Recomputing it here ties the offer to
  // the row's content, so a change to any of them makes an offer already shown worthless.
  const ordered_json identity = {note, "memory.note", row["updated_at"], row["params"], row["source_refs"]};
  EXPECT_EQ(offered["token"], kavio::util::sha256_hex(kavio::util::readable_json(identity)));
  EXPECT_EQ(offered["scope_label"], "Saving memory notes from connected sources");
  const std::string token = offered["token"].get<std::string>();
  const std::string other_token = view.body["pending"][0]["standing_grant"]["token"].get<std::string>();

  // These fail on form: broken JSON, an id that is true or 0, a token one character short, a token
  // that is a number, and no token. They get a 400 with one common text; a well-formed token that
  // does not fit the row gets a 409 instead.
  const std::vector<std::string> bad = {
      "{",
      R"({"action_id": true, "token": ")" + token + "\"}",
      R"({"action_id": 0, "token": ")" + token + "\"}",
      R"({"action_id": )" + std::to_string(note) + R"(, "token": ")" + token.substr(1) + "\"}",
      R"({"action_id": )" + std::to_string(note) + R"(, "token": 5})",
      R"({"action_id": )" + std::to_string(note) + "}",
  };
  for (const auto& b : bad) {
    auto r = call("POST", "/api/agency/grant", b);
    EXPECT_EQ(r.status, 400) << b;
    EXPECT_EQ(r.body, (ordered_json{{"error", "Select an offered permission"}})) << b;
  }
  // A row that changed since the offer was shown withdraws it.
  con_.exec("UPDATE action_outbox SET updated_at = '2099-01-01T00:00:00Z' WHERE id = ?", {other});
  // The new time is part of what the token was computed from, so the token taken from the list no
  // longer matches. The change has to be committed for the server to see it.
  con_.commit();
  auto changed = call("POST", "/api/agency/grant",
                      R"({"action_id": )" + std::to_string(other) + R"(, "token": ")" + other_token + "\"}");
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.body, (ordered_json{{"error", "That permission offer has changed"}}));
  // A real token offered for the other row does not open this one, because the row's number is
  // part of it.
  auto wrong = call("POST", "/api/agency/grant",
                    R"({"action_id": )" + std::to_string(note) + R"(, "token": ")" + other_token + "\"}");
  EXPECT_EQ(wrong.status, 409);
  // None of the refused requests has written a permission; the config has no actions section at
  // all yet.
  EXPECT_FALSE(server_->cfg()->contains("actions"));

  auto ok = call("POST", "/api/agency/grant", R"({"action_id": )" + std::to_string(note) + R"(, "token": ")" + token + "\"}");
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body, (ordered_json{{"ok", true}, {"scope_label", "Saving memory notes from connected sources"}}));
  // The grant must land in two places, in the config the running server uses and in the file on
  // disk, so that it takes effect now and survives a restart.
  EXPECT_EQ((*server_->cfg())["actions"]["taint_auto_scopes"], (ordered_json{"memory.note"}));
  std::ifstream file((home_ / "config.yaml").string());
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("memory.note"), std::string::npos) << text.str();
  // The permission concerns later notes. The one that carried the offer is not approved by it and
  // still waits for its own decision.
  EXPECT_EQ(q("SELECT status FROM action_outbox WHERE id = ?", note), "proposed");
  EXPECT_FALSE(call("GET", "/api/agency").body["pending"][1].contains("standing_grant"));
  // The offer has gone from the listed row, and sending the old token once more is refused, so one
  // offer cannot be taken up twice.
  EXPECT_EQ(call("POST", "/api/agency/grant",
                 R"({"action_id": )" + std::to_string(note) + R"(, "token": ")" + token + "\"}").status,
            409);
}

TEST_F(OwnerWork, TheIntakePileIsSettledOneItemAtATime) {
  // Inserts a recommendation and returns its number, which the decisions below need; the
  // recommendations therefore have to be made before the decisions that refer to them.
  auto rec = [&](const std::string& codes, const std::string& goals, int delivered) {
    con_.exec("INSERT INTO recommendations (ts, reason_codes, goal_refs, delivered) VALUES ('2026-03-01T09:00:00Z', ?, ?, ?)",
              {codes, goals, delivered});
    return con_.last_insert_rowid();
  };
  auto decision = [&](const std::string& ref, const std::string& type, std::int64_t rec_id) {
    con_.exec("INSERT INTO intake_decisions (created_at, source_ref, source, decision, action_type, summary, recommendation_id)"
              " VALUES ('2026-03-01T09:00:00Z', ?, 'mail', 'ask', ?, 'Call [[Contact1]] back', ?)",
              {ref, type, rec_id});
    return con_.last_insert_rowid();
  };
  const std::string member = R"(["intake", "coalesced_member"])";
  // Four situations: a recommendation with one decision, one shared by two decisions, one already
  // delivered, and one that carries an action. They differ in the delivered flag and in goal_refs,
  // while the reason codes are the same.
  const auto own = rec(member, "[]", 0);
  const auto shared = rec(member, "[]", 0);
  const auto delivered = rec(member, "[]", 1);
  const auto executable = rec(member, R"(["action:5"])", 0);
  const auto d1 = decision("messages:1", "confirm_promise", own);
  const auto d2 = decision("messages:2", "identify_sender", shared);
  const auto d3 = decision("messages:3", "odd", shared);
  const auto d4 = decision("messages:4", "confirm_promise", delivered);
  const auto d5 = decision("messages:5", "confirm_promise", executable);
  con_.commit();

  auto listed = call("GET", "/api/intake/pending");
  ASSERT_EQ(listed.status, 200);
  // Of the five decisions three are listed, newest first: d3, d2, d1. d4 is left out because its
  // recommendation was delivered, and d5 because its recommendation belongs to an action.
  ASSERT_EQ(listed.body["pending"].size(), 3u);
  EXPECT_EQ(listed.body["pending"][0]["decision_id"], d3);
  // The type odd is not one the labels know, so the general wording is used and the entry still
  // appears.
  EXPECT_EQ(listed.body["pending"][0]["kind"], "Something from your incoming data");
  const auto& first = listed.body["pending"][2];
  EXPECT_EQ(first["decision_id"], d1);
  EXPECT_EQ(first["kind"], "Something you may have promised");
  EXPECT_EQ(first["summary"], "Call Jo Marsh back");
  EXPECT_EQ(first["where_from"], "Email");
  EXPECT_EQ(first["waiting_because"], "Kavio needs an answer from you before doing anything with this.");
  EXPECT_EQ(first["from_message"], true);
  EXPECT_EQ(first["got_it_label"], "Got it");
  EXPECT_EQ(first["ignore_label"], "Ignore it");

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> bad = {
      {"{", 400, "expected JSON {id, action}"},
      {R"({"id": true, "action": "got_it"})", 400, "id must be a number"},
      {R"({"id": 1, "action": "maybe"})", 400, "action must be got_it or ignore"},
      {R"({"id": 1, "action": true})", 400, "action must be got_it or ignore"},
      {R"({"id": )" + std::to_string(d4) + R"(, "action": "got_it"})", 404, "nothing is waiting under that number"},
      {R"({"id": )" + std::to_string(d5) + R"(, "action": "got_it"})", 404, "nothing is waiting under that number"},
      {R"({"id": 999, "action": "got_it"})", 404, "nothing is waiting under that number"},
  };
  for (const auto& b : bad) {
    auto r = call("POST", "/api/intake/decide", b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
    EXPECT_EQ(r.body, (ordered_json{{"error", b.error}})) << b.body;
  }

  const std::string got_d1 = R"({"id": )" + std::to_string(d1) + R"(, "action": "got_it"})";
  auto got = call("POST", "/api/intake/decide", got_d1);
  ASSERT_EQ(got.status, 200) << got.body.dump();
  // Three were waiting, so two remain. The recommendation belonged to this decision alone, and the
  // answer is therefore also recorded on it, as the signal up.
  EXPECT_EQ(got.body, (ordered_json{{"ok", true}, {"remaining", 2}}));
  EXPECT_EQ(con_.scalar_int("SELECT COUNT(*) FROM feedback WHERE rec_id = ? AND signal = 'up'", {own}), 1);
  // Repeating a settled answer succeeds and changes nothing: the remaining count is still 2 and
  // there is still a single feedback row.
  auto twice = call("POST", "/api/intake/decide", got_d1);
  EXPECT_EQ(twice.status, 200);
  EXPECT_EQ(twice.body, (ordered_json{{"ok", true}, {"remaining", 2}}));
  EXPECT_EQ(con_.scalar_int("SELECT COUNT(*) FROM feedback"), 1);

  // The recommendation behind d2 also serves d3. Ignoring d2 settles that one decision, leaves d3
  // open and records no feedback on the shared recommendation, which would speak for both.
  auto ignored = call("POST", "/api/intake/decide", R"({"id": )" + std::to_string(d2) + R"(, "action": "ignore"})");
  EXPECT_EQ(ignored.body, (ordered_json{{"ok", true}, {"remaining", 1}}));
  EXPECT_EQ(con_.scalar_int("SELECT resolved FROM intake_decisions WHERE id = ?", {d2}), 1);
  EXPECT_EQ(con_.scalar_int("SELECT resolved FROM intake_decisions WHERE id = ?", {d3}), 0);
  EXPECT_EQ(con_.scalar_int("SELECT COUNT(*) FROM feedback WHERE rec_id = ?", {shared}), 0);
}

// An intake ask reaches the in-tray's questions with the message it asks
// about, and the intake's own answer settles it there.
TEST_F(OwnerWork, AnOpenAskShowsInTheQuestionsWithItsMessage) {
  // The body has spaces at both ends and a placeholder in the middle, and the sender has an alias,
  // so the excerpt and the sender's name can show what is cleaned up on the way out.
  con_.exec("INSERT INTO messages (source, source_record_id, sender_raw, sender_alias, ts, body, subject)"
            " VALUES ('mail', 'r1', 'jo@example.org', '[[Contact1]]', '2026-03-01T08:00:00Z',"
            " '  Sure, I will send [[Contact1]] the signed lease renewal by Monday.  ', 'Lease renewal')");
  const auto msg = con_.last_insert_rowid();
  // The recommendation is optional and an empty one is stored as NULL. That is the case of the
  // open question: no recommendation has been made for it.
  auto decision = [&](const std::string& ref, const std::string& kind, std::optional<std::int64_t> rec, int resolved) {
    con_.exec("INSERT INTO intake_decisions (created_at, source_ref, source, decision, action_type, summary,"
              " recommendation_id, resolved) VALUES ('2026-03-01T09:00:00Z', ?, 'mail', ?, 'confirm_promise',"
              " 'Did you promise [[Contact1]] the lease?', ?, ?)",
              {ref, kind, rec ? kavio::store::Param(*rec) : kavio::store::Param(nullptr), resolved});
    return con_.last_insert_rowid();
  };
  auto rec = [&](const std::string& goals, int delivered) {
    con_.exec("INSERT INTO recommendations (ts, reason_codes, goal_refs, delivered) VALUES ('2026-03-01T09:00:00Z',"
              " '[]', ?, ?)",
              {goals, delivered});
    return con_.last_insert_rowid();
  };
  // The one decision that should be shown. The four after it each differ from it in what keeps
  // them out, so a list of exactly one entry checks all four conditions together.
  const auto open = decision("message:" + std::to_string(msg), "ask", std::nullopt, 0);
  decision("message:900", "ask", rec("[]", 1), 0);            // answered where it was delivered
  decision("message:901", "ask", rec(R"(["action:5"])", 0), 0);  // rides an action
  decision("message:902", "ask", std::nullopt, 1);            // already settled
  decision("message:903", "remember", std::nullopt, 0);       // not a question
  con_.commit();

  auto inbox = call("GET", "/api/inbox");
  ASSERT_EQ(inbox.status, 200);
  ASSERT_EQ(inbox.body["message_questions"].size(), 1u) << inbox.body.dump();
  // This local name hides the fixture's q(), which is why the database checks below go through
  // con_ directly.
  const auto& q = inbox.body["message_questions"][0];
  EXPECT_EQ(q["decision_id"], open);
  EXPECT_EQ(q["question"], "Did you promise Jo Marsh the lease?");
  EXPECT_EQ(q["kind"], "Something you may have promised");
  // The whole message is compared: the name is restored in both the sender and the excerpt, the
  // outer spaces are gone, and the time is the message's own and not that of the decision.
  EXPECT_EQ(q["message"], (ordered_json{{"from", "Jo Marsh"},
                                        {"subject", "Lease renewal"},
                                        {"excerpt", "Sure, I will send Jo Marsh the signed lease renewal by Monday."},
                                        {"received_at", "2026-03-01T08:00:00Z"}}));
  EXPECT_EQ(q["got_it_label"], "Got it");
  EXPECT_EQ(q["ignore_label"], "Ignore it");

  // The answer goes to the intake's route, not to the inbox's, and the next reading of the inbox
  // no longer has the question.
  auto got = call("POST", "/api/intake/decide", R"({"id": )" + std::to_string(open) + R"(, "action": "got_it"})");
  ASSERT_EQ(got.status, 200) << got.body.dump();
  EXPECT_EQ(con_.scalar_int("SELECT resolved FROM intake_decisions WHERE id = ?", {open}), 1);
  EXPECT_EQ(call("GET", "/api/inbox").body["message_questions"], ordered_json::array());
}

// Calls the function directly, without a request, since what matters is which finished actions ask
// for a new reading of the calendar.
TEST_F(OwnerWork, ACalendarReadIsAskedOnlyAfterAGoogleWrite) {
  struct Case {
    ordered_json cfg, row;
    bool asks;
  };
  const ordered_json google = {{"calendars", {{"write_provider", "google"}}}};
  const ordered_json local = ordered_json::object();
  // A calendar action that ran asks for a reading when the config writes to Google, or when its
  // result names a Google event even though the config does not. A local result, a failed run, an
  // email and a missing row do not ask.
  const std::vector<Case> cases = {
      {google, {{"status", "executed"}, {"action_type", "calendar.create"}, {"result", "caldav:1"}}, true},
      {local, {{"status", "executed"}, {"action_type", "calendar.cancel"}, {"result", "google_event:x"}}, true},
      {local, {{"status", "executed"}, {"action_type", "calendar.update"}, {"result", "caldav:1"}}, false},
      {google, {{"status", "failed"}, {"action_type", "calendar.create"}, {"result", nullptr}}, false},
      {google, {{"status", "executed"}, {"action_type", "email.send"}, {"result", "sent"}}, false},
      {google, nullptr, false},
  };
  for (const auto& c : cases) {
    // The key is removed before each case, or a request left by an earlier one would make a case
    // that should not ask look as if it had.
    kavio::store::kv_delete(con_, kavio::routes::agency_routes::CALENDAR_REFRESH_REQUESTED_KEY);
    con_.commit();
    EXPECT_EQ(kavio::routes::agency_routes::queue_calendar_refresh(con_, c.cfg, clock_, c.row), c.asks) << c.row.dump();
    // The returned value and the stored key are checked separately, so the function cannot report
    // a request that it did not write down.
    EXPECT_EQ(kavio::store::kv_get(con_, kavio::routes::agency_routes::CALENDAR_REFRESH_REQUESTED_KEY).has_value(), c.asks) << c.row.dump();
  }
}

// Tomorrow's draft with one free span and its work case blocked after a
// failed first attempt, so the handle can be retried.
std::int64_t ow_blocked_tomorrow(kavio::store::Db& con, const kavio::util::Clock& clock) {
  namespace tw = kavio::agenda::tomorrow_work;
  // Rounds now down to midnight UTC and adds a day: at 23:30 on 10 March this gives 11 March. The
  // agenda below uses UTC as its timezone, so both mean the same date.
  const auto now = std::chrono::floor<std::chrono::days>(clock.now()) + std::chrono::days{1};
  const std::chrono::year_month_day d{std::chrono::sys_days{now}};
  // The date takes ten characters and the terminator one, for example 2026-03-11, so sixteen are
  // enough.
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
  con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', 'draft', 'x', 'x')",
           {std::string(date)});
  const auto agenda = con.last_insert_rowid();
  // The one free span, 09:00 to 17:00, is the room that a plan could be put into.
  con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind) VALUES (?, ?, ?, 'Unassigned', 'free')",
           {agenda, std::string(date) + "T09:00:00Z", std::string(date) + "T17:00:00Z"});
  con.commit();
  // The case is made by the program's own function and then changed by the update below, so
  // whatever else it holds is what the retry would find in normal use.
  const auto case_id = tw::ensure_case(con, clock, agenda);
  // Writes down a failed first attempt: blocked, one attempt counted, a result saying why. The
  // inner json('true') stores a JSON boolean; a plain 'true' would be stored as a text.
  con.exec("UPDATE responsibilities SET state = 'blocked', attempt_count = 1, result = ?, operation_payload = "
           "json_set(operation_payload, '$.plan_attempted', json('true')) WHERE id = ?",
           {R"({"status":"failed","written":0,"reason_codes":["model_failed"]})", case_id});
  con.commit();
  return case_id;
}

// Tomorrow's handle and its retry through the frame: the exact target, the
// Origin guard before any claim, the body rule, and the planner's own failure
// answered as a result.
TEST_F(OwnerWork, TomorrowHandleAndRetry) {
  const auto case_id = ow_blocked_tomorrow(con_, clock_);

  const auto handle = call("GET", "/api/day.tomorrow.work");
  ASSERT_EQ(handle.status, 200);
  EXPECT_EQ(handle.body["state"], "blocked");
  EXPECT_EQ(handle.body["can_retry"], true);
  EXPECT_EQ(handle.body["attempt_count"], 1);
  // This route matches the whole target, so even a harmless query string misses it, unlike the
  // routes that match on the path.
  EXPECT_NE(call("GET", "/api/day.tomorrow.work?x=1").status, 200);

  {
    // Built by hand because call() sends no Origin. Everything else is in order, a valid cookie,
    // type, length and handle, so the foreign origin is the one ground for the 403.
    Client cl(port_);
    const std::string body = kavio::util::canonical_json(handle.body);
    cl.send(request("POST", "/api/day/tomorrow/retry",
                    {"Host: 127.0.0.1:" + std::to_string(port_), std::string("Cookie: kavio_session=") + TOKEN,
                     "Origin: http://evil.example", "Content-Type: application/json",
                     "Content-Length: " + std::to_string(body.size())},
                    body));
    EXPECT_EQ(cl.read_response().status, 403);
  }
  // The count and the state are unchanged, which shows that the origin was checked before the
  // attempt was claimed.
  EXPECT_EQ(con_.scalar_int("SELECT attempt_count FROM responsibilities WHERE id = ?", {case_id}), 1);
  EXPECT_EQ(q("SELECT state FROM responsibilities WHERE id = ?", case_id), "blocked");

  const auto bad = call("POST", "/api/day/tomorrow/retry", "{nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, (ordered_json{{"error", "expected tomorrow plan context"}}));

  // The handle is sent back just as it was read; that is how the route knows which attempt the
  // owner was looking at.
  const auto r = call("POST", "/api/day/tomorrow/retry", kavio::util::canonical_json(handle.body));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // The request itself worked, so the status is 200 and the failure of the plan is told in the
  // body. The attempt has been used all the same: the count goes from 1 to 2.
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(r.body["status"], "failed");
  EXPECT_EQ(r.body["plan_context"]["attempt_count"], 2);
  // The old handle still says attempt 1 while the case is at 2, so it is refused. The refusal
  // brings the current context along, from which a page can refresh itself.
  const auto stale = call("POST", "/api/day/tomorrow/retry", kavio::util::canonical_json(handle.body));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body["error"], "That plan changed or is no longer retryable. Refresh it.");
  EXPECT_EQ(stale.body["plan_context"]["attempt_count"], 2);
}

// A store another connection holds for writing answers the retry with the
// frame's busy answer, and no claim is taken.
TEST_F(OwnerWork, TomorrowRetryOnALockedStoreAnswersBusy) {
  // The shorter timeout must be in place before the case is made and the handle read, as the
  // restart replaces the server and its port.
  restart_with_busy_timeout(BUSY_WAIT_MS);
  const auto case_id = ow_blocked_tomorrow(con_, clock_);
  const auto handle = call("GET", "/api/day.tomorrow.work");
  ASSERT_EQ(handle.status, 200);
  // The fixture's own connection takes the write lock and keeps it during the whole request, so
  // the server cannot claim the attempt and has to run into its timeout.
  con_.begin_immediate();
  const auto began = std::chrono::steady_clock::now();
  const auto r = call("POST", "/api/day/tomorrow/retry", kavio::util::canonical_json(handle.body));
  const auto waited = std::chrono::steady_clock::now() - began;
  // The lock is released before the checks, so a failed one cannot leave it held while the fixture
  // shuts the server down.
  con_.rollback();
  EXPECT_GE(waited, std::chrono::milliseconds(BUSY_WAIT_MS)) << "the busy came from the timeout, not before it";
  // The reply tells a caller that trying again makes sense, by its code and by the retryable flag.
  EXPECT_EQ(r.status, 503) << r.body.dump();
  EXPECT_EQ(r.body["code"], "local_storage_busy");
  EXPECT_EQ(r.body["retryable"], true);
  // The attempt count is still 1, so a busy store does not cost the owner a try.
  EXPECT_EQ(con_.scalar_int("SELECT attempt_count FROM responsibilities WHERE id = ?", {case_id}), 1);
  EXPECT_EQ(q("SELECT state FROM responsibilities WHERE id = ?", case_id), "blocked");
}

// Two retries of one blocked draft at once, through the frame, the installed
// planner pass and a fake engine: one plans, the other finds the claim taken.
TEST_F(OwnerWork, TwoRetriesAtOnceRunTheRealPassOnce) {
  namespace ag = kavio::agenda;
  namespace tw = kavio::agenda::tomorrow_work;
  kavio::testing::peers::FakeModelServer engine;
  // Every day a work day: the afternoon's admin is there whatever weekday tomorrow is.
  const ordered_json cfg = {{"timezone", "UTC"},
                            {"baseline", {{"work_days", {0, 1, 2, 3, 4, 5, 6}}}},
                            {"local_model", {{"provider", "ollama"}, {"name", "fake-local"}, {"base_url", engine.base_url()}}}};
  // The server was started with an empty config; this one names the fake engine as its model, so
  // it has to be set before the retries are sent.
  server_->set_cfg(cfg);
  // Installing the planner replaces hooks and seams that belong to the whole program. Both are
  // copied first, and Restore puts them back at the end of the test, also when an ASSERT leaves it
  // early.
  const tw::Hooks saved_hooks = tw::hooks();
  const ag::day_planner::PassSeams saved_seams = ag::day_planner::pass_seams();
  kavio::app::wiring::tomorrow_planner();
  struct Restore {
    tw::Hooks hooks;
    ag::day_planner::PassSeams seams;
    ~Restore() {
      tw::set_hooks(hooks);
      ag::day_planner::set_pass_seams(seams);
    }
  } restore{saved_hooks, saved_seams};

  const auto day = std::chrono::floor<std::chrono::days>(clock_.now()) + std::chrono::days{1};
  const std::chrono::year_month_day ymd{std::chrono::sys_days{day}};
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  con_.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', 'draft', 'x', 'x')",
            {std::string(date)});
  const auto agenda = con_.last_insert_rowid();
  // One free block covers the whole day from midnight to midnight; the baseline then lays the
  // usual parts of a day into it, and the slots are what is left to plan.
  ag::insert_block(con_, agenda,
                    ag::block_of(std::string(date) + "T00:00:00Z", kavio::util::iso_utc(day + std::chrono::days{1}),
                                 ag::FREE_TITLE, "free", "flexible", 20, ag::FREE_REASON, ag::FREE_CONSEQUENCE));
  con_.commit();
  ASSERT_GT(ag::baseline::materialize(con_, cfg, clock_, date), 0);
  // A confirmed, active goal with a next action gives the plan something to rest on; the scripted
  // proposal refers to it as goal:1.
  con_.exec("INSERT INTO goals(id, title, domain, priority, status, next_action, purpose, user_confirmed, confidence) "
            "VALUES (1, 'Launch', 'work', 'high', 'active', 'Draft the intro', 'ship it', 1, 1.0)");
  // A commitment the owner confirmed he owes keeps the material on the local engine.
  con_.exec("INSERT INTO obligations(id, debtor, creditor, what, state, confidence, evidence, user_confirmed, tau, "
            "created_at, updated_at) VALUES (1, 'owner', 'Ana', 'Send Ana the slides', 'promised', 0.9, '[]', 1, ?, "
            "'2026-03-09T08:00:00Z', '2026-03-09T08:00:00Z')",
            {kavio::util::iso_utc(day + std::chrono::days{3})});
  con_.commit();
  const auto case_id = tw::ensure_case(con_, clock_, agenda);
  con_.exec("UPDATE responsibilities SET state = 'blocked', attempt_count = 1, result = ?, operation_payload = "
            "json_set(operation_payload, '$.plan_attempted', json('true')) WHERE id = ?",
            {R"({"status":"failed","written":0,"reason_codes":["model_failed"]})", case_id});
  con_.commit();
  // Asks for the slots with the same function and slot length the planner uses. The proposal
  // counts from 1, so its slot 2 is slots[1] here, and at least two slots must exist for that.
  const auto slots = ag::day_planner::day_slots(con_, agenda, std::nullopt, ag::day_planner::BRIEF_SLOT_MINUTES, &cfg);
  ASSERT_GE(slots.size(), 2u);
  const std::string slot2 = kavio::util::iso_utc(slots[1].start);

  // Wraps an answer the way the engine's chat endpoint would send it: the answer itself is JSON,
  // carried as text in the message's content.
  auto reply = [](const ordered_json& answer) {
    return ordered_json{{"json", {{"model", "fake-local"},
                                  {"message", {{"role", "assistant"}, {"content", answer.dump()}}},
                                  {"done", true}}}};
  };
  auto planned = reply({{"proposals", {{{"slot", 2}, {"title", "Draft the intro"}, {"why", "It moves your launch."},
                                        {"effort", "standard"}, {"refs", {"goal:1"}}}}},
                        {"question", nullptr}});
  planned["hold"] = "planned";   // the second retry arrives while the first waits for the model
  // Three replies are served in order: the plan, the check that finds proposal 0 supported, and an
  // empty list of guesses. Two full passes would need more than these.
  engine.script("/api/chat", ordered_json::array({planned, reply({{"supported", {0}}}),
                                                  reply({{"guesses", ordered_json::array()}})}));

  // The handle is read once and both threads send the same text, so they compete for the same
  // attempt.
  const auto handle = call("GET", "/api/day.tomorrow.work");
  ASSERT_EQ(handle.status, 200);
  ASSERT_EQ(handle.body["can_retry"], true);
  const std::string body = kavio::util::canonical_json(handle.body);
  Reply first, second;
  std::atomic<int> answered{0};
  std::thread a([&] {
    first = call("POST", "/api/day/tomorrow/retry", body);
    ++answered;
  });
  std::thread b([&] {
    second = call("POST", "/api/day/tomorrow/retry", body);
    ++answered;
  });
  // One retry is at the model; the other is answered while it is held there.
  kavio::testing::peers::wait_until([&] { return answered > 0; }, std::chrono::seconds(60));
  // The wait's result is not checked, because the release has to come in either case: the retry at
  // the model stays there until then, and the joins below would not return.
  engine.release("planned");
  a.join();
  b.join();
  // Which thread wins is left to chance, so the replies are sorted by status. If neither
  // succeeded, the ASSERT stops the test and prints both.
  const Reply& won = first.status == 200 ? first : second;
  const Reply& lost = first.status == 200 ? second : first;
  ASSERT_EQ(won.status, 200) << first.body.dump() << " / " << second.body.dump();
  EXPECT_EQ(won.body["ok"], true);
  EXPECT_EQ(won.body["status"], "planned");
  EXPECT_EQ(lost.status, 409) << lost.body.dump();
  EXPECT_EQ(lost.body["error"], "That plan changed or is no longer retryable. Refresh it.");

  // The decisive count: the planning call was made once, so the losing retry was turned away
  // before it reached the model.
  EXPECT_EQ(con_.scalar_int("SELECT COUNT(*) FROM llm_calls WHERE purpose = 'day-planning-future'"), 1);
  const auto rows = con_.query("SELECT start_at, end_at, evidence_json FROM agenda_blocks WHERE agenda_id = ? AND "
                               "kind = 'suggestion' AND status = 'planned'",
                               {agenda});
  // One planned suggestion is expected. It starts where slot 2 starts, and the effort standard has
  // become a length of 45 minutes.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get_text("start_at"), slot2);
  const auto start = *kavio::util::parse_iso_utc(rows[0].get_text("start_at"));
  const auto end = *kavio::util::parse_iso_utc(rows[0].get_text("end_at"));
  EXPECT_EQ(end - start, std::chrono::minutes(45));
  EXPECT_EQ(ordered_json::parse(rows[0].get_text("evidence_json")), ordered_json::array({"goal:1"}));
  // The retry takes the case out of blocked: it now waits for the owner, with a judgment in words
  // and a digest of what the plan was based on.
  EXPECT_EQ(q("SELECT state FROM responsibilities WHERE id = ?", case_id), "waiting_owner");
  EXPECT_EQ(q("SELECT judgment FROM responsibilities WHERE id = ?", case_id), "Tomorrow has grounded work");
  EXPECT_NE(q("SELECT json_extract(operation_payload, '$.planning_basis_digest') FROM responsibilities WHERE id = ?",
              case_id),
            "<null>");

  // What the engine was asked: the day named for the model, and the afternoon's
  // admin offered to the guess lane in pieces of at most 90 minutes.
  const auto requests = engine.requests();
  // The three requests match the three scripted replies, so the positions used below are fixed: 0
  // is the plan and 2 the guesses.
  ASSERT_EQ(requests.size(), 3u);
  char label[64];
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so March 2026 is 126 and 2. The weekday is filled
  // in by hand because strftime reads it and does not work it out; both sides count from Sunday as
  // 0.
  tm.tm_year = int(ymd.year()) - 1900, tm.tm_mon = int(unsigned(ymd.month())) - 1, tm.tm_mday = int(unsigned(ymd.day()));
  const auto wd = std::chrono::weekday{std::chrono::sys_days{day}}.c_encoding();
  tm.tm_wday = int(wd);
  std::strftime(label, sizeof label, "%A %e %B", &tm);
  std::string named = label;
  // The day of the month is padded to two places, so the fourth gives two spaces, as in Wednesday
  // 4 March. One of them is removed to match the wording in the prompt.
  if (auto two = named.find("  "); two != std::string::npos) named.erase(two, 1);
  EXPECT_NE(requests[0].body.find("THIS PLAN IS FOR: Tomorrow, " + named + "."), std::string::npos) << named;
  const std::string& guess = requests[2].body;
  // The pieces follow on from each other: 13:00 and 75 minutes reach 14:15, another 75 reach
  // 15:30, and the last 90 end at 17:00, four hours in all.
  for (const char* piece : {"13:00, 75 minutes", "14:15, 75 minutes", "15:30, 90 minutes"})
    EXPECT_NE(guess.find(piece), std::string::npos) << piece << "\n" << guess.substr(0, 3000);
}

}  // namespace
