/*
 * Exercises the workspace functions against a temporary database: byte cuts, the generation
 * digest, paging, size fitting and the phone snapshot. The fixture-based tests share one set-up of
 * database copy, fixed clock and small configuration, and commit their writes before reading the
 * results back. A generation is normally taken first and handed to page(), which must accept it
 * while the rows are unchanged. The size tests build values of known length, so which parts
 * survive can be worked out by hand.
 */
#include "companion/workspace.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/wiring.hpp"
#include "engagement/engagement.hpp"
#include "store/db.hpp"
#include "threads/care/care_seams.hpp"
#include "store/testing/store_testing.hpp"
#include "util/json_text.hpp"
#include "util/testing.hpp"

namespace kavio::companion::workspace {
namespace {

using json = nlohmann::ordered_json;

// The members initialise in declaration order: dir must precede con, which opens a database copied
// into that folder, and con is destroyed before dir.
class Workspace : public ::testing::Test {
 protected:
  kavio::util::testing::TempDir dir;
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  // Time stands still, so the expected expiry and sensing times below can be written as literal
  // strings.
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T12:00:00Z")};
  json cfg{{"timezone", "UTC"}};
};

// Lengths are in UTF-8 bytes. The 300 two-byte letters make 600 bytes and 180 falls between two of
// them, so exactly 90 letters remain.
TEST(WorkspaceBytes, CutsNeverSplitACharacter) {
  std::string two;
  for (int i = 0; i < 300; ++i) two += "é";
  EXPECT_EQ(cut_bytes(two, 180), two.substr(0, 180));
  // "ab€" is 2 + 3 = 5 bytes. A bound of 4 would keep two bytes of the sign, so the cut falls back
  // to 2; a bound of 5 keeps everything.
  EXPECT_EQ(cut_bytes("ab€", 4), "ab");   // the three-byte sign would straddle the bound
  EXPECT_EQ(cut_bytes("ab€", 5), "ab€");
  EXPECT_EQ(cut_bytes(std::string(12001, 'd'), 12000).size(), 12000u);
  EXPECT_EQ(cut_bytes("", 3), "");
}

// Also pins that the generation inside the snapshot equals a direct call on the same rows.
// Otherwise the phone's first page request would be refused as changed.
TEST_F(Workspace, TheSnapshotListsEnabledModulesAndItsGenerationFollowsTheRows) {
  const json ws = snapshot(con, clock, cfg);
  ASSERT_FALSE(ws["modules"].empty());
  EXPECT_EQ(ws["modules"][0]["count"], 0);
  EXPECT_EQ(ws["modules"][0]["has_more"], false);
  EXPECT_EQ(ws["unassigned_count"], 0);
  EXPECT_EQ(ws["permissions_shared"], true);
  const std::string g = ws["generation"].get<std::string>();
  EXPECT_EQ(g.size(), 64u);
  EXPECT_EQ(generation(con), g);
  // A key under "engagement." is part of the digest while "unrelated.key" is not, so unrelated
  // writes do not force the phone to refresh.
  store::kv_set(con, "engagement.x", "1");
  con.commit();
  const std::string g2 = generation(con);
  EXPECT_NE(g2, g);
  store::kv_set(con, "unrelated.key", "1");
  con.commit();
  EXPECT_EQ(generation(con), g2);
}

// Each case spoils one argument and leaves the others valid, so a refusal can only come from that
// one.
TEST_F(Workspace, PagesRefuseBadArgumentsAndAChangedWorkspace) {
  const std::string g = generation(con);
  struct Case {
    json module, offset, base;
    bool changed;
  };
  // Offsets below 0 or above MAX_OFFSET (10000) are refused, and so is a boolean. The base cut to
  // 63 characters is malformed, hence changed is false; 64 letters 'a' have the right form but
  // match no current digest, hence changed is true.
  const std::vector<Case> cases = {
      {"nope", json(0), g, false},        {"work", json(-1), g, false},
      {"work", json(10001), g, false},    {"work", json(true), g, false},
      {"work", json(0), g.substr(1), false}, {"work", json(0), std::string(64, 'a'), true},
  };
  for (const auto& c : cases) {
    try {
      page(con, cfg, clock, c.module, c.offset, c.base, "r");
      ADD_FAILURE() << c.module.dump() << c.offset.dump();
    } catch (const PageRefused& e) {
      EXPECT_EQ(e.changed(), c.changed) << e.what();
    }
  }
  // page() works inside a savepoint, so a refusal must unwind it and leave the connection outside
  // any transaction.
  EXPECT_FALSE(con.in_transaction());
  // An offset beyond the last thread is not an error. With no threads to return, next_offset stays
  // at 4, and the page expires five minutes after the clock's 12:00.
  const json p = page(con, cfg, clock, "work", 4, g, "r1");
  EXPECT_EQ(p["next_offset"], 4);
  EXPECT_EQ(p["has_more"], false);
  EXPECT_EQ(p["generation"], g);
  EXPECT_EQ(p["expires_at"], "2026-03-10T12:05:00Z");
}

// The module counts and pages come from the thread index: a thread the owner
// placed under a module is counted there and paged from an offset.
TEST_F(Workspace, ModuleCountsAndPagesFollowTheThreadIndex) {
  const std::string at = "2026-03-10T09:00:00Z";
  for (int id = 1; id <= 5; ++id) {
    // A commitment the owner confirmed: live work stays admitted on it.
    const std::string what = "Return the ladder number " + std::to_string(id);
    // The node id is bound explicitly because the two inserts below refer to it as source_node_id.
    // Together the three rows make one open thread placed under "work".
    con.exec("INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, user_confirmed, created_at, "
             "updated_at) VALUES (?, 'obligation', ?, ?, ?, '[]', 'active', 1, ?, ?)",
             {id, "obligation:" + std::to_string(id), what,
              json{{"state", "promised"}, {"debtor", "owner"}, {"creditor", "Anna"}, {"what", what}}.dump(), at, at});
    con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, "
             "judgment, operation, state, evidence) VALUES (?, ?, ?, ?, 'r', 'Keep it moving', 'ask', 'pending', '[]')",
             {at, at, id, "c" + std::to_string(id)});
    con.exec("INSERT INTO thread_preferences(source_node_id, modules, updated_at) VALUES (?, '[\"work\"]', ?)", {id, at});
  }
  con.commit();
  // Thread care's seams as the core installs them; the assistant holds nothing.
  kavio::app::wiring::thread_care();
  // The hold callback answers false for every thread, so none of the five is held back by the
  // assistant.
  threads::thread_care::set_assistant_hold(
      [](store::Db&, const util::Clock&, std::int64_t, const store::Row&, const std::optional<store::Row>&) { return false; });
  const json ws = snapshot(con, clock, cfg);
  // The module is looked up by id, so the test does not depend on its position; if it is absent,
  // work stays null and the assertion below prints the whole workspace.
  json work;
  for (const auto& m : ws["modules"])
    if (m["id"] == "work") work = m;
  ASSERT_TRUE(work.is_object()) << ws.dump();
  EXPECT_EQ(work["count"], 5) << work.dump();
  // Five threads against a PAGE_SIZE of 4: the snapshot carries the first four and sets has_more,
  // and the page from offset 4 holds the one remaining.
  EXPECT_EQ(work["threads"].size(), 4u);
  EXPECT_EQ(work["has_more"], true);
  const std::string g = ws["generation"].get<std::string>();
  const json p = page(con, cfg, clock, "work", 4, g, "r1");
  ASSERT_EQ(p["threads"].size(), 1u) << p.dump();
  EXPECT_EQ(p["has_more"], false);
  EXPECT_EQ(p["threads"][0]["id"].get<std::string>().rfind("thread:", 0), 0u);
  // A write the index is made of moves the generation.
  con.exec("UPDATE thread_preferences SET closed_at = ?, updated_at = '2026-03-10T10:00:00Z' WHERE source_node_id = 1", {at});
  con.commit();
  // Closing thread 1 makes g stale, so a page request that still carries it would be refused as
  // changed.
  EXPECT_NE(generation(con), g);
}

// Six threads of 50,000 bytes of prepared work exceed 300,000 bytes. Dropping that part from
// thread 6 alone leaves roughly 251,000, below the 256,000 bound, so fitting must stop there and
// leave thread 1 whole.
TEST(WorkspaceFit, PreparedWorkGoesFirstFromTheLastThreadOfTheLastModule) {
  const auto thread = [](int n) {
    return json{{"id", n}, {"title", "t"}, {"prepared_work", {{"drafts", json::array({std::string(50000, 'p')})}}},
                {"timeline", json::array()}, {"minor_timeline", json::array()}, {"work", json::object()},
                {"decision", json::object()}};
  };
  json ws = {{"modules", json::array({{{"id", "a"}, {"threads", json::array({thread(1), thread(2), thread(3)})}},
                                      {{"id", "b"}, {"threads", json::array({thread(4), thread(5), thread(6)})}}})},
             {"generation", std::string(64, '0')}};
  ASSERT_GT(util::json_text_size(ws, util::JsonForm::Compact), 300000u);
  size_fit(ws);
  EXPECT_LE(util::json_text_size(ws, util::JsonForm::Compact, util::NonAscii::Keep), MAX_WORKSPACE_BYTES);
  const auto& b = ws["modules"][1]["threads"];
  EXPECT_FALSE(b[2].contains("prepared_work"));
  // The flag replaces the removed part, so a reader can tell cut work from work that never
  // existed.
  EXPECT_EQ(b[2]["prepared_work_truncated"], true);
  EXPECT_TRUE(ws["modules"][0]["threads"][0].contains("prepared_work"));
  // Prepared work goes before the timeline, which stays because the first removal was enough.
  EXPECT_TRUE(b[2].contains("timeline"));
}

// The 40 replies come to 800,000 bytes against a bound of 500,000. Twenty-five replies already
// fill the bound before any keys are counted, so at most 24 turns survive, and the newest, id 39,
// must be among them.
TEST_F(Workspace, TheSnapshotStaysBelowTheEnvelopeCapOldestTurnsFirst) {
  json turns = json::array();
  for (int i = 0; i < 40; ++i) turns.push_back({{"id", std::to_string(i)}, {"reply", std::string(20000, 'r')}});
  const json snap = build_snapshot(con, clock, cfg, json::object(), turns);
  EXPECT_LE(util::json_text_size(snap, util::JsonForm::Compact, util::NonAscii::Keep), MAX_SNAPSHOT_BYTES);
  ASSERT_FALSE(snap["turns"].empty());
  EXPECT_EQ(snap["turns"].back()["id"], "39");
  EXPECT_NE(snap["turns"][0]["id"], "0");
  for (const char* k : {"health_allowed", "motion_allowed", "location_allowed", "microphone_allowed"})
    EXPECT_EQ(snap["sensing"][k], true) << k;
  // The health window opens seven days before the fixed clock.
  EXPECT_EQ(snap["sensing"]["health_since"], "2026-03-03T12:00:00Z");
}

}  // namespace
}  // namespace kavio::companion::workspace
