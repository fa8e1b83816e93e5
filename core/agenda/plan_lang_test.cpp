// The plan language: day-shape tiling, grid and phases, strip placement.
#include <gtest/gtest.h>

#include <cstdio>

#include "agenda/plan_lang.hpp"
#include "util/errors.hpp"

namespace kavio::agenda::plan_lang {
namespace {

int hm(const char* t) {
  int h = 0, m = 0;
  std::sscanf(t, "%d:%d", &h, &m);
  return h * 60 + m;
}

// "Title HH:MM-HH:MM" per fill; unassigned fills read "- HH:MM-HH:MM".
std::string clock_text(int m) {
  char buf[24];  // room for any two ints, not only a time of day
  // Hours are not wrapped at a day, so 1440 prints as 24:00 and the end of a day stays distinct
  // from 00:00.
  std::snprintf(buf, sizeof buf, "%02d:%02d", m / 60, m % 60);
  return buf;
}
std::vector<std::string> lines(const std::vector<Fill>& fills) {
  std::vector<std::string> out;
  for (const auto& f : fills)
    out.push_back((f.kind ? f.title : std::string("-")) + " " + clock_text(f.start) + "-" + clock_text(f.end));
  return out;
}

// The gap runs from midnight to midnight with the wake time at 07:00 (420), so the phase borders
// land at 08:30, 12:00, 15:00 and 20:00.
TEST(PlanLangTiling, WholeDayOfEachShape) {
  struct Case {
    const char* shape;
    std::vector<std::string> want;
  };
  // The second name is spelt with an underscore to cover that reading of a shape name. Its leisure
  // also meets the daily cap: 15:45-18:00 is 135 minutes and 19:00-21:45 is 165, together the 300
  // of LEISURE_DAY_MAX_MIN, so Craft takes over until the wind-down.
  const std::vector<Case> cases = {
      {"work-day",
       {"Sleep 00:00-07:00", "Upkeep 07:00-08:30", "Deep work 08:30-10:00", "Transition 10:00-10:15",
        "Deep work 10:15-11:45", "- 11:45-12:00", "Lunch 12:00-13:00", "Admin 13:00-17:00", "Movement 17:00-17:45",
        "- 17:45-18:00", "Dinner 18:00-19:00", "Leisure 19:00-23:00", "Wind-down 23:00-24:00"}},
      {"rest_day",
       {"Sleep 00:00-07:00", "Upkeep 07:00-08:30", "Craft 08:30-10:00", "Transition 10:00-10:15", "Craft 10:15-11:45",
        "- 11:45-12:00", "Lunch 12:00-13:00", "Upkeep 13:00-15:00", "Movement 15:00-15:45", "Leisure 15:45-18:00",
        "Dinner 18:00-19:00", "Leisure 19:00-21:45", "Craft 21:45-23:00", "Wind-down 23:00-24:00"}},
      {"care-day",
       {"Sleep 00:00-07:00", "Upkeep 07:00-08:30", "Deep work 08:30-10:00", "Transition 10:00-10:15",
        "Deep work 10:15-11:00", "Admin 11:00-12:00", "Lunch 12:00-13:00", "Movement 13:00-13:45",
        "Admin 13:45-15:00", "Kids 15:00-18:00", "Dinner 18:00-19:00", "Kids 19:00-21:00", "Leisure 21:00-23:00",
        "Wind-down 23:00-24:00"}},
  };
  for (const auto& c : cases) {
    const auto fills = fill_gap(0, 1440, 420, c.shape, 0, true);
    EXPECT_EQ(lines(fills), c.want) << c.shape;
    int at = 0;
    for (const auto& f : fills) {
      EXPECT_EQ(f.start, at) << c.shape;   // tiles the gap exactly
      at = f.end;
    }
    // The loop alone would accept a strip that is empty or stops early; this pins the far end.
    EXPECT_EQ(at, 1440);
  }
  EXPECT_EQ(fill_gap(0, 1440, 420, "work-day", 0, true)[1].kind, std::optional<std::string>("upkeep"));
}

TEST(PlanLangTiling, EdgesResiduesAndWindDown) {
  struct Case {
    const char* name;
    // leisure_before is leisure already spent that day, in minutes: 300 uses up the allowance, so
    // Upkeep or Craft appears where 0 gives Leisure.
    int from, to, wake, leisure_before;
    bool closing;
    std::vector<std::string> want;
  };
  // Night starts at 20:00 here (420 + 780), so a closing gap that ends at 17:00 gets no wind-down.
  // Gap edges move inward to the grid: 08:05 rises to 08:15 and 08:14 falls to 08:00, which leaves
  // no room for a typed fill. From 16:45 to 17:15 the border at 17:00 leaves two pieces of 15
  // minutes, which reach the 30-minute floor only as one fill.
  const std::vector<Case> cases = {
      {"residues reach the floor", hm("16:45"), hm("17:15"), 420, 0, false, {"Leisure 16:45-17:15"}},
      {"no allowance left", hm("16:45"), hm("17:15"), 420, 300, false, {"Upkeep 16:45-17:15"}},
      {"collapsed grid edges", hm("08:05"), hm("08:14"), 420, 0, false, {"- 08:05-08:14"}},
      {"slivers", hm("07:05"), hm("08:40"), 420, 0, false, {"- 07:05-07:15", "Upkeep 07:15-08:30", "- 08:30-08:40"}},
      {"sliver joins a residue", hm("08:05"), hm("09:10"), 420, 0, false,
       {"- 08:05-08:30", "Admin 08:30-09:00", "- 09:00-09:10"}},
      {"before wake", hm("05:03"), hm("06:41"), 420, 0, true, {"Sleep 05:03-06:41"}},
      {"closing but before the night", hm("13:00"), hm("17:00"), 420, 0, true, {"Admin 13:00-17:00"}},
      {"60 grid minutes in the night", hm("21:00"), hm("22:00"), 420, 0, true,
       {"Leisure 21:00-21:30", "Wind-down 21:30-22:00"}},
      {"45 grid minutes in the night", hm("21:00"), hm("21:45"), 420, 0, true, {"Leisure 21:00-21:45"}},
      {"not closing", hm("21:00"), hm("22:00"), 420, 0, false, {"Leisure 21:00-22:00"}},
      {"leisure used up", hm("19:00"), hm("22:00"), 420, 300, true, {"Craft 19:00-21:00", "Wind-down 21:00-22:00"}},
      {"wake 07:07 snaps down", hm("07:00"), hm("08:30"), hm("07:07"), 0, false, {"Upkeep 07:00-08:30"}},
      {"wake 07:08 snaps up", hm("07:00"), hm("08:30"), hm("07:08"), 0, false,
       {"Sleep 07:00-07:15", "Upkeep 07:15-08:30"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lines(fill_gap(c.from, c.to, c.wake, "work-day", c.leisure_before, c.closing)), c.want) << c.name;
}

TEST(PlanLangTiling, RefusalsAndEmptyGaps) {
  // An empty gap gives no fills, but its shape name is still checked: the same 600-600 gap throws
  // for "holiday" below.
  EXPECT_TRUE(fill_gap(600, 600, 420, "work_day").empty());
  try {
    fill_gap(600, 600, 420, "holiday");
    FAIL() << "no refusal";
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown day-shape: 'holiday'");
  }
  try {
    snap_to_grid(10, "round");
    FAIL() << "no refusal";
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown snap mode: 'round'");
  }
}

TEST(PlanLangGrid, SnapPhaseAndMinutes) {
  struct Snap {
    int in;
    const char* mode;
    int out;
  };
  // Half a grid step is 7.5, so whole minutes never tie: 22 is 7 past 15 and goes down, 23 is 7
  // short of 30 and goes up. The negative rows matter because C++ division truncates toward zero:
  // -1 / 15 is 0, yet the floor has to be -15.
  for (const auto& s : std::vector<Snap>{{22, "nearest", 15},
                                         {23, "nearest", 30},
                                         {-8, "nearest", -15},
                                         {-7, "nearest", 0},
                                         {-1, "floor", -15},
                                         {-1, "ceil", 0},
                                         {16, "ceil", 30},
                                         {29, "floor", 15},
                                         {30, "ceil", 30}})
    EXPECT_EQ(snap_to_grid(s.in, s.mode), s.out) << s.in << " " << s.mode;
  struct Ph {
    int off;
    const char* name;
  };
  // A phase owns its first minute but not its end: 89 is still rise, 90 already peak. Offsets
  // count from the wake time, so -15 lies before waking and reads as night, as does 780.
  for (const auto& p : std::vector<Ph>{{-15, "night"}, {0, "rise"}, {89, "rise"}, {90, "peak"}, {300, "dip"},
                                       {480, "second_wind"}, {779, "second_wind"}, {780, "night"}})
    EXPECT_EQ(phase_of(p.off), p.name) << p.off;

  const auto t0 = util::DateTime::aware(*util::parse_iso_utc("2026-03-10T12:00:00Z"));
  const auto t1 = util::DateTime::aware(*util::parse_iso_utc("2026-03-10T11:59:30Z"));
  // t1 is 30 seconds before t0. Rounding down makes half a minute back -1 and half a minute
  // forward 0, so swapping the arguments does not just flip the sign.
  EXPECT_EQ(minutes_between(t0, t1), -1);
  EXPECT_EQ(minutes_between(t1, t0), 0);
  EXPECT_THROW(minutes_between(util::DateTime::naive(t0.wall), t1), util::ValueError);
}

TEST(PlanLangVocabulary, KindsFloorsAndDisplay) {
  EXPECT_EQ(KINDS().size(), 13u);
  struct Row {
    const char* kind;
    int min_block, floor;
    bool space;
  };
  // Transition shows how the two floors differ: MIN_RESIDUE_MIN lifts its block minimum to 30,
  // while its piece floor stays at 15.
  for (const auto& r : std::vector<Row>{{"sleep", 420, 0, false},
                                        {"transition", 30, 15, false},
                                        {"work_deep", 45, 45, true},
                                        {"movement", 30, 30, true},
                                        {"wind_down", 30, 30, true}}) {
    EXPECT_EQ(_min_block(r.kind), r.min_block) << r.kind;
    EXPECT_EQ(piece_floor(r.kind), r.floor) << r.kind;
    EXPECT_EQ(placement_space(std::string(r.kind)), r.space) << r.kind;
  }
  EXPECT_TRUE(placement_space(std::nullopt));
  EXPECT_EQ(display_kind("work_deep"), "work.deep");
  EXPECT_EQ(display_kind("work_shallow"), "work.shallow");
  EXPECT_EQ(display_kind("nap"), "nap");
}

// The work-day strip with wake 07:00, as minutes from midnight.
std::vector<Fill> work_strip() { return fill_gap(0, 1440, 420, "work-day", 0, true); }

TEST(PlanLangPlace, SettlesTheStrip) {
  using M = std::map<std::string, int>;
  struct Case {
    const char* name;
    std::vector<Fill> strip;
    std::vector<Item> items;
    bool readd;
    std::optional<int> not_before;
    M fixed;
    std::set<std::string> removed;
    M displaced, readded, carried, breaches, week;
  };
  // The strip is one meal and nothing else, so the lost hour has nowhere to go back to and is
  // carried.
  const std::vector<Fill> lunch{{"meal", hm("12:00"), hm("13:00"), "Lunch"}};
  // In the first row the item covers 60 minutes of the 08:30-10:00 block, yet 90 are displaced:
  // the 30 left before 09:00 are under deep work's floor of 45. Carried deep work adds no week
  // debt here, whereas 45 carried minutes of movement do. Meal minutes passed in fixed clear the
  // breach, but the meal still counts as displaced and carried. With not_before at 20:00 the
  // second_wind phase is already over, so movement is not re-added.
  const std::vector<Case> cases = {
      {"deep work carried", work_strip(), {{"work_shallow", hm("09:00"), hm("10:00")}}, true, {}, {}, {},
       {{"work_deep", 90}}, {}, {{"work_deep", 90}}, {}, {}},
      {"movement re-added", work_strip(), {{std::nullopt, hm("17:00"), hm("17:45")}}, true, {}, {}, {},
       {{"movement", 45}}, {{"movement", 45}}, {}, {}, {}},
      {"movement owed by the week", work_strip(), {{std::nullopt, hm("17:00"), hm("17:45")}}, false, {}, {}, {},
       {{"movement", 45}}, {}, {{"movement", 45}}, {}, {{"movement_minutes", 45}}},
      {"lunch breach", lunch, {{std::nullopt, hm("12:00"), hm("13:00")}}, true, {}, {}, {},
       {{"meal", 60}}, {}, {{"meal", 60}}, {{"meal", 15}}, {}},
      {"lunch cured by fixed", lunch, {{std::nullopt, hm("12:00"), hm("13:00")}}, true, {}, {{"meal", 60}}, {},
       {{"meal", 60}}, {}, {{"meal", 60}}, {}, {}},
      {"same kind displaces nothing", work_strip(), {{"work_deep", hm("08:30"), hm("10:00")}}, true, {}, {}, {},
       {}, {}, {}, {}, {}},
      {"removed kind", work_strip(), {{std::nullopt, hm("17:00"), hm("17:45")}}, true, {}, {}, {"movement"},
       {}, {}, {}, {}, {}},
      {"not before the phase's end", work_strip(), {{std::nullopt, hm("17:00"), hm("17:45")}}, true, hm("20:00"), {},
       {}, {{"movement", 45}}, {}, {{"movement", 45}}, {}, {{"movement_minutes", 45}}},
      {"no items", work_strip(), {}, true, {}, {}, {}, {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const Placement p = place(c.strip, c.items, 420, c.readd, c.not_before, c.fixed, c.removed);
    EXPECT_EQ(p.displaced, c.displaced) << c.name;
    EXPECT_EQ(p.readded, c.readded) << c.name;
    EXPECT_EQ(p.carried, c.carried) << c.name;
    EXPECT_EQ(p.breaches, c.breaches) << c.name;
    EXPECT_EQ(p.week_debt(), c.week) << c.name;
  }
}

TEST(PlanLangPlace, FillsAfterPlacement) {
  const auto moved = place(work_strip(), {{std::nullopt, hm("17:00"), hm("17:45")}}, 420);
  const auto m = lines(moved.fills);
  // The indexed reads below need this size, hence ASSERT and not EXPECT. The count is 13 before
  // and after: Movement leaves 17:00 and returns at 19:00, cut out of Leisure, and the item itself
  // is no fill.
  ASSERT_EQ(m.size(), 13u);
  EXPECT_EQ(m[7], "Admin 13:00-17:00");
  EXPECT_EQ(m[8], "- 17:45-18:00");   // the item leaves a hole; the residue stays
  EXPECT_EQ(m[10], "Movement 19:00-19:45");
  EXPECT_EQ(m[11], "Leisure 19:45-23:00");

  const auto deep = lines(place(work_strip(), {{"work_shallow", hm("09:00"), hm("10:00")}}, 420).fills);
  EXPECT_EQ(deep[2], "- 08:30-09:00");   // under deep work's floor
  EXPECT_EQ(deep[3], "Transition 10:00-10:15");

  EXPECT_EQ(place(work_strip(), {}, 420).fills, work_strip());
}

}  // namespace
}  // namespace kavio::agenda::plan_lang
