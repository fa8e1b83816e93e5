// The day close's shared reads and the task-duration estimate over them, on
// a real SQLite file: the block identity, the references that ground a block,
// the owner's own estimate deciding alone, and the reported history.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agenda/day_close.hpp"
#include "calendar/calendar_test_support.hpp"
#include "calendar/task_duration.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"

namespace kavio::agenda::day_close {
namespace {

namespace td = calendar::task_duration;
using nlohmann::ordered_json;

TEST(DayCloseReads, BlockIdentityKeyAndReferences) {
  const ordered_json block = {{"agenda_id", 3}, {"id", 7}, {"title", "Draft the intro"}, {"kind", "suggestion"},
                              {"source_ref", "goal:1"}};
  // Stored receipts hold these digests, so the literals pin field order, JSON spacing and value
  // types: a change to any of them would stop existing receipts from matching.
  EXPECT_EQ(_block_identity(block), "fd877b057b3301de3ba2f44b6d9b8fff3518cf714128c414bc3496b2ce3bd06e");
  // With no source_ref the digest takes empty text in its place, and the accented title pins how
  // non-ASCII characters are written before hashing.
  EXPECT_EQ(_block_identity({{"agenda_id", 3}, {"id", 7}, {"title", "Caf\xc3\xa9 plan"}, {"kind", "intention"}}),
            "a932a7b7858922b82e2a21148610c579e0f3b44698e7fb523270ff9b10cf2344");
  EXPECT_EQ(_duration_key(block), "day_close.duration:3:7");

  using Refs = std::optional<std::vector<std::string>>;
  // Both plans list the same ref and differ only in status, so a case that gets "agenda:source"
  // shows that acceptance opened the fallback.
  const ordered_json accepted = {{"status", "accepted"}, {"source_refs", R"(["agenda:source"])"}};
  const ordered_json draft = {{"status", "draft"}, {"source_refs", R"(["agenda:source"])"}};
  struct Case {
    const char* name;
    ordered_json block, plan;
    Refs refs;
  } cases[] = {
      {"evidence then source", {{"kind", "suggestion"}, {"evidence_json", R"(["memory:2", {"source": "goal:1"}])"}, {"source_ref", "goal:1"}},
       draft, std::vector<std::string>{"memory:2", "goal:1"}},
      {"unreadable evidence", {{"kind", "suggestion"}, {"evidence_json", "{nope"}, {"source_ref", "goal:1"}}, accepted, std::nullopt},
       {"accepted agenda's refs", {{"kind", "suggestion"}}, accepted, std::vector<std::string>{"agenda:source"}},
      {"an intention of a draft", {{"kind", "intention"}}, draft, std::vector<std::string>{"owner:agenda_intention"}},
      {"nothing grounds it", {{"kind", "suggestion"}}, draft, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_block_refs(c.block, c.plan), c.refs) << c.name;
}

// Wires the estimate to a temporary database through td's seams, with a settable deny list in
// place of the real permission check. con refers into db, so db must stay declared before it.
struct DurationFixture : ::testing::Test {
  calendar::testing::TempDb db;
  store::Db& con = db.con;
  ordered_json cfg = {{"timezone", "UTC"}};
  // Fixes today at 2026-03-20 in UTC; the dates in the tests below are chosen around it.
  util::FixedClock clock{*util::parse_iso_utc("2026-03-20T12:00:00Z")};
  std::set<std::string> denied;

  void SetUp() override {
    td::Seams s;
    // One denied ref refuses the whole list, so a sample is dropped even if its other refs are
    // allowed.
    s.refs_allowed = [this](store::Db&, const ordered_json&, const util::Clock&, const std::vector<std::string>& refs) {
      for (const auto& r : refs)
        if (denied.count(r)) return false;
      return true;
    };
    // Rows come newest first by id, which the owner's-estimate test relies on when a later entry
    // must win over an earlier one.
    s.owner_estimates = [](store::Db& c, const util::Clock&, const std::string& key) {
      std::vector<td::OwnerEstimate> out;
      for (const auto& row : c.query("SELECT id, value FROM memory_items WHERE key = ? AND kind = 'estimated_duration' "
                                     "AND user_confirmed = 1 AND status = 'active' ORDER BY id DESC",
                                     {key}))
        out.push_back({row.get_int("id"), row.get_text("value")});
      return out;
    };
    s.reported_samples = [](store::Db& c, const ordered_json& g, const util::Clock& k, std::string_view title,
                            std::string_view ref, std::string_view kind,
                            const std::function<bool(const std::vector<std::string>&)>& allowed) {
      return reported_samples(c, g, k, title, ref, kind, allowed);
    };
    td::set_seams(std::move(s));
  }
  // The seams outlive the test and refs_allowed captures this, so leaving them set would keep a
  // pointer to a destroyed fixture.
  void TearDown() override { td::set_seams({}); }

  // Leaves the insert uncommitted; block() commits it together with its own rows.
  std::int64_t agenda(const std::string& date, const std::string& status = "accepted") {
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', ?, 'x', 'x')",
             {date, status});
    return con.last_insert_rowid();
  }
  // A block of the task with the owner's reported minutes (none: no report).
  std::int64_t block(std::int64_t agenda_id, const std::string& date, std::optional<int> minutes,
                     const std::string& title = "Write the report", const std::string& status = "done",
                     bool stale_identity = false) {
    con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, source_ref, atom_kind, evidence_json, "
             "status) VALUES (?, ?, ?, ?, 'suggestion', 'goal:4', 'work_deep', '[\"goal:4\"]', ?)",
             {agenda_id, date + "T09:00:00Z", date + "T10:00:00Z", title, status});
    const auto id = con.last_insert_rowid();
    if (minutes) {
      // Repeats the fields and integer ids that reported_samples rebuilds from the row, since the
      // digest must come out the same. With stale_identity only the title differs: the key uses
      // just the ids, so the receipt is still found and then rejected by its digest.
      const ordered_json b = {{"agenda_id", agenda_id}, {"id", id}, {"title", stale_identity ? "Old title" : title},
                              {"kind", "suggestion"}, {"source_ref", "goal:4"}};
      store::kv_set(con, _duration_key(b),
                    util::compact_json({{"block_id", id},
                                        {"minutes", *minutes},
                                        {"source_ref", "owner:day_close_duration:" + std::to_string(id)},
                                        {"block_identity", _block_identity(b)},
                                        {"user_confirmed", true},
                                        {"atom_kind", "work_deep"}}));
    }
    con.commit();
    return id;
  }
  // The odd spacing and capitals check that titles are compared by identity, as the blocks are
  // stored as "Write the report".
  std::optional<td::DurationEstimate> estimate() {
    return td::estimate(con, cfg, clock, "Write  the REPORT", "goal:4", "work_deep");
  }
};

// Three blocks count: 34, 40 and 36 minutes, which sort to 34, 36, 40. Each of the others breaks
// one rule of the query or of the receipt checks.
TEST_F(DurationFixture, ReportedHistoryGivesTheRoundedMedian) {
  const auto a = block(agenda("2026-03-19"), "2026-03-19", 34);
  const auto day2 = agenda("2026-03-18");
  block(day2, "2026-03-18", 90);                                      // an older block of that date
  // Has the higher id of the two blocks on 2026-03-18, so it is read first and its 40 stands for
  // the date instead of 90.
  const auto b = block(day2, "2026-03-18", 40);
  block(agenda("2026-03-17"), "2026-03-17", 20, "Write the report", "skipped");
  block(agenda("2026-03-16"), "2026-03-16", 20, "Write the report", "done", true);   // renamed since
  block(agenda("2026-03-15"), "2026-03-15", 20, "Another task");
  block(agenda("2026-03-14", "draft"), "2026-03-14", 20);
  block(agenda("2026-03-20"), "2026-03-20", 20);                      // today is not history
  block(agenda("2026-01-10"), "2026-01-10", 20);                      // older than 60 days
  const auto c = block(agenda("2026-03-13"), "2026-03-13", 36);
  const auto got = estimate();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->minutes, 40);   // median 36, rounded up to a multiple of 5
  EXPECT_EQ(got->basis, td::OWNER_REPORTED_HISTORY);
  // The refs show which receipts were used, newest date first. Every sample also carries goal:4,
  // which appears once, where the first sample brought it in.
  EXPECT_EQ(got->refs, (std::vector<std::string>{"owner:day_close_duration:" + std::to_string(a), "goal:4",
                                                 "owner:day_close_duration:" + std::to_string(b),
                                                 "owner:day_close_duration:" + std::to_string(c)}));
  // All the blocks rest on goal:4, so denying it removes every sample and leaves no history.
  denied = {"goal:4"};
  EXPECT_FALSE(estimate().has_value());
}

TEST_F(DurationFixture, TooFewOrTooSpreadSamplesGiveNone) {
  block(agenda("2026-03-19"), "2026-03-19", 25);
  EXPECT_FALSE(estimate().has_value());
  // A second date is now present, but 60 is above 2 x 25 = 50, so the spread rules the pair out.
  block(agenda("2026-03-18"), "2026-03-18", 60);   // more than twice the smallest
  EXPECT_FALSE(estimate().has_value());
}

// Reported history of 30 minutes is present throughout, so a result of 50 can only come from the
// remembered estimate.
TEST_F(DurationFixture, TheOwnersEstimateDecidesAlone) {
  block(agenda("2026-03-19"), "2026-03-19", 30);
  block(agenda("2026-03-18"), "2026-03-18", 30);
  // Built from the plain title while estimate() asks with different spacing and case; the lookup
  // succeeds because both give the same key.
  const std::string key = td::estimate_key("Write the report", "goal:4", "work_deep");
  auto remember = [&](const std::string& value) {
    con.exec("INSERT INTO memory_items(key, kind, value, user_confirmed, status) VALUES (?, 'estimated_duration', ?, 1, "
             "'active')",
             {key, value});
    // Ids grow with each insert here, so the maximum is the row just added; it names the expected
    // "memory:" ref.
    const auto id = *con.scalar_int("SELECT max(id) FROM memory_items");
    con.commit();
    return id;
  };
  const auto first = remember("It takes me 50 minutes");
  auto got = estimate();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->minutes, 50);
  EXPECT_EQ(got->basis, td::OWNER_ESTIMATE);
  EXPECT_EQ(got->refs, (std::vector<std::string>{"memory:" + std::to_string(first)}));
  const auto later = remember("no more than 20 minutes");
  EXPECT_FALSE(estimate().has_value());   // the newest estimate is unreadable: history does not overrule it
  // A denied estimate is passed over and the older 50 minutes decides again, whereas an unreadable
  // but permitted one ends the search with no result.
  denied = {"memory:" + std::to_string(later)};
  got = estimate();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->minutes, 50);
  td::set_seams({});
  EXPECT_FALSE(estimate().has_value());   // without the permission check nothing is permitted
}

}  // namespace
}  // namespace kavio::agenda::day_close
