/*
 * Exercises the graph store through its public functions against a GraphDb fixture and a clock
 * that moves only when a test advances it, so expected timestamps are exact. Writes go in through
 * upsert_node, add_edge and the status setters; results are read back through the getters or, for
 * the change feed, straight from the graph_changes table. Two helpers carry the feed tests: one
 * reads a node's row, the other marks that row as consumed. Later tests cover structure reads,
 * validity windows and the relationship library, where commits are counted as well as rows.
 */
#include "graph/edge_types.hpp"
#include "graph/edges.hpp"
#include "graph/feed.hpp"
#include "graph/nodes.hpp"
#include "graph/structure.hpp"
#include "graph/validity.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "graph/testing/graph_testing.hpp"
#include "util/errors.hpp"
#include "store/db.hpp"
#include "store/tally.hpp"

namespace kavio::graph {
namespace {

using nlohmann::ordered_json;
using testing::GraphDb;

// A node's row in graph_changes. Together with the node id, at and revision identify one queued
// version; the optional fields are empty while the version is unconsumed or has no retry pending.
struct Feed {
  std::string at, reason;
  std::optional<std::string> considered_at;
  std::int64_t revision = 0, retry_count = 0;
  std::optional<std::string> retry_after, retry_reason;
};

std::optional<Feed> feed(store::Db& con, std::int64_t node_id) {
  auto r = con.query_one("SELECT * FROM graph_changes WHERE node_id = ?", {node_id});
  if (!r) return std::nullopt;
  // Aggregate initialisation is positional, so these values must stay in the declaration order of
  // Feed.
  return Feed{r->get_text("at"), r->get_text("reason"), r->opt_text("considered_at"), r->get_int("revision"),
              r->get_int("retry_count"), r->opt_text("retry_after"), r->opt_text("retry_reason")};
}

// Plays the part of the feed's consumer: the version counts as consumed once considered_at is set,
// and its retry state is cleared. The statement leaves at and revision alone, so a test can tell
// consumption from a re-queue.
void consider(store::Db& con, std::int64_t node_id) {
  con.exec("UPDATE graph_changes SET considered_at = '2025-03-01T09:00:00Z', outcome = 'nothing', "
           "retry_count = 0, retry_after = NULL, retry_reason = NULL WHERE node_id = ?",
           {node_id});
  con.commit();
}

TEST(GraphStore, IdenticalRefreshQueuesOnceThenLabelChangeQueuesChanged) {
  GraphDb g;
  Fields f;
  f.label = "Anna";
  f.evidence = {"messages:1"};
  const auto id = upsert_node(g.con, g.clock, "person", "entity:1", ordered_json{{"a", 1}}, f);
  auto first = feed(g.con, id);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reason, "node_new");
  EXPECT_FALSE(g.con.in_transaction());   // the write committed

  g.clock.advance({.minutes = 1});
  // Same key and same content: the existing id comes back and updated_at moves to 09:01, but the
  // feed row keeps its revision and its time.
  EXPECT_EQ(upsert_node(g.con, g.clock, "person", "entity:1", ordered_json{{"a", 1}}, f), id);
  auto second = feed(g.con, id);
  EXPECT_EQ(second->revision, first->revision);
  EXPECT_EQ(second->at, first->at);
  EXPECT_EQ(get_node(g.con, id)->updated_at, "2025-03-01T09:01:00Z");

  // Consuming the version first lets the test see that a moved label makes the row pending again,
  // with considered_at emptied and a higher revision.
  consider(g.con, id);
  g.clock.advance({.minutes = 1});
  f.label = "Anna B";
  upsert_node(g.con, g.clock, "person", "entity:1", ordered_json{{"a", 1}}, f);
  auto third = feed(g.con, id);
  EXPECT_EQ(third->reason, "node_new");   // the stored reason stays
  EXPECT_FALSE(third->considered_at);
  EXPECT_GT(third->revision, first->revision);
  EXPECT_EQ(third->at, "2025-03-01T09:02:00Z");
}

TEST(GraphStore, RefreshNeverRevivesARetiredNodeAndClearsAWindow) {
  GraphDb g;
  Fields f;
  f.valid_from = "2025-01-01T00:00:00Z";
  const auto id = upsert_node(g.con, g.clock, "event", "event:1", f);
  set_node_status(g.con, g.clock, id, "superseded");
  // A default Fields carries no window, and a refresh writes that absence: the stored valid_from
  // is cleared rather than kept. Only the status survives, because upserts never change it.
  Fields again;
  again.label = "new";
  upsert_node(g.con, g.clock, "event", "event:1", again);
  auto n = get_node(g.con, id);
  EXPECT_EQ(n->status, "superseded");
  EXPECT_EQ(n->label, "new");
  EXPECT_FALSE(n->valid_from);
  EXPECT_EQ(n->confidence, 0.7);
}

TEST(GraphStore, KnowledgeRecordFieldsSurviveARefresh) {
  GraphDb g;
  upsert_node(g.con, g.clock, "claim", "claim:x",
              ordered_json{{"_model", {{"collection", "memory_items"}, {"id", 3}, {"value", "a"}}}});
  // The second write names only value inside _model. The merge replaces that one field and keeps
  // collection and id from the first write, while k is added beside _model.
  upsert_node(g.con, g.clock, "claim", "claim:x", ordered_json{{"_model", {{"value", "x"}}}, {"k", 1}});
  auto p = get_node_by_key(g.con, "claim", "claim:x")->props();
  EXPECT_EQ(p["_model"]["collection"], "memory_items");
  EXPECT_EQ(p["_model"]["id"], 3);
  EXPECT_EQ(p["_model"]["value"], "x");
  EXPECT_EQ(p["k"], 1);
}

TEST(GraphStore, UnqueuedWritesStayOutOfTheFeed) {
  GraphDb g;
  Fields f;
  f.queue = false;
  const auto a = upsert_node(g.con, g.clock, "thread", "thread:1", f);
  const auto b = upsert_node(g.con, g.clock, "person", "entity:2", f);
  // The same unqueued Fields goes to the edge too; with the default, add_edge would queue both of
  // its ends.
  add_edge(g.con, g.clock, a, b, "about", f);
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_changes"), 0);
}

TEST(GraphStore, NewEdgeQueuesBothEndsAndARefreshQueuesNothing) {
  GraphDb g;
  // The nodes are created unqueued so that the feed rows checked below can only come from the
  // edge.
  Fields quiet;
  quiet.queue = false;
  const auto a = upsert_node(g.con, g.clock, "person", "entity:1", quiet);
  const auto b = upsert_node(g.con, g.clock, "thread", "thread:1", quiet);
  const auto e = add_edge(g.con, g.clock, a, b, "about");
  EXPECT_EQ(feed(g.con, a)->reason, "edge_new");
  EXPECT_EQ(feed(g.con, b)->reason, "edge_new");
  const auto ra = feed(g.con, a)->revision;
  // Even with new props the edge refresh queues nothing: the props are stored and the id is
  // unchanged, but the revision of its source node stays put.
  EXPECT_EQ(add_edge(g.con, g.clock, a, b, "about", ordered_json{{"x", 1}}), e);
  EXPECT_EQ(feed(g.con, a)->revision, ra);
  EXPECT_EQ(get_edge(g.con, a, b, "about")->props()["x"], 1);
}

TEST(GraphStore, SelfAdjustmentTakesTheNewReason) {
  GraphDb g;
  const auto id = upsert_node(g.con, g.clock, "goal", "goal:9");
  // Sets the reason by hand. It is the exception to the rule that a pending row keeps its stored
  // reason: here the next change replaces it, whereas node_new outlives a label change.
  g.con.exec("UPDATE graph_changes SET reason = 'self_adjustment' WHERE node_id = ?", {id});
  g.con.commit();
  Fields f;
  f.label = "moved";
  upsert_node(g.con, g.clock, "goal", "goal:9", f);
  EXPECT_EQ(feed(g.con, id)->reason, "node_changed");
}

TEST(ChangeFeed, RetryDelaysGrowAndStop) {
  struct Case {
    std::optional<int> minimum;
    std::vector<int> minutes;
  };
  // The minimum acts as a floor under the back-off steps 1, 5, 15, 60. With 15, the first two
  // delays rise to 15, the third is 15 already, and 60 is unaffected; the fifth retry repeats the
  // last step.
  for (const auto& c : std::vector<Case>{{std::nullopt, {1, 5, 15, 60, 60}}, {15, {15, 15, 15, 60, 60}}}) {
    GraphDb g;
    const auto id = upsert_node(g.con, g.clock, "event", "event:1");
    // Read once and reused for all five retries, which works because a retry changes neither at
    // nor revision.
    const auto v = *feed(g.con, id);
    for (std::size_t i = 0; i < c.minutes.size(); ++i) {
      auto after = retry_change(g.con, g.clock, id, v.at, v.revision, "initial_judgement_unavailable", c.minimum);
      ASSERT_TRUE(after);
      // The clock stands still in this loop, so each delay is measured from the same instant and
      // does not add to the previous one.
      EXPECT_EQ(*after, util::iso_utc(g.clock.now() + std::chrono::minutes(c.minutes[i]))) << i;
      EXPECT_EQ(feed(g.con, id)->retry_count, static_cast<std::int64_t>(i + 1));
    }
    EXPECT_EQ(feed(g.con, id)->revision, v.revision);   // a retry keeps the version
  }
}

TEST(ChangeFeed, RetryOfASupersededVersionTouchesNothing) {
  GraphDb g;
  const auto id = upsert_node(g.con, g.clock, "event", "event:1");
  const auto old = *feed(g.con, id);
  // The 300-character reason is cut to RETRY_REASON_MAX, 160.
  ASSERT_TRUE(retry_change(g.con, g.clock, id, old.at, old.revision, std::string(300, 'r')));
  EXPECT_EQ(feed(g.con, id)->retry_reason->size(), 160u);

  // Re-queued within the same second: same `at`, higher revision, back-off cleared.
  Fields f;
  f.label = "moved";
  upsert_node(g.con, g.clock, "event", "event:1", f);
  const auto now = *feed(g.con, id);
  EXPECT_EQ(now.at, old.at);
  EXPECT_GT(now.revision, old.revision);
  EXPECT_EQ(now.retry_count, 0);
  EXPECT_FALSE(now.retry_after);
  EXPECT_FALSE(now.retry_reason);

  // The old version matches on node and time, so only its lower revision shows that it is stale.
  EXPECT_FALSE(retry_change(g.con, g.clock, id, old.at, old.revision, "stale"));
  EXPECT_EQ(feed(g.con, id)->retry_count, 0);
  // A considered version is consumed: no retry either.
  consider(g.con, id);
  EXPECT_FALSE(retry_change(g.con, g.clock, id, now.at, now.revision, "late"));
  EXPECT_FALSE(retry_change(g.con, g.clock, 424242, now.at, now.revision, "none"));
}

TEST(ChangeFeed, RevisionNeverRepeatsAfterAFeedRowWasDeleted) {
  GraphDb g;
  const auto id = upsert_node(g.con, g.clock, "goal", "goal:1");
  const auto first = *feed(g.con, id);
  g.con.exec("DELETE FROM graph_changes WHERE node_id = ?", {id});
  g.con.commit();
  // Queued again with the old timestamp, so revision alone must tell the two versions apart. It
  // has to rise although the earlier row is gone, and so cannot be derived from the rows still in
  // the table. note_change leaves the commit to its caller.
  note_change(g.con, first.at, id, "node_changed");
  g.con.commit();
  EXPECT_GT(feed(g.con, id)->revision, first.revision);
}

TEST(GraphStore, RevisionStampMovesWithEveryGraphWrite) {
  GraphDb g;
  const auto s0 = revision(g.con);
  ASSERT_NE(s0.find(':'), std::string::npos);
  const auto id = upsert_node(g.con, g.clock, "event", "event:1");
  const auto s1 = revision(g.con);
  EXPECT_NE(s0, s1);
  // The part before the colon identifies the graph and stays the same across writes; only the part
  // after it moves.
  EXPECT_EQ(s0.substr(0, s0.find(':')), s1.substr(0, s1.find(':')));
  // A status change queues nothing in the feed, yet it must still move the stamp.
  set_node_status(g.con, g.clock, id, "expired");
  EXPECT_NE(revision(g.con), s1);
}

// The edges form a ring, a to b to c to d and back to a, plus one from r into a. Rejecting r
// leaves its edge active, so the reads must check the status of the neighbouring node as well as
// that of the edge.
TEST(GraphReads, NeighboursIncidentEdgesTraverseAndStats) {
  GraphDb g;
  const auto a = upsert_node(g.con, g.clock, "person", "a");
  const auto b = upsert_node(g.con, g.clock, "thread", "b");
  const auto c = upsert_node(g.con, g.clock, "event", "c");
  const auto d = upsert_node(g.con, g.clock, "event", "d");
  const auto r = upsert_node(g.con, g.clock, "person", "r");
  add_edge(g.con, g.clock, a, b, "about");
  add_edge(g.con, g.clock, b, c, "part_of");
  add_edge(g.con, g.clock, c, d, "part_of");
  add_edge(g.con, g.clock, d, a, "knows");
  add_edge(g.con, g.clock, r, a, "knows");
  set_node_status(g.con, g.clock, r, "rejected");

  auto ids = [](const std::vector<Node>& v) {
    std::vector<std::int64_t> out;
    for (const auto& n : v) out.push_back(n.id);
    return out;
  };
  EXPECT_EQ(ids(neighbors(g.con, a)), (std::vector<std::int64_t>{b}));
  EXPECT_EQ(ids(neighbors(g.con, a, std::nullopt, Direction::Both)), (std::vector<std::int64_t>{b, d}));
  EXPECT_EQ(ids(neighbors(g.con, a, std::string("knows"), Direction::In)), (std::vector<std::int64_t>{d}));

  auto inc = incident_edges(g.con, a);
  ASSERT_EQ(inc.size(), 2u);   // the edge from the rejected node is left out
  EXPECT_EQ(inc[0].direction, "out");
  EXPECT_EQ(inc[0].other_id, b);
  EXPECT_EQ(inc[1].direction, "in");

  // Traversal follows outgoing edges: d is three hops away along the ring, although its own edge
  // into a would make it a direct neighbour the other way.
  EXPECT_EQ(ids(traverse(g.con, a, std::nullopt, 2)), (std::vector<std::int64_t>{b, c}));
  // The default of three hops reaches d, whose edge leads back to a; the start node is not part of
  // the result.
  EXPECT_EQ(ids(traverse(g.con, a)), (std::vector<std::int64_t>{b, c, d}));
  // The step from b to c is a part_of edge, so a walk limited to about ends at b.
  EXPECT_EQ(ids(traverse(g.con, a, std::vector<std::string>{"about"})), (std::vector<std::int64_t>{b}));

  auto s = stats(g.con);
  EXPECT_EQ(s["nodes"]["event"], 2);
  EXPECT_EQ(s["nodes"].begin().key(), "event");
  EXPECT_FALSE(s["nodes"].contains("person") && s["nodes"]["person"] != 1);
  EXPECT_EQ(s["edges"]["part_of"], 2);

  EXPECT_EQ(find_nodes(g.con, std::string("person")).size(), 1u);
  // Passing no status turns the filter off, so the rejected r is counted next to a; the default
  // counts active nodes only.
  EXPECT_EQ(find_nodes(g.con, std::string("person"), std::nullopt).size(), 2u);
  EXPECT_EQ(recent_nodes(g.con, "event", std::string("active"), 1).size(), 1u);
}

TEST(Windows, ClaimsRelation) {
  struct Case {
    Window a, b;
    WindowRelation want;
  };
  // Windows that follow one another are a succession, overlapping ones a contradiction. An
  // open-ended window gives way to a later start (third row), but one with a stated end of 1 March
  // clashes with a start on 1 February (fourth). In the fifth, midnight at +01:00 is 23:00 UTC on
  // 31 January, after the other window ended on 15 January, so it succeeds even though the later
  // window comes first.
  const std::vector<Case> cases{
      {{}, {}, WindowRelation::None},
      {{"2025-01-01T00:00:00Z", {}}, {"2025-01-01T00:00:00Z", {}}, WindowRelation::Contradiction},
      {{"2025-01-01T00:00:00Z", {}}, {"2025-02-01T00:00:00Z", {}}, WindowRelation::Succession},
      {{"2025-01-01T00:00:00Z", "2025-03-01T00:00:00Z"}, {"2025-02-01", {}}, WindowRelation::Contradiction},
      {{"2025-02-01T00:00:00+01:00", {}}, {"2025-01-01T00:00:00Z", "2025-01-15T00:00:00Z"}, WindowRelation::Succession},
      {{{}, "2025-03-01T00:00:00Z"}, {"2025-02-01T00:00:00", {}}, WindowRelation::Contradiction},
      {{"yesterday", {}}, {"2025-02-01T00:00:00Z", {}}, WindowRelation::None},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(claims_relation(cases[i].a, cases[i].b), cases[i].want) << i;
  EXPECT_FALSE(parse_window_time(std::string("")));
  // A bound that cannot be read throws here, whereas claims_relation turns one into None, as the
  // "yesterday" row shows.
  EXPECT_THROW(parse_window_time(std::string("2025-13-01")), util::ValueError);
  // The offset is applied, taking 10:00 to 08:00 UTC, and the formatted result drops the half
  // second.
  EXPECT_EQ(util::iso_utc(*parse_window_time(std::string("2025-02-01T10:00:00.5+02:00"))), "2025-02-01T08:00:00Z");
}

TEST(RelationshipLibrary, CoreTypesSeededAndPersonaOntology) {
  GraphDb g;
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_edge_types WHERE source = 'core'"), 15);
  EXPECT_EQ(register_persona_ontology(g.con, ordered_json{{"name", "kavio"}}), 0);
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_edge_types"), 15);
  // This pack has no name, so its entries are stored under the source "persona".
  ordered_json pack = {{"ontology", {{{"type", "mentors"}, {"label", "mentors"}, {"symmetric", true}}}}};
  EXPECT_EQ(register_persona_ontology(g.con, pack), 1);
  // The return value counts the entries in the pack, not the rows added: a repeat still gives 1
  // while the library stays at 16.
  EXPECT_EQ(register_persona_ontology(g.con, pack), 1);
  auto types = edge_types(g.con);
  ASSERT_EQ(types.size(), 16u);
  EXPECT_EQ(types.back().type, "mentors");
  EXPECT_EQ(types.back().source, "persona");
  EXPECT_TRUE(types.back().symmetric);
  EXPECT_THROW(register_persona_ontology(g.con, ordered_json{{"ontology", {{{"label", "x"}}}}}), util::ValueError);
}

TEST(RelationshipLibrary, APersonaOntologyIsRegisteredInOneCommit) {
  GraphDb g;
  const ordered_json pack = {{"name", "kavio"},
                             {"ontology",
                              {{{"type", "coparent_with"}, {"label", "co-parents with"}, {"symmetric", true}},
                               {{"type", "custody_of"}, {"label", "has custody of"}, {"inverse_type", "in_custody_of"}},
                               {{"type", "in_custody_of"}, {"label", "in custody of"}, {"inverse_type", "custody_of"}}}}};
  // Only the difference from this starting value is compared, which keeps the fixture's own
  // commits out of the count.
  const std::uint64_t before = store::commits_made();
  EXPECT_EQ(register_persona_ontology(g.con, pack), 3);
  EXPECT_EQ(store::commits_made() - before, 1u);
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_edge_types WHERE source = 'kavio'"), 3);
  // Registered again unchanged, it writes nothing at all.
  EXPECT_EQ(register_persona_ontology(g.con, pack), 3);
  EXPECT_EQ(store::commits_made() - before, 1u);
  // A malformed entry after a good one: the good one is kept.
  const ordered_json broken = {{"ontology", {{{"type", "mentors"}, {"label", "mentors"}}, {{"label", "x"}}}}};
  EXPECT_THROW(register_persona_ontology(g.con, broken), util::ValueError);
  // Not being in a transaction after the throw shows that the good entry was committed, not left
  // pending on the connection.
  EXPECT_FALSE(g.con.in_transaction());
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_edge_types WHERE type = 'mentors'"), 1);
}

}  // namespace
}  // namespace kavio::graph
