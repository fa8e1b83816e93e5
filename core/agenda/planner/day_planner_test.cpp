// The planner's time arithmetic on a real SQLite file: slots, cuts and the
// remainders a placed item leaves, slot meanings, debt line, floor checks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agenda/planner/day_planner.hpp"
#include "agenda/plan_records.hpp"
#include "agenda/store.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "store/db.hpp"

namespace kavio::agenda::day_planner {
namespace {

using nlohmann::ordered_json;

// The parse result is dereferenced without a check, so the text must be a well-formed UTC
// timestamp.
util::Instant at(const std::string& t) { return *util::parse_iso_utc(t); }
// Takes HH:MM on the fixture's one day. With the zone set to UTC, these times are also the local
// times in the expected strings.
util::Instant hm(const std::string& t) { return at("2026-03-10T" + t + ":00Z"); }

// Holds a temporary database and one draft agenda for 2026-03-10, set up anew for each test. `con`
// is a reference into `db`, so `db` must stay declared before it.
struct PlannerFixture : ::testing::Test {
  calendar::testing::TempDb db;
  store::Db& con = db.con;
  ordered_json cfg = {{"timezone", "UTC"}};   // wake 07:00 by default
  std::int64_t agenda = 0;

  void SetUp() override {
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) "
             "VALUES ('2026-03-10', 'UTC', 'draft', 'x', 'x')");
    agenda = con.last_insert_rowid();
  }
  // Inserts one flexible block and returns its row id. A baseline block gets priority 30, layer0
  // and empty JSON lists; other kinds get priority 20 and keep what block_of gave them. The reason
  // is built from the kind ("baseline reason"), which lets later checks tell whose words a
  // remainder carries.
  std::int64_t block(const std::string& from, const std::string& to, const std::string& kind,
                     const std::optional<std::string>& atom = std::nullopt, const std::string& title = "Unassigned") {
    Block b = block_of("2026-03-10T" + from + ":00Z", "2026-03-10T" + to + ":00Z", title, kind, "flexible",
                       kind == "baseline" ? 30 : 20, kind + " reason", kind + " consequence");
    b.atom_kind = atom;
    if (kind == "baseline") {
      b.layer = "layer0";
      b.evidence_json = "[]";
      b.satisfies_json = "[]";
    }
    return insert_block(con, agenda, b);
  }
  // Stores the entry without a role, which is the unjudged state; role() has to be called
  // separately to give it a claim.
  void event(std::int64_t id, const std::string& ts, const std::string& end, bool all_day = false) {
    ordered_json p = {{"summary", "Entry"}, {"calendar", "Home"}, {"all_day", all_day}};
    con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (?, ?, ?, 'calendar', 'appointment', ?)",
             {id, ts, end, p.dump()});
  }
  // The role is tied to its entry by the text "event:" plus the id, so the id must be the one
  // passed to event(). It is stored as not confirmed by the user.
  void role(std::int64_t id, const std::string& claim) {
    con.exec("INSERT INTO agenda_event_roles(event_ref, role, subject, rationale, confidence, judged_at, brain, "
             "user_confirmed) VALUES (?, ?, 'owner', 'x', 0.9, 'x', 'local', 0)",
             {"event:" + std::to_string(id), claim});
  }
  // "kind title HH:MM-HH:MM [atom]" of the planned blocks, in time order.
  std::vector<std::string> blocks() {
    std::vector<std::string> out;
    for (const auto& r : con.query("SELECT * FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' "
                                   "ORDER BY start_at, id",
                                   {agenda}))
      out.push_back(r.get_text("kind") + " " + r.get_text("title") + " " + r.get_text("start_at").substr(11, 5) + "-" +
                    r.get_text("end_at").substr(11, 5) +
                    (r.is_null("atom_kind") || r.get_text("atom_kind").empty() ? "" : " " + r.get_text("atom_kind")));
    return out;
  }
  // Lists what day_slots offers, in the order it returns them, because some tests check that
  // order. The end shown is available_end_at, the end of the usable time, which can lie before the
  // end of the block.
  std::vector<std::string> offers(std::optional<util::Instant> not_before = std::nullopt, bool guesses = true) {
    std::vector<std::string> out;
    for (const auto& s : day_slots(con, agenda, not_before, MIN_SLOT_MINUTES, &cfg, guesses))
      out.push_back(s.block["kind"].get<std::string>() + " " + util::iso_utc(s.start).substr(11, 5) + "-" +
                    s.block["available_end_at"].get<std::string>().substr(11, 5));
    return out;
  }
};

// Busy time comes from every entry meeting the open blocks, wherever its
// series or its own start lies; one ending as a block opens takes nothing.
TEST_F(PlannerFixture, EntriesThatBeganEarlierStillTakeTheirTime) {
  block("08:00", "18:00", "free");
  std::int64_t id = 100;
  for (int week = 52; week >= 1; --week) {
    // Minute 570 of the day is 09:30, so each past entry runs 09:30-11:00, exactly whole weeks
    // before the planned day. None of these 52 may take time from it.
    const auto t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} - std::chrono::weeks{week} + std::chrono::minutes{570};
    event(id, util::iso_utc(t), util::iso_utc(t + std::chrono::minutes{90}));
    role(id++, "attend");
  }
  event(1, "2026-03-10T09:30:00Z", "2026-03-10T11:00:00Z");   // this week's instance
  role(1, "attend");
  // This entry covers 08:00-09:00 of the block although it starts on the day before. A lookup by
  // the entry's own start date would miss it and offer 08:00-09:30.
  event(2, "2026-03-09T20:00:00Z", "2026-03-10T09:00:00Z");   // overnight, from the evening before
  role(2, "attend");
  event(3, "2026-03-10T07:00:00Z", "2026-03-10T08:00:00Z");   // ends as the block opens
  role(3, "attend");
  event(4, "2026-03-10T18:00:00Z", "2026-03-10T19:00:00Z");   // starts as it closes
  role(4, "attend");
  con.commit();
  // 09:00-09:30 is too short to offer.
  EXPECT_EQ(offers(), (std::vector<std::string>{"free 11:00-18:00"}));
}

// Each case places one suggestion in a single block and compares all planned blocks afterwards.
// The numbers sit around the limits: 45 of 60 minutes leaves 15, which is cut off, while 45 of 55
// leaves 10, which the suggestion absorbs. With `exact` set, even a 5-minute rest stays separate.
// Deep work keeps its kind with 75 minutes left but turns into unassigned time with 30.
TEST_F(PlannerFixture, CutsAndRemainders) {
  struct Case {
    const char* name;
    std::string from, to, kind;
    std::optional<std::string> atom;
    std::optional<int> minutes;
    bool exact;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"60 minutes free", "10:00", "11:00", "free", {}, 45, false,
       {"suggestion Pay 10:00-10:45 work_shallow", "free Unassigned 10:45-11:00"}},
      {"55 minutes free", "10:00", "10:55", "free", {}, 45, false, {"suggestion Pay 10:00-10:55 work_shallow"}},
      {"exact 50 in 55", "10:00", "10:55", "free", {}, 50, true,
       {"suggestion Pay 10:00-10:50 work_shallow", "free Unassigned 10:50-10:55"}},
      {"deep work keeps its kind", "08:30", "10:30", "baseline", "work_deep", 45, false,
       {"suggestion Pay 08:30-09:15 work_shallow", "baseline Deep work 09:15-10:30 work_deep"}},
      {"a 30-minute tail is unassigned", "08:30", "10:30", "baseline", "work_deep", 90, false,
       {"suggestion Pay 08:30-10:00 work_shallow", "free Unassigned 10:00-10:30"}},
      {"no minutes: 90", "12:00", "15:00", "free", {}, {}, false,
       {"suggestion Pay 12:00-13:30 work_shallow", "free Unassigned 13:30-15:00"}},
      {"a guess leaves no words", "12:00", "13:00", "guess", {}, 45, false,
       {"suggestion Pay 12:00-12:45 work_shallow", "free Unassigned 12:45-13:00"}},
  };
  for (const auto& c : cases) {
    // The cases share one agenda, so the blocks of the previous case must go first or day_slots
    // would return more than one slot.
    con.exec("DELETE FROM agenda_blocks");
    block(c.from, c.to, c.kind, c.atom, c.atom ? "Deep work" : "Unassigned");
    const auto slots = day_slots(con, agenda, std::nullopt, 45, &cfg);
    ASSERT_EQ(slots.size(), 1u) << c.name;
    // The slot handed over is the one day_slots just read, because the write works on the block
    // that the slot names.
    _write_suggestion(con, agenda, slots[0], "Pay", "why", {"task:1", "memory:2"}, "work_shallow", c.minutes, "", c.exact);
    EXPECT_EQ(blocks(), c.want) << c.name;
  }
  // The deep-work remainder copies the slot's own fields; the short tail keeps the slot's words.
  const auto tail = *con.query_one("SELECT * FROM agenda_blocks WHERE kind = 'free'");
  EXPECT_EQ(tail.get_text("reason"), "I had nothing specific to put here.");   // the guess case
  // These checks read the rows of the last case, since each round deletes the ones before it. That
  // case leaves exactly one suggestion and one free block, so looking up by kind is unambiguous.
  const auto s = *con.query_one("SELECT * FROM agenda_blocks WHERE kind = 'suggestion'");
  EXPECT_EQ(s.get_int("priority"), 40);
  // Two references were passed, task:1 and memory:2. The first becomes the source and both stay in
  // the evidence list, in the order given.
  EXPECT_EQ(s.get_text("source_ref"), "task:1");
  EXPECT_EQ(s.get_text("layer"), "layer1");
  EXPECT_EQ(s.get_text("evidence_json"), "[\"task:1\", \"memory:2\"]");
  EXPECT_EQ(s.get_text("satisfies_json"), "[]");
  EXPECT_EQ(s.get_text("consequence"), "A grounded proposal; use Adapt or Undo to correct it.");

  con.exec("DELETE FROM agenda_blocks");
  block("08:30", "10:30", "baseline", "work_deep", "Deep work");
  // "nap" is not stored as a kind: the suggestion ends up with no atom_kind and a null
  // satisfies_json. With no references passed, the source is empty too. The 90 minutes leave
  // 10:00-10:30 of the deep-work block as the tail.
  _write_suggestion(con, agenda, day_slots(con, agenda, std::nullopt, 45, &cfg)[0], "Pay", "why", {}, "nap", 90);
  const auto short_tail = *con.query_one("SELECT * FROM agenda_blocks WHERE kind = 'free'");
  EXPECT_EQ(short_tail.get_text("reason"), "baseline reason");   // too short for deep work: the slot's words
  const auto kindless = *con.query_one("SELECT * FROM agenda_blocks WHERE kind = 'suggestion'");
  EXPECT_EQ(kindless.get_text("atom_kind"), "");
  EXPECT_TRUE(kindless.is_null("satisfies_json"));
  EXPECT_EQ(kindless.get_text("source_ref"), "");
}

// Planning starts at 10:00 inside a 09:00-11:00 block. The hour already gone must keep its title
// and kind, the call takes 10:00-10:45, and the last 15 minutes become unassigned instead of
// Admin.
TEST_F(PlannerFixture, ElapsedTimeStaysItsOwnBlock) {
  block("09:00", "11:00", "baseline", "work_shallow", "Admin");
  const auto slots = day_slots(con, agenda, hm("10:00"), 45, &cfg);
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(util::iso_utc(slots[0].start), "2026-03-10T10:00:00Z");
  _write_suggestion(con, agenda, slots[0], "Call", "why", {"task:3"}, std::nullopt, 45);
  EXPECT_EQ(blocks(), (std::vector<std::string>{"baseline Admin 09:00-10:00 work_shallow", "suggestion Call 10:00-10:45",
                                                "free Unassigned 10:45-11:00"}));
}

// The first half varies one entry against a free 09:00-12:00 block. All-day entries, entries of 24
// hours and notices take no time, while an entry nobody has judged does. The second half checks
// which blocks count as space and in what order they are offered.
TEST_F(PlannerFixture, BusyTimeAndWake) {
  struct Case {
    const char* name;
    std::string ts, end;
    bool all_day;
    std::optional<std::string> claim;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"all-day entry", "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z", true, "attend", {"free 09:00-12:00"}},
      {"24 hours", "2026-03-10T09:00:00Z", "2026-03-11T09:00:00Z", false, "attend", {"free 09:00-12:00"}},
      {"notice", "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z", false, "notice", {"free 09:00-12:00"}},
      {"unjudged", "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z", false, {}, {"free 10:00-12:00"}},
      {"attend", "2026-03-10T10:00:00Z", "2026-03-10T11:30:00Z", false, "attend", {"free 09:00-10:00"}},
      {"attend leaving 30", "2026-03-10T09:30:00Z", "2026-03-10T11:30:00Z", false, "attend", {}},
  };
  // The id rises from case to case, so a role row can belong to just the entry of its own case.
  std::int64_t id = 0;
  for (const auto& c : cases) {
    con.exec("DELETE FROM agenda_blocks");
    con.exec("DELETE FROM events");
    con.exec("DELETE FROM agenda_event_roles");
    block("09:00", "12:00", "free");
    event(++id, c.ts, c.end, c.all_day);
    // The unjudged case has no claim and so writes no role row at all, which is different from a
    // row with some neutral claim.
    if (c.claim) role(id, *c.claim);
    EXPECT_EQ(offers(), c.want) << c.name;
  }
  con.exec("DELETE FROM agenda_blocks");
  con.exec("DELETE FROM events");
  // With wake at 07:00, the 05:00-06:30 block drops out whole and the 06:00-08:00 block is offered
  // from 07:00. The guess at 12:00 starts before the leisure block at 14:00, so its place at the
  // end shows that guesses are not ordered by time alone.
  block("05:00", "06:30", "free");
  block("06:00", "08:00", "free");
  block("13:00", "14:00", "baseline", "transition", "Transition");
  block("12:00", "13:00", "guess");
  block("14:00", "15:00", "baseline", "leisure", "Leisure");
  // Before wake is never offered; guesses come last; a transition is no space.
  EXPECT_EQ(offers(), (std::vector<std::string>{"free 07:00-08:00", "baseline 14:00-15:00", "guess 12:00-13:00"}));
  // With guesses turned off the guess block disappears from the offers, and the others stay as
  // they were.
  EXPECT_EQ(offers(std::nullopt, false), (std::vector<std::string>{"free 07:00-08:00", "baseline 14:00-15:00"}));
}

TEST_F(PlannerFixture, StaleSuggestionsCountAsFree) {
  block("08:00", "12:00", "free");
  // The suggestion lies on top of the free block without cutting it, so whether 08:00-09:00 is
  // offered depends only on whether the suggestion counts as busy.
  Block s = block_of("2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "Old", "suggestion", "flexible", 40, "r", "c");
  insert_block(con, agenda, s);
  EXPECT_EQ(offers(), std::vector<std::string>{"free 08:00-12:00"});   // no version record: stale
  // Recording a version with the suggestion in place makes it current. It then takes its hour, and
  // the offer shrinks to 09:00-12:00.
  plan_records::record_version(con, agenda);
  EXPECT_EQ(offers(), std::vector<std::string>{"free 09:00-12:00"});
}

TEST_F(PlannerFixture, MeaningDebtAndBounds) {
  const auto day = at("2026-03-10T00:00:00Z");
  const ordered_json deep = {{"kind", "baseline"}, {"atom_kind", "work_deep"}, {"title", "Deep work"}};
  // The phase follows from the distance to wake, given here as minute 420, or 07:00. 08:30 is 90
  // minutes after it and counts as peak, 07:30 is rise, and 06:00 lies before it and is night. A
  // null atom_kind reads as unassigned, even on a baseline block.
  EXPECT_EQ(_slot_meaning(deep, hm("08:30"), day, 420), "work.deep \"Deep work\", peak phase");
  EXPECT_EQ(_slot_meaning({{"kind", "free"}}, hm("07:30"), day, 420), "unassigned, rise phase");
  EXPECT_EQ(_slot_meaning({{"kind", "baseline"}, {"atom_kind", nullptr}}, hm("06:00"), day, 420),
            "unassigned, night phase");

  EXPECT_EQ(_debt_line(con, "2026-03-10"), "Kind debts today: none");
  // The unknown kind and the zero entry must both vanish from the line. The other two come out in
  // a fixed order under their display names, so work_deep is printed as work.deep.
  store::kv_set(con, "plan.debt.2026-03-10",
                R"({"carried": {"work_deep": 90, "bogus": 5, "movement": 45, "meal": 0}})");
  EXPECT_EQ(_debt_line(con, "2026-03-10"), "Kind debts today: movement 45 min, work.deep 90 min");

  Slot slot{{{"end_at", "2026-03-10T12:00:00Z"}, {"available_end_at", "2026-03-10T12:00:00Z"}}, hm("10:00")};
  // Without limits the slot comes back unchanged. With 11:30 and 11:00 the earlier one wins
  // although it is listed second, leaving 60 minutes. A limit at 10:30 leaves 30, under the 45
  // asked for, so there is no slot.
  EXPECT_EQ(_bounded(slot, {}, 45)->block, slot.block);
  const auto cut = _bounded(slot, {hm("11:30"), hm("11:00")}, 45);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->block["available_end_at"], "2026-03-10T11:00:00Z");
  EXPECT_FALSE(_bounded(slot, {hm("10:30")}, 45));
}

TEST_F(PlannerFixture, FloorCheckOfAPlacement) {
  block("12:00", "13:00", "baseline", "meal", "Lunch");
  const Terrain t = _terrain(con, &cfg, agenda);
  EXPECT_EQ(util::iso_utc(t.day_start), "2026-03-10T00:00:00Z");
  EXPECT_EQ(t.wake_min, 420);
  const auto slots = day_slots(con, agenda, std::nullopt, 45, &cfg);
  ASSERT_EQ(slots.size(), 1u);
  // Placing 60 minutes uses up the whole 12:00-13:00 lunch, the only meal of the day, so the meal
  // floor is reported as breached, with the value 15.
  auto p = _strip_after(con, agenda, t, slots[0], std::nullopt, 60);
  EXPECT_EQ(p.breaches, (std::map<std::string, int>{{"meal", 15}}));
  // A meal already placed as a suggestion counts toward the floor.
  Block m = block_of("2026-03-10T18:00:00Z", "2026-03-10T19:00:00Z", "Dinner out", "suggestion", "flexible", 40, "r", "c");
  m.atom_kind = "meal";
  insert_block(con, agenda, m);
  // The slot and terrain are the ones from before, so the difference can come only from the dinner
  // row. Its 60 minutes clear the breach and appear under `carried`.
  p = _strip_after(con, agenda, t, slots[0], std::nullopt, 60);
  EXPECT_TRUE(p.breaches.empty());
  EXPECT_EQ(p.carried, (std::map<std::string, int>{{"meal", 60}}));
}

}  // namespace
}  // namespace kavio::agenda::day_planner
