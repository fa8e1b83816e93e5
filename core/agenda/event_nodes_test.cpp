// The event behind a plan block's reference, and its projected graph node.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agenda/event_nodes.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "graph/project.hpp"

namespace kavio::agenda::event_nodes {
namespace {

using nlohmann::ordered_json;

struct EventNodes : ::testing::Test {
  calendar::testing::TempDb db;
  store::Db& con = db.con;

  // A calendar event and, unless `status` is empty, its projected node.
  std::int64_t event(std::int64_t id, const std::string& ts, const std::optional<std::string>& end,
                     const std::string& status = "active", const std::string& source = "calendar",
                     ordered_json payload = {}) {
    // The default argument is a null JSON value, which counts as empty. The uid made from the id
    // gives each event its own key, which a later test finds by "uid-20".
    if (payload.empty()) payload = {{"source_record_id", "uid-" + std::to_string(id)}, {"calendar", "Work"}};
    con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (?, ?, ?, ?, 'appointment', ?)",
             {id, ts, end, source, payload.dump()});
    std::int64_t node = 0;
    // With an empty status no node is written and the helper returns 0.
    if (!status.empty()) {
      // The key comes from the same function the lookup uses, so these tests check the finding and
      // not the key's format.
      con.exec("INSERT INTO graph_nodes(type, node_key, label, status, created_at, updated_at) "
               "VALUES ('event', ?, 'e', ?, 't', 't')",
               {graph::project::event_node_key(source, payload, id, ts), status});
      node = con.last_insert_rowid();
    }
    con.commit();
    return node;
  }
};

// A pure table test of event_holds_block; no row is written to the database.
TEST_F(EventNodes, HoldsBlockRules) {
  const EventFacts cal{"calendar", "{}", "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z"};
  struct Case {
    EventFacts row;
    std::optional<std::string> start;
    std::string kind;
    bool holds;
  };
  // The message rows carry the unreadable times "x" and "y" on purpose: the itinerary row still
  // holds, which shows that times are not parsed outside the calendar.
  const std::vector<Case> cases = {
      {cal, "2026-03-10T09:30:00Z", "anchor", true},
      {cal, "2026-03-10T09:00:00+00:00", "anchor", true},   // same moment, other form
      {cal, "2026-03-10T10:00:00Z", "anchor", false},       // the end is excluded
      {cal, "2026-03-10T08:59:00Z", "anchor", false},
      {cal, "2026-03-10T23:00:00Z", "suggestion", true},    // only anchors are held to the interval
      {cal, std::nullopt, "anchor", true},
      {cal, "soon", "anchor", false},
      {{"calendar", "{}", "2026-03-10T09:00:00Z", std::nullopt}, "2026-03-10T09:00:00Z", "anchor", true},
      {{"calendar", "{}", "2026-03-10T09:00:00Z", std::nullopt}, "2026-03-10T09:01:00Z", "anchor", false},
      {{"message", R"({"temporal_basis": "explicit_itinerary"})", "x", std::nullopt}, "y", "anchor", true},
      {{"message", R"({"temporal_basis": "inferred"})", "x", std::nullopt}, std::nullopt, "guess", false},
      {{"message", "not json", "x", std::nullopt}, std::nullopt, "guess", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Puts the index of the failing case into the message, as the rows have no names.
    SCOPED_TRACE(i);
    EXPECT_EQ(event_holds_block(cases[i].row, cases[i].start, cases[i].kind), cases[i].holds);
  }
}

TEST_F(EventNodes, ReferencedEventThatHoldsTheBlock) {
  const auto node = event(7, "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z");
  EXPECT_EQ(graph_node_for_ref(con, "event:7", "2026-03-10T09:00:00Z", "anchor"), node);
  // Without a start, and for a kind other than anchor, the id alone settles the match.
  EXPECT_EQ(graph_node_for_ref(con, "event:7", std::nullopt, "suggestion"), node);
  // Event 7 exists and holds this start, so a loose parse of "event:7x" would find its node and
  // fail the test.
  for (const char* ref : {"event:x", "plan:3", "event:", "event:7x"})
    EXPECT_EQ(graph_node_for_ref(con, std::string(ref), "2026-03-10T09:00:00Z", "anchor"), std::nullopt) << ref;
  EXPECT_EQ(graph_node_for_ref(con, std::nullopt, "2026-03-10T09:00:00Z", "anchor"), std::nullopt);
}

TEST_F(EventNodes, ReusedIdFallsBackToTheOneEventHoldingTheStart) {
  // Row 7 lies on the next day and cannot hold a block at 09:00 on the 10th, so the search has to
  // find row 20, which runs from 08:30 to 10:00.
  event(7, "2026-03-11T15:00:00Z", "2026-03-11T16:00:00Z");  // the id now names another event
  const auto held = event(20, "2026-03-10T08:30:00Z", "2026-03-10T10:00:00Z");
  EXPECT_EQ(graph_node_for_ref(con, "event:7", "2026-03-10T09:00:00Z", "anchor"), held);
  // A missing row takes the same road.
  EXPECT_EQ(graph_node_for_ref(con, "event:99", "2026-03-10T09:00:00Z", "anchor"), held);
  // Without a start nothing can be matched.
  EXPECT_EQ(graph_node_for_ref(con, "event:99", std::nullopt, "anchor"), std::nullopt);
}

TEST_F(EventNodes, TwoOverlappingCandidatesGiveNone) {
  event(20, "2026-03-10T08:30:00Z", "2026-03-10T10:00:00Z");
  event(21, "2026-03-10T09:00:00Z", "2026-03-10T09:45:00Z");
  // 09:15 lies inside both 08:30-10:00 and 09:00-09:45, so neither is chosen.
  EXPECT_EQ(graph_node_for_ref(con, "event:99", "2026-03-10T09:15:00Z", "anchor"), std::nullopt);
  // An event that ends where the block starts does not hold it.
  EXPECT_EQ(graph_node_for_ref(con, "event:99", "2026-03-10T09:45:00Z", "anchor"),
            con.scalar_int("SELECT id FROM graph_nodes WHERE node_key LIKE '%uid-20%'"));
}

// Both events hold their blocks, so the lookup gets as far as the node step and none comes from
// there: one node is rejected, the other was never written.
TEST_F(EventNodes, RejectedOrMissingNodeGivesNone) {
  event(7, "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z", "rejected");
  event(8, "2026-03-10T11:00:00Z", "2026-03-10T12:00:00Z", "");
  EXPECT_EQ(graph_node_for_ref(con, "event:7", "2026-03-10T09:00:00Z", "anchor"), std::nullopt);
  EXPECT_EQ(graph_node_for_ref(con, "event:8", "2026-03-10T11:00:00Z", "anchor"), std::nullopt);
}

TEST_F(EventNodes, ItineraryFromMailAndUndecodablePayload) {
  // A mail event with no end: it is accepted through its payload, not through an interval.
  const auto flight = event(30, "2026-03-12T06:00:00Z", std::nullopt, "active", "message",
                            {{"temporal_basis", "explicit_itinerary"}});
  EXPECT_EQ(graph_node_for_ref(con, "event:30", "2026-03-12T06:00:00Z", "anchor"), flight);
  // The payload cannot be parsed, so the lookup builds the key from {}. The match with the literal
  // "event:31" below pins the key used when the payload names no record.
  con.exec("INSERT INTO events(id, ts, source, type, payload) VALUES (31, '2026-03-12T08:00:00Z', 'calendar', "
           "'appointment', 'not json')");
  // No status is given, so the expected match also relies on the column defaulting to active.
  con.exec("INSERT INTO graph_nodes(type, node_key, label, created_at, updated_at) VALUES ('event', 'event:31', 'e', "
           "'t', 't')");
  con.commit();
  // The lookup inserts nothing, so the last row id is still that of the graph node.
  EXPECT_EQ(graph_node_for_ref(con, "event:31", "2026-03-12T08:00:00Z", "anchor"), con.last_insert_rowid());
}

}  // namespace
}  // namespace kavio::agenda::event_nodes
