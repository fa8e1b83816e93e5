/*
 * Checks the repair of seeded first-threads cases against a real store: rows are built through the
 * graph and responsibility calls, withdraw_unsupported is run, and the rows are read back. The
 * first test puts cases to retire and cases to keep side by side in one database, so that a rule
 * that is too wide or too narrow changes the counts. The second covers a payload that cannot be
 * parsed. The fixture's helpers share one connection, one fixed clock and one counter.
 */
#include "responsibility/first_threads.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "graph/nodes.hpp"
#include "inbox/inbox.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"

namespace kavio::first_threads {
namespace {

using json = nlohmann::ordered_json;

class first_threads_repair : public ::testing::Test {
 protected:
  void SetUp() override { con = store::Db::open(store::testing::fresh_db_copy(dir.path())); }
  // The key doubles as the label, and `confirmed` set to 1 makes the node owner-confirmed, which
  // is what protects a case resting on it.
  std::int64_t node(const std::string& type, const std::string& key, const json& props, int confirmed = 0) {
    graph::Fields f;
    f.label = key;
    f.user_confirmed = confirmed;
    return graph::upsert_node(con, clock, type, key, props, f);
  }
  // Opens a case whose payload carries the origin the repair looks for. A state other than pending
  // is reached through a real transition, not by writing the column.
  std::int64_t seeded(std::int64_t source, const std::string& kind, const std::string& operation,
                      const std::string& state, const std::string& origin = ORIGIN) {
    responsibility::OpenCase c;
    c.source_node_id = source;
    // Each case gets its own change time: the first ends in 09:00:01Z, the sixth in 09:00:06Z. The
    // leading zero is fixed, so the text stays a valid time for up to nine cases in a test.
    c.source_changed_at = "2026-03-01T09:00:0" + std::to_string(++seq) + "Z";
    c.source_reason = "first_read";
    c.judgment = "Seeded";
    c.operation = operation;
    c.operation_payload = json{{"origin", origin}, {"kind", kind}};
    const auto id = responsibility::open_case(con, clock, c);
    if (state != "pending") responsibility::transition(con, clock, id, state);
    return id;
  }
  // Ties an open question to the case through gate_kind and gate_id. The case id in question_key
  // keeps the keys of different cases apart.
  std::int64_t question(std::int64_t case_id) {
    con.exec("INSERT INTO inbox_questions (created_at, question, question_key, gate_kind, gate_id, choices, "
             "default_reading) VALUES ('2026-03-01T09:00:00Z', 'Reply?', ?, 'responsibility', ?, "
             "'[\"Draft a reply\", \"No reply needed\"]', 'Leave it open for now')",
             {"reply?" + std::to_string(case_id), case_id});
    con.commit();
    return con.last_insert_rowid();
  }
  // Dereferences the result at once, so the id must belong to an existing row.
  std::string state(std::int64_t id) { return *con.scalar_text("SELECT state FROM responsibilities WHERE id = ?", {id}); }
  std::string status(std::int64_t id) { return *con.scalar_text("SELECT status FROM graph_nodes WHERE id = ?", {id}); }
  json run() {
    // Hands in the inbox's real withdrawal, so the question's stage can be checked afterwards.
    return withdraw_unsupported(con, json::object(), clock,
                                [](store::Db& c, const util::Clock& k, std::int64_t id, const std::string& reason) {
                                  return inbox::withdraw(c, k, id, reason);
                                });
  }

  // Declared before the connection, and so destroyed after it: the database is closed before its
  // directory is removed.
  kavio::util::testing::TempDir dir;
  store::Db con;
  util::FixedClock clock{*util::parse_iso_utc("2026-03-02T10:00:00Z")};
  int seq = 0;
};

TEST_F(first_threads_repair, RetiresGuessesKeepsTheOwnersWork) {
  store::kv_set(con, WINDOW_KEY, "2026-03-01T08:00:00Z");
  con.commit();
  const auto event = node("event", "event:1", json::object());
  const auto prep = seeded(event, "event_prep", "prepare", "waiting_evidence");
  const auto confirmed_event = node("event", "event:2", json::object(), 1);
  const auto kept_prep = seeded(confirmed_event, "event_prep", "prepare", "waiting_evidence");
  // An obligation the seeding created, and one the unanswered sweep had made.
  const auto own_ob = node("obligation", "ob:1", {{"_model", {{"evidence", "[\"origin:first_threads\"]"}}}});
  // Here the evidence is a JSON list held as text, while the answered obligation below holds a
  // true list; the mark has to be found in the first form for this node to be rejected.
  const auto ask = seeded(own_ob, "awaiting_reply", "ask", "waiting_owner");
  const auto open_q = question(ask);
  const auto reused_ob = node("obligation", "ob:2", {{"_model", {{"evidence", json::array({"messages:4"})}}}});
  // This obligation has no origin mark, so its case is cancelled but the node itself stays active.
  const auto reused_ask = seeded(reused_ob, "awaiting_reply", "ask", "waiting_owner");
  // Answered by the owner: kept.
  const auto answered_ob = node("obligation", "ob:3", {{"_model", {{"evidence", json::array({EVIDENCE_MARK})}}}});
  const auto answered = seeded(answered_ob, "awaiting_reply", "ask", "waiting_owner");
  con.exec("INSERT INTO inbox_questions (created_at, question, question_key, gate_kind, gate_id, stage, answered_at,"
           " answer) VALUES ('2026-03-01T09:00:00Z', 'Reply?', 'k3', 'responsibility', ?, 'answered',"
           " '2026-03-01T09:30:00Z', 'Draft a reply')",
           {answered});
  // Independent work on the same source keeps the seeded case.
  const auto shared = node("event", "event:3", json::object());
  const auto seeded_shared = seeded(shared, "event_prep", "prepare", "waiting_evidence");
  // The other case counts although it is already done and has no seeded origin.
  con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_reason,"
           " judgment, operation, state) VALUES ('2026-03-01T09:00:00Z', '2026-03-01T09:00:00Z', ?,"
           " '2026-03-01T08:00:00Z', 'node_new', 'Judged work', 'investigate', 'done')",
           {shared});
  con.commit();

  const json plan = withdrawal_plan(con);
  // The order is that of the case ids. The plan is read before the run, so it shows the rows as
  // yet unchanged.
  EXPECT_EQ(plan["protected"], json::array({kept_prep, answered, seeded_shared}));
  const json first = run();
  // Withdrawn are the plain event's case and the asks on ob:1 and ob:2.
  EXPECT_EQ(first, (json{{"withdrawn", 3}, {"protected", 3}}));
  EXPECT_FALSE(store::kv_get(con, WINDOW_KEY).has_value());
  EXPECT_EQ(state(prep), "cancelled");
  EXPECT_EQ(status(event), "active");
  EXPECT_EQ(state(kept_prep), "waiting_evidence");
  EXPECT_EQ(state(ask), "cancelled");
  EXPECT_EQ(status(own_ob), "rejected");
  const json mark = json::parse(*con.scalar_text("SELECT props FROM graph_nodes WHERE id = ?", {own_ob}))[WITHDRAWAL_KEY];
  EXPECT_EQ(mark["reason"], REASON);
  EXPECT_EQ(mark["previous_status"], "active");
  EXPECT_EQ(con.scalar_text("SELECT stage FROM inbox_questions WHERE id = ?", {open_q}), "withdrawn");
  EXPECT_EQ(state(reused_ask), "cancelled");
  EXPECT_EQ(status(reused_ob), "active");
  EXPECT_EQ(state(answered), "waiting_owner");
  const json result = json::parse(*con.scalar_text("SELECT result FROM responsibilities WHERE id = ?", {prep}));
  EXPECT_EQ(result["reason"], REASON);
  EXPECT_EQ(result["previous_state"], "waiting_evidence");

  // A second run finds nothing left to withdraw, yet counts the same three kept cases again.
  EXPECT_EQ(run(), (json{{"withdrawn", 0}, {"protected", 3}}));
}

TEST_F(first_threads_repair, UnparsablePayloadsAreNotSeededAndAnEmptyProfileOnlyDropsTheWindow) {
  store::kv_set(con, WINDOW_KEY, "x");
  con.commit();
  const auto n = node("event", "event:9", json::object());
  const auto id = seeded(n, "event_prep", "prepare", "waiting_evidence");
  // Without a readable origin the case counts neither as withdrawn nor as protected, and its state
  // must not move.
  con.exec("UPDATE responsibilities SET operation_payload = '{not json' WHERE id = ?", {id});
  con.commit();
  EXPECT_EQ(run(), (json{{"withdrawn", 0}, {"protected", 0}}));
  EXPECT_FALSE(store::kv_get(con, WINDOW_KEY).has_value());
  EXPECT_EQ(state(id), "waiting_evidence");
}

}  // namespace
}  // namespace kavio::first_threads
