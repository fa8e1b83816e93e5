// The claim, context and knowledge projectors, alone and inside the whole
// projection pass, on a real migrated database file.
#include "commitments/projectors.hpp"

#include <nlohmann/json.hpp>

#include <sstream>

#include "commitments/testing/commitments_testing.hpp"
#include "commitments/projection.hpp"
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "memory/memory.hpp"

namespace kavio::commitments::projectors {
namespace {

using nlohmann::ordered_json;
using testing::at;
using testing::CommitmentsTest;

// Checks the projectors that turn stored rows into graph nodes and edges, first one by one and
// then through the nightly pass. A test inserts rows, runs a projector with a fresh Tally and
// reads the result back by node key or edge type. Many edges start or end at the owner node, so
// its id is made in SetUp and passed to the projectors that need it. A second run over unchanged
// rows has to leave its Tally at zero. Changes that should reach the feed are told apart from
// silent writes by rows in graph_changes that are not yet considered.
class claim_projectors : public CommitmentsTest {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, because projecting the owner uses its connection
    // and clock.
    CommitmentsTest::SetUp();
    Tally t;
    owner_id = project_owner(con, clock, t);
  }
  // An empty chat or alias is stored as NULL, so callers can pass "" for a value that is absent.
  // The running number keeps source_record_id distinct, even for otherwise equal messages.
  std::int64_t msg(const std::string& source, const std::string& chat, const std::string& sender,
                   const std::string& kind, const std::string& alias = "", bool bulk = false) {
    con.exec(
        "INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, is_from_me, "
        "conversation_kind, is_bulk, bulk_reason, processed) VALUES (?, ?, NULLIF(?, ''), ?, NULLIF(?, ''), "
        "'2026-07-08T10:00:00Z', 'hello', 0, ?, ?, ?, 1)",
        {source, "r" + std::to_string(++seq_), chat, sender, alias, kind, bulk ? 1 : 0, bulk ? "list_id" : ""});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  std::int64_t reasoning(const std::string& ref, const std::string& hint = "remember") {
    con.exec("INSERT INTO intake_reasoning(source_ref, summary, decision_hint, confidence) VALUES (?, ?, ?, 0.6)",
             {ref, "  Likes the climbing hall  ", hint});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  std::optional<graph::Node> node(const std::string& type, const std::string& key) {
    return graph::get_node_by_key(con, type, key);
  }
  std::int64_t count(const std::string& sql, const std::vector<store::Param>& params = {}) {
    // A query without a value gives -1, which cannot be mistaken for a real count.
    return con.scalar_int(sql, params).value_or(-1);
  }
  // Whether the node has an unconsidered feed row; marks every row considered.
  bool queued(std::int64_t node_id) {
    // The answer has to be read before the update, which clears the feed for all nodes and not
    // just this one. Tests also call this for the clearing alone and ignore the result.
    const bool q = count("SELECT COUNT(*) FROM graph_changes WHERE node_id = ? AND considered_at IS NULL", {node_id}) > 0;
    con.exec("UPDATE graph_changes SET considered_at = '2026-01-01T00:00:00Z' WHERE considered_at IS NULL");
    con.commit();
    return q;
  }
  // An empty feed gives 0 instead of NULL, so the result can be compared before any change exists.
  std::int64_t highest_revision() { return count("SELECT COALESCE(MAX(revision), 0) FROM graph_changes"); }
  // The value is built from the start time, so two rows on one key with different starts also
  // differ in value. Passing false for owner makes the row both unconfirmed and of the inferred
  // kind.
  std::int64_t remember(const std::string& key, const std::string& from, const std::optional<std::string>& until,
                        bool owner = true) {
    memory::RememberArgs a;
    a.key = key;
    a.value = "v-" + from;
    a.valid_from = from;
    a.valid_until = until;
    a.user_confirmed = owner;
    if (!owner) a.kind = "inferred";
    a.source_ref = "test:" + from;
    return memory::remember(con, clock, a);
  }
  std::int64_t owner_id = 0;
};

// ---------------------------------------------------------------- claims

TEST_F(claim_projectors, ReasoningClaimsAreAboutTheirSource) {
  // The entity is projected at once, so that its person node exists before the messages that carry
  // its alias are projected.
  const auto entity = [&] {
    con.exec("INSERT INTO entities(alias, real_value, kind) VALUES ('[[Contact1]]', 'Anna Berg', 'contact')");
    const auto id = con.last_insert_rowid();
    con.commit();
    Tally t;
    project_entities(con, clock, t);
    return *node("person", "entity:" + std::to_string(id));
  }();
  // The four messages cover the four outcomes: a group leads to its thread, a known alias to the
  // person, an unknown sender to a contact, and bulk mail to no claim.
  const auto group = msg("whatsapp", "120363@g.us", "4915112345678@s.whatsapp.net", "group");
  const auto direct = msg("signal", "", "+44 7700 900 1234", "direct", "[[Contact1]]");
  const auto stranger = msg("signal", "", "+44 7700 900 9999", "direct");
  const auto newsletter = msg("mail", "m-1", "news@shop.example", "unknown", "", true);
  Tally tm;
  // This creates the thread and contact nodes, so it has to run before they are dereferenced below
  // and before claims can point at them.
  project_messages(con, clock, tm);
  const auto thread = *node("thread", "thread:whatsapp:120363@g.us");
  const auto contact = *node("contact", "contact:signal:+44 7700 900 9999");

  struct Case {
    std::string ref;
    std::optional<std::int64_t> about;   // none: no claim
    bool cites_message;
  };
  const std::vector<Case> cases{
      {"message:" + std::to_string(group), thread.id, true},
      {"message:" + std::to_string(direct), entity.id, true},
      {"message:" + std::to_string(stranger), contact.id, true},
      {"message:" + std::to_string(newsletter), std::nullopt, false},
      {"message:999999", owner_id, false},   // names no message: the owner's own
      {"chat:7", owner_id, false},
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) ids.push_back(reasoning(c.ref));
  // Inserted last, so it has the highest id. The cursor check below expects exactly this id, which
  // shows that the cursor also moves past a reading whose hint is ignore.
  const auto skipped = reasoning("message:424242", "ignore");
  Tally t;
  project_claims(con, clock, t, owner_id);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].ref);
    const auto claim = node("claim", "claim:reasoning:" + std::to_string(ids[i]));
    if (!cases[i].about) {
      EXPECT_FALSE(claim);
      continue;
    }
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->label, "Likes the climbing hall");
    EXPECT_EQ(claim->props()["source_ref"], cases[i].ref);
    EXPECT_EQ(claim->confidence, 0.6);
    // A reading of an existing message carries two evidence references; one whose source is a chat
    // or an unknown message id carries one.
    EXPECT_EQ(claim->evidence().size(), cases[i].cites_message ? 2u : 1u);
    const auto about = graph::get_edge(con, claim->id, *cases[i].about, "about");
    ASSERT_TRUE(about);
    // The edge cites the reading alone, even where the claim itself has two references.
    EXPECT_EQ(about->evidence(), ordered_json::array({"intake_reasoning:" + std::to_string(ids[i])}));
  }
  EXPECT_EQ(graph::project::cursor(con, graph::project::CURSOR_INTAKE_REASONING), std::to_string(skipped));
  Tally again;
  project_claims(con, clock, again, owner_id);
  // The sum covers both ways of writing, so neither a new node nor a refreshed one may appear.
  EXPECT_EQ(again.created + again.updated, 0);
}

// ---------------------------------------------------------------- memory

TEST_F(claim_projectors, MemorySiblingsContradictOrSucceed) {
  // Overlapping windows on one key contradict, lower node id to higher.
  const auto a = remember("home.city", "2026-03-01T00:00:00Z", "2026-03-10T00:00:00Z");
  // The first window closes on 10 March and this one opens on the 5th, so both hold for five days.
  const auto b = remember("home.city", "2026-03-05T00:00:00Z", std::nullopt);
  // A window that ends before the next starts is succeeded.
  const auto c = remember("work.desk", "2026-03-01T00:00:00Z", "2026-03-03T00:00:00Z");
  // The earlier window closed on the 3rd, two days before this one opens, so nothing overlaps.
  const auto d = remember("work.desk", "2026-03-05T00:00:00Z", std::nullopt);
  // An open-ended first row ends where the successor starts.
  const auto e = remember("gym.day", "2026-03-01T00:00:00Z", std::nullopt);
  // The first row has no end, so it would overlap this one too. Here the start of the second row
  // closes the first instead of contradicting it.
  const auto f = remember("gym.day", "2026-03-05T00:00:00Z", std::nullopt);
  // Owner-stated and inferred rows on one key are never related.
  const auto g = remember("diet", "2026-03-01T00:00:00Z", "2026-03-10T00:00:00Z");
  // The dates match the home.city pair, so the owner flag is the only thing that keeps these two
  // from contradicting.
  const auto h = remember("diet", "2026-03-05T00:00:00Z", std::nullopt, false);

  Tally t;
  project_memory(con, clock, t, owner_id);
  // Both helpers read the database again on each call, so they show the state after the latest
  // projection. They dereference directly and need the row to exist.
  auto claim = [&](std::int64_t id) { return *node("claim", "claim:memory:" + std::to_string(id)); };
  auto row = [&](std::int64_t id) { return *con.query_one("SELECT * FROM memory_items WHERE id = ?", {id}); };
  const auto na = claim(a), nb = claim(b);
  // The order follows node ids, not memory ids, since the edge is stored in one direction only and
  // a lookup the other way round would miss it.
  const auto lo = std::min(na.id, nb.id), hi = std::max(na.id, nb.id);
  const auto contradicts = graph::get_edge(con, lo, hi, "contradicts");
  ASSERT_TRUE(contradicts);
  EXPECT_EQ(contradicts->status, "active");
  // Counted over the whole table, so it also rules out a contradiction on the other three keys.
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_edges WHERE type = 'contradicts'"), 1);

  EXPECT_EQ(row(c).get_text("status"), "superseded");
  // The row had its own end, and that end stays; it is not stretched to 5 March to close the gap.
  EXPECT_EQ(row(c).get_text("valid_until"), "2026-03-03T00:00:00Z");
  // The superseded row names its successor as evidence.
  EXPECT_NE(row(c).get_text("evidence").find("memory_items:" + std::to_string(d)), std::string::npos);
  EXPECT_EQ(claim(c).status, "superseded");
  // The edge to the owner follows the claim's status, so a superseded claim does not keep an
  // active edge.
  EXPECT_EQ(graph::get_edge(con, claim(c).id, owner_id, "about")->status, "superseded");
  EXPECT_EQ(graph::get_edge(con, claim(d).id, owner_id, "about")->status, "active");
  EXPECT_EQ(row(d).get_text("status"), "active");

  EXPECT_EQ(row(e).get_text("status"), "superseded");
  // The missing end is filled with the successor's start, first in the memory row and then in its
  // claim node.
  EXPECT_EQ(row(e).get_text("valid_until"), "2026-03-05T00:00:00Z");
  EXPECT_EQ(claim(e).valid_until, "2026-03-05T00:00:00Z");
  EXPECT_EQ(row(f).get_text("status"), "active");

  EXPECT_EQ(row(g).get_text("status"), "active");
  EXPECT_EQ(row(h).get_text("status"), "active");
  EXPECT_FALSE(graph::get_edge(con, claim(g).id, claim(h).id, "contradicts"));
  // Both directions are tried, so the result does not depend on which node got the lower id.
  EXPECT_FALSE(graph::get_edge(con, claim(h).id, claim(g).id, "contradicts"));

  // The evidence reference is added once, and a re-run writes nothing.
  Tally again;
  project_memory(con, clock, again, owner_id);
  EXPECT_EQ(again.created + again.updated, 0);
  const std::string ev = row(c).get_text("evidence");
  // The first and last match fall on the same position only if the reference occurs once. That it
  // occurs at all was checked before the second run.
  EXPECT_EQ(ev.find("memory_items:" + std::to_string(d)), ev.rfind("memory_items:" + std::to_string(d)));
}

// ---------------------------------------------------------------- browser insights

TEST_F(claim_projectors, InsightQueuesOnlyWhenItsRecurrenceBucketMoves) {
  // Across the values checked here, a count is rounded down to a power of two, with 2 as the
  // floor: 3 gives 2, 7 gives 4 and 15 gives 8.
  EXPECT_EQ(recurrence_bucket(0), 2);
  EXPECT_EQ(recurrence_bucket(3), 2);
  EXPECT_EQ(recurrence_bucket(4), 4);
  EXPECT_EQ(recurrence_bucket(7), 4);
  EXPECT_EQ(recurrence_bucket(8), 8);
  EXPECT_EQ(recurrence_bucket(15), 8);
  con.exec("INSERT INTO browser_insights (id, insight_key, kind, label, status, source_count, confidence, evidence, "
           "first_seen, last_seen, valid_until, created_at, updated_at) VALUES (1, 'bouldering', 'topic', 'Bouldering', "
           "'active', 5, 0.7, '[\"browser_visits:3\"]', '2026-07-01T10:00:00Z', '2026-07-08T10:00:00Z', "
           "'2026-07-29T10:00:00Z', '2026-07-01T10:00:00Z', '2026-07-01T10:00:00Z')");
  con.commit();
  const ordered_json cfg = ordered_json::object();
  std::vector<bool> queues;
  // The counts 5, 6 and 7 share bucket 4, and 8 opens the next. The first run queues because the
  // node is new, the next two stay silent, and the last queues because the bucket moved.
  for (int n : {5, 6, 7, 8}) {
    con.exec("UPDATE browser_insights SET source_count = ? WHERE id = 1", {n});
    con.commit();
    Tally t;
    project_browser_insights(con, clock, t, owner_id, cfg);
    const auto topic = node("topic", "browser_insight:bouldering");
    ASSERT_TRUE(topic);
    // The exact count is written on each run, including the runs that queue nothing.
    EXPECT_EQ(topic->props()["source_count"], n);
    EXPECT_EQ(topic->props()["local_only"], true);
    // The call also clears the feed, so each round sees only its own change.
    queues.push_back(queued(topic->id));
  }
  EXPECT_EQ(queues, (std::vector<bool>{true, false, false, true}));
  const auto topic = *node("topic", "browser_insight:bouldering");
  const auto interest = graph::get_edge(con, owner_id, topic.id, "interested_in");
  ASSERT_TRUE(interest);
  EXPECT_EQ(interest->props()["basis"], "repeated_research");
}

// ---------------------------------------------------------------- recommendations and goals

TEST_F(claim_projectors, OldRecommendationsRefreshOnlyWhenProjected) {
  const std::string start = "2026-07-08T12:00:00Z";
  // The double space in the message is there on purpose: the label has to come out with a single
  // one.
  con.exec("INSERT INTO recommendations(ts, domain, type, message) VALUES (?, 'health', 'nudge', 'Stretch  today')",
           {start});
  const auto seen = con.last_insert_rowid();
  con.commit();
  Tally t;
  project_recommendations(con, ordered_json::object(), clock, t, owner_id);
  const auto first = node("recommendation", "recommendation:" + std::to_string(seen));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->label, "Stretch today");
  EXPECT_TRUE(graph::get_edge(con, first->id, owner_id, "told_to"));
  // Even a new recommendation node leaves nothing waiting in the feed.
  EXPECT_FALSE(queued(first->id));

  clock.advance({.days = 20});
  con.exec("UPDATE recommendations SET message = 'Stretch tonight' WHERE id = ?", {seen});
  // This row has the same timestamp as the first one. The only difference that matters is that the
  // first already has a node, so it is refreshed while this one is left out.
  con.exec("INSERT INTO recommendations(ts, domain, type, message) VALUES (?, 'health', 'nudge', 'Walk')", {start});
  const auto unseen = con.last_insert_rowid();
  con.commit();
  Tally later;
  project_recommendations(con, ordered_json::object(), clock, later, owner_id);
  EXPECT_EQ(node("recommendation", "recommendation:" + std::to_string(seen))->label, "Stretch tonight");
  EXPECT_FALSE(node("recommendation", "recommendation:" + std::to_string(unseen)));
  // A wider window configured in the graph section takes it in.
  Tally wide;
  // The clock went forward 20 days, so the default window no longer reaches the row, while one of
  // 30 days does. An existing node is not needed then.
  project_recommendations(con, ordered_json{{"graph", {{"recommendation_days", 30}}}}, clock, wide, owner_id);
  EXPECT_TRUE(node("recommendation", "recommendation:" + std::to_string(unseen)));
}

TEST_F(claim_projectors, OnlyWellFormedGoalReferencesServe) {
  con.exec("INSERT INTO goals(title, domain, status, created_at) VALUES ('Run a 5k', 'health', 'active', ?)",
           {std::string("2026-07-08T09:00:00Z")});
  con.commit();
  const auto goal_id = *con.scalar_int("SELECT MAX(id) FROM goals");
  Tally tg;
  // The goal node has to exist before the recommendations are projected, or the serves edges would
  // have no target.
  project_goals(con, ordered_json::object(), clock, tg, owner_id);
  const auto goal = *node("goal", "goal:" + std::to_string(goal_id));
  EXPECT_TRUE(graph::get_edge(con, owner_id, goal.id, "pursues"));

  // Pairs the raw goal_refs text with whether it should lead to a serves edge.
  struct Case {
    std::string refs;
    bool serves;
  };
  const std::vector<Case> cases{
      {"[\"goal:0\"]", false},
      {"[\"goal:abc\"]", false},
      {"[\"goal:12345678901234567890\"]", false},
      {"[\"goal:-1\"]", false},
      {"not json", false},
      {"[\"goal:" + std::to_string(goal_id) + "\"]", true},
      {"[\"goals:" + std::to_string(goal_id) + "\"]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refs);
    // The text is stored as it is, so the projector also meets a value that is not JSON at all.
    con.exec("INSERT INTO recommendations(ts, message, goal_refs) VALUES ('2026-07-08T12:00:00Z', 'Go', ?)", {c.refs});
    const auto rec = con.last_insert_rowid();
    con.commit();
    Tally t;
    project_recommendations(con, ordered_json::object(), clock, t, owner_id);
    // The dereference relies on the recommendation node being created for malformed references
    // too; only the edge is missing then.
    const auto n = *node("recommendation", "recommendation:" + std::to_string(rec));
    const auto edge = graph::get_edge(con, n.id, goal.id, "serves");
    EXPECT_EQ(edge.has_value(), c.serves);
    if (edge) {
      EXPECT_EQ(edge->confidence, 1.0);
      EXPECT_EQ(edge->props()["basis"], "recommendation.goal_refs");
    }
  }
  // This is one more than the largest signed 64-bit integer, so it gives no id instead of wrapping
  // to a negative one. The next line shows that the largest value itself is still accepted.
  EXPECT_FALSE(goal_ref_id("goal:9223372036854775808"));
  EXPECT_EQ(goal_ref_id("goal:9223372036854775807"), 9223372036854775807LL);

  // A reference that goes away supersedes the edge the projector owns.
  con.exec("UPDATE recommendations SET goal_refs = '[]'");
  con.commit();
  Tally t;
  project_recommendations(con, ordered_json::object(), clock, t, owner_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_edges WHERE type = 'serves' AND status = 'active'"), 0);
  // Two cases above were well formed, one written goal: and one goals:, so two edges existed. They
  // are kept and marked, not deleted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_edges WHERE type = 'serves' AND status = 'superseded'"), 2);
}

// ---------------------------------------------------------------- states

TEST_F(claim_projectors, StateDriftBelowOneDecimalQueuesNothing) {
  con.exec("INSERT INTO state_estimates(state_key, value, confidence, evidence_refs, user_confirmed, updated_at) "
           "VALUES ('overload_risk', 0.62, 0.8, '[]', 0, '2026-07-08T13:00:00Z')");
  con.commit();
  Tally t;
  project_states(con, ordered_json::object(), clock, t, owner_id);
  const auto state = *node("state", "state:overload_risk");
  // The stored 0.62 is rounded to one decimal before it reaches the node.
  EXPECT_EQ(state.props()["value"], 0.6);
  EXPECT_TRUE(graph::get_edge(con, owner_id, state.id, "in_state"));
  // Called only to clear the feed, so that later changes stand out.
  queued(state.id);

  // The value 0.64 also rounds to 0.6, so the node would not change. The newer updated_at alone
  // must not cause a write either.
  con.exec("UPDATE state_estimates SET value = 0.64, updated_at = '2026-07-08T13:30:00Z' WHERE state_key = 'overload_risk'");
  con.commit();
  queued(state.id);   // the ledger's own feed row
  // Taken after the feed was cleared and the ledger's update was made, so any later rise could
  // come only from the projector.
  const auto revision = highest_revision();
  Tally drift;
  project_states(con, ordered_json::object(), clock, drift, owner_id);
  EXPECT_EQ(drift.created + drift.updated, 0);
  EXPECT_EQ(highest_revision(), revision);

  // The value 0.71 rounds to 0.7, the first visible change, so exactly one update is expected.
  con.exec("UPDATE state_estimates SET value = 0.71 WHERE state_key = 'overload_risk'");
  con.commit();
  Tally moved;
  project_states(con, ordered_json::object(), clock, moved, owner_id);
  EXPECT_EQ(moved.updated, 1);
  EXPECT_EQ(node("state", "state:overload_risk")->props()["value"], 0.7);
}

// ---------------------------------------------------------------- external items and places

TEST_F(claim_projectors, ConnectedItemsAndPlaces) {
  const std::string cols = "INSERT INTO external_items(source, item_id, kind, title, excerpt, url, state, due, payload, "
                           "updated_at, seen_at) VALUES ";
  // The state has a capital letter and a trailing space, yet it must still count as done, which
  // gives the node the status expired. The number 1 in the payload counts as true for the owner
  // being the assignee.
  con.exec(cols + "('tracker', 't1', 'tasks', 'File taxes', '', '', 'Done ', NULL, '{\"assignee_is_owner\": 1}', "
                  "'2026-07-08T10:00:00Z', '2026-07-08T10:00:00Z')");
  // With an empty title the label falls back to the identifier in the payload. The payload names
  // no assignee, so no assigned edge follows.
  con.exec(cols + "('tracker', 't2', 'tasks', '', '', '', 'open', NULL, '{\"identifier\": \"OPS-2\"}', "
                  "'2026-07-08T10:00:00Z', '2026-07-08T10:00:00Z')");
  // Neither a title nor a readable payload is left here, so the label becomes Untitled. The
  // unreadable payload must not stop the item from being projected.
  con.exec(cols + "('notes', 'n1', 'notes', NULL, 'x', '', '', NULL, 'broken', '2026-07-08T10:00:00Z', "
                  "'2026-07-08T10:00:00Z')");
  con.exec("INSERT INTO places(id, lat, lon, first_seen, visit_count, label, user_confirmed) "
           "VALUES (4, 52.5, 13.4, '2026-07-01T10:00:00Z', 6, 'Climbing hall', 1)");
  // This place has no label, no confirmation and only two visits, and no node is expected for it.
  con.exec("INSERT INTO places(id, lat, lon, first_seen, visit_count) VALUES (5, 52.6, 13.5, '2026-07-01T10:00:00Z', 2)");
  con.commit();
  Tally t;
  project_external_items(con, clock, t, owner_id);
  project_places(con, clock, t, owner_id);
  const auto done = *node("task", "external:tracker:t1");
  EXPECT_EQ(done.status, "expired");
  EXPECT_TRUE(graph::get_edge(con, owner_id, done.id, "assigned"));
  const auto other = *node("task", "external:tracker:t2");
  EXPECT_EQ(other.label, "OPS-2");
  EXPECT_EQ(other.status, "active");
  EXPECT_FALSE(graph::get_edge(con, owner_id, other.id, "assigned"));
  const auto note = *node("note", "external:notes:n1");
  EXPECT_EQ(note.label, "Untitled");
  EXPECT_TRUE(graph::get_edge(con, owner_id, note.id, "keeps"));
  // The three items were written to the graph, but none of them may wait in the feed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_changes WHERE node_id IN (?, ?, ?) AND considered_at IS NULL",
                  {done.id, other.id, note.id}),
            0);
  const auto place = *node("place", "place:4");
  const auto frequents = graph::get_edge(con, owner_id, place.id, "frequents");
  ASSERT_TRUE(frequents);
  EXPECT_EQ(frequents->props()["visit_count"], 6);
  // The owner's confirmation of the place is carried over to the edge, along with the visit count.
  EXPECT_EQ(frequents->user_confirmed, 1);
  EXPECT_FALSE(node("place", "place:5"));
}

// ---------------------------------------------------------------- day readings

TEST_F(claim_projectors, DayReadingsQueueOnlyNotableChangesOfFreshDays) {
  ordered_json bands{{"sleep", "short"}};
  SenseDays senses;
  // The lambda captures bands by reference, so assigning bands later changes what the next
  // projection reads without replacing the callback.
  senses.body_days = [&](store::Db&, const ordered_json&, const util::Clock&) {
    SenseDay d;
    d.day = "2026-07-07";
    // The day runs from 22:00 to 22:00 UTC, as a calendar day does at two hours ahead of UTC. The
    // day label therefore differs from the date in the start time.
    d.start = "2026-07-06T22:00:00Z";
    d.end = "2026-07-07T22:00:00Z";
    d.summary = "short sleep";
    d.bands = bands;
    return std::vector<SenseDay>{d};
  };
  // Only short sleep is notable here, so changing the band to usual gives a change that is written
  // but not queued.
  senses.notable = [](const ordered_json& b) { return b.value("sleep", "") == "short"; };
  senses.routine_days = [](store::Db&, const ordered_json&, const util::Clock&) {
    SenseDay d;
    d.day = "2026-07-07";
    d.start = "2026-07-06T22:00:00Z";
    d.end = "2026-07-07T22:00:00Z";
    d.summary = "Two places, one of them new";
    d.flags = ordered_json{{"new_place", true}};
    // The routine day brings its own evidence, which the node takes over in order. The body day
    // sets none and gets a reference built from its date.
    d.evidence = {"visits:3", "visits:4"};
    return std::vector<SenseDay>{d};
  };
  senses.routine_notable = [](const ordered_json& f) { return f.value("new_place", false); };
  const ordered_json cfg = ordered_json::object();
  Tally t;
  project_health_days(con, cfg, clock, t, owner_id, senses);
  project_routine_days(con, cfg, clock, t, owner_id, senses);
  const auto body = *node("reading", "health_day:2026-07-07");
  EXPECT_EQ(body.label, "Body reading for 2026-07-07");
  // The whole object is compared, so an extra property fails the test, and ordered_json makes the
  // key order count as well.
  EXPECT_EQ(body.props(), (ordered_json{{"source", "health"},
                                        {"kind", "body_day"},
                                        {"local_only", true},
                                        {"tier0", {{"bands", bands}, {"reading", "short sleep"}}}}));
  EXPECT_EQ(body.evidence(), ordered_json::array({"health_samples:day:2026-07-07"}));
  // The reading stays valid for two days after the day ends: from 7 July 22:00 to 9 July 22:00.
  EXPECT_EQ(body.valid_until, "2026-07-09T22:00:00Z");
  const auto routine = *node("reading", "routine_day:2026-07-07");
  EXPECT_EQ(routine.evidence(), ordered_json::array({"visits:3", "visits:4"}));
  EXPECT_TRUE(graph::get_edge(con, owner_id, body.id, "in_state"));
  EXPECT_TRUE(graph::get_edge(con, owner_id, routine.id, "in_state"));
  // Both days are new and notable, so each has one row waiting.
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_changes WHERE node_id IN (?, ?) AND considered_at IS NULL",
                  {body.id, routine.id}),
            2);
  // Clears the feed, so the calm change below is not mistaken for these first rows.
  queued(body.id);

  // Unchanged bands neither write nor queue; a calm change writes without queueing.
  Tally same;
  project_health_days(con, cfg, clock, same, owner_id, senses);
  EXPECT_EQ(same.created + same.updated, 0);
  bands = ordered_json{{"sleep", "usual"}};
  Tally calm;
  project_health_days(con, cfg, clock, calm, owner_id, senses);
  // The update is counted in the Tally although the feed stays empty, so the two have to be
  // checked separately.
  EXPECT_EQ(calm.updated, 1);
  EXPECT_FALSE(queued(body.id));
  // Without the readings the steps find nothing.
  Tally none;
  project_health_days(con, cfg, clock, none, owner_id);
  project_routine_days(con, cfg, clock, none, owner_id);
  EXPECT_EQ(none.created + none.updated, 0);
}

// ---------------------------------------------------------------- the pass

TEST_F(claim_projectors, EveryStepIsBuiltAndASecondPassWritesNothing) {
  msg("whatsapp", "120363@g.us", "4915112345678@s.whatsapp.net", "group");
  // The reference relies on the message above getting id 1 in the new database. The goal reference
  // further down makes the same assumption.
  reasoning("message:1");
  remember("home.city", "2026-03-01T00:00:00Z", "2026-03-10T00:00:00Z");
  remember("home.city", "2026-03-05T00:00:00Z", std::nullopt);
  con.exec("INSERT INTO goals(title, status, created_at) VALUES ('Run', 'active', '2026-07-08T09:00:00Z')");
  con.exec("INSERT INTO behavior_changes(desired_behavior, status, created_at, updated_at) "
           "VALUES ('Walk after lunch', 'active', '2026-07-08T09:00:00Z', '2026-07-08T09:00:00Z')");
  con.exec("INSERT INTO state_estimates(state_key, value, confidence, updated_at) VALUES ('strain', 0.4, 0.7, "
           "'2026-07-08T09:00:00Z')");
  con.exec("INSERT INTO recommendations(ts, message, goal_refs) VALUES ('2026-07-08T12:00:00Z', 'Run', '[\"goal:1\"]')");
  con.exec("INSERT INTO places(id, lat, lon, first_seen, visit_count, label) VALUES (1, 1, 1, '2026-07-01', 3, 'Gym')");
  con.commit();
  const ordered_json cfg = ordered_json::object();
  // Each name is searched for separately, so the order of this list does not state the order in
  // which the steps run.
  const std::vector<std::string> steps{"claims",       "memory",         "places", "browser_insights",
                                       "health_days",  "routine_days",   "external_items", "goals",
                                       "recommendations", "states", "behavior_changes", "sideways_links"};
  std::ostringstream first;
  graph::project::write_sync_report(con, projection::nightly(con, cfg, clock), first);
  for (const auto& s : steps) {
    SCOPED_TRACE(s);
    // The leading newline ties the name to the start of a report line, so a name inside other text
    // does not match.
    EXPECT_NE(first.str().find("\n" + s + ": "), std::string::npos);
    EXPECT_EQ(first.str().find(s + ": skipped: not built"), std::string::npos);
  }
  // Both baselines are taken after the first pass, when everything seeded above has already been
  // projected.
  const auto rows = count("SELECT COUNT(*) FROM graph_changes");
  const auto revision = highest_revision();
  std::ostringstream second;
  graph::project::write_sync_report(con, projection::nightly(con, cfg, clock), second);
  for (const auto& s : steps) {
    SCOPED_TRACE(s);
    // The match runs to the end of the line, so a step that also reports something after its zero
    // counts would fail.
    EXPECT_NE(second.str().find("\n" + s + ": 0 new, 0 updated\n"), std::string::npos) << second.str();
  }
  // A row count alone would miss a feed row rewritten in place, so the highest revision is
  // compared as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_changes"), rows);
  EXPECT_EQ(highest_revision(), revision);
}

}  // namespace
}  // namespace kavio::commitments::projectors
