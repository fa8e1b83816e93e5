// Plan records: stale suggestions, live placements, memory withdrawal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agenda/plan_records.hpp"
#include "agenda/store.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "store/db.hpp"

namespace kavio::agenda::plan_records {
namespace {

// The clock stands at noon UTC on 2026-03-10, so blocks of that day can lie on either side of now.
struct RecordsFixture : ::testing::Test {
  calendar::testing::TempDb db;
  store::Db& con = db.con;
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T12:00:00Z")};
  std::int64_t agenda(const std::string& date, const std::string& status) {
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', ?, 'x', 'x')",
             {date, status});
    return con.last_insert_rowid();
  }
  // date, from and to are joined into UTC timestamps, and ref becomes the block's source_ref. The
  // status is set after the insert; evidence stays unset unless given.
  std::int64_t block(std::int64_t a, const std::string& date, const std::string& from, const std::string& to,
                     const std::string& kind, const std::string& ref, const std::string& status = "planned",
                     const std::string& flex = "flexible", const std::optional<std::string>& evidence = std::nullopt) {
    Block b = block_of(date + "T" + from + ":00Z", date + "T" + to + ":00Z", "T", kind, flex, 40, "r", "c", ref);
    b.evidence_json = evidence;
    const auto id = insert_block(con, a, b);
    con.exec("UPDATE agenda_blocks SET status = ? WHERE id = ?", {status, id});
    return id;
  }
  // Dereferences the result, so the id must belong to an existing row.
  std::string status(std::int64_t id) { return *con.scalar_text("SELECT status FROM agenda_blocks WHERE id = ?", {id}); }
};

TEST_F(RecordsFixture, StaleSuggestionsFollowTheVersionAndTheTeaching) {
  const auto d = agenda("2026-03-10", "draft");
  const auto s = block(d, "2026-03-10", "13:00", "14:00", "suggestion", "task:1");
  // This intention and the active suggestion after it are there to be ignored: only s is both a
  // suggestion and planned.
  block(d, "2026-03-10", "14:00", "15:00", "intention", "task:2");
  block(d, "2026-03-10", "09:00", "10:00", "suggestion", "task:3", "active");
  EXPECT_EQ(stale_suggestions(con, d), std::vector<std::int64_t>{s});   // no version record
  record_version(con, d);
  // No reader is installed in these tests, so the current signature is empty and recording ""
  // counts as unchanged.
  record_teaching(con, d, "", {}, "2026-03-10T07:00:00Z");
  EXPECT_EQ(planned_version(con, d), std::optional<std::string>(PLANNER_VERSION));
  EXPECT_TRUE(stale_suggestions(con, d).empty());
  record_teaching(con, d, "older-teaching", {}, "2026-03-10T07:00:00Z");
  EXPECT_EQ(stale_suggestions(con, d), std::vector<std::int64_t>{s});   // corrected since the draft
  // The signatures still differ here. The list is empty because teaching is compared only for
  // drafts, while the version record still matches.
  con.exec("UPDATE agendas SET status = 'accepted' WHERE id = ?", {d});
  EXPECT_TRUE(stale_suggestions(con, d).empty());
  // A damaged record must read as an empty object instead of throwing.
  store::kv_set(con, std::string(TEACHING_KEY) + std::to_string(d), "not json");
  EXPECT_EQ(planned_teaching(con, d), nlohmann::ordered_json::object());

  // No row has the id s + 100, so it is skipped and only s is counted.
  EXPECT_EQ(supersede_stale(con, d, {s, s + 100}), 1);
  EXPECT_EQ(status(s), "moved");
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM agenda_blocks WHERE kind = 'free' AND start_at = '2026-03-10T13:00:00Z'"), 1);
  // s is moved by now, so a repeated call changes nothing and adds no second free block.
  EXPECT_EQ(supersede_stale(con, d, {s}), 0);
}

TEST_F(RecordsFixture, SuggestionsBeforeWakeAreStale) {
  const auto d = agenda("2026-03-10", "draft");
  // Without this record both suggestions would be stale by version and the wake check would never
  // be reached. No teaching record is needed, as a missing signature equals the empty one.
  record_version(con, d);
  // It runs past the 07:00 wake, but the start at 06:30 decides. The next block starts exactly at
  // wake and is kept.
  const auto early = block(d, "2026-03-10", "06:30", "07:30", "suggestion", "task:1");
  block(d, "2026-03-10", "07:00", "08:00", "suggestion", "task:2");
  EXPECT_EQ(stale_suggestions(con, d), std::vector<std::int64_t>{early});   // UTC, wake 07:00
  const nlohmann::ordered_json berlin = {{"timezone", "Europe/Berlin"}, {"baseline", {{"wake_time", "07:00"}}}};
  EXPECT_TRUE(stale_suggestions(con, d, &berlin).empty());   // 07:00 in Berlin is 06:00 UTC
  // The profile entry wins over the 07:00 in the configuration: 09:00 in Berlin is 08:00 UTC,
  // later than both starts.
  con.exec("INSERT INTO person_profile(key, value, user_confirmed) VALUES ('plan.wake_time', '09:00', 1)");
  EXPECT_EQ(stale_suggestions(con, d, &berlin).size(), 2u);   // the owner's wake, 08:00 UTC
}

TEST_F(RecordsFixture, LivePlacementCases) {
  const auto today = agenda("2026-03-10", "accepted");
  // Keeps today's planned suggestions from being stale by version, so what drops out of the first
  // result does so for its date, end or status.
  record_version(con, today);
  const auto yesterday = agenda("2026-03-09", "accepted");
  const auto tomorrow = agenda("2026-03-11", "draft");
  const auto month_ago = agenda("2026-02-10", "accepted");
  const auto superseded = agenda("2026-03-12", "superseded");
  // Each source_ref names its case, so the expected sets read directly. This one is a planned
  // suggestion on a past date and is never live, while the month-old intention further down is.
  block(yesterday, "2026-03-09", "10:00", "11:00", "suggestion", "yesterday");
  block(tomorrow, "2026-03-11", "10:00", "11:00", "suggestion", "tomorrow");
  block(today, "2026-03-10", "11:00", "11:50", "suggestion", "ended-today");
  block(today, "2026-03-10", "13:00", "14:00", "suggestion", "later-today");
  block(today, "2026-03-10", "08:00", "09:00", "suggestion", "done-today", "done");
  block(today, "2026-03-10", "13:00", "14:00", "suggestion", "skipped", "skipped");
  block(month_ago, "2026-02-10", "10:00", "11:00", "intention", "old-intention");
  block(month_ago, "2026-02-10", "10:00", "11:00", "intention", "moved-intention", "moved");
  block(superseded, "2026-03-12", "10:00", "11:00", "suggestion", "superseded");
  // The tomorrow draft has no version record: its own suggestions are stale there.
  EXPECT_EQ(live_placements(con, clock, today, "UTC"),
            (std::set<std::string>{"tomorrow", "later-today", "done-today", "old-intention"}));
  // Only the agenda checked for staleness changes. Today's blocks are still judged by the clock,
  // not by the agenda passed in, so they stay in the result.
  EXPECT_EQ(live_placements(con, clock, tomorrow, "UTC"),
            (std::set<std::string>{"later-today", "done-today", "old-intention"}));
}

TEST_F(RecordsFixture, WithdrawnMemoryTakesOnlyGeneratedDraftBlocks) {
  const auto d = agenda("2026-03-10", "draft");
  const auto acc = agenda("2026-03-09", "accepted");
  // The first three blocks cite memory:12 in the three ways that count: as source_ref, as a plain
  // string in the evidence, and as the source of an evidence object.
  const auto by_ref = block(d, "2026-03-10", "13:00", "14:00", "suggestion", "memory:12");
  const auto by_text = block(d, "2026-03-10", "14:00", "15:00", "guess", "x", "planned", "flexible", R"(["memory:12"])");
  const auto by_source =
      block(d, "2026-03-10", "15:00", "16:00", "intention", "y", "planned", "flexible", R"([{"source": "memory:12"}])");
  // Cites the memory in its evidence, but the owner: source keeps it. The next two are kept by
  // being fixed and by belonging to an accepted agenda.
  const auto owner = block(d, "2026-03-10", "16:00", "17:00", "intention", "owner:said", "planned", "flexible",
                           R"(["memory:12"])");
  const auto fixed = block(d, "2026-03-10", "17:00", "18:00", "suggestion", "memory:12", "planned", "fixed");
  const auto accepted = block(acc, "2026-03-09", "10:00", "11:00", "suggestion", "memory:12");
  // Refs are compared whole, so memory:13 does not match, and its unreadable evidence must neither
  // throw nor count as a citation.
  const auto other = block(d, "2026-03-10", "18:00", "19:00", "suggestion", "memory:13", "planned", "flexible", "not json");
  invalidate_memory_draft_blocks(con, clock, {"memory:12"});
  for (auto id : {by_ref, by_text, by_source}) EXPECT_EQ(status(id), "moved") << id;
  for (auto id : {owner, fixed, accepted, other}) EXPECT_EQ(status(id), "planned") << id;
  // Only the draft that lost blocks gets the clock's time; the accepted agenda keeps the "x" it
  // was created with.
  EXPECT_EQ(*con.scalar_text("SELECT updated_at FROM agendas WHERE id = ?", {d}), "2026-03-10T12:00:00Z");
  EXPECT_EQ(*con.scalar_text("SELECT updated_at FROM agendas WHERE id = ?", {acc}), "x");
}

TEST_F(RecordsFixture, ComposedDay) {
  const auto d = agenda("2026-03-10", "draft");
  EXPECT_FALSE(composed_day(con, d));
  // It has the right kind and source, so only its moved status keeps the day from counting as
  // composed. The planned block added below turns the answer to true.
  block(d, "2026-03-10", "10:00", "11:00", "intention", "owner:compose:abc", "moved");
  EXPECT_FALSE(composed_day(con, d));
  block(d, "2026-03-10", "11:00", "12:00", "intention", "owner:compose:abc");
  EXPECT_TRUE(composed_day(con, d));
}

}  // namespace
}  // namespace kavio::agenda::plan_records
