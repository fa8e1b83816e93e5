/*
 * Checks that records written by plain SQL, the adapter, the goal commands and the correction
 * routes end up as graph nodes and read back through the views. Tests build their own GraphDb, so
 * ids start at 1 and no test leans on another. After insert, put or correct the test commits
 * itself, because the adapter leaves the transaction open, while goal_add and the refused routes
 * are checked to leave none. A node is found by its type and a text key such as goal:1 or
 * profile:home.city, which ties a view row to its node.
 */
#include "graph/knowledge.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "graph/commands.hpp"
#include "graph/edges.hpp"
#include "graph/feed.hpp"
#include "graph/nodes.hpp"
#include "graph/testing/graph_testing.hpp"
#include "graph/routes.hpp"
#include "util/errors.hpp"

namespace kavio::graph {
namespace {

using nlohmann::ordered_json;
using testing::GraphDb;

// Reads the reason from the change feed row of a node. The tests call it on freshly created nodes,
// where node_new is expected.
std::optional<std::string> reason_of(store::Db& con, std::int64_t node_id) {
  return con.scalar_text("SELECT reason FROM graph_changes WHERE node_id = ?", {node_id});
}

TEST(KnowledgeViews, PlainInsertThroughAViewCreatesAQueuedNodeLinkedToTheOwner) {
  GraphDb g;
  // No id is given, so the write itself must pick one. The first goal gets 1, which is why the
  // node key below is goal:1.
  g.con.exec("INSERT INTO goals(title, domain) VALUES ('Run a 5k', 'health')");
  g.con.commit();
  auto node = get_node_by_key(g.con, "goal", "goal:1");
  ASSERT_TRUE(node);
  auto model = node->props()["_model"];
  EXPECT_EQ(model["collection"], "goals");
  EXPECT_EQ(model["id"], 1);
  EXPECT_EQ(model["status"], "active");
  EXPECT_EQ(model["title"], "Run a 5k");
  EXPECT_FALSE(node->props().contains("_fresh"));
  EXPECT_EQ(node->status, "active");
  EXPECT_EQ(reason_of(g.con, node->id), "node_new");
  auto owner = get_node_by_key(g.con, "person", "owner");
  ASSERT_TRUE(owner);
  // The edge has a direction, from owner to goal. The test adds no edge of its own, so it must
  // come from the insert.
  EXPECT_TRUE(get_edge(g.con, owner->id, node->id, "pursues"));

  // The revision is kept as a baseline. next_action was never set, so writing NULL over it is no
  // change and must leave the feed row alone.
  const auto rev = g.con.scalar_int("SELECT revision FROM graph_changes WHERE node_id = ?", {node->id});
  g.con.exec("UPDATE goals SET next_action = NULL WHERE id = 1");   // nothing moves
  g.con.commit();
  EXPECT_EQ(g.con.scalar_int("SELECT revision FROM graph_changes WHERE node_id = ?", {node->id}), rev);
  g.con.exec("UPDATE goals SET next_action = 'buy shoes' WHERE id = 1");
  g.con.commit();
  // Only growth is checked, not an exact step, so the test does not depend on how far one change
  // moves the revision.
  EXPECT_GT(g.con.scalar_int("SELECT revision FROM graph_changes WHERE node_id = ?", {node->id}), rev);
  EXPECT_EQ(g.con.scalar_text("SELECT next_action FROM goals WHERE id = 1"), "buy shoes");
  // The id is part of the node key, so moving a record from 1 to 5 must be refused. The rollback
  // drops whatever the failed statement left open.
  EXPECT_THROW(g.con.exec("UPDATE goals SET id = 5 WHERE id = 1"), store::SqliteError);
  g.con.rollback();
}

// Covers the two views with text keys. A deleted key must not stay blocked, so the same key is
// inserted again before any commit, all within one transaction.
TEST(KnowledgeViews, DeleteLeavesTheViewAndTheKeyCanReturn) {
  GraphDb g;
  for (const char* view : {"person_profile", "state_estimates"}) {
    // The key column is called key in one view and state_key in the other. Names cannot be bound
    // as SQL parameters, so they are joined into the text from the fixed list above.
    const std::string key = std::string(view) == "person_profile" ? "key" : "state_key";
    g.con.exec("INSERT INTO " + std::string(view) + "(" + key + ", value) VALUES ('k', 0.5)");
    g.con.exec("DELETE FROM " + std::string(view) + " WHERE " + key + " = 'k'");
    EXPECT_EQ(g.con.scalar_int("SELECT COUNT(*) FROM " + std::string(view)), 0);
    g.con.exec("INSERT INTO " + std::string(view) + "(" + key + ", value) VALUES ('k', 0.25)");
    EXPECT_EQ(g.con.scalar_int("SELECT COUNT(*) FROM " + std::string(view)), 1);
    g.con.commit();
  }
}

TEST(KnowledgeAdapter, InsertIdsFollowTheHighestModelId) {
  GraphDb g;
  // Comparing variants also compares which alternative they hold, so this proves the returned key
  // is an integer and not the text "1".
  EXPECT_EQ(insert(g.con, "goals", {{"title", "a"}}), RecordKey(std::int64_t{1}));
  // An explicit id leaves a gap from 2 to 6. The next id is the highest plus one, so 8, and the
  // gap is not filled.
  insert(g.con, "goals", {{"id", 7}, {"title", "b"}});
  EXPECT_EQ(insert(g.con, "goals", {{"title", "c"}}), RecordKey(std::int64_t{8}));
  g.con.commit();
  EXPECT_EQ(g.con.scalar_int("SELECT COUNT(*) FROM goals"), 3);
}

TEST(KnowledgeAdapter, FieldChecksAndReadGuard) {
  GraphDb g;
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // Calls are wrapped in lambdas so that each one throws inside the loop. The updated_at case
  // shows that fields are checked per collection: goals refuses it, while behavior_changes accepts
  // it in a later test. An empty object is refused with the same message as an unknown field.
  const std::vector<Case> cases{
      {[&] { insert(g.con, "notes", {{"title", "x"}}); }, "unknown knowledge collection"},
      {[&] { insert(g.con, "goals", {{"colour", "x"}}); }, "unknown knowledge field"},
      {[&] { insert(g.con, "goals", ordered_json::object()); }, "unknown knowledge field"},
      {[&] { update(g.con, "goals", std::int64_t{1}, {{"updated_at", "x"}}); }, "unknown knowledge field"},
      {[&] { select(g.con, "goals", "DELETE FROM goals"); }, "expected a personal knowledge read"},
      {[&] { select(g.con, "goals", "SELECT 1; DELETE FROM goals"); }, "expected a personal knowledge read"},
      {[&] { select(g.con, "goals", "SELECT 1; -- trailing"); }, "expected a personal knowledge read"},
      {[&] { select(g.con, "notes", "SELECT 1"); }, "expected a personal knowledge read"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Reached only when the call did not throw. An exception of another type passes the handler
      // below and fails the test as well.
      ADD_FAILURE() << c.message;
    } catch (const util::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Not a single node may exist after the refused calls, which shows that the checks run before
  // the first write.
  EXPECT_EQ(g.con.scalar_int("SELECT COUNT(*) FROM graph_nodes"), 0);
  // The guard must not be too strict either: leading spaces, lower case and one closing semicolon
  // are accepted, while a comment after the semicolon was refused above.
  EXPECT_EQ(select(g.con, "goals", "  select count(*) AS n FROM goals;").fetchone()->get_int("n"), 0);
  // A key without a record is an ordinary false, not an exception.
  EXPECT_FALSE(update(g.con, "goals", std::int64_t{99}, {{"status", "done"}}));
}

TEST(KnowledgeAdapter, PutHonoursOwnerLocksAndConfirmedRecords) {
  GraphDb g;
  put(g.con, "person_profile", {{"key", "home.city"}, {"value", "Oslo"}});
  g.con.commit();
  auto node = *get_node_by_key(g.con, "claim", "profile:home.city");
  // The owner's correction is what locks the record. Without it the put of Paris below would have
  // nothing to stop it.
  ASSERT_TRUE(correct(g.con, g.clock, node, "Bergen"));
  g.con.commit();
  // Locked: an unconfirmed put writes nothing; a confirmed one goes through.
  put(g.con, "person_profile", {{"key", "home.city"}, {"value", "Paris"}});
  g.con.commit();
  EXPECT_EQ(g.con.scalar_text("SELECT value FROM person_profile WHERE key = 'home.city'"), "Bergen");
  put(g.con, "person_profile", {{"key", "home.city"}, {"value", "Rome"}, {"user_confirmed", 1}});
  g.con.commit();
  EXPECT_EQ(g.con.scalar_text("SELECT value FROM person_profile WHERE key = 'home.city'"), "Rome");
  // The last argument turns on preserve_confirmed. Rome is already confirmed, so even a confirmed
  // Lima leaves it in place.
  put(g.con, "person_profile", {{"key", "home.city"}, {"value", "Lima"}, {"user_confirmed", 1}}, nullptr, true);
  g.con.commit();
  EXPECT_EQ(g.con.scalar_text("SELECT value FROM person_profile WHERE key = 'home.city'"), "Rome");

  insert(g.con, "goals", {{"title", "a"}, {"created_at", "2025-01-01T00:00:00Z"}});
  // The id matches an existing goal, so this is an update. The title changes to b, but created_at
  // keeps its first value, and the joined text checks both at once.
  put(g.con, "goals", {{"id", 1}, {"title", "b"}, {"created_at", "2030-01-01T00:00:00Z"}});
  g.con.commit();
  EXPECT_EQ(g.con.scalar_text("SELECT created_at || title FROM goals WHERE id = 1"), "2025-01-01T00:00:00Zb");
}

TEST(KnowledgeAdapter, CorrectSetsTheFieldsOfEachCollection) {
  GraphDb g;
  insert(g.con, "goals", {{"title", "old"}});
  // The old updated_at makes the later stamp visible: it must move from 2020 to the time of the
  // test clock.
  insert(g.con, "behavior_changes", {{"desired_behavior", "old"}, {"updated_at", "2020-01-01T00:00:00Z"}});
  insert(g.con, "hypotheses", {{"statement", "old"}});
  insert(g.con, "obligations", {{"what", "old"}, {"debtor", "owner"}, {"temporal_role", "deadline"}});
  insert(g.con, "state_estimates", {{"state_key", "strain"}, {"value", 0.2}});
  g.con.commit();
  // Dereferences without a check, so the node must exist. It reads the node anew on each call,
  // which matters after a correction because a copy fetched earlier would not show the change.
  auto node = [&](const char* t, const char* k) { return *get_node_by_key(g.con, t, k); };

  ASSERT_TRUE(correct(g.con, g.clock, node("goal", "goal:1"), "new"));
  auto goal = *g.con.query_one("SELECT * FROM goals WHERE id = 1");
  EXPECT_EQ(goal.get_text("title"), "new");
  EXPECT_EQ(goal.get_double("confidence"), 1.0);
  EXPECT_EQ(goal.get_int("user_confirmed"), 1);
  EXPECT_TRUE(node("goal", "goal:1").owner_corrected());

  ASSERT_TRUE(correct(g.con, g.clock, node("intention", "behavior_change:1"), "new"));
  auto bc = *g.con.query_one("SELECT * FROM behavior_changes WHERE id = 1");
  EXPECT_EQ(bc.get_text("desired_behavior"), "new");
  EXPECT_EQ(bc.get_text("updated_at"), "2025-03-01T09:00:00Z");

  ASSERT_TRUE(correct(g.con, g.clock, node("claim", "claim:hypothesis:1"), "new"));
  auto h = *g.con.query_one("SELECT * FROM hypotheses WHERE id = 1");
  EXPECT_EQ(h.get_text("status"), "confirmed");
  EXPECT_EQ(h.get_text("decided_at"), "2025-03-01T09:00:00Z");

  ASSERT_TRUE(correct(g.con, g.clock, node("obligation", "obligation:1"), "new"));
  // The deadline belonged to the old wording, so correcting the text resets the role to unknown.
  // The view and the node properties must agree on that.
  EXPECT_EQ(g.con.scalar_text("SELECT temporal_role FROM obligations WHERE id = 1"), "unknown");
  EXPECT_EQ(node("obligation", "obligation:1").props()["temporal_role"], "unknown");

  // Covers both sides of the range, text that is no number, and nan. Since nan compares false with
  // everything, a test for below 0 or above 1 alone would let it through.
  for (const char* bad : {"1.5", "abc", "-0.1", "nan"})
    EXPECT_THROW(correct(g.con, g.clock, node("state", "state:strain"), bad), util::ValueError) << bad;
  ASSERT_TRUE(correct(g.con, g.clock, node("state", "state:strain"), "0.75"));
  EXPECT_EQ(g.con.query_one("SELECT value FROM state_estimates")->get_double("value"), 0.75);
  g.con.commit();

  // An event is a plain node and no record of a collection, so correct answers false and leaves
  // the handling to its caller.
  const auto plain = upsert_node(g.con, g.clock, "event", "event:1");
  EXPECT_FALSE(correct(g.con, g.clock, *get_node(g.con, plain), "x"));
}

TEST(GoalCommand, AddListDonePause) {
  GraphDb g;
  std::ostringstream out, err;
  EXPECT_EQ(goal_list(g.con, out), 0);
  EXPECT_EQ(out.str(),
            "no goals yet \xe2\x80\x94 quendo goal add \"title\" --domain DOMAIN --metric feature:window:op:target\n");
  out.str("");
  EXPECT_EQ(goal_add(g.con, g.clock, "Run a 5k", "health", "medium", {"steps:7d:>=:8000"}, out, err), 0);
  EXPECT_EQ(out.str(), "goal #1 added\n");
  auto node = get_node_by_key(g.con, "goal", "goal:1");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->props()["_model"]["collection"], "goals");
  EXPECT_EQ(reason_of(g.con, node->id), "node_new");
  EXPECT_FALSE(g.con.in_transaction());
  // Goes around goal_add to store NULL metrics, which the listing must show as "(no metrics)".
  g.con.exec("INSERT INTO goals(title, domain, success_metrics) VALUES ('Read', 'home', NULL)");
  g.con.commit();

  out.str("");
  // Stands in for the lookup of current values: steps yields 7012.345, listed as 7012.35, and
  // other features yield no value.
  goal_list(g.con, out, [](store::Db&, const std::string& f, const std::string&) -> std::optional<double> {
    if (f == "steps") return 7012.345;
    return std::nullopt;
  });
  EXPECT_EQ(out.str(),
            "#1 [active] Run a 5k (health) \xe2\x80\x94 steps:7d>=8000 (now=7012.35)\n"
            "#2 [active] Read (home) \xe2\x80\x94 (no metrics)\n");

  out.str("");
  EXPECT_EQ(goal_done(g.con, 1, out), 0);
  EXPECT_EQ(goal_pause(g.con, 2, out), 0);
  // Goal 9 does not exist, so the exit code is 1 and the message goes to the same stream as the
  // successes.
  EXPECT_EQ(goal_done(g.con, 9, out), 1);
  EXPECT_EQ(out.str(), "goal #1: done\ngoal #2: paused\nno goal #9\n");
}

TEST(GoalCommand, MalformedMetricsWriteNothing) {
  struct Case {
    std::string metric, line;
  };
  // In order: a bad operator, three parts, a target that is no number, and five parts. The last
  // metric contains an apostrophe, so its message uses double quotes around it.
  const std::vector<Case> cases{
      {"steps:7d:>3:5", "quendo: invalid --metric op '>3' in 'steps:7d:>3:5' (expected >= or <=)\n"},
      {"steps:7d:>=", "quendo: invalid --metric 'steps:7d:>=' (expected feature:window:op:target)\n"},
      {"steps:7d:<=:x", "quendo: invalid --metric target 'x' in 'steps:7d:<=:x' (expected a number)\n"},
      {"it's:7d:<=:1:2", "quendo: invalid --metric \"it's:7d:<=:1:2\" (expected feature:window:op:target)\n"},
  };
  for (const auto& c : cases) {
    GraphDb g;
    std::ostringstream out, err;
    // A valid metric comes before the bad one. The whole list must therefore be checked before the
    // goal is written, or a node would be left behind.
    EXPECT_EQ(goal_add(g.con, g.clock, "Run", "health", "medium", {"gym:7d:>=:3", c.metric}, out, err), 1);
    EXPECT_EQ(err.str(), c.line);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(g.con.scalar_int("SELECT COUNT(*) FROM graph_nodes"), 0);
  }
}

TEST(CorrectionRoutes, Answers) {
  GraphDb g;
  insert(g.con, "state_estimates", {{"state_key", "strain"}, {"value", 0.2}});
  g.con.commit();
  const auto owner = get_node_by_key(g.con, "person", "owner")->id;
  const auto state = get_node_by_key(g.con, "state", "state:strain")->id;
  const auto event = upsert_node(g.con, g.clock, "event", "event:1");
  const auto edge = add_edge(g.con, g.clock, owner, event, "attends");
  const std::string s = std::to_string(state), e = std::to_string(event), ed = std::to_string(edge),
                    o = std::to_string(owner);
  struct Case {
    std::string path, body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"/api/graph/reject", "not json", 400, R"({"error": "expected JSON"})"},
      {"/api/graph/reject", R"({"kind": "node", "id": )" + o + "}", 400,
       R"({"error": "the owner is the graph's root; reject a fact or connection instead"})"},
      {"/api/graph/reject", R"({"kind": "node", "id": true})", 400, R"({"error": "id required"})"},
      {"/api/graph/reject", R"({"kind": "node", "id": 999})", 404, R"({"error": "unknown node"})"},
      {"/api/graph/reject", R"({"kind": "path", "id": 1})", 400, R"({"error": "kind must be 'node' or 'edge'"})"},
      {"/api/graph/reject", R"({"id": 999})", 404, R"({"error": "unknown edge"})"},
      {"/api/graph/correct", R"({"kind": "edge", "id": 1, "value": "x"})", 400,
       R"({"error": "only nodes can be corrected \u2014 edges: confirm or reject"})"},
      {"/api/graph/correct", R"({"kind": "node", "id": )" + s + R"(, "value": "  "})", 400,
       R"({"error": "value must be a non-empty string"})"},
      {"/api/graph/correct", R"({"kind": "node", "id": )" + s + R"(, "value": "1.5"})", 400,
       R"({"error": "state must be a number between 0 and 1"})"},
      {"/api/graph/confirm", R"({"id": 1})", 400, R"({"error": "kind must be 'node' or 'edge'"})"},
      {"/api/mind/correct", R"({"value": "x"})", 400, R"({"error": "key required"})"},
      {"/api/mind/correct", R"({"key": "home.city", "value": 3})", 400,
       R"({"error": "value must be a non-empty string"})"},
      {"/api/mind/confirm", R"({})", 400, R"({"error": "key required"})"},
  };
  const auto before = revision(g.con);
  for (const auto& c : cases) {
    auto a = correction_route(c.path, c.body, g.con, g.clock);
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->status, c.status) << c.body;
    EXPECT_EQ(a->body, c.answer) << c.body;
    EXPECT_FALSE(g.con.in_transaction());
  }
  EXPECT_EQ(revision(g.con), before);   // refused answers wrote nothing
  EXPECT_EQ(g.con.query_one("SELECT value FROM state_estimates")->get_double("value"), 0.2);
  // A path outside these routes gives no answer at all, which differs from an error answer.
  EXPECT_FALSE(correction_route("/api/other", "{}", g.con, g.clock));

  // Accepted corrections.
  auto a = correction_route("/api/graph/reject", R"({"id": )" + ed + "}", g.con, g.clock);
  EXPECT_EQ(a->body, R"({"ok": true, "applied_to": "graph"})");
  EXPECT_EQ(get_edge_by_id(g.con, edge)->status, "rejected");

  a = correction_route("/api/graph/correct", R"({"kind": "node", "id": )" + e + R"(, "value": " Dentist "})", g.con,
                       g.clock);
  EXPECT_EQ(a->body, R"({"ok": true, "applied_to": "graph", "note": "Updated in the graph."})");
  auto n = *get_node(g.con, event);
  // The value was sent with spaces around it and is stored trimmed.
  EXPECT_EQ(n.label, "Dentist");
  EXPECT_EQ(n.user_confirmed, 1);
  EXPECT_TRUE(n.owner_corrected());
  EXPECT_EQ(n.evidence().back(), "mind:correction");

  // Without a kind the id means a node. This one is a record, so the new value must show in the
  // view as a number.
  a = correction_route("/api/graph/correct", R"({"id": )" + s + R"(, "value": "0.6"})", g.con, g.clock);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(g.con.query_one("SELECT value FROM state_estimates")->get_double("value"), 0.6);

  a = correction_route("/api/graph/reject", R"({"kind": "node", "id": )" + e + "}", g.con, g.clock);
  EXPECT_EQ(get_node(g.con, event)->status, "rejected");

  a = correction_route("/api/graph/confirm", R"({"kind": "edge", "id": )" + ed + "}", g.con, g.clock);
  EXPECT_EQ(get_edge_by_id(g.con, edge)->user_confirmed, 1);

  // No record exists for home.city yet, so the correction has to create it and leave it
  // owner-corrected.
  a = correction_route("/api/mind/correct", R"({"key": "home.city", "value": "Oslo"})", g.con, g.clock);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, R"({"beliefs": [{"key": "home.city", "label": "home \u00b7 city", "value": "Oslo", "confirmed": true}]})");
  EXPECT_TRUE(get_node_by_key(g.con, "claim", "profile:home.city")->owner_corrected());
  a = correction_route("/api/mind/confirm", R"({"key": "home.city"})", g.con, g.clock);
  // Compares the whole column, so the confirmation must be the only evidence entry.
  EXPECT_EQ(g.con.scalar_text("SELECT evidence FROM person_profile"), R"(["owner:profile-confirmation"])");
}

}  // namespace
}  // namespace kavio::graph
