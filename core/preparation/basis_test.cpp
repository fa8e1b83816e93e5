/*
 * Checks when a prepared draft still rests on live data, and how a case moves when preparation
 * fails, against a real SQLite file. The fixture builds linked rows: a message, a graph node
 * citing it, a neighbour with an edge, a working case and a draft whose basis was taken from them.
 * Tests then change rows or move the case and compare the answer. The clock stands at 12:00 on
 * 2026-06-01, so expiry and retry times compare with fixed text. The case is read anew on request,
 * so a test that needs an older snapshot must save it before the change.
 */
#include "preparation/basis.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "llm/transport_errors.hpp"
#include "net/http_client.hpp"
#include "privacy/scrub.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "store/testing/store_testing.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/testing.hpp"

namespace kavio::preparation {
namespace {

using json = nlohmann::ordered_json;

// The database is a fresh copy for each test, so rows from one test cannot reach another. Tests
// that need the linked rows call scenario() themselves; the ids it fills stay 0 until then.
class preparation_basis : public ::testing::Test {
 public:   // the case table below changes the scenario through the fixture
  void SetUp() override {
    path = store::testing::fresh_db_copy(dir.path());
    con = store::Db::open(path);
  }

  std::int64_t message(const std::string& ts, const std::string& body) {
    // The counter gives each message its own source_record_id (r1, r2 and so on), while the fixed
    // chat id puts them in one chat, so that a second message counts as newer in the same
    // conversation.
    con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, processed)"
             " VALUES ('signal', ?, 'chat-1', '+15550100', '[[Contact1]]', ?, ?, 1)",
             {"r" + std::to_string(++seq), ts, body});
    con.commit();
    return con.last_insert_rowid();
  }

  // A source node citing one message, a neighbour with an edge, a working
  // case and a draft written from its basis.
  void scenario() {
    // Rows are made in the order of their references: the message id goes into the node's
    // evidence, and the node's change row supplies the time and revision that the case must carry.
    msg = message("2026-06-01T10:00:00Z", "Can you send the form?");
    graph::Fields f;
    f.label = "Send the form";
    f.evidence = {"messages:" + std::to_string(msg)};
    node = graph::upsert_node(con, clock, "claim", "claim:form", json{{"what", "form"}}, f);
    other = graph::upsert_node(con, clock, "person", "person:jo", json::object(), graph::Fields{});
    graph::add_edge(con, clock, node, other, "about", json::object());
    edge = graph::get_edge(con, node, other, "about")->id;
    const auto ch = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node});
    at = ch->get_text("at");
    rev = ch->get_int("revision");
    con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_revision,"
             " source_reason, judgment, operation, state, evidence, attempt_count) VALUES (?, ?, ?, ?, ?, 'node_new',"
             " 'act', 'prepare', 'working', ?, 1)",
             {at, at, node, at, rev, json::array({"messages:" + std::to_string(msg)}).dump()});
    case_id = con.last_insert_rowid();
    con.commit();
    // The basis is taken from the stored case, so the case has to be inserted first. The neighbour
    // and the edge are named explicitly, which is why a later change to that edge makes the draft
    // stale.
    const json basis = _basis(con, captured(), {GraphRead{{other}, {edge}}});
    con.exec("INSERT INTO prepared_drafts (responsibility_id, version, created_at, source_node_id, source_changed_at,"
             " source_revision, basis) VALUES (?, 1, ?, ?, ?, ?, ?)",
             {case_id, at, node, at, rev, basis_text(basis)});
    draft = con.last_insert_rowid();
    con.commit();
  }
  json captured() { return *responsibility::get(con, case_id); }
  bool current() {
    return basis_current(con, *con.query_one("SELECT * FROM prepared_drafts WHERE id = ?", {draft}), clock);
  }
  // The case claimed again for its next attempt.
  void reclaim() {
    // The attempt count rises with the claim, so a snapshot taken during the earlier attempt no
    // longer matches the row.
    con.exec("UPDATE responsibilities SET state = 'working', attempt_count = attempt_count + 1 WHERE id = ?", {case_id});
    con.commit();
  }

  kavio::util::testing::TempDir dir;
  std::string path;
  store::Db con;
  util::FixedClock clock{*util::parse_iso_utc("2026-06-01T12:00:00Z")};
  int seq = 0;
  std::int64_t msg = 0, node = 0, other = 0, edge = 0, case_id = 0, draft = 0, rev = 0;
  std::string at;
};

TEST_F(preparation_basis, FingerprintForms) {
  const json a = {{"id", 1}, {"label", "Café"}, {"updated_at", "2026-06-01T10:00:00Z"}};
  json b = a;
  b["updated_at"] = "2026-06-01T11:00:00Z";
  json c = a;
  c["label"] = "Cafe";
  // The semantic form leaves out updated_at: a and b differ in nothing else and match, while one
  // lost accent in the label is enough to tell c apart.
  EXPECT_EQ(_fingerprint(a), _fingerprint(b));
  EXPECT_NE(_fingerprint(a), _fingerprint(c));
  // With the second argument false the whole object counts, so a new updated_at alone changes the
  // fingerprint.
  EXPECT_NE(_fingerprint(a, false), _fingerprint(b, false));
  EXPECT_EQ(_fingerprint(a).rfind("semantic:", 0), 0u);
  // Sorted keys, ", " and ": ", non-ASCII escaped.
  EXPECT_EQ(_fingerprint(json{{"b", 1}, {"a", "é"}}, false),
            util::sha256_hex("{\"a\": \"\\u00e9\", \"b\": 1}"));
  // A row that does not exist hashes as JSON null, so absence has a fingerprint of its own instead
  // of being an error.
  EXPECT_EQ(_fingerprint(std::optional<json>(), false), util::sha256_hex("null"));
}

// A row is fingerprinted straight from its columns: the same text as its
// JSON object, in both forms, whatever its values.
TEST_F(preparation_basis, RowFingerprintIsThatOfItsJsonObject) {
  // The rows cover quotes, control characters and a character outside the basic plane, NULL,
  // floats of several sizes, a repeated column name beside a blob, a row with nothing but
  // updated_at, and a real message.
  const char* selects[] = {
      "SELECT 1 AS id, 'Caf\u00e9 \"q\" \\ ' || char(9) || char(127) || char(128512) AS label, NULL AS note,"
      " 0.1 AS confidence, -3.0 AS weight, 1e300 AS big, 'x' AS updated_at",
      "SELECT 2 AS b, 1 AS a, 'first' AS a, 'z' AS updated_at, X'00ff' AS raw",
      "SELECT 'only' AS updated_at",
      "SELECT * FROM messages WHERE id = (SELECT max(id) FROM messages)",
  };
  message("2026-06-01T10:00:00Z", "Gr\u00fc\u00dfe, \"quoted\"\nnext line");
  for (const char* sql : selects) {
    const auto row = con.query_one(sql);
    ASSERT_TRUE(row) << sql;
    for (bool semantic : {true, false})
      EXPECT_EQ(_fingerprint(row, semantic), _fingerprint(std::optional<json>(store::row_json(*row)), semantic)) << sql;
  }
  EXPECT_EQ(_fingerprint(std::optional<store::Row>(), false), util::sha256_hex("null"));
  // A float SQLite cannot write as JSON fails as the object's text does.
  const auto inf = con.query_one("SELECT 1e999 AS v");
  // SQLite reads 1e999 as infinity, for which JSON has no number. Both routes must throw the same
  // type, so that callers need not know which one was taken.
  EXPECT_THROW(_fingerprint(inf), util::ValueError);
  EXPECT_THROW(_fingerprint(std::optional<json>(store::row_json(*inf))), util::ValueError);
}

TEST_F(preparation_basis, CurrentnessAgainstTheLiveRows) {
  struct Case {
    const char* name;
    std::function<void(preparation_basis&)> change;
    bool current;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](preparation_basis&) {}, true},
      {"node updated_at only",
       [](preparation_basis& t) {
         t.con.exec("UPDATE graph_nodes SET updated_at = '2026-06-01T11:59:00Z' WHERE id = ?", {t.node});
       },
       true},
      {"node label changed",
       [](preparation_basis& t) { t.con.exec("UPDATE graph_nodes SET label = 'Other' WHERE id = ?", {t.node}); }, false},
      {"edge expired",
       [](preparation_basis& t) {
         // The end equals the clock's present, 12:00:00, so an edge counts as expired at the very
         // instant it names.
         t.con.exec("UPDATE graph_edges SET valid_until = '2026-06-01T12:00:00Z' WHERE id = ?", {t.edge});
       },
       false},
      {"edge retired",
       [](preparation_basis& t) { t.con.exec("UPDATE graph_edges SET status = 'retracted' WHERE id = ?", {t.edge}); },
       false},
      {"newer chat message",
       [](preparation_basis& t) { t.message("2026-06-01T10:05:00Z", "Also the receipt"); }, false},
      {"message edited",
       [](preparation_basis& t) { t.con.exec("UPDATE messages SET body = 'Edited' WHERE id = ?", {t.msg}); }, false},
      {"source requeued by a change",
       [](preparation_basis& t) {
         // This case and the owner's one set the same new time and differ in the reason alone: a
         // changed node makes the draft stale, a thread reopened by the owner does not.
         t.con.exec("UPDATE graph_changes SET at = '2026-06-01T11:30:00Z', reason = 'node_changed' WHERE node_id = ?",
                    {t.node});
       },
       false},
      {"source requeued by the owner",
       [](preparation_basis& t) {
         t.con.exec(
             "UPDATE graph_changes SET at = '2026-06-01T11:30:00Z', reason = 'owner_reopened_thread' WHERE node_id = ?",
             {t.node});
       },
       true},
      {"unreadable basis",
       [](preparation_basis& t) { t.con.exec("UPDATE prepared_drafts SET basis = 'not json' WHERE id = ?", {t.draft}); },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new copy per case keeps the changes from adding up. scenario() then fills the ids again
    // for the new file.
    con.close();
    path = store::testing::fresh_db_copy(dir.path(), "case-" + std::to_string(++n) + ".db");
    con = store::Db::open(path);
    scenario();
    // The draft must be current before the change, or an expected false could pass for an
    // unrelated cause.
    ASSERT_TRUE(current()) << c.name;
    c.change(*this);
    con.commit();
    EXPECT_EQ(current(), c.current) << c.name;
  }
}

TEST_F(preparation_basis, RetryableAvailability) {
  struct Case {
    const char* name;
    std::exception_ptr exc;
    bool retryable;
  };
  // Overload, rate limits, timeouts and connection failures may clear with time. Sign-in, refusals
  // and bad answers would fail the same way again, and a null pointer means there was no failure
  // to retry.
  const std::vector<Case> cases = {
      {"529", std::make_exception_ptr(llm::HttpStatusError("overloaded", 529, "")), true},
      {"429", std::make_exception_ptr(llm::HttpStatusError("slow down", 429, "")), true},
      {"503", std::make_exception_ptr(llm::HttpStatusError("unavailable", 503, "")), true},
      {"401", std::make_exception_ptr(llm::HttpStatusError("unauthorised", 401, "")), false},
      {"400", std::make_exception_ptr(llm::HttpStatusError("bad", 400, "")), false},
      {"timeout", std::make_exception_ptr(net::HttpTimeout("timed out")), true},
      {"connect", std::make_exception_ptr(net::HttpError("refused", "ConnectError")), true},
      {"provider overloaded", std::make_exception_ptr(privacy::ProviderOverloaded("cloud")), true},
      {"transport retry", std::make_exception_ptr(privacy::TransportRetry("later")), true},
      {"sign-in", std::make_exception_ptr(privacy::ProviderAuthenticationRequired("cloud")), false},
      {"leak refusal", std::make_exception_ptr(privacy::LeakError(4)), false},
      {"provider refusal", std::make_exception_ptr(privacy::RequestRefused("refused", 400)), false},
      {"validation", std::make_exception_ptr(util::ValueError("bad answer")), false},
      {"none", std::exception_ptr(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_retryable_availability(c.exc), c.retryable) << c.name;
}

TEST_F(preparation_basis, ThreeFailuresPerSourceGeneration) {
  scenario();
  con.exec("DELETE FROM prepared_drafts");
  con.commit();
  const auto overloaded = std::make_exception_ptr(llm::HttpStatusError("overloaded", 529, ""));
  // A 401 is not retryable, so no receipt is written and the empty answer leaves the caller to
  // choose the next state.
  EXPECT_FALSE(_record_availability_failure(con, clock, captured(), "generation",
                                            std::make_exception_ptr(llm::HttpStatusError("no", 401, ""))));
  EXPECT_TRUE(_availability_receipts(con, captured()).empty());
  struct Step {
    const char* state;
    const char* earliest;   // next_wakeup no earlier than this
  };
  // The first failure waits at least one minute, the second at least five, and the third blocks
  // the case with no further wake.
  const std::vector<Step> steps = {{"pending", "2026-06-01T12:01:00Z"}, {"pending", "2026-06-01T12:05:00Z"},
                                   {"blocked", nullptr}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The first pass uses the attempt that the scenario left working. Later passes must claim the
    // case again, since the recorded failure moved it to pending.
    if (i > 0) reclaim();
    // With none, one or two failures recorded the budget is not yet spent, so the attempt may go
    // on.
    EXPECT_FALSE(_exhaust_if_budget_spent(con, clock, captured()));
    EXPECT_EQ(_record_availability_failure(con, clock, captured(), "generation", overloaded), steps[i].state) << i;
    const json c = captured();
    EXPECT_EQ(c["state"], steps[i].state);
    const json result = c["result"];
    EXPECT_EQ(result["failure_number"], static_cast<int>(i + 1));
    EXPECT_EQ(result["outcome"], "preparation_unavailable");
    if (steps[i].earliest) {
      EXPECT_EQ(result["reason"], "preparation_retry_pending");
      ASSERT_TRUE(c["next_wakeup"].is_string());
      // Times written as ISO text in UTC sort in time order, so comparing the strings is enough.
      EXPECT_GE(c["next_wakeup"].get<std::string>(), steps[i].earliest);
      const auto feed = con.query_one("SELECT * FROM graph_changes WHERE node_id = ?", {node});
      EXPECT_EQ(feed->get_text("retry_reason"), "preparation_retryable_availability");
      // While a retry is due the source stays unconsidered in the feed; once the budget is spent,
      // the other branch expects the column to be filled.
      EXPECT_TRUE(feed->is_null("considered_at"));
    } else {
      EXPECT_EQ(result["reason"], "preparation_retry_exhausted");
      EXPECT_TRUE(c["next_wakeup"].is_null());
      const auto feed = con.query_one("SELECT * FROM graph_changes WHERE node_id = ?", {node});
      EXPECT_EQ(feed->get_text("outcome"), "responsibility:blocked");
      EXPECT_FALSE(feed->is_null("considered_at"));
    }
  }
  const auto receipts = _availability_receipts(con, captured());
  ASSERT_EQ(receipts.size(), 3u);
  EXPECT_EQ(receipts[0]["error_type"], "HttpStatusError");
  EXPECT_EQ(receipts[0]["status_code"], 529);
  EXPECT_EQ(receipts[2]["exhausted"], true);
  // Re-opened on the same source revision: blocked before any model call.
  reclaim();
  // The receipts count against the source revision and not the attempt, so a fourth claim does not
  // bring a new budget.
  EXPECT_EQ(_exhaust_if_budget_spent(con, clock, captured()), "blocked");
  EXPECT_EQ(captured()["result"]["phase"], "availability_budget");
}

TEST_F(preparation_basis, MovedCaseIsLeftAlone) {
  scenario();
  con.exec("DELETE FROM prepared_drafts");
  con.commit();
  // This snapshot still says working after the row has moved on. The calls below must report the
  // live state, leave no receipt and not overwrite the row.
  const json before = captured();
  con.exec("UPDATE responsibilities SET state = 'waiting_owner' WHERE id = ?", {case_id});
  con.commit();
  EXPECT_EQ(_record_availability_failure(con, clock, before, "review",
                                         std::make_exception_ptr(net::HttpTimeout("slow"))),
            "waiting_owner");
  EXPECT_TRUE(_availability_receipts(con, before).empty());
  EXPECT_EQ(_transition_captured(con, clock, before, "blocked", json::object()), "waiting_owner");
  con.exec("DELETE FROM responsibilities WHERE id = ?", {case_id});
  con.commit();
  // With the row deleted there is no live state to report, and waiting_evidence takes its place.
  EXPECT_EQ(_transition_captured(con, clock, before, "blocked", json::object()), "waiting_evidence");
}

// Two threads start from the same snapshot and try to write different states. One must win, and
// the other must return the winner's state, not the one it asked for.
TEST_F(preparation_basis, TwoProcessesOnOneCapturedAttempt) {
  scenario();
  const json snapshot = captured();
  con.close();
  std::atomic<bool> go{false};
  std::string results[2];
  const char* states[2] = {"waiting_owner", "blocked"};
  std::vector<std::jthread> writers;
  for (int i = 0; i < 2; ++i)
    writers.emplace_back([&, i] {
      // Each thread has its own connection, as two processes would. The shared flag holds them
      // back so that their writes overlap as closely as possible.
      store::Db mine = store::Db::open(path);
      while (!go.load()) std::this_thread::yield();
      results[i] = _transition_captured(mine, clock, snapshot, states[i], json{{"writer", i}});
    });
  go = true;
  // Destroying a jthread joins it, so both results are complete before they are read.
  writers.clear();
  con = store::Db::open(path);
  const std::string final_state = *con.scalar_text("SELECT state FROM responsibilities WHERE id = ?", {case_id});
  // A thread has won when it returned its own state and the row holds that state. Each comparison
  // adds 0 or 1, so the sum must be exactly 1.
  const int winners = (results[0] == states[0] && final_state == states[0]) + (results[1] == states[1] && final_state == states[1]);
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(results[0], final_state);
  EXPECT_EQ(results[1], final_state);
}

TEST_F(preparation_basis, PublishedOrSelectedWork) {
  struct Case {
    json result;
    bool published;
  };
  // The result has to be an object with one of the two saved receipts or a reply_selection that is
  // not empty. The bare string with the same word does not count.
  for (const Case& c : std::vector<Case>{{json{{"receipt", "artifact_saved"}}, true},
                                         {json{{"receipt", "reply_options_saved"}}, true},
                                         {json{{"reply_selection", {{"option", "direct"}}}}, true},
                                         {json{{"reply_selection", json::object()}}, false},
                                         {json("artifact_saved"), false},
                                         {json{{"receipt", "other"}}, false}})
    EXPECT_EQ(has_published_or_selected_receipt(json{{"result", c.result}}), c.published) << c.result.dump();
}

}  // namespace
}  // namespace kavio::preparation
