// Owner-held blocks: carving generated time around what the owner holds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agenda/plan_mirror.hpp"
#include "agenda/store.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "store/db.hpp"

namespace kavio::agenda::plan_mirror {
namespace {

using nlohmann::ordered_json;

// Places "HH:MM" on 2026-03-10 in UTC, the date of the fixture's agenda, so "10:03" becomes
// 2026-03-10T10:03:00Z. The parse result is dereferenced unchecked, so hhmm needs two-digit hours
// and minutes.
util::Instant mirror_at(const std::string& hhmm) { return *util::parse_iso_utc("2026-03-10T" + hhmm + ":00Z"); }

// Every test starts with its own TempDb holding one draft agenda and no blocks. con refers into
// db, so db has to stay declared before it.
struct MirrorFixture : ::testing::Test {
  calendar::testing::TempDb db;
  store::Db& con = db.con;
  std::int64_t agenda = 0;
  void SetUp() override {
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) "
             "VALUES ('2026-03-10', 'UTC', 'draft', 'x', 'x')");
    // Read straight after the insert, because the next insert on this connection would replace the
    // value.
    agenda = con.last_insert_rowid();
  }
  std::int64_t block(const std::string& from, const std::string& to, const std::string& kind,
                     const std::string& status = "planned") {
    Block b = block_of(util::iso_utc(mirror_at(from)), util::iso_utc(mirror_at(to)), "T", kind, "flexible", 30, "why", "cost");
    if (kind == "baseline") b.atom_kind = "focus";
    const auto id = insert_block(con, agenda, b);
    // The wanted status is written over the inserted row, which lets a case start from an active
    // or done block.
    con.exec("UPDATE agenda_blocks SET status = ? WHERE id = ?", {status, id});
    return id;
  }
  // "HH:MM-HH:MM kind status" of every block but the kept one, in start order.
  std::vector<std::string> rest(std::int64_t keep) {
    std::vector<std::string> out;
    // Blocks that start together are ordered by id, so a displaced row is listed before the free
    // block inserted after it. The kept block is left out because the cases describe only what
    // happens around it. substr(11, 5) picks the HH:MM part out of the stored ISO time.
    for (const auto& r : con.query("SELECT start_at, end_at, kind, status FROM agenda_blocks WHERE agenda_id = ? AND id != ? "
                                   "ORDER BY start_at, id",
                                   {agenda, keep}))
      out.push_back(r.get_text("start_at").substr(11, 5) + "-" + r.get_text("end_at").substr(11, 5) + " " +
                    r.get_text("kind") + " " + r.get_text("status"));
    return out;
  }
};

// from and to bound the owner's span; want lists all the other rows expected afterwards, moved
// ones included, so a surplus block fails the case as well.
struct CarveCase {
  std::string name;
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> blocks;   // from, to, kind, status
  std::string from, to;
  std::vector<std::string> want;
};

TEST_F(MirrorFixture, CarveCases) {
  // The second and third cases pin the remnant limit from both sides: a 5-minute baseline head
  // (09:00-09:05) stays baseline, a 4-minute one (09:00-09:04) turns free. In the fourth, the
  // 10:00-11:00 suggestion overlaps the owner only from 10:30, yet the whole row becomes moved and
  // 10:00-10:30 returns as free. The last case varies kind and status separately: intention and
  // anchor are spared by kind, the active suggestion and done baseline by status.
  const std::vector<CarveCase> cases{
      {"baseline split keeps both copies", {{"09:00", "12:00", "baseline", "planned"}}, "10:00", "10:03",
       {"09:00-10:00 baseline planned", "10:03-12:00 baseline planned"}},
      {"a 5-minute baseline remnant stays baseline", {{"09:00", "12:00", "baseline", "planned"}}, "09:05", "11:00",
       {"09:00-09:05 baseline planned", "11:00-12:00 baseline planned"}},
      {"short baseline head becomes free", {{"09:00", "12:00", "baseline", "planned"}}, "09:04", "11:00",
       {"09:00-09:04 free planned", "11:00-12:00 baseline planned"}},
      {"suggestion displaced whole", {{"10:00", "11:00", "suggestion", "planned"}}, "10:30", "12:00",
       {"10:00-11:00 suggestion moved", "10:00-10:30 free planned"}},
      {"touching blocks stay", {{"09:00", "10:00", "free", "planned"}}, "10:00", "11:00", {"09:00-10:00 free planned"}},
      {"owner and live blocks never cut",
       {{"10:00", "11:00", "intention", "planned"},
        {"10:00", "11:00", "anchor", "planned"},
        {"10:00", "11:00", "suggestion", "active"},
        {"10:00", "11:00", "baseline", "done"}},
       "10:00", "11:00",
       {"10:00-11:00 intention planned", "10:00-11:00 anchor planned", "10:00-11:00 suggestion active",
        "10:00-11:00 baseline done"}},
  };
  for (const auto& c : cases) {
    // The cases share one agenda, so blocks left by the previous case would be carved and listed
    // again.
    con.exec("DELETE FROM agenda_blocks");
    for (const auto& [f, t, k, s] : c.blocks) block(f, t, k, s);
    // The owner's block is already in the agenda and overlaps the others when carve runs, hence
    // its id goes along as the one to spare.
    const auto keep = block(c.from, c.to, "intention");
    carve(con, agenda, mirror_at(c.from), mirror_at(c.to), keep);
    EXPECT_EQ(rest(keep), c.want) << c.name;
  }
  con.rollback();
}

TEST_F(MirrorFixture, HoldStatedIsIdempotentOnItsSource) {
  block("08:00", "12:00", "free");
  const auto a = hold_stated(con, agenda, "Gym", mirror_at("09:00"), mirror_at("10:00"), "owner:said:1");
  // The same source_ref has to find the first block again: same id, still one row, and the
  // surrounding free time cut only once.
  const auto b = hold_stated(con, agenda, "Gym", mirror_at("09:00"), mirror_at("10:00"), "owner:said:1");
  EXPECT_EQ(a, b);
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM agenda_blocks WHERE source_ref = 'owner:said:1'"), 1);
  auto r = con.query_one("SELECT * FROM agenda_blocks WHERE id = ?", {a});
  EXPECT_EQ(r->get_text("flexibility"), "fixed");
  EXPECT_EQ(r->get_int("priority"), 70);
  EXPECT_EQ(r->get_text("reason"), OWNER_REASON);
  EXPECT_EQ(rest(a), (std::vector<std::string>{"08:00-09:00 free planned", "10:00-12:00 free planned"}));
  con.rollback();
}

TEST_F(MirrorFixture, ComposeRestoresTheOwnersCalendarEntries) {
  con.commit();
  // The summary is two spaces, which is what leads to the title "Untitled" below.
  con.exec("INSERT INTO plan_calendar_events(event_id, calendar_id, local_date, origin, owner_held, summary, start_at, "
           "end_at, created_at, updated_at) VALUES ('ev-1', 'plan', '2026-03-10', 'owner', 1, '  ', "
           "'2026-03-10T12:00:00Z', '2026-03-10T13:00:00Z', 'x', 'x')");
  con.commit();
  util::FixedClock clock(mirror_at("06:00"));
  const ordered_json cfg = {{"timezone", "UTC"}};
  // Nothing here calls impose_owner_held before the first checks, so composing the day must itself
  // bring in the owner's entry.
  const auto id = compose_today(con, cfg, clock);
  auto held = con.query("SELECT title, start_at, kind FROM agenda_blocks WHERE agenda_id = ? AND calendar_event_id = 'ev-1'",
                        {id});
  // Asserted rather than expected, since held[0] is read next and must exist.
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].get_text("title"), "Untitled");
  EXPECT_EQ(held[0].get_text("kind"), "intention");
  // Overlap is tested with strict comparisons, so a free block ending at 12:00 or starting at
  // 13:00 is allowed.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM agenda_blocks WHERE agenda_id = ? AND kind = 'free' "
                            "AND start_at < '2026-03-10T13:00:00Z' AND end_at > '2026-03-10T12:00:00Z'",
                            {id}),
            0);
  // The return value counts changes: an entry already held at its current time gives 0, and the
  // move below gives 1.
  EXPECT_EQ(impose_owner_held(con, id), 0);
  // The owner moved it: held in place, the vacated hour freed.
  con.exec("UPDATE plan_calendar_events SET start_at = '2026-03-10T15:00:00Z', end_at = '2026-03-10T16:00:00Z'");
  EXPECT_EQ(impose_owner_held(con, id), 1);
  auto moved = con.query_one("SELECT start_at, revision FROM agenda_blocks WHERE calendar_event_id = 'ev-1'");
  EXPECT_EQ(moved->get_text("start_at"), "2026-03-10T15:00:00Z");
  EXPECT_EQ(moved->get_int("revision"), 1);
  // Both ends are matched exactly, so the vacated hour must return as a block of its own, not
  // merged with free time next to it.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM agenda_blocks WHERE agenda_id = ? AND kind = 'free' "
                            "AND start_at = '2026-03-10T12:00:00Z' AND end_at = '2026-03-10T13:00:00Z'",
                            {id}),
            1);
  con.commit();
}

// A cut that only touches the end leaves the span whole, one that covers it leaves nothing, and an
// inner one leaves two pieces in time order.
TEST(MirrorSubtract, Spans) {
  const Span s{mirror_at("09:00"), mirror_at("12:00")};
  EXPECT_EQ(_subtract(s, {mirror_at("12:00"), mirror_at("13:00")}), std::vector<Span>{s});
  EXPECT_EQ(_subtract(s, {mirror_at("08:00"), mirror_at("13:00")}), std::vector<Span>{});
  EXPECT_EQ(_subtract(s, {mirror_at("10:00"), mirror_at("11:00")}),
            (std::vector<Span>{{mirror_at("09:00"), mirror_at("10:00")}, {mirror_at("11:00"), mirror_at("12:00")}}));
}

}  // namespace
}  // namespace kavio::agenda::plan_mirror
