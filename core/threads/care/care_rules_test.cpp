// When a care row needs a review, and the module a thread was born into.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "graph/testing/graph_testing.hpp"
#include "threads/care/care_gates.hpp"
#include "threads/care/care_schedule.hpp"
#include "threads/index_reads.hpp"

namespace {

namespace tc = kavio::threads::thread_care;
using kavio::graph::testing::GraphDb;
using kavio::store::Row;
using kavio::store::Value;

// Holds the five values of a care row that the review rules read. Field order matters because the
// cases below fill it by position, with {} standing for a NULL column.
struct CareRow {
  std::optional<std::string> source_marker, retry_marker, retry_at, review_at, routing;
};

// Builds the row in memory, so the rules are tested without a database. The values must follow the
// order of the names.
Row care_row(const CareRow& c) {
  auto names = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"node_id", "source_marker", "assessment", "retry_at", "retry_marker", "review_at"});
  auto opt = [](const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); };
  // A set routing marker is stored inside the assessment JSON, where the rule looks for it.
  // Without one the whole assessment is NULL, as for a thread that has no accepted assessment.
  const Value assessment =
      c.routing ? Value(nlohmann::ordered_json{{"_routing_marker", *c.routing}, {"title", "x"}}.dump()) : Value(nullptr);
  return Row(names, {Value(std::int64_t{1}), opt(c.source_marker), assessment, opt(c.retry_at), opt(c.retry_marker),
                     opt(c.review_at)});
}

TEST(ThreadCareNeedsReview, RulesInOrder) {
  // Times one second either side of now pin the boundary: a time equal to now has already come.
  const std::string now = "2026-03-01T10:00:00Z", before = "2026-03-01T09:59:59Z", after = "2026-03-01T10:00:01Z";
  struct Case {
    const char* name;
    CareRow row;
    std::optional<std::string> routing;
    bool want;
  };
  // The current marker is "m" in each case. With "old" stored, a retry for "m" at 10:00:01 still
  // blocks the review, but the same time recorded for "older" does not.
  const std::vector<Case> cases = {
      {"current and quiet", {"m", {}, {}, {}, "r"}, "r", false},
      {"same input failed twice", {"m", "m", {}, {}, "r"}, "r", false},
      {"same input exhausted though the source moved", {"old", "m", {}, {}, "r"}, "r", false},
      {"source moved", {"old", {}, {}, {}, "r"}, "r", true},
      {"source moved, same-input retry ahead", {"old", "m", after, {}, "r"}, "r", false},
      {"source moved, same-input retry come", {"old", "m", now, {}, "r"}, "r", true},
      {"source moved past a failed older input", {"old", "older", after, {}, "r"}, "r", true},
      {"retry ahead", {"m", "other", after, {}, "r"}, "r", false},
      {"retry come", {"m", "other", before, {}, "r"}, "r", true},
      {"routing moved", {"m", {}, {}, {}, "r"}, "r2", true},
      {"no accepted assessment, routing asked", {"m", {}, {}, {}, {}}, "r", true},
      {"routing not asked", {"m", {}, {}, {}, "r"}, {}, false},
      {"review time come", {"m", {}, {}, now, "r"}, "r", true},
      {"review time ahead", {"m", {}, {}, after, "r"}, "r", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tc::_needs_review(care_row(c.row), "m", now, c.routing), c.want);
  }
  EXPECT_TRUE(tc::_needs_review(std::nullopt, "m", now, "r"));   // never reviewed
}

// Threads 1 to 4 exist and 99 does not. The first expectations rest on cases alone, and the later
// ones add homes on top of the same cases.
TEST(ThreadCareBornModule, HomeThenNewestCaseThatNamesOne) {
  GraphDb g;
  auto& con = g.con;
  for (int n : {1, 2, 3, 4})
    con.exec("INSERT INTO graph_nodes(id, type, node_key, created_at, updated_at) VALUES (?, 'thread', ?, 'x', 'x')",
             {n, "thread:" + std::to_string(n)});
  auto add_case = [&](int source, std::optional<int> thread, std::optional<std::string> module,
                      std::optional<std::string> work_key = std::nullopt) {
    // The counter gives each inserted case its own source_changed_at text, at1, at2 and so on.
    static int n = 0;
    con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, thread_node_id, source_changed_at,"
             " source_reason, judgment, operation, state, module, work_key) VALUES ('x', 'x', ?, ?, ?, 'r', 'j', 'ask',"
             " 'pending', ?, ?)",
             {source, thread, "at" + std::to_string(++n), module, work_key});
  };
  add_case(1, {}, "work");
  add_case(1, {}, "health");
  add_case(1, {}, {});   // the newest names none: the one before it counts
  add_case(2, {}, "home");
  add_case(3, 2, "finance");   // re-homed onto 2: the newest case of 2
  add_case(4, {}, "social", "standing-duty:mail");   // internal work makes no module
  con.commit();
  // Asks for the module with and without the bulk reader and expects the same answer, so the two
  // lookup paths cannot drift apart unnoticed.
  const auto both = [&](std::int64_t node) {
    kavio::threads::index_reads::IndexReads reads(con);
    const auto bulk = tc::born_module(con, node, &reads);
    EXPECT_EQ(bulk, tc::born_module(con, node)) << node;
    return bulk;
  };
  EXPECT_EQ(both(1), "health");
  EXPECT_EQ(both(2), "finance");
  EXPECT_EQ(both(4), std::nullopt);
  EXPECT_EQ(both(99), std::nullopt);
  // A home overrides the cases; a watch-only home or one without a module does not.
  con.execute_script(
      "INSERT INTO thread_homes (node_id, module, watch_only, origin, birth_id, updated_at) VALUES (1, 'family', 0, 'owner', NULL, 'x'), (2, 'admin', 1, 'birth', NULL, 'x'),"
      " (4, NULL, 0, 'rehome', NULL, 'x');");
  // Only node 1 changes, because its home names a module and is not watch-only. Node 2 keeps
  // "finance" from its newest case, and node 4 still has nothing.
  EXPECT_EQ(both(1), "family");
  EXPECT_EQ(both(2), "finance");
  EXPECT_EQ(both(4), std::nullopt);
}

}  // namespace
