/*
 * Checks the body and routine readings against a real database with a fixed clock and time zone.
 * Each test writes rows through the sample, visit and motion helpers, runs body_days or
 * routine_days, and picks out a day with find. Days are given as distances from TODAY, so ago(1)
 * is the newest day that can have a reading and ago(2) to ago(8) are its baseline. Several cases
 * sit right on a threshold, so a change to a limit or to a comparison sign shows up here.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "features/features.hpp"
#include "features/sense_readings.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"

namespace kavio::features::sense_readings {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Today is 2026-03-20 in Oslo; the reading days are 03-06 .. 03-19.
const year_month_day TODAY{std::chrono::year{2026}, std::chrono::month{3}, std::chrono::day{20}};
const std::string ZONE = "Europe/Oslo";

year_month_day ago(int n) { return year_month_day{sys_days{TODAY} - days{n}}; }
// Takes a wall-clock time in ZONE, so the tests can speak in local hours while the tables hold
// UTC.
util::Instant local(year_month_day d, int h, int m = 0) {
  return features::local_to_utc(d, std::chrono::seconds(h * 3600 + m * 60), ZONE);
}

// Gives each test its own database copy in a temporary directory, so no rows carry over between
// tests.
class SenseReadings : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-sense");
    con = store::Db::open(store::testing::fresh_db_copy(dir_));
  }
  void TearDown() override {
    // The connection is closed before the directory holding its database file is removed.
    con.close();
    std::filesystem::remove_all(dir_);
  }
  void sample(const std::string& metric, util::Instant start, double value) {
    con.exec("INSERT INTO health_samples (metric, ts_start, ts_end, value, source, ingested_at) "
             "VALUES (?, ?, NULL, ?, 'export', ?)",
             {metric, util::iso_utc(start), value, util::iso_utc(start)});
  }
  // Returns the new row's id, which a test needs to check the "visits:" evidence. An empty place
  // stores a visit without a place id.
  std::int64_t visit(std::optional<std::int64_t> place, util::Instant start) {
    con.exec("INSERT INTO visits (place_id, ts_start, ts_end, lat, lon) VALUES (?, ?, ?, 0, 0)",
             {place, util::iso_utc(start), util::iso_utc(start + hours(1))});
    return con.last_insert_rowid();
  }
  void motion(util::Instant t, const std::string& detail) {
    con.exec("INSERT INTO phone_events (ts, event, detail, ingested_at) VALUES (?, 'motion', ?, ?)",
             {util::iso_utc(t), detail, util::iso_utc(t)});
  }
  // The result points into the given list, so that list must stay alive while it is used. nullptr
  // means the day has no reading.
  template <class T>
  const T* find(const std::vector<T>& list, year_month_day d) {
    for (const auto& b : list)
      if (b.day == day(d)) return &b;
    return nullptr;
  }
  static std::string day(year_month_day d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return buf;
  }

  std::filesystem::path dir_;
  store::Db con;
  // Late in the evening, so rows written for TODAY at 9 already lie in the past and are left out
  // because of their day, not their time.
  util::FixedClock clock{local(TODAY, 22, 30)};
  Json cfg = Json{{"timezone", ZONE}};
};

// Five prior days of 6000 give a median of 6000. 3000 is a ratio of 0.5, below 0.6; 9000 is
// exactly 1.5 and still usual; 9001 is just above it.
TEST_F(SenseReadings, StepsAreBandedAgainstTheMedianOfTheWeekBefore) {
  struct Case {
    double steps;
    const char* band;
    const char* part;
  };
  const Case cases[] = {{3000, "lower", "steps: lower than usual"},
                        {9000, "usual", "steps: about usual"},
                        {9001, "higher", "steps: higher than usual"}};
  for (const auto& c : cases) {
    // Without this, the ago(1) samples of earlier cases would add to the sum of the next one.
    con.exec("DELETE FROM health_samples");
    for (int i = 2; i <= 6; ++i) sample("steps", local(ago(i), 10), 6000);
    sample("steps", local(ago(1), 10), c.steps);
    const auto list = body_days(con, cfg, clock);
    const BodyDay* d = find(list, ago(1));
    ASSERT_NE(d, nullptr) << c.steps;
    // Comparing the whole dump also proves that metrics without samples get no band.
    EXPECT_EQ(d->bands.dump(), Json({{"steps", c.band}}).dump()) << c.steps;
    EXPECT_EQ(d->summary, "Body reading for " + day(ago(1)) +
                              ", against the median of the previous 7 days with data: " + c.part + ".");
    EXPECT_EQ(notable(d->bands), std::string(c.band) != "usual");
  }
}

TEST_F(SenseReadings, TooFewPriorDaysGiveNoBaselineAndADayWithoutDataNoReading) {
  sample("steps", local(ago(4), 10), 6000);
  sample("steps", local(ago(3), 10), 6000);
  // ago(2) has no sample at all: no reading, and it is not a zero for ago(1).
  sample("steps", local(ago(1), 10), 100);
  sample("steps", local(TODAY, 9), 100);   // today is never read
  const auto list = body_days(con, cfg, clock);
  // The readings are those of ago(4), ago(3) and ago(1).
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(find(list, ago(2)), nullptr);
  EXPECT_EQ(find(list, TODAY), nullptr);
  const BodyDay* d = find(list, ago(1));
  ASSERT_NE(d, nullptr);
  // Only two prior days have steps, one short of MIN_BASELINE. If the empty ago(2) counted as a
  // zero there would be three, and a band would appear.
  EXPECT_EQ(d->bands["steps"], NO_BASELINE);
  EXPECT_NE(d->summary.find("steps: not enough recent days to compare."), std::string::npos);
  EXPECT_FALSE(notable(d->bands));
  // The day starts at local midnight, which in Oslo on this date is 23:00 UTC of the day before.
  EXPECT_EQ(d->start, util::iso_utc(util::local_day_bounds(ago(1), ZONE).first));
}

TEST_F(SenseReadings, SleepOfTheNightBeforeCountsFromThreeInTheAfternoon) {
  for (int i = 2; i <= 5; ++i) sample("sleep_asleep", local(ago(i), 1), 8);
  // 23:00 the evening before belongs to the night of ago(1).
  sample("sleep_asleep", local(ago(2), 23), 3);
  sample("sleep_asleep", local(ago(1), 2), 2);
  const auto list = body_days(con, cfg, clock);
  const BodyDay* d = find(list, ago(1));
  ASSERT_NE(d, nullptr);
  // The night adds up to 3 + 2 = 5 against a median of 8, a ratio of 0.625 and so below 0.75.
  EXPECT_EQ(d->bands["sleep"], "shorter");
  EXPECT_NE(d->summary.find("sleep the night before: shorter than usual"), std::string::npos);
}

TEST_F(SenseReadings, NewAndMissedPlacesAreCountedByIdOnly) {
  con.exec("INSERT INTO places (id, lat, lon, first_seen) VALUES (1, 0, 0, '2026-01-01T00:00:00Z'), "
           "(2, 0, 0, '2026-01-01T00:00:00Z')");
  // Four of the seven days before ago(1), just enough to make place 1 habitual.
  for (int i : {2, 3, 5, 7}) visit(1, local(ago(i), 9));
  const auto fresh = visit(2, local(ago(1), 11));
  const auto list = routine_days(con, cfg, clock);
  const RoutineDay* d = find(list, ago(1));
  ASSERT_NE(d, nullptr);
  // Place 2 is new although its places row says January, because newness comes from the earliest
  // visit. Place 1 is the missed one.
  EXPECT_EQ(d->flags.dump(), Json({{"places", 1}, {"new_places", 1}, {"missed_habitual", 1}}).dump());
  EXPECT_EQ(d->summary, "Day routine " + day(ago(1)) + ": 1 place visited, 1 never visited before, 1 usual place not visited");
  EXPECT_EQ(d->evidence, std::vector<std::string>{"visits:" + std::to_string(fresh)});
  EXPECT_TRUE(routine_notable(d->flags));
  // Three previous days with visits are no habit baseline.
  const RoutineDay* early = find(list, ago(3));
  ASSERT_NE(early, nullptr);
  // Of the days before ago(3), only ago(5) and ago(7) have visits, which is under HABIT_DAYS, so
  // the flag is absent and not 0.
  EXPECT_FALSE(early->flags.contains("missed_habitual"));
  // Place 1 was first visited on ago(7), so new_places is 0 here and the summary leaves it out.
  EXPECT_EQ(early->summary, "Day routine " + day(ago(3)) + ": 1 place visited");
}

// The usual first movement is 07:30, minute 450. 09:30 is 120 minutes later and reaches the limit,
// 09:29 is 119 and does not, and 05:30 is 120 earlier.
TEST_F(SenseReadings, FirstMoveAgainstItsUsualTime) {
  struct Case {
    int h, m;
    const char* flag;
  };
  for (const Case& c : {Case{9, 30, "later"}, Case{9, 29, "usual"}, Case{5, 30, "earlier"}}) {
    con.exec("DELETE FROM phone_events");
    for (int i = 2; i <= 5; ++i) motion(local(ago(i), 7, 30), "walking");
    // A stationary event must not count as the first movement. If it did, the 09:30 case would be
    // measured from 06:00 and come out as usual.
    motion(local(ago(1), 6, 0), "stationary");
    motion(local(ago(1), c.h, c.m), "walking");
    const auto list = routine_days(con, cfg, clock);
    const RoutineDay* d = find(list, ago(1));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->flags["first_move"], c.flag) << c.h << ":" << c.m;
    EXPECT_EQ(d->evidence, std::vector<std::string>{"phone_events:day:" + day(ago(1))});
  }
}

TEST_F(SenseReadings, StandingStillAllDayIsNotable) {
  motion(local(ago(1), 8), "stationary");
  motion(local(ago(2), 8), "walking");
  const auto list = routine_days(con, cfg, clock);
  const RoutineDay* d = find(list, ago(1));
  ASSERT_NE(d, nullptr);
  // "none" needs no baseline: ago(1) has just one prior day with movement and is flagged all the
  // same.
  EXPECT_EQ(d->flags["first_move"], "none");
  EXPECT_EQ(d->summary, "Day routine " + day(ago(1)) + ": no movement beyond standing still");
  EXPECT_TRUE(routine_notable(d->flags));
  const RoutineDay* before = find(list, ago(2));
  ASSERT_NE(before, nullptr);
  // The day before did have movement but nothing to compare it with, so it is reported without
  // being notable.
  EXPECT_EQ(before->flags["first_move"], NO_BASELINE);
  EXPECT_EQ(before->summary, "Day routine " + day(ago(2)) + ": no comparison yet");
  EXPECT_FALSE(routine_notable(before->flags));
}

// Both kinds of data exist for ago(1), so the empty lists can only come from the missing timezone.
TEST_F(SenseReadings, NoZoneNoReadings) {
  sample("steps", local(ago(1), 10), 100);
  motion(local(ago(1), 8), "walking");
  EXPECT_TRUE(body_days(con, Json::object(), clock).empty());
  EXPECT_TRUE(routine_days(con, Json::object(), clock).empty());
}

}  // namespace
}  // namespace kavio::features::sense_readings
