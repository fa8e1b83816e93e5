// The living canvas over a real migrated database: the scene captured from an
// in-memory copy, the canvas graph's selection rule, the timing rule and the
// panel reads with their refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <set>

#include "app/wiring.hpp"
#include "store/db.hpp"
#include "threads/care/care_seams.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"
#include "views/living_native.hpp"
#include "views/living_preview.hpp"

namespace lp = kavio::views::living_preview;
namespace ln = kavio::views::living_native;
using nlohmann::ordered_json;

namespace {

constexpr const char* LIVING_NOW = "2026-12-04T04:07:00Z";  // 05:07 in Berlin

// Gives each test its own database file, an open connection and a clock fixed at LIVING_NOW.
// Members are destroyed in reverse order, so the connection goes before the directory that holds
// its file; keep con_ declared after dir_.
class Living : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = kavio::store::testing::fresh_db_copy(dir_.path());
    con_.emplace(kavio::store::Db::open(db_));
  }
  kavio::store::Db& con() { return *con_; }
  // Status is left to the column default, which the graph test relies on being active. The
  // returned id is the one edge() and the seeds take.
  std::int64_t node(const std::string& key, const std::string& type = "claim") {
    con().exec("INSERT INTO graph_nodes(type, node_key, label, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
               {type, key, "label " + key, LIVING_NOW, LIVING_NOW});
    return con().last_insert_rowid();
  }
  // canvas_graph reads edges by id, so the order of these calls decides which neighbours are kept
  // when the target cuts the list.
  void edge(std::int64_t a, std::int64_t b) {
    con().exec("INSERT INTO graph_edges(src_id, dst_id, type, created_at, updated_at) VALUES (?, ?, 'about', ?, ?)",
               {a, b, LIVING_NOW, LIVING_NOW});
  }
  kavio::util::FixedClock clock_{*kavio::util::parse_iso_utc(LIVING_NOW)};
  kavio::util::testing::TempDir dir_;
  std::string db_;
  std::optional<kavio::store::Db> con_;
};

TEST_F(Living, SceneOfAnEmptyProfile) {
  const ordered_json cfg = {{"timezone", "Europe/Berlin"}};
  // The cache outlives a test because it is process-wide; clearing it makes the capture build its
  // matters afresh.
  lp::clear_matters_cache();
  // Passing the configuration keeps capture from reading a config.yaml in the temporary directory.
  const auto scene = lp::capture(dir_.str(), clock_, "/src", db_, &cfg);
  EXPECT_EQ(scene["errors"], ordered_json::object()) << scene["errors"].dump();
  EXPECT_EQ(scene["matters"], ordered_json::array());
  EXPECT_EQ(scene["total_matters"], 0);
  EXPECT_EQ(scene["has_more"], false);
  EXPECT_EQ(scene["source"], "Current Kavio profile \u00b7 read-only snapshot");
  EXPECT_EQ(scene["captured_label"], "04 Dec 2026 \u00b7 05:07 CET");
  EXPECT_EQ(scene["captured_at"], LIVING_NOW);
  EXPECT_EQ(scene["source_root"], "/src");
  EXPECT_TRUE(scene["calendar"]["days"].is_array());
  // The week has its days even without entries, and next_glimpse is present though nothing is
  // ahead.
  EXPECT_FALSE(scene["calendar"]["days"].empty());
  EXPECT_TRUE(scene["calendar"].contains("next_glimpse"));
  EXPECT_EQ(scene["graph"]["scope"], "all");
  // No node qualifies: there is no owner, no seed and nothing for the fallback to pick.
  EXPECT_TRUE(scene["graph"]["nodes"].empty());
  // A summer date checks that the offset follows the instant: 12:00 UTC is 13:00 in London in
  // July.
  EXPECT_EQ(lp::captured_label(*kavio::util::parse_iso_utc("2026-07-01T12:00:00Z"), "Europe/London"),
            "01 Jul 2026 \u00b7 13:00 BST");
}

TEST_F(Living, SceneNeverWritesTheProfile) {
  const ordered_json cfg = {{"timezone", "UTC"}};
  const auto before = con().scalar_int("SELECT COUNT(*) FROM sys_kv");
  // Closed before the capture and reopened afterwards, so the second count comes from the file
  // through a new connection. What is compared is the row count of sys_kv.
  con().close();
  lp::capture(dir_.str(), clock_, "/src", db_, &cfg);
  auto again = kavio::store::Db::open(db_);
  EXPECT_EQ(again.scalar_int("SELECT COUNT(*) FROM sys_kv"), before);
}

// A matter for every thread the index lists, trashed ones left out; the
// closing point is the earliest recorded deadline.
TEST_F(Living, MattersComeFromTheThreadIndex) {
  kavio::app::wiring::thread_care();
  // The hook ignores its arguments and answers false, so no hold depends on the rows inserted
  // below.
  kavio::threads::thread_care::set_assistant_hold([](kavio::store::Db&, const kavio::util::Clock&, std::int64_t,
                                                     const kavio::store::Row&,
                                                     const std::optional<kavio::store::Row>&) { return false; });
  const std::string at = "2026-12-01T09:00:00Z";
  auto open_case = [&](std::int64_t id) {
    con().exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, "
               "judgment, operation, state, evidence) VALUES (?, ?, ?, ?, 'r', 'Get it done', 'ask', 'pending', '[]')",
               {at, at, id, "c" + std::to_string(id)});
  };
  // Fixed ids let the assertions pick a card by a known number. A thread here is a task node plus
  // one pending responsibility.
  auto thread = [&](std::int64_t id, const std::string& label) {
    con().exec("INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, created_at, updated_at) "
               "VALUES (?, 'task', ?, ?, '{}', '[]', 'active', ?, ?)",
               {id, "task:" + std::to_string(id), label, at, at});
    open_case(id);
  };
  thread(101, "Fix the gate");
  thread(103, "Old junk");
  con().exec("INSERT INTO thread_preferences(source_node_id, trashed_at, updated_at) VALUES (103, ?, ?)", {at, at});
  // The obligation's own node is the thread of the promise.
  con().exec("INSERT INTO obligations(id, debtor, creditor, what, state, tau, evidence, created_at, updated_at) "
             "VALUES (7, 'owner', 'Anna', 'Send the forms', 'promised', '2026-12-03T10:00:00Z', '[]', ?, ?)",
             {at, at});
  // The test inserts no such node itself. It expects one to exist once the obligation row is in,
  // and the dereference depends on that.
  const auto promise = *con().scalar_int("SELECT id FROM graph_nodes WHERE node_key = 'obligation:7'");
  open_case(promise);
  // capture reads the file through its own connection, which cannot see uncommitted rows.
  con().commit();
  const ordered_json cfg = {{"timezone", "Europe/Berlin"}};
  lp::clear_matters_cache();
  const auto scene = lp::capture(dir_.str(), clock_, "/src", db_, &cfg);
  ASSERT_EQ(scene["errors"], ordered_json::object()) << scene["errors"].dump();
  // Three threads were set up; the trashed 103 counts neither in the total nor in the list.
  EXPECT_EQ(scene["total_matters"], 2);
  EXPECT_EQ(scene["has_more"], false);
  ASSERT_EQ(scene["matters"].size(), 2u) << scene["matters"].dump(1).substr(0, 3000);
  // Looked up by node id, so the test does not depend on the order of the matters.
  std::map<std::int64_t, ordered_json> cards;
  for (const auto& c : scene["matters"]) cards[c["node_id"].get<std::int64_t>()] = c;
  ASSERT_TRUE(cards.count(101) && cards.count(promise));
  const auto& due = cards[promise];
  // From 3 December 10:00 to 4 December 04:07 UTC is 18 hours and 7 minutes, negative because the
  // deadline has passed. Seven sixtieths has no exact binary form, hence the tolerance.
  EXPECT_NEAR(due["runway_hours"].get<double>(), -(18.0 + 7.0 / 60.0), 1e-9);
  EXPECT_TRUE(due["slack_hours"].is_null());
  EXPECT_EQ(due["timing_note"], "Recorded deadline; remaining work and unavoidable waiting are unmeasured.");
  ASSERT_EQ(due["timing_evidence"].size(), 1u) << due.dump();
  EXPECT_EQ(due["timing_evidence"][0]["kind"], "due_not_expiry");
  // 10:00 UTC is 11:00 in Berlin in winter. Evidence labels join date and time with a plain space,
  // unlike captured_label with its middle dot.
  EXPECT_EQ(due["timing_evidence"][0]["label"], "03 Dec 2026 11:00 CET");
  EXPECT_EQ(due["timing_audit"]["linked_obligations"], 1);
  EXPECT_EQ(due["timing_audit"]["boundary_candidates"], 1);
  // Without a deadline the runway is null, not zero, which would mean a deadline right now.
  const auto& plain = cards[101];
  EXPECT_TRUE(plain["runway_hours"].is_null());
  EXPECT_EQ(plain["timing_note"],
            "No supported closing point in the linked commitments or source boundaries. Work and waiting are unmeasured.");
  EXPECT_EQ(plain["timing_audit"]["linked_obligations"], 0);
  for (const auto& [id, card] : cards) {
    EXPECT_FALSE(card.contains("detail_error")) << card["detail_error"];
    ASSERT_TRUE(card["detail"].is_object());
    EXPECT_TRUE(card["detail"]["revision"].is_string());
    EXPECT_TRUE(card["line"].is_string());
    EXPECT_TRUE(card.contains("display_title") && card.contains("lifecycle") && card.contains("state"));
  }
  // The matters' nodes seed the graph.
  std::set<std::int64_t> shown;
  for (const auto& n : scene["graph"]["nodes"]) shown.insert(n["id"].get<std::int64_t>());
  EXPECT_TRUE(shown.count(101) && shown.count(promise));

  // Within the cache's life a write outside the stamp changes nothing; a
  // new case moves the stamp and rebuilds the matters.
  con().exec("UPDATE graph_nodes SET label = 'Mend the gate' WHERE id = 101");
  con().commit();
  // The new label does not show because the stamp is unchanged. The entry's age runs on the real
  // steady clock, so the fixed clock has no part in it.
  EXPECT_EQ(lp::capture(dir_.str(), clock_, "/src", db_, &cfg)["matters"], scene["matters"]);
  // A second responsibility on the same node is enough to change the stamp, and the rebuilt cards
  // differ from the first scene.
  con().exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, "
             "judgment, operation, state, evidence) VALUES (?, ?, 101, 'c9', 'r', 'More', 'ask', 'pending', '[]')",
             {at, at});
  con().commit();
  EXPECT_NE(lp::capture(dir_.str(), clock_, "/src", db_, &cfg)["matters"], scene["matters"]);
}

TEST_F(Living, CanvasGraphStopsNearThirtySix) {
  const auto owner = node("owner", "person");
  std::vector<std::int64_t> others;
  for (int i = 0; i < 50; ++i) others.push_back(node("n" + std::to_string(i)));
  for (auto o : others) edge(owner, o);
  const auto far = node("far");
  // The link to others[0] would matter only if that node were a seed; in the first call the owner
  // is the only one.
  edge(others[0], far);  // touches no seed
  con().commit();
  auto g = lp::canvas_graph(con(), {});
  EXPECT_EQ(g["focus"], owner);
  // The owner starts the selection at 1 and each edge adds one node, so the loop stops after 35
  // edges.
  EXPECT_EQ(g["nodes"].size(), 36u);  // the owner and the 35 first neighbours
  EXPECT_EQ(g["edges"].size(), 35u);
  // The totals ignore the cut: the owner, 50 neighbours and `far` make 52 nodes, and 50 edges plus
  // the one to `far` make 51.
  EXPECT_EQ(g["total_nodes"], 52);
  EXPECT_EQ(g["total_edges"], 51);
  // Seeds alone may pass the mark; a selection may end at 37.
  std::vector<std::int64_t> seeds(others.begin(), others.begin() + 40);
  g = lp::canvas_graph(con(), seeds);
  // Forty seeds and the owner are already past 36, so the loop ends before its first edge and
  // `far` stays out although it borders a seed.
  EXPECT_EQ(g["nodes"].size(), 41u);
  // Rejecting the owner removes the focus and the 50 edges that end at it. With no seeds given,
  // the selection is empty and the fallback runs.
  con().exec("UPDATE graph_nodes SET status = 'rejected' WHERE id = ?", {owner});
  con().commit();
  g = lp::canvas_graph(con(), {});
  EXPECT_TRUE(g["focus"].is_null());
  EXPECT_EQ(g["nodes"].size(), 24u);  // nothing seeded: the lowest ids
  // The owner's id is lower still but inactive, so the first neighbour leads.
  EXPECT_EQ(g["nodes"][0]["id"], others[0]);
}

TEST_F(Living, TimingRule) {
  // An empty runway or slack means the answer must hold JSON null there.
  struct Case {
    ordered_json closing, work, wait;
    std::optional<double> runway, slack;
  };
  // The clock stands at 04:07 UTC. The rows cover a future and a past closing, a full slack sum
  // (2.0 - 0.5 - 1 = 0.5), a boolean and a negative amount that void the slack but not the runway,
  // and closings without an offset, unreadable or null, which void both.
  const std::vector<Case> cases = {
      {"2026-12-04T06:07:00Z", nullptr, nullptr, 2.0, std::nullopt},
      {"2026-12-04T02:07:00+00:00", nullptr, nullptr, -2.0, std::nullopt},
      {"2026-12-04T06:07:00Z", 0.5, 1, 2.0, 0.5},
      {"2026-12-04T06:07:00Z", true, 1, 2.0, std::nullopt},
      {"2026-12-04T06:07:00Z", -1, 1, 2.0, std::nullopt},
      {"2026-12-04T06:07:00", 1, 1, std::nullopt, std::nullopt},
      {"soon", 1, 1, std::nullopt, std::nullopt},
      {nullptr, 1, 1, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = lp::timing(c.closing, c.work, c.wait, clock_);
    if (c.runway) EXPECT_DOUBLE_EQ(t["runway_hours"].get<double>(), *c.runway) << c.closing;
    else EXPECT_TRUE(t["runway_hours"].is_null()) << c.closing;
    if (c.slack) EXPECT_DOUBLE_EQ(t["slack_hours"].get<double>(), *c.slack) << c.closing;
    else EXPECT_TRUE(t["slack_hours"].is_null()) << c.closing << " " << c.work;
  }
}

TEST_F(Living, PermissionsSummariseTheScopes) {
  ordered_json cfg = {{"actions", {{"taint_auto_scopes", {"calendar.create", "calendar.update"}}}}};
  auto p = ln::permissions(con(), cfg).body;
  EXPECT_EQ(p["calendar_without_asking"], true);
  // Two of the four automatic scopes and both grace scopes are missing, so the wider flag stays
  // false.
  EXPECT_EQ(p["sources_without_asking"], false);
  EXPECT_EQ(p["calendar_policy_ready"], true);
  // An unconfigured list is answered as an empty array, not as null.
  EXPECT_EQ(p["grace_scopes"], ordered_json::array());
  cfg["actions"]["taint_auto_scopes"] = {"calendar.create", "calendar.update", "memory.note", "promise.archive"};
  cfg["actions"]["grace_scopes"] = {"calendar.cancel", "email.unsubscribe"};
  EXPECT_EQ(ln::permissions(con(), cfg).body["sources_without_asking"], true);
}

TEST_F(Living, ActivityRefusesBadCursorsAndIds) {
  using Q = ln::Query;
  EXPECT_EQ(ln::activity(con(), Q{{"before", "12a"}}).status, 400);
  EXPECT_EQ(ln::activity(con(), Q{{"before", "12a"}}).body["error"], "Invalid call cursor");
  // Nineteen digits are refused by length alone, even though this number would fit in 64 bits.
  EXPECT_EQ(ln::activity(con(), Q{{"before", "1234567890123456789"}}).status, 400);
  // Zero is a valid cursor; it yields an empty page and not a refusal.
  const auto none = ln::activity(con(), Q{{"before", "0"}});
  EXPECT_EQ(none.status, 200);
  EXPECT_TRUE(none.body["calls"].empty());
  // In turn: a repeated id, one below 1, one too long, none at all and one that is not digits.
  // They share a single message.
  for (const Q& q : {Q{{"id", "1"}, {"id", "2"}}, Q{{"id", "0"}}, Q{{"id", "1234567890123456789"}}, Q{}, Q{{"id", "x"}}}) {
    const auto a = ln::activity_call(con(), q, clock_);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["error"], "Invalid call ID");
  }
  // A well-formed id without a record is a 404, which tells it apart from the malformed ones
  // above.
  const auto missing = ln::activity_call(con(), Q{{"id", "999"}}, clock_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "Call not found");
}

}  // namespace
