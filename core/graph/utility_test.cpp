/*
 * Runs the graph queries against a real SQLite file: a test writes nodes and edges, runs a query,
 * then looks at the facts returned, the receipt row in graph_lookups, the text on stderr or the
 * count file beside the database. The later groups build on the same reads: snapshots that notice
 * changed rows, knowledge selects that leave a receipt, the lookups route, the model-directed walk
 * and the path index. The lost-receipt counters, safe code lists, path finder and engine are
 * process-wide, so a test that sets one puts it back on its normal way out. Where a busy database
 * is needed, a second connection holds the write lock.
 */
#include "graph/utility.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>

#include "graph/edge_types.hpp"
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "graph/utility_receipts.hpp"
#include "graph/testing/graph_testing.hpp"
#include "graph/knowledge.hpp"
#include "graph/lookups.hpp"
#include "graph/path_index.hpp"
#include "graph/walk.hpp"
#include "graph/snapshot.hpp"
#include "graph/trace.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"

namespace kavio::graph {
namespace {

using nlohmann::ordered_json;
using testing::at;
using testing::GraphDb;
using namespace utility;

// Short ways to write rows with just the fields these tests vary. Rows go in through upsert_node
// and add_edge with the fixture's clock, and now() reads that same clock, so validity bounds
// written as literals can be judged against a known instant: 2025-03-01T09:00:00Z, as the count
// file's "since" shows further down.
struct UtilityGraph : GraphDb {
  // The evidence is derived from the key, so a test can predict it: key "b" gives "src:b". Bounds
  // are taken as text and stored as given, which lets a test write a future, a past or an open
  // end.
  std::int64_t node(const std::string& type, const std::string& key, const std::string& label, double conf = 0.9,
                    std::optional<std::string> from = std::nullopt, std::optional<std::string> until = std::nullopt) {
    Fields f;
    f.label = label;
    f.confidence = conf;
    f.evidence = {"src:" + key};
    f.valid_from = std::move(from);
    f.valid_until = std::move(until);
    return upsert_node(con, clock, type, key, f);
  }
  // Returns the edge id, which the receipt and path index tests compare with the ids in recorded
  // paths. Direction matters: a is the source and b the destination.
  std::int64_t edge(std::int64_t a, std::int64_t b, const std::string& type, double conf = 0.9,
                    const ordered_json& props = ordered_json::object()) {
    Fields f;
    f.confidence = conf;
    return add_edge(con, clock, a, b, type, props, f);
  }
  util::Instant now() const { return clock.now(); }
};

// A spec that is not in the registry, so it has to go through execute_query and not through query
// by id. It fills the metadata that validate_query_spec asks for, and leaves the rest at the
// struct defaults, such as a minimum confidence of 0.5, anchors of every type and active rows
// only.
GraphQuerySpec utility_test_spec(std::vector<GraphHop> hops, int max = 12) {
  GraphQuerySpec s;
  s.id = "test.query";
  s.consumer = "quendo.test";
  s.user_goal = "A test reads the graph.";
  s.outcome_class = "context";
  s.hops = std::move(hops);
  s.max_results = max;
  s.acceptance_tests = {"utility_test"};
  // Differs from the struct default, "current": rows that start later are let in and expired ones
  // stay out, which the temporal test below spells out.
  s.temporal = "scheduled";
  return s;
}

// Keeps the order of the facts, because several tests check the order itself. A test that does not
// care has to sort the result.
std::vector<std::int64_t> node_ids(const std::vector<GraphFact>& facts) {
  std::vector<std::int64_t> ids;
  for (const auto& f : facts) ids.push_back(f.node_id);
  return ids;
}

TEST(GraphUtility, RegistryIsValidAndComplete) {
  EXPECT_NO_THROW(validate_registry());
  // A pinned count: registering or dropping a query fails here until the number is changed as
  // well. The same holds for the consequence edge types below.
  EXPECT_EQ(QUERY_SPECS().size(), 23u);
  EXPECT_EQ(query_spec("knowledge.goals").consumer, "quendo.graph_knowledge");
  EXPECT_EQ(query_spec("mind.explore").privacy_projection, "owner_local_bounded");
  EXPECT_EQ(query_spec("chat.connected_context").hops.at(0).edge_types, CHAT_CONNECTED_EDGE_TYPES());
  EXPECT_EQ(CONSEQUENCE_EDGE_TYPES().size(), 23u);
  try {
    query_spec("nope");
    // Reached only when the lookup did not throw, so a silent fallback for an unknown id fails the
    // test too.
    ADD_FAILURE();
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown graph utility query 'nope'");
  }
}

// Each case breaks one field of an otherwise complete spec, and the whole message is compared, so
// a case passes only if its own rule refused it and not some other check.
TEST(GraphUtility, SpecsBreakingABoundAreRefusedWithTheirMessage) {
  struct Case {
    std::function<void(GraphQuerySpec&)> change;
    std::string message;
  };
  // The numeric cases sit just past their bounds: 101 results against 100, a fanout of 65 against
  // 64, five hops against four. An acceptance list holding one blank string counts as no evidence.
  // The hop is copied before assign, because assign may not be given a reference into the vector
  // it overwrites.
  const std::vector<Case> cases{
      {[](GraphQuerySpec& s) { s.user_goal.clear(); }, "graph query metadata is incomplete"},
      {[](GraphQuerySpec& s) { s.outcome_class = "show"; }, "invalid graph outcome class 'show'"},
      {[](GraphQuerySpec& s) { s.privacy_projection = "raw"; }, "invalid graph privacy projection 'raw'"},
      {[](GraphQuerySpec& s) { s.confirmation_policy = "x"; }, "invalid graph confirmation policy 'x'"},
      {[](GraphQuerySpec& s) { s.temporal = "later"; }, "invalid graph temporal mode 'later'"},
      {[](GraphQuerySpec& s) { s.min_confidence = 1.5; }, "graph query minimum confidence is outside 0..1"},
      {[](GraphQuerySpec& s) { s.max_results = 101; }, "graph query result bound is invalid"},
      {[](GraphQuerySpec& s) { const auto h = s.hops[0]; s.hops.assign(5, h); }, "graph query hop bound is invalid"},
      {[](GraphQuerySpec& s) { s.acceptance_tests = {""}; }, "graph query has no acceptance evidence"},
      {[](GraphQuerySpec& s) { s.hops[0].edge_types.clear(); }, "graph hop has no edge types"},
      {[](GraphQuerySpec& s) { s.hops[0].direction = "up"; }, "graph hop direction is invalid"},
      {[](GraphQuerySpec& s) { s.hops[0].max_fanout = 65; }, "graph hop fanout bound is invalid"},
      {[](GraphQuerySpec& s) { s.safe_edge_props = {"tier0_notes"}; },
       "Tier-0 graph props cannot enter utility results"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one case's damage does not carry into the next and set off
    // the wrong message.
    auto spec = utility_test_spec({GraphHop{{"knows"}}});
    c.change(spec);
    try {
      validate_query_spec(spec);
      ADD_FAILURE() << c.message;
    } catch (const util::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// With no hops the anchors themselves are the answer, so they have to pass the type and confidence
// checks that a reached node would.
TEST(GraphUtility, ZeroHopReturnsEligibleAnchorsInOrderOnce) {
  UtilityGraph g;
  const auto a = g.node("person", "a", "A");
  const auto b = g.node("person", "b", "B");
  const auto weak = g.node("person", "w", "W", 0.2);
  const auto place = g.node("place", "p", "P");
  // The bound equals the number of eligible anchors, so a refused or repeated anchor that used up
  // a place would push "a" out of the result.
  auto spec = utility_test_spec({}, 2);
  spec.anchor_node_types = {"person"};
  // Traced in input order: b is kept, weak falls below 0.5 (0.2), place has the wrong type, the
  // second b is a repeat, a is kept. The result is b, a, although a has the lower id, so the order
  // comes from the caller and not from the table.
  const auto facts = execute_query(g.con, spec, {b, weak, place, b, a}, g.now());
  EXPECT_EQ(node_ids(facts), (std::vector<std::int64_t>{b, a}));
  EXPECT_TRUE(facts[0].path.empty());
  // With no path to draw on, the evidence is that of the anchor node itself.
  EXPECT_EQ(facts[0].evidence, std::vector<std::string>{"src:b"});
}

// A recommendation node is visible to a query whose outcome class is "display" and hidden from one
// that feeds "context". Both ways of reaching one are checked: over an edge, and as the anchor.
TEST(GraphUtility, RecommendationsOnlyForDisplay) {
  UtilityGraph g;
  const auto a = g.node("person", "a", "A");
  const auto rec = g.node("recommendation", "r", "R");
  g.edge(rec, a, "told_to");
  for (const auto& [outcome, expected] : std::vector<std::pair<std::string, std::size_t>>{{"context", 0},
                                                                                          {"display", 1}}) {
    // The edge is stored from the recommendation to the person, and the walk starts at the person,
    // so the hop needs "both" to follow it backwards.
    auto spec = utility_test_spec({GraphHop{{"told_to"}, "both"}});
    spec.outcome_class = outcome;
    EXPECT_EQ(execute_query(g.con, spec, {a}, g.now()).size(), expected) << outcome;
    // The zero-hop form has no edge to filter on, so the exclusion has to be applied to anchors as
    // well.
    auto zero = utility_test_spec({});
    zero.outcome_class = outcome;
    EXPECT_EQ(execute_query(g.con, zero, {rec}, g.now()).size(), expected) << outcome;
  }
}

// Judged at 09:00 on 1 March: one event starts a day later, the other ended at 08:00, an hour
// before. "scheduled" lets in the future one, "current" neither, "any" both.
TEST(GraphUtility, TemporalModesJudgeBoundsAtTheQueryTime) {
  UtilityGraph g;
  const auto a = g.node("person", "a", "A");
  const auto tomorrow = g.node("event", "e1", "Tomorrow", 0.9, "2025-03-02T09:00:00Z");
  const auto expired = g.node("event", "e2", "Expired", 0.9, std::nullopt, "2025-03-01T08:00:00Z");
  g.edge(a, tomorrow, "attends");
  g.edge(a, expired, "attends");
  struct Case {
    std::string temporal;
    std::vector<std::int64_t> expected;
  };
  for (const auto& c : std::vector<Case>{{"scheduled", {tomorrow}}, {"current", {}}, {"any", {tomorrow, expired}}}) {
    auto spec = utility_test_spec({GraphHop{{"attends"}}});
    spec.temporal = c.temporal;
    auto ids = node_ids(execute_query(g.con, spec, {a}, g.now()));
    // Order is not under test here. The expected lists are in creation order, which is ascending
    // id order, so sorting the answer is enough to compare them.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.expected) << c.temporal;
  }
}

TEST(GraphUtility, UnreadableBoundIsExcludedAndReportedOnce) {
  UtilityGraph g;
  const auto a = g.node("person", "a", "A");
  const auto b = g.node("person", "b", "B");
  g.edge(a, b, "knows");
  // A bound text is reported once per process: a text of this run's own.
  static int run = 0;
  // When gtest repeats the test in one process the counter gives garbage-1, then garbage-2, so
  // each repeat has a report of its own to wait for.
  const std::string bad = "garbage-" + std::to_string(++run);
  // Written to the row by SQL, so nothing in upsert_node stands between the test and the stored
  // text.
  g.con.exec("UPDATE graph_nodes SET valid_until = ? WHERE id = ?", {bad, b});
  g.con.commit();
  ::testing::internal::CaptureStderr();
  // Ten reads meet the bad bound, two in each round, and one line is expected for all of them.
  // Mode "any" does not judge bounds, so it still returns the node, while "scheduled" leaves it
  // out each time.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(execute_query(g.con, utility_test_spec({GraphHop{{"knows"}}}), {a}, g.now()).empty());
    auto any = utility_test_spec({GraphHop{{"knows"}}});
    any.temporal = "any";
    EXPECT_EQ(execute_query(g.con, any, {a}, g.now()).size(), 1u);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = "quendo: graph row " + std::to_string(b) +
                           " has an unreadable validity bound '" + bad + "'; excluded from every query until repaired\n";
  // Compared with the whole captured text, so a second report, or one made by the "any" reads,
  // would fail.
  EXPECT_EQ(err, line);
}

// Fourteen nodes can be reached, twelve in the first ring and one in each of the next two, with
// room for twelve facts. A cut that filled up ring by ring would spend every place on the first
// ring and lose the two deeper nodes.
TEST(GraphUtility, DepthFairCutInterleavesRings) {
  UtilityGraph g;
  const auto hub = g.node("person", "hub", "Hub");
  std::vector<std::int64_t> ring1, ring2, ring3;
  for (int i = 0; i < 12; ++i) {
    ring1.push_back(g.node("person", "r1-" + std::to_string(i), "R1 " + std::to_string(i)));
    g.edge(hub, ring1.back(), "knows");
  }
  // The deeper nodes hang on one chain: hub, r1-0, r2, r3. Each further ring therefore has a
  // single node, and its expected place in the answer is exact.
  ring2.push_back(g.node("person", "r2", "R2"));
  g.edge(ring1[0], ring2[0], "knows");
  ring3.push_back(g.node("person", "r3", "R3"));
  g.edge(ring2[0], ring3[0], "knows");
  GraphHop hop{{"knows"}, "out"};
  const auto facts = execute_query(g.con, utility_test_spec({hop, hop, hop}, 12), {hub}, g.now());
  ASSERT_EQ(facts.size(), 12u);
  // The cut takes one fact from each ring in turn: depth 1, 2, 3, and then depth 1 again, since
  // the deeper rings have run out. That leaves ten of the twelve places for the first ring.
  EXPECT_EQ(facts[0].path.size(), 1u);
  EXPECT_EQ(facts[1].path.size(), 2u);
  EXPECT_EQ(facts[1].node_id, ring2[0]);
  EXPECT_EQ(facts[2].path.size(), 3u);
  EXPECT_EQ(facts[2].node_id, ring3[0]);
  EXPECT_EQ(facts[3].path.size(), 1u);
}

// Two routes lead to the target. The one through m1 has the stronger first edge (0.99 against 0.9)
// but passes a node of 0.6, so choosing by the first step alone would pick the wrong route.
TEST(GraphUtility, MoreConfidentPathWinsAndPathsNeverRevisit) {
  UtilityGraph g;
  const auto a = g.node("person", "a", "A");
  const auto weak = g.node("person", "m1", "M1", 0.6);
  const auto strong = g.node("person", "m2", "M2", 0.95);
  const auto target = g.node("person", "t", "T");
  g.edge(a, weak, "knows", 0.99);
  g.edge(a, strong, "knows", 0.9);
  g.edge(weak, target, "knows");
  g.edge(strong, target, "knows");
  g.edge(target, a, "knows");   // back to the anchor: never followed on the same path
  GraphHop hop{{"knows"}, "out"};
  const auto facts = execute_query(g.con, utility_test_spec({hop, hop, hop}), {a}, g.now());
  for (const auto& f : facts) {
    if (f.node_id == target) {
      ASSERT_EQ(f.path.size(), 2u);
      EXPECT_EQ(f.path[0].dst_id, strong);
      // 0.9 is the lowest value on the winning path: edges 0.9 and 0.9, nodes 0.95 and 0.9.
      // Multiplying them would give less, so this pins the weakest link as the path's confidence.
      // The other route could reach no more than 0.6.
      EXPECT_DOUBLE_EQ(f.confidence, 0.9);
    }
    // The third hop could step from the target back to the anchor, and the anchor must not turn up
    // as a fact about itself.
    EXPECT_NE(f.node_id, a);
  }
  // One fact for each of m1, m2 and t, although t is reached by two routes.
  EXPECT_EQ(facts.size(), 3u);
}

// Edge props are filtered by value as well as by name. A code that is on no list is dropped even
// when it sits inside an allowed prop, and a prop left with nothing is dropped whole.
TEST(GraphUtility, SafePropsPassOnlyRegistryCodesAndRender) {
  UtilityGraph g;
  // The lists are process-wide, in the order relationships, purposes, roles. They are cleared
  // straight after the read below, before the first ASSERT that could leave the test early and let
  // them leak into later tests.
  set_safe_code_lists({{"close_friend"}, {"child_logistics"}, {"co_parent"}});
  const auto a = g.node("person", "a", "A");
  const auto b = g.node("person", "b", "B");
  ordered_json props = {{"relationship", "close_friend"},
                        {"roles", ordered_json::array({{{"code", "co_parent"},
                                                        {"direction", "mutual"},
                                                        {"purposes", {"child_logistics", "gossip"}}},
                                                       {{"code", "spy"}, {"direction", "mutual"}}})},
                        {"purposes", {"gossip"}},
                        {"tier0_secret", "x"}};
  g.edge(a, b, "knows", 0.9, props);
  const auto facts = query(g.con, "chat.connected_context", {a}, g.now());
  set_safe_code_lists({});
  ASSERT_EQ(facts.size(), 1u);
  const auto& sp = facts[0].path.at(0).safe_props;
  // What survives of the props: the relationship, and the co_parent role with child_logistics.
  // "gossip" is on no list, so it leaves the role's purposes and takes the top-level purposes with
  // it. The "spy" role goes entirely, and the tier0 prop does not appear.
  ASSERT_EQ(sp.size(), 2u);
  EXPECT_EQ(sp[0], (std::pair<std::string, std::string>{"relationship", "close_friend"}));
  // The stored role has no "confirmed" field, and the projection writes it out as false.
  EXPECT_EQ(sp[1].second, R"([{"code":"co_parent","confirmed":false,"direction":"mutual","purposes":["child_logistics"]}])");
  EXPECT_EQ(render_path(facts[0]), "A knows B (close friend; roles co parent: mutual, child logistics)");
  // With the lists empty nothing passes.
  const auto plain = query(g.con, "chat.connected_context", {a}, g.now());
  EXPECT_TRUE(plain.at(0).path.at(0).safe_props.empty());
  EXPECT_EQ(render_path(plain[0]), "A knows B");
}

TEST(GraphUtility, QueryRecordsAReceiptWithTheScopesTurn) {
  UtilityGraph g;
  const auto a = g.node("person", "a", "A");
  const auto b = g.node("person", "b", "B");
  const auto e = g.edge(a, b, "knows");
  {
    trace::scope s(std::string("turn-7"), std::nullopt);
    // The anchor is passed twice: the facts hold one row, while the receipt below lists the ids as
    // they were asked for. The judged instant is in January, so it can be told apart from the time
    // at which the receipt was written.
    EXPECT_EQ(query(g.con, "chat.connected_context", {a, a}, at(2025, 1, 1, 12)).size(), 1u);
  }
  auto row = g.con.query_one("SELECT * FROM graph_lookups ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_text("query_id"), "chat.connected_context");
  EXPECT_EQ(row->get_text("consumer"), "quendo.chat");
  EXPECT_EQ(row->get_text("anchor_ids"), "[" + std::to_string(a) + "," + std::to_string(a) + "]");
  // The receipt's path is a compact form of the fact's steps: ids and edge type, with no labels or
  // props.
  EXPECT_EQ(row->get_text("path"), R"([{"src_id":)" + std::to_string(a) + R"(,"edge_type":"knows","dst_id":)" +
                                       std::to_string(b) + R"(,"edge_id":)" + std::to_string(e) + "}]");
  EXPECT_EQ(row->get_int("result_count"), 1);
  EXPECT_EQ(row->get_text("engine"), "sqlite");
  EXPECT_EQ(row->opt_text("turn_id"), "turn-7");
  // ISO texts sort in time order, so a plain string comparison works. The date given lies after
  // both the judged instant and the fixture's clock, so neither of them can have been used for the
  // stamp.
  EXPECT_GT(row->get_text("at"), "2025-06-01");   // stamped when it ran, not at the judged instant
  // The receipt is written on the caller's connection, so it has to be committed there and leave
  // the busy timeout at its usual value. Otherwise the caller's next statement would run inside a
  // transaction it never opened, or with another wait.
  EXPECT_FALSE(g.con.in_transaction());
  EXPECT_EQ(g.con.scalar_int("PRAGMA busy_timeout"), store::BUSY_TIMEOUT_MS);
}

// The table is filled with 5000 rows, exactly the retention, so the single receipt that follows
// makes one too many and the row with the lowest id has to go.
TEST(GraphUtility, ReceiptsKeepTheNewestRetention) {
  UtilityGraph g;
  g.con.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
      "INSERT INTO graph_lookups(at, query_id, consumer) SELECT '2020-01-01T00:00:00Z', 'old', 'x' FROM n");
  g.con.commit();
  // Read before the query runs, because the row is gone afterwards and its id could no longer be
  // found.
  const auto oldest = g.con.scalar_int("SELECT MIN(id) FROM graph_lookups");
  const auto a = g.node("person", "a", "A");
  query(g.con, "curiosity.gap_inputs", {a}, g.now());
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_lookups"), GRAPH_LOOKUP_RETENTION);
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_lookups WHERE id = " + std::to_string(*oldest)), 0);
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_lookups WHERE query_id = 'curiosity.gap_inputs'"), 1);
}

TEST(GraphUtility, ReceiptUnderAnotherWritersLockIsLostAndTheFactsKept) {
  // The counters belong to the process, and an earlier test may have lost receipts. Without the
  // reset this loss might not be the first, and then no line would be printed at once.
  _reset_lost_receipts_for_testing();
  UtilityGraph g;
  const auto a = g.node("person", "a", "A");
  const auto b = g.node("person", "b", "B");
  g.edge(a, b, "knows");
  auto other = store::Db::open(g.path);
  // Takes SQLite's write lock without writing a row. Other connections can still read, so the
  // query gets its facts and just the insert of its receipt is refused.
  other.exec("BEGIN IMMEDIATE");
  ::testing::internal::CaptureStderr();
  const auto facts = query(g.con, "chat.connected_context", {a}, g.now());
  const std::string err = ::testing::internal::GetCapturedStderr();
  other.rollback();
  EXPECT_EQ(facts.size(), 1u);
  EXPECT_EQ(err.rfind("graph_utility: failed to record lookup 'chat.connected_context': ", 0), 0u) << err;
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_lookups"), 0);
  // The failure path has to clean up as the successful one does: timeout restored, and no
  // transaction left open on the caller's connection.
  EXPECT_EQ(g.con.scalar_int("PRAGMA busy_timeout"), store::BUSY_TIMEOUT_MS);
  EXPECT_FALSE(g.con.in_transaction());
  EXPECT_EQ(lost_receipts_since_start(), 1u);
  _reset_lost_receipts_for_testing();
}

// Lost receipts are counted, not printed one by one: the first loss of the
// process is printed at once, later ones at most once a minute with the
// count since the line before.
TEST(GraphUtility, LostReceiptsArePrintedAtMostOnceAMinuteWithTheirCount) {
  _reset_lost_receipts_for_testing();
  // Time is passed in with each loss, so nothing sleeps. The steps below are offsets from this one
  // starting point.
  const auto t0 = std::chrono::steady_clock::now();
  using std::chrono::seconds;
  struct Step {
    seconds at;
    int losses;
    std::optional<std::string> last_line;   // the line the step's last loss prints
  };
  // A line's count covers the losses since the line before it, its own included: 1304 at 1 s, 1 at
  // 59 s and 1 at 60 s make 1,306. Sixty seconds exactly is enough for a new line. The loss at 90
  // s comes 30 s after that line and stays silent, so the one at 121 s reports 2. The last case
  // pins the singular.
  const std::vector<Step> steps = {
      {seconds(0), 1, "graph_utility: failed to record lookup 'day_planner.interests': database is locked\n"},
      {seconds(1), 1304, std::nullopt},
      {seconds(59), 1, std::nullopt},
      {seconds(60), 1,
       "graph_utility: 1,306 lookup receipts lost to a busy database in the last minute; the reads were answered\n"},
      {seconds(90), 1, std::nullopt},
      {seconds(121), 1,
       "graph_utility: 2 lookup receipts lost to a busy database in the last minute; the reads were answered\n"},
      {seconds(400), 1,
       "graph_utility: 1 lookup receipt lost to a busy database in the last minute; the reads were answered\n"},
  };
  std::uint64_t total = 0;
  for (const auto& s : steps) {
    for (int i = 0; i < s.losses; ++i) {
      const auto line = _note_lost_receipt("day_planner.interests", "database is locked", t0 + s.at);
      // Within a step just the last loss may print. The earlier ones are checked too, so a line
      // that came out too soon is caught.
      if (i + 1 < s.losses) EXPECT_FALSE(line) << s.at.count() << " s: " << *line;
      else EXPECT_EQ(line, s.last_line) << s.at.count() << " s";
    }
    total += static_cast<std::uint64_t>(s.losses);
    // The process total goes on growing when a line is printed; only the count since the last line
    // starts again.
    EXPECT_EQ(lost_receipts_since_start(), total);
  }
  _reset_lost_receipts_for_testing();
}

// Readers on their own connections under a writer that holds the lock: every
// read is answered, every loss counted, and one line is printed.
TEST(GraphUtility, ConcurrentReadersUnderAHeldLockCountEveryLostReceipt) {
  _reset_lost_receipts_for_testing();
  UtilityGraph g;
  const auto a = g.node("person", "a", "A");
  const auto b = g.node("person", "b", "B");
  g.edge(a, b, "knows");
  auto other = store::Db::open(g.path);
  other.exec("BEGIN IMMEDIATE");
  // 400 reads in all, each of which loses its receipt while the lock is held.
  constexpr int kReaders = 8, kReads = 50;
  std::atomic<int> answered{0};
  ::testing::internal::CaptureStderr();
  {
    // A jthread joins when it is destroyed, so the end of this block waits for every reader. The
    // captured text, the lock and the counters are looked at after that.
    std::vector<std::jthread> readers;
    for (int r = 0; r < kReaders; ++r)
      readers.emplace_back([&] {
        // Each thread has its own connection, since transaction state and the busy timeout belong
        // to a connection and the readers would disturb one another's.
        auto con = store::Db::open(g.path);
        for (int i = 0; i < kReads; ++i)
          if (query(con, "chat.connected_context", {a}, g.now()).size() == 1) ++answered;
      });
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  other.rollback();
  EXPECT_EQ(answered.load(), kReaders * kReads);
  EXPECT_EQ(lost_receipts_since_start(), static_cast<std::uint64_t>(kReaders * kReads));
  // Holds as long as the reads finish within a minute of the first loss, because a second line
  // becomes due after that.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.rfind("graph_utility: failed to record lookup 'chat.connected_context': database is locked", 0), 0u)
      << err;
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_lookups"), 0);
  _reset_lost_receipts_for_testing();
}

// The count kept beside the database for other processes (the doctor
// command): counted from zero when serve starts, brought up to date with each
// printed line and at exit, never waiting for another writer's lock.
TEST(GraphUtility, LostReceiptsAreKeptBesideTheDatabaseForOtherProcesses) {
  // Follows one count through its whole life: reset at start, first line, exit report, a save
  // refused by a lock, and the save after it. The numbers build on each other, so the order of the
  // blocks matters.
  _reset_lost_receipts_for_testing();
  UtilityGraph g;
  const auto a = g.node("person", "a", "A");
  const auto b = g.node("person", "b", "B");
  g.edge(a, b, "knows");
  const std::string file = lost_receipts_file(g.path);
  ASSERT_EQ(file, g.path + ".lookup-receipts");
  EXPECT_EQ(lost_receipts_file(":memory:"), "");
  // Answers -1 for a missing file, so that "no file" cannot pass for a count of zero.
  auto in_file = [&]() -> long long {
    const auto text = util::read_file(file);
    if (!text) return -1;
    const auto doc = ordered_json::parse(*text);
    return doc.at("lost").get<long long>();
  };
  // An earlier run's count goes when serve starts.
  util::write_file_atomic(file, R"({"lost": 77, "since": "2025-02-01T09:00:00Z"})", 0600);
  start_lost_receipts_count(g.path, g.now());
  EXPECT_EQ(in_file(), 0);
  EXPECT_EQ(ordered_json::parse(*util::read_file(file)).at("since"), "2025-03-01T09:00:00Z");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto other = store::Db::open(g.path);
  other.exec("BEGIN IMMEDIATE");
  ::testing::internal::CaptureStderr();
  // Five losses in quick succession. The first prints a line and is saved with it, so the file
  // holds 1 while 4 stay in memory, and the reading by connection adds the two up to 5.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(query(g.con, "chat.connected_context", {a}, g.now()).size(), 1u);
  EXPECT_EQ(in_file(), 1) << "written with the first line, not with every loss";
  EXPECT_EQ(lost_receipts_since_start(g.con), 5u) << "the file and this process's losses not yet in it";
  report_lost_receipts_at_exit();
  // The second call has nothing left: it must print no further line and must not add the same
  // losses to the file again.
  report_lost_receipts_at_exit();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Skips the line of the first loss, which was printed at once, and leaves the exit report with
  // the other 4.
  EXPECT_EQ(err.substr(err.find('\n') + 1),
            "graph_utility: 4 lookup receipts lost to a busy database since the last line; the reads were answered\n");
  EXPECT_EQ(in_file(), 5);
  EXPECT_EQ(lost_receipts_since_start(g.con), 5u);

  // Another writer holds the count's lock: a save does not wait, and the
  // losses stay for the next one.
  {
    // Opened without O_CREAT, so the lock file must already be there from the earlier writes. An
    // flock belongs to the open file description, so this one also blocks a separate open of the
    // same file by the code under test, though both are in one process.
    const int held = ::open((file + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) query(g.con, "chat.connected_context", {a}, g.now());
    ::testing::internal::GetCapturedStderr();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(save_lost_receipts(g.path));
    // Half a second is a generous limit for a call that does not wait. Had it waited for the lock,
    // it would hang, because the lock is released later on this same thread.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_EQ(in_file(), 5);
    // The file still says 5 and the three new losses are in memory: 5 + 3 = 8.
    EXPECT_EQ(lost_receipts_since_start(g.con), 8u);
    ::close(held);
  }
  // Closing the descriptor released the lock, and the kept losses are now written. The other
  // connection still holds the database's write lock at this point, so the count file does not
  // depend on the database being free.
  EXPECT_TRUE(save_lost_receipts(g.path));
  EXPECT_EQ(in_file(), 8);
  other.rollback();
  // The first loss's line and one exit report; the second exit call added nothing.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  _reset_lost_receipts_for_testing();
}

// Labels are answered in the order given, and the ids of one label in ascending order: Bea gives
// b1 and b2, then Al gives a. The repeated Bea adds nothing, the unknown label is skipped, and the
// recommendation that is also called Al is left out.
TEST(GraphUtility, AnchorIdsForLabelsInLabelOrderAscendingIds) {
  UtilityGraph g;
  const auto b1 = g.node("person", "b1", "Bea");
  const auto a = g.node("person", "a", "Al");
  const auto b2 = g.node("person", "b2", "Bea");
  g.node("recommendation", "r", "Al");
  EXPECT_EQ(anchor_ids_for_labels(g.con, "chat.connected_context", {"Bea", "Al", "Bea", "Nobody"}, g.now()),
            (std::vector<std::int64_t>{b1, b2, a}));
}

TEST(GraphUtility, PathIndexAnswerIsRecheckedAndMarksTheEngine) {
  UtilityGraph g;
  const auto a = g.node("person", "a", "A");
  const auto b = g.node("person", "b", "B");
  const auto c = g.node("person", "c", "C");
  const auto ab = g.edge(a, b, "knows");
  g.edge(a, c, "knows");
  // This finder ignores what it is asked and offers a single path over the edge a-b. The lambda
  // captures locals by reference, so it has to be removed before the test ends.
  set_path_finder([&](store::Db&, const ordered_json&, const std::vector<std::int64_t>&,
                      const std::vector<std::string>&, int, const std::string&, int) {
    return std::optional<EdgePaths>(EdgePaths{{ab}});
  });
  const auto facts = query(g.con, "chat.connected_context", {a}, g.now());
  set_path_finder(nullptr);
  // c is a neighbour too, but its edge was not among the offered paths. Getting b alone shows that
  // the facts came from the finder's answer and that the walker did not add to it.
  EXPECT_EQ(node_ids(facts), std::vector<std::int64_t>{b});
  EXPECT_EQ(g.con.scalar_text("SELECT engine FROM graph_lookups ORDER BY id DESC LIMIT 1"), "ladybug");
  auto spec = utility_test_spec({GraphHop{{"knows"}}});
  // Offered paths and a set of node ids are refused when given together, even with an empty path
  // list.
  EXPECT_THROW(execute_query(g.con, spec, {a}, g.now(), EdgePaths{}, std::set<std::int64_t>{b}), util::ValueError);
}

// ---------------------------------------------------------------- snapshots

TEST(GraphSnapshot, StaleOnlyWhenACapturedRowChanges) {
  // One edge between two nodes, of which b ends at 10:00, an hour after the fixture's now. That
  // leaves room for a case where time alone makes the snapshot stale.
  UtilityGraph g;
  const auto a = g.node("person", "a", "A");
  const auto b = g.node("person", "b", "B", 0.9, std::nullopt, "2025-03-01T10:00:00Z");
  const auto e = g.edge(a, b, "knows");
  // The snapshot runs this itself and captures the rows named by the facts it returns.
  auto reader = [&] { return query(g.con, "chat.connected_context", {a}, g.now()); };
  struct Case {
    std::string name;
    std::string sql;
    std::optional<util::Instant> check_at;
    bool current;
  };
  // An update to updated_at alone does not count as a change, while confidence, label and status
  // do. The last case has no SQL and touches no row: it asks again at 11:00, after b's bound at
  // 10:00 has passed.
  const std::vector<Case> cases{
      {"updated_at only", "UPDATE graph_nodes SET updated_at = '2030-01-01T00:00:00Z' WHERE id = " + std::to_string(b),
       std::nullopt, true},
      {"edge confidence", "UPDATE graph_edges SET confidence = 0.95 WHERE id = " + std::to_string(e), std::nullopt,
       false},
      {"node label", "UPDATE graph_nodes SET label = 'Bee' WHERE id = " + std::to_string(b), std::nullopt, false},
      {"edge status", "UPDATE graph_edges SET status = 'rejected' WHERE id = " + std::to_string(e), std::nullopt,
       false},
      {"valid_until passes", "", at(2025, 3, 1, 11), false},
  };
  for (const auto& c : cases) {
    // Undoes the earlier cases before the new snapshot is taken. The rejected or relabelled rows
    // would otherwise carry over and the read would no longer give the same fact. The updated_at
    // value is left as it is, since it does not affect the answer.
    g.con.exec("UPDATE graph_nodes SET label = 'B' WHERE id = ?", {b});
    g.con.exec("UPDATE graph_edges SET confidence = 0.9, status = 'active' WHERE id = ?", {e});
    g.con.commit();
    const auto r = snapshot::read(g.con, reader, g.now());
    ASSERT_EQ(r.facts().size(), 1u) << c.name;
    EXPECT_EQ(r.nodes().size(), 2u);
    EXPECT_EQ(r.edges().size(), 1u);
    // Checked before the change as well, so that a false answer afterwards can only come from the
    // change or the later time.
    EXPECT_TRUE(r.current(g.con, g.now())) << c.name;
    if (!c.sql.empty()) {
      g.con.exec(c.sql);
      g.con.commit();
    }
    EXPECT_EQ(r.current(g.con, c.check_at.value_or(g.now())), c.current) << c.name;
  }
  EXPECT_FALSE(g.con.in_transaction());
}

TEST(GraphSnapshot, EmptyReadIsCurrentAndAMissingRowNeverIs) {
  UtilityGraph g;
  // Nothing was captured, so nothing can go out of date.
  const auto empty = snapshot::read(g.con, [] { return std::vector<GraphFact>{}; }, g.now());
  EXPECT_TRUE(empty.current(g.con, g.now()));
  GraphFact ghost;
  // Anchor and node carry an id that has no row. The snapshot finds nothing to capture for it, and
  // that gap must not be taken for the empty read above.
  ghost.anchor_id = ghost.node_id = 999999;
  const auto missing = snapshot::read(g.con, [&] { return std::vector<GraphFact>{ghost}; }, g.now());
  EXPECT_TRUE(missing.nodes().empty());
  EXPECT_FALSE(missing.current(g.con, g.now()));
  // A time without a zone is refused even for the empty snapshot, so the check has to come before
  // any shortcut for "nothing captured".
  util::DateTime naive = util::DateTime::naive(std::chrono::local_time<std::chrono::microseconds>{});
  EXPECT_THROW(empty.current(g.con, naive), util::ValueError);
}

TEST(GraphSnapshot, FailingReaderLeavesNoReceiptAndTheCallersTransaction) {
  UtilityGraph g;
  const auto a = g.node("person", "a", "A");
  // Opens a transaction with a row of the caller's own, which must outlive the failed read.
  g.con.exec("INSERT INTO graph_lookups(at, query_id, consumer) VALUES ('2025-01-01T00:00:00Z', 'mine', 'x')");
  ASSERT_TRUE(g.con.in_transaction());
  EXPECT_THROW(snapshot::read(
                   g.con,
                   [&]() -> std::vector<GraphFact> {
                     // The reader first leaves a receipt and then fails, so there is something to
                     // undo. The undo has to cover the read alone: rolling back the whole
                     // transaction would take the caller's row with it.
                     query(g.con, "curiosity.gap_inputs", {a}, g.now());
                     throw std::runtime_error("reader failed");
                   },
                   g.now()),
               std::runtime_error);
  EXPECT_TRUE(g.con.in_transaction());
  // The one row left is the caller's.
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_lookups"), 1);
  g.con.commit();
}

TEST(GraphSnapshot, TemporalClassificationIsStrict) {
  const auto t = at(2025, 3, 1, 12);
  struct Case {
    std::optional<std::string> from, until;
    std::string expected;
  };
  // The end bound is exclusive: an until equal to the judged instant, 12:00, is already expired. A
  // bound without a zone is invalid even though it can be read as a date. A start after its end is
  // invalid as well, and that is decided before "future", which the start alone would give.
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, "current"},
                                         {"2025-03-02T00:00:00Z", std::nullopt, "future"},
                                         {std::nullopt, "2025-03-01T12:00:00Z", "expired"},
                                         {"2025-03-01T00:00:00", std::nullopt, "invalid"},
                                         {"2025-03-02T00:00:00Z", "2025-03-01T00:00:00Z", "invalid"},
                                         {"garbage", std::nullopt, "invalid"}})
    EXPECT_EQ(snapshot::temporal_classification(c.from, c.until, t), c.expected) << c.from.value_or("-");
}

// ---------------------------------------------------------------- knowledge trace

TEST(GraphKnowledgeTrace, ReadOutsideATransactionLeavesOneReceipt) {
  UtilityGraph g;
  g.con.exec("INSERT INTO goals(title, domain) VALUES ('Run a 5k', 'health')");
  g.con.commit();
  // No test code writes this node: inserting the goal row is enough for goal:1 to exist in the
  // graph.
  const auto goal = get_node_by_key(g.con, "goal", "goal:1");
  ASSERT_TRUE(goal);
  // The id column is what ties the returned rows to their graph nodes. The select without it,
  // further down, leaves no receipt.
  const auto rows = select(g.con, "goals", "SELECT id, title FROM goals").fetchall();
  EXPECT_EQ(rows.size(), 1u);
  auto row = g.con.query_one("SELECT * FROM graph_lookups");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_text("query_id"), "knowledge.goals");
  EXPECT_EQ(row->get_text("consumer"), "quendo.graph_knowledge");
  EXPECT_EQ(row->get_text("anchor_ids"), "[" + std::to_string(goal->id) + "]");
  EXPECT_EQ(row->get_int("result_count"), 1);
  EXPECT_EQ(row->get_text("engine"), "sqlite");
  // No trace scope is open here, so the receipt has no turn.
  EXPECT_TRUE(row->is_null("turn_id"));
  // No node and no turn: nothing recorded; inside a transaction: nothing recorded.
  select(g.con, "goals", "SELECT title FROM goals").fetchall();
  g.con.begin();
  // This read does have an id, so the open transaction is the reason that nothing is recorded.
  select(g.con, "goals", "SELECT id FROM goals").fetchone();
  g.con.rollback();
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_lookups"), 1);
}

TEST(GraphKnowledgeTrace, LockedReceiptPrintsAndRowsStillReturn) {
  UtilityGraph g;
  g.con.exec("INSERT INTO goals(title, domain) VALUES ('Run a 5k', 'health')");
  g.con.commit();
  auto other = store::Db::open(g.path);
  other.exec("BEGIN IMMEDIATE");
  ::testing::internal::CaptureStderr();
  const auto rows = select(g.con, "goals", "SELECT id, title FROM goals").fetchall();
  const std::string err = ::testing::internal::GetCapturedStderr();
  other.rollback();
  EXPECT_EQ(rows.size(), 1u);
  // An exact match: the line names the kind of error and carries neither the SQL nor any row
  // content.
  EXPECT_EQ(err, "Knowledge trace unavailable (SqliteError)\n");
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_lookups"), 0);
}

// ---------------------------------------------------------------- lookups route

TEST(GraphLookupsRoute, LimitsAndTheDrawnView) {
  UtilityGraph g;
  g.con.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
      "INSERT INTO graph_lookups(at, query_id, consumer) SELECT '2020-01-01T00:00:00Z', 'old', 'x' FROM n");
  g.con.commit();
  struct Case {
    std::string limit;
    std::size_t rows;
  };
  // Text that is not a number, or empty, falls back to 200, and 0 is raised to 1. The last case
  // asks for more than there is and gets all 251 rows: the 250 seeded ones and the receipt written
  // just before it.
  for (const auto& c : std::vector<Case>{{"abc", 200}, {"0", 1}, {"5", 5}, {"", 200}, {"99999", 251}}) {
    // Adds the one real receipt, and has to stay in the last case: earlier it would do no harm to
    // the limits, but the checks after the loop rely on it being the newest row.
    if (c.limit == "99999") {
      const auto a = g.node("goal", "goal:1", "Run a 5k");
      const auto b = g.node("person", "p", "Pat");
      g.edge(b, a, "pursues");
      query(g.con, "chat.connected_context", {a}, g.now());
    }
    const auto body = graph_lookups(g.con, {{"limit", c.limit}});
    EXPECT_EQ(body["lookups"].size(), c.rows) << c.limit;
    EXPECT_TRUE(body["graph"].is_null());
  }
  const auto body = graph_lookups(g.con, {{"limit", "5"}, {"include_graph", "1"}});
  // Newest first: the real receipt comes before the seeded rows, which have no path to draw.
  const auto& first = body["lookups"][0];
  EXPECT_EQ(first["query_id"], "chat.connected_context");
  EXPECT_TRUE(first["anchor_ids"].is_array());
  EXPECT_EQ(first["path"].size(), 1u);
  const auto& view = body["graph"];
  const auto goal = get_node_by_key(g.con, "goal", "goal:1");
  EXPECT_EQ(view["focus"], goal->id);
  // One layer for the anchor and one for the node a hop away. The edge is stored from the person
  // to the goal, so it was followed backwards from the anchor.
  EXPECT_EQ(view["layers"].size(), 2u);
  ASSERT_EQ(view["nodes"].size(), 2u);
  EXPECT_EQ(view["nodes"][0]["label"], "Run a 5k");
  EXPECT_EQ(view["nodes"][0]["degree"], 0);
  EXPECT_EQ(view["edges"].size(), 1u);
  EXPECT_EQ(view["truncated"], false);
  EXPECT_EQ(graph_lookups(g.con, {{"turn_id", "none"}})["lookups"].size(), 0u);
  // The seeded rows are dated 2020, so the filter leaves just the real receipt.
  EXPECT_EQ(graph_lookups(g.con, {{"since", "2021-01-01T00:00:00Z"}})["lookups"].size(), 1u);
}

// ---------------------------------------------------------------- directed walk

TEST(GraphWalk, ValidateKeepsOnlyWhatWasOffered) {
  const std::vector<std::string> cands{"Ann", "Bob", "Cy", "Dee", "Eve"};
  std::vector<EdgeType> menu;
  // The menu holds three kinds; a kind outside it, such as "flies", counts as not offered.
  for (const char* t : {"knows", "owes", "attends"}) menu.push_back(EdgeType{t, t, std::nullopt, false, "", "core"});
  struct Case {
    const char* answer;
    std::optional<walk::WalkRequest> expected;
  };
  // No usable anchor, no usable kind or the wrong JSON shape gives no request at all, while a bad
  // hop count is repaired: 7 is cut to 3, "2" is read as a number, 2.9 becomes 2, and "far" or a
  // missing value becomes 1. In the last case the number 3 and the second Eve are skipped, the
  // answer's own order is kept, and Dee falls to the limit of four anchors.
  const std::vector<Case> cases{
      {R"({"anchors": ["Zed"], "follow": ["knows"], "hops": 1})", std::nullopt},
      {R"({"anchors": ["Ann"], "follow": [], "hops": 1})", std::nullopt},
      {R"({"anchors": ["Ann"], "follow": "knows", "hops": 1})", std::nullopt},
      {R"(["Ann"])", std::nullopt},
      {R"({"anchors": ["Ann"], "follow": ["knows", "flies"], "hops": 7})", walk::WalkRequest{{"Ann"}, {"knows"}, 3}},
      {R"({"anchors": ["Ann"], "follow": ["knows"], "hops": "2"})", walk::WalkRequest{{"Ann"}, {"knows"}, 2}},
      {R"({"anchors": ["Ann"], "follow": ["knows"], "hops": "far"})", walk::WalkRequest{{"Ann"}, {"knows"}, 1}},
      {R"({"anchors": ["Ann"], "follow": ["knows"]})", walk::WalkRequest{{"Ann"}, {"knows"}, 1}},
      {R"({"anchors": ["Ann"], "follow": ["knows"], "hops": 2.9})", walk::WalkRequest{{"Ann"}, {"knows"}, 2}},
      {R"({"anchors": ["Eve", "Ann", 3, "Eve", "Bob", "Cy", "Dee"], "follow": ["owes", "knows"], "hops": 1})",
       walk::WalkRequest{{"Eve", "Ann", "Bob", "Cy"}, {"owes", "knows"}, 1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(walk::validate(ordered_json::parse(c.answer), cands, menu, 3, 4, 6), c.expected) << c.answer;
}

TEST(GraphWalk, DirectedLinesWalkTheChosenHopsUnderTheRegisteredId) {
  UtilityGraph g;
  const auto a = g.node("person", "a", "Ann");
  const auto b = g.node("person", "b", "Bob");
  const auto c = g.node("person", "c", "Cy");
  g.edge(a, b, "knows");
  g.edge(b, c, "knows");
  // Gives the kind its description, which the prompt is expected to show in its menu as "knows: x
  // knows y".
  register_edge_type(g.con, EdgeType{"knows", "knows", std::nullopt, true, "x knows y", "core"});
  std::string seen_system, seen_user;
  // Plays the model: it keeps both prompts for the checks below and returns a fixed answer that
  // picks from what was offered.
  auto ask = [&](const std::string& system, const std::string& user, const ordered_json& schema) {
    seen_system = system;
    seen_user = user;
    EXPECT_EQ(schema["required"], ordered_json({"anchors", "follow", "hops", "why"}));
    return ordered_json::parse(R"({"anchors": ["Ann"], "follow": ["knows"], "hops": 2, "why": "who Ann knows"})");
  };
  const ordered_json cfg = ordered_json::object();
  const auto lines = walk::directed_lines(g.con, cfg, g.clock, "chat.directed_walk", "Who is near Ann?",
                                          {"Ann"}, ask, "Be kind.");
  // One line for each node reached, with its whole path, so the two-hop line repeats the first
  // step.
  EXPECT_EQ(lines, (std::vector<std::string>{"Ann knows Bob", "Ann knows Bob; Bob knows Cy"}));
  EXPECT_EQ(seen_system.rfind("Be kind.\n\n", 0), 0u);
  EXPECT_NE(seen_system.find("hops is 1 to 3"), std::string::npos);
  EXPECT_EQ(seen_user.rfind("question: Who is near Ann?\n\nentries in view:\nAnn\n\nconnection kinds:\n", 0), 0u);
  EXPECT_NE(seen_user.find("\nknows: x knows y"), std::string::npos);
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_lookups WHERE query_id = 'chat.directed_walk'"), 1);
  // An answer naming what was not offered walks nothing and writes nothing.
  auto wrong = [](const std::string&, const std::string&, const ordered_json&) {
    return ordered_json::parse(R"({"anchors": ["Bob"], "follow": ["knows"], "hops": 1, "why": ""})");
  };
  EXPECT_TRUE(walk::directed_lines(g.con, cfg, g.clock, "chat.directed_walk", "?", {"Ann"}, wrong).empty());
  auto failing = [](const std::string&, const std::string&, const ordered_json&) -> ordered_json {
    throw std::runtime_error("model down");
  };
  EXPECT_TRUE(walk::directed_lines(g.con, cfg, g.clock, "chat.directed_walk", "?", {"Ann"}, failing).empty());
  EXPECT_TRUE(walk::walk(g.con, g.clock, "chat.directed_walk", {{"Nobody"}, {"knows"}, 1}).empty());
  // Still the one receipt of the successful walk: the refused answer, the failing model and the
  // unknown label each ended without a query being recorded.
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_lookups"), 1);
}

// ---------------------------------------------------------------- path index

// A fake engine whose index file holds the stamp and the edge list as text,
// so builds in a working folder and the rename behave as with a real file.
class FakeEngine : public path_index::GraphEngine {
 public:
  using EdgeRow = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string>;   // src, dst, id, type
  // Answers yes at all times, so whether the index is used depends on the installation, the config
  // and the state of the graph.
  bool available() const override { return true; }
  // Reads the edge file as src, dst, id, type after one header line and takes the surrounding
  // quotes off the type. The stamp goes first, on a line of its own, where snapshot_ids finds it
  // again. The node file is not needed, because paths are made from edges alone.
  void build(const std::filesystem::path& file, const std::filesystem::path&, const std::filesystem::path& edges_csv,
             const std::string& stamp) override {
    std::ifstream in(edges_csv);
    std::ofstream out(file);
    out << stamp << "\n";
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::stringstream ss(line);
      std::string src, dst, id, type;
      std::getline(ss, src, ',');
      std::getline(ss, dst, ',');
      std::getline(ss, id, ',');
      std::getline(ss, type, ',');
      out << src << ' ' << dst << ' ' << id << ' ' << type.substr(1, type.size() - 2) << "\n";
    }
    // Closed before the hook runs, so that the file is complete on disk when a test changes the
    // graph at this point: after the export was read, and before refresh can compare.
    out.close();
    if (during_build) during_build();
  }
  std::vector<std::string> snapshot_ids(const std::filesystem::path& file) override {
    std::ifstream in(file);
    std::string stamp;
    std::getline(in, stamp);
    return {stamp};
  }
  // Walks breadth first over the edge list, taking the direction and the hop count out of the
  // query text. Every prefix is a path of its own, so a chain a-b-c asked for two hops gives {ab}
  // and {ab, bc}, shorter paths first.
  utility::EdgePaths run_paths(const std::filesystem::path& file, const std::string& cypher,
                               const std::vector<std::int64_t>& anchors, const std::vector<std::string>& types,
                               int limit) override {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    std::vector<EdgeRow> edges;
    std::int64_t src, dst, id;
    std::string type;
    while (in >> src >> dst >> id >> type) edges.emplace_back(src, dst, id, type);
    // The arrow after the bracket marks an outgoing query. Without it, edges are followed from
    // either end.
    const bool out = cypher.find("]->") != std::string::npos;
    // Reads the single digit after "*1..", so "*1..2" gives 2. One digit is enough because
    // cypher_for caps the hops at 4.
    const int hops = cypher[cypher.find("*1..") + 4] - '0';
    utility::EdgePaths paths;
    std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> frontier;
    for (auto a : anchors) frontier.push_back({a, {}});
    for (int h = 0; h < hops; ++h) {
      std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> next;
      for (const auto& [at_node, path] : frontier)
        for (const auto& [s, d, eid, t] : edges) {
          if (std::find(types.begin(), types.end(), t) == types.end()) continue;
          // An edge is used once in a path, though a node may come up again.
          if (std::find(path.begin(), path.end(), eid) != path.end()) continue;
          std::int64_t far = 0;
          if (s == at_node) far = d;
          else if (!out && d == at_node) far = s;
          else continue;
          auto p = path;
          p.push_back(eid);
          // Stops adding at the limit, so an answer that was cut short and one that just fits look
          // the same from outside: both hold exactly limit paths.
          if (static_cast<int>(paths.size()) < limit) paths.push_back(p);
          next.push_back({far, p});
        }
      frontier = std::move(next);
    }
    return paths;
  }
  // Empty unless a test sets it, and then called once in every build.
  std::function<void()> during_build;
};

TEST(GraphIndex, WithoutAnEngineEverythingRunsOnTheWalker) {
  UtilityGraph g;
  testing::InstalledPathIndex index;
  const ordered_json cfg = ordered_json::object();
  EXPECT_FALSE(path_index::available());
  // A missing engine is reported as a status and not as an error, so the caller can go on with the
  // walker.
  EXPECT_EQ(path_index::refresh(g.con, cfg), ordered_json::parse(R"({"engine": "sqlite", "status": "unavailable"})"));
  EXPECT_EQ(path_index::path_for(g.con, cfg)->filename().string(),
            std::filesystem::path(g.path).stem().string() + ".graph.lbug");
  // Nine hops are cut to four. Just the hop count and the arrow are put into the text; types,
  // anchors and limit stay parameters.
  EXPECT_EQ(path_index::cypher_for(9, "out"),
            "MATCH (a:Node)-[e:Edge*1..4 (r, _ | WHERE r.type IN $edge_types)]->(b:Node) WHERE a.id IN $anchor_ids "
            "RETURN list_transform(rels(e), edge -> edge.id) LIMIT $path_limit");
  EXPECT_NE(path_index::cypher_for(2, "in").find("(a:Node)<-[e:Edge*1..2"), std::string::npos);
  EXPECT_THROW(path_index::cypher_for(1, "up"), util::ValueError);
  const auto a = g.node("person", "a", "A");
  const auto b = g.node("person", "b", "B");
  g.edge(a, b, "knows");
  EXPECT_EQ(query(g.con, "chat.connected_context", {a}, g.now()).size(), 1u);
  EXPECT_EQ(g.con.scalar_text("SELECT engine FROM graph_lookups"), "sqlite");
}

TEST(GraphIndex, FakeEngineAnswersUntilTheGraphMovesOrTheLimitIsReached) {
  UtilityGraph g;
  testing::InstalledPathIndex index;
  // The test keeps its own pointer so that it can set the build hook later, while the engine is
  // installed.
  auto engine = std::make_shared<FakeEngine>();
  path_index::set_engine(engine);
  const ordered_json cfg = ordered_json::object();
  const auto a = g.node("person", "a", "A");
  const auto b = g.node("person", "b", "B");
  const auto c = g.node("person", "c", "C");
  const auto ab = g.edge(a, b, "knows");
  const auto bc = g.edge(b, c, "knows");
  auto status = path_index::refresh(g.con, cfg);
  EXPECT_EQ(status["status"], "ready");
  EXPECT_EQ(status["engine"], "ladybug");
  EXPECT_EQ(status["edges"], 2);
  EXPECT_TRUE(std::filesystem::exists(*path_index::path_for(g.con, cfg)));
  auto paths = path_index::find_paths(g.con, cfg, {a}, {"knows"}, 2, "out", 10);
  ASSERT_TRUE(paths);
  // From a over two outgoing hops: b by the first edge, then c by both.
  EXPECT_EQ(*paths, (utility::EdgePaths{{ab}, {ab, bc}}));

  GraphHop hop{{"knows"}, "out"};
  EXPECT_EQ(query(g.con, "chat.directed_walk", {a}, g.now(), std::vector<GraphHop>{hop, hop}).size(), 2u);
  EXPECT_EQ(g.con.scalar_text("SELECT engine FROM graph_lookups ORDER BY id DESC LIMIT 1"), "ladybug");
  // Exactly the path limit: the answer may be cut short, so the walker answers.
  EXPECT_FALSE(path_index::find_paths(g.con, cfg, {a}, {"knows"}, 2, "out", 2));
  // A graph write makes the index decline until the next refresh.
  g.edge(a, c, "knows");
  // One hop and a limit of 10 leave plenty of room, so the decline is due to the new edge and not
  // to the limit.
  EXPECT_FALSE(path_index::find_paths(g.con, cfg, {a}, {"knows"}, 1, "out", 10));
  // Still two facts: c is now also a direct neighbour of a, but it is answered once. The engine
  // column is what shows that the walker did the work.
  EXPECT_EQ(query(g.con, "chat.directed_walk", {a}, g.now(), std::vector<GraphHop>{hop, hop}).size(), 2u);
  EXPECT_EQ(g.con.scalar_text("SELECT engine FROM graph_lookups ORDER BY id DESC LIMIT 1"), "sqlite");
  // A write during the refresh leaves the old index in place.
  engine->during_build = [&] {
    auto other = store::Db::open(g.path);
    other.exec("UPDATE graph_nodes SET label = 'A2' WHERE id = ?", {a});
    other.commit();
  };
  EXPECT_EQ(path_index::refresh(g.con, cfg)["status"], "changed_during_refresh");
  // Left in place, the hook would change the graph in the later refresh too, and that one could
  // not become ready.
  engine->during_build = {};
  g.con.exec("BEGIN");
  // Refused while the caller has a transaction open, before anything was changed in it. After the
  // rollback the same call builds the index.
  EXPECT_EQ(path_index::refresh(g.con, cfg)["status"], "uncommitted");
  g.con.rollback();
  EXPECT_EQ(path_index::refresh(g.con, cfg)["status"], "ready");
  EXPECT_TRUE(path_index::find_paths(g.con, cfg, {a}, {"knows"}, 1, "out", 10));
  // The switch in the config wins even though an engine is set and a fresh index lies on disk.
  ordered_json off = {{"graph_engine", {{"enabled", false}}}};
  EXPECT_EQ(path_index::refresh(g.con, off)["status"], "unavailable");
  EXPECT_FALSE(path_index::find_paths(g.con, off, {a}, {"knows"}, 1, "out", 10));
  path_index::set_engine(nullptr);
}

// With no path index installed, a query the ready index could answer is
// walked in SQLite alone.
TEST(GraphIndex, NoPathIndexInstalledLeavesTheWalkerToAnswer) {
  UtilityGraph g;
  auto engine = std::make_shared<FakeEngine>();
  path_index::set_engine(engine);
  const auto a = g.node("person", "a", "A");
  const auto b = g.node("person", "b", "B");
  const auto c = g.node("person", "c", "C");
  g.edge(a, b, "knows");
  g.edge(b, c, "knows");
  // Building the index needs the engine alone. The install object is what lets query ask it, so
  // here the index is ready and unused.
  ASSERT_EQ(path_index::refresh(g.con, ordered_json::object())["status"], "ready");
  GraphHop hop{{"knows"}, "out"};
  {
    // Installed for this block only. The same query gives two facts inside and outside it, and
    // just the recorded engine differs.
    testing::InstalledPathIndex index;
    EXPECT_EQ(query(g.con, "chat.directed_walk", {a}, g.now(), std::vector<GraphHop>{hop, hop}).size(), 2u);
    EXPECT_EQ(g.con.scalar_text("SELECT engine FROM graph_lookups ORDER BY id DESC LIMIT 1"), "ladybug");
  }
  EXPECT_EQ(query(g.con, "chat.directed_walk", {a}, g.now(), std::vector<GraphHop>{hop, hop}).size(), 2u);
  EXPECT_EQ(g.con.scalar_text("SELECT engine FROM graph_lookups ORDER BY id DESC LIMIT 1"), "sqlite");
  path_index::set_engine(nullptr);
}

}  // namespace
}  // namespace kavio::graph
