/*
 * Checks the time functions of util/clock.hpp: writing and reading time text, refusing naive
 * values, fixed and system clocks, local readings and day bounds, and the test of zone names. Most
 * expected instants come from at(), which reads text through parse_iso_utc, and many results are
 * compared as iso_utc text, so a break in either shows up in many tests at once. Local readings
 * are built by wall(), which uses no zone code and so gives an independent value to compare with.
 * The zone tests read the real zone database of the system.
 */
#include "util/clock.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "util/errors.hpp"

namespace kavio::util {
namespace {

using namespace std::chrono;
using LocalMicros = local_time<microseconds>;

// Must equal NAIVE_MESSAGE in clock.cpp byte for byte, dash included; that constant has internal
// linkage, so the text is repeated here.
constexpr const char* NAIVE = "naive datetime — invariant 11 requires aware UTC datetimes";

// Unreadable text records a failure and carries on with the epoch: gtest's ASSERT macros cannot be
// used in a function that returns a value.
Instant at(std::string_view text) {
  auto t = parse_iso_utc(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Instant{});
}

// The calendar fields are added up as a plain count since the epoch and relabelled as local time,
// with no offset applied. Hours and minutes are not range-checked, so hour 24 would roll into the
// next day.
LocalMicros wall(int y, unsigned mo, unsigned d, int h, int mi, int s = 0, int us = 0) {
  return LocalMicros{(sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us})
                         .time_since_epoch()};
}

// Another exception type is not caught here; it leaves the helper, and gtest reports it as a
// failure of the calling test.
template <class F>
void expect_type_error(F f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no TypeError";
  } catch (const TypeError& e) {
    EXPECT_EQ(e.what(), message);
  }
}

TEST(IsoUtc, DropsTheFractionNeverRounds) {
  EXPECT_EQ(iso_utc(at("2024-05-06T12:00:00Z") + milliseconds{999}), "2024-05-06T12:00:00Z");
  EXPECT_EQ(iso_utc(at("2024-05-06T12:00:00Z") + microseconds{999999}), "2024-05-06T12:00:00Z");
  // Before 1970 the fraction is still cut towards the past.
  EXPECT_EQ(iso_utc(Instant{microseconds{-1}}), "1969-12-31T23:59:59Z");
  // -1.5 s floors to -2 s, hence :58. Truncating toward zero would give -1 s and :59.
  EXPECT_EQ(iso_utc(Instant{microseconds{-1500000}}), "1969-12-31T23:59:58Z");
}

TEST(IsoUtc, EveryFieldIsZeroPaddedAndYearsPastFourDigitsKeepTheirDigits) {
  using std::chrono::sys_days;
  // Years 10000 and -1 do not fit the four-digit text that at() reads, so these instants are built
  // from calendar fields.
  const auto instant = [](sys_days d, std::chrono::seconds s) {
    return std::chrono::time_point_cast<microseconds>(d + s);
  };
  using std::chrono::year;
  // Years 0 to 9999 are written digit by digit and the rest by snprintf; the rows stand on both
  // sides of each limit. In the snprintf form the minus sign counts towards the width of four, so
  // year -1 reads "-001".
  struct Case {
    Instant at;
    const char* want;
  } cases[] = {
      {instant(sys_days{year{2024} / 1 / 2}, std::chrono::seconds{3 * 3600 + 4 * 60 + 5}), "2024-01-02T03:04:05Z"},
      {instant(sys_days{year{9999} / 12 / 31}, std::chrono::seconds{86399}), "9999-12-31T23:59:59Z"},
      {instant(sys_days{year{10000} / 1 / 1}, std::chrono::seconds{0}), "10000-01-01T00:00:00Z"},
      {instant(sys_days{year{0} / 3 / 1}, std::chrono::seconds{59}), "0000-03-01T00:00:59Z"},
      {instant(sys_days{year{-1} / 12 / 31}, std::chrono::seconds{0}), "-001-12-31T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_utc(c.at), c.want);
}

TEST(IsoUtc, OffsetIsConvertedAcrossMonthEnd) {
  struct Case {
    int year;
    const char* expected;
  };
  // 01:30 on 1 March at +120 minutes is 23:30 UTC the day before, which is 28 February in 2023 and
  // 29 February in the leap year 2024.
  for (const Case& c : {Case{2023, "2023-02-28T23:30:00Z"}, Case{2024, "2024-02-29T23:30:00Z"}}) {
    DateTime dt = DateTime::aware_at(wall(c.year, 3, 1, 1, 30), 120);
    EXPECT_EQ(iso_utc(dt), c.expected);
    EXPECT_EQ(iso_utc(to_instant(dt)), c.expected);
  }
}

TEST(IsoUtc, NaiveValuesAreRefused) {
  DateTime naive = DateTime::naive(wall(2024, 1, 1, 0, 0));
  expect_type_error([&] { iso_utc(naive); }, NAIVE);
  expect_type_error([&] { to_local(naive, "Europe/London"); }, NAIVE);
  expect_type_error([&] { to_instant(naive); }, NAIVE);
  // The constructor tests for a naive value before it calls to_instant, so its own message is seen
  // rather than NAIVE.
  expect_type_error([&] { FixedClock c(naive); }, "FixedClock requires an aware datetime");
}

TEST(ParseIsoUtc, RoundTripsAndIsStrict) {
  EXPECT_EQ(iso_utc(at("2024-02-29T23:59:59Z")), "2024-02-29T23:59:59Z");
  // Pins the epoch itself: a round trip alone would also pass if reading and writing were shifted
  // by the same amount.
  EXPECT_EQ(at("1970-01-01T00:00:01Z").time_since_epoch(), seconds{1});
  // Entries of exactly 20 characters get past the length test and must fall to a later one: a
  // separator, a digit (the leading '+' that a general number reader would take as a sign), the
  // calendar (29 February 2023) or a time range.
  for (const char* bad : {"", "2024-02-29T23:59:59", "2024-02-29 23:59:59Z", "2024-02-29T23:59:59.000Z",
                          "2024-02-29T23:59:59+00:00", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
                          "2024-00-01T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z",
                          "2024-01-01T00:00:60Z", "2024-01-01t00:00:00Z", "2024-01-01T00:00:00z",
                          "+024-01-01T00:00:00Z", "2024-01-0 T00:00:00Z", "2024-1-01T00:00:00Z"}) {
    EXPECT_FALSE(parse_iso_utc(bad).has_value()) << bad;
  }
  // Any byte but a digit in any digit's place, the neighbours of '0' and '9' included.
  const std::string good = "2024-02-29T23:59:59Z";
  ASSERT_TRUE(parse_iso_utc(good).has_value());
  // These are the 14 digit places; the six left out hold separators. '/' and ':' sit just outside
  // '0' to '9', and the bytes above 0x7f are negative where char is signed, which the parser's
  // unsigned arithmetic has to cope with.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    for (char c : {'/', ':', 'a', ' ', '\0', '\x80', '\xff'}) {
      std::string t = good;
      t[i] = c;
      EXPECT_FALSE(parse_iso_utc(t).has_value()) << i << " " << static_cast<int>(c);
    }
}

TEST(ParseIsoInstant, OffsetsFractionsAndNaiveValues) {
  struct Case {
    const char* text;
    bool naive_as_utc;
    std::optional<std::string> want;   // stored form, fraction dropped
  };
  // UTC is the wall time minus the offset, so 23:30 at -01:00 becomes 00:30 the next day. The
  // malformed rows set naive_as_utc to true, so their refusal comes from the text and not from a
  // missing offset.
  const std::vector<Case> cases = {
      {"2024-05-01T10:00:00Z", false, "2024-05-01T10:00:00Z"},
      {"2024-05-01 10:00:00Z", false, "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.123456Z", false, "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00+02:00", false, "2024-05-01T08:00:00Z"},
      {"2024-05-31T23:30:00-01:00", false, "2024-06-01T00:30:00Z"},
      {"2024-05-01T10:00:00", true, "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00", false, std::nullopt},
      {"2024-05-01T10:00:00.Z", true, std::nullopt},
      {"2024-02-30T10:00:00Z", true, std::nullopt},
      {"2024-05-01T25:00:00Z", true, std::nullopt},
      {"2024-05-01T10:00:00+0200", true, std::nullopt},
      {"yesterday", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = kavio::util::parse_iso_instant(c.text, c.naive_as_utc);
    // After this, a present t means c.want is present too, so both can be dereferenced below.
    ASSERT_EQ(t.has_value(), c.want.has_value());
    if (t) { EXPECT_EQ(kavio::util::iso_utc(*t), *c.want); }
  }
}

TEST(FixedClock, HoldsUtcAndAdvances) {
  // 09:00 at -300 minutes is 14:00 UTC; the 250 microseconds stay in the clock until the last
  // advance removes them.
  FixedClock clock(DateTime::aware_at(wall(2024, 6, 1, 9, 0, 0, 250), -300));
  EXPECT_EQ(clock.now(), at("2024-06-01T14:00:00Z") + microseconds{250});
  EXPECT_EQ(clock.now(), clock.now());
  clock.advance(Span{.minutes = 90});
  EXPECT_EQ(iso_utc(clock.now()), "2024-06-01T15:30:00Z");
  clock.advance(Span{.hours = -2, .minutes = 30});
  EXPECT_EQ(iso_utc(clock.now()), "2024-06-01T14:00:00Z");
  // The parts are summed before they are applied: 7 - 8 gives one day back, the second and the
  // -1000 ms cancel, and -250 microseconds clears the fraction.
  clock.advance(Span{.weeks = 1, .days = -8, .seconds = 1, .milliseconds = -1000, .microseconds = -250});
  EXPECT_EQ(clock.now(), at("2024-05-31T14:00:00Z"));
}

TEST(Clock, SystemClockKeepsSubSecondsAndDefaultsWork) {
  SystemClock sys;
  const Instant a = sys.now();
  EXPECT_GT(a, at("2020-01-01T00:00:00Z"));
  FixedClock fixed(at("2024-01-01T00:00:00Z"));
  // Compares addresses: the caller's own clock must come back, so that a later advance() on it is
  // seen.
  EXPECT_EQ(&clock_or_system(&fixed), &fixed);
  EXPECT_GE(clock_or_system(nullptr).now(), a);
}

TEST(ToLocal, GivesWallTimeAndOffset) {
  LocalTime summer = to_local(at("2024-07-01T12:00:00Z"), "Europe/London");
  EXPECT_EQ(summer.wall, wall(2024, 7, 1, 13, 0));
  EXPECT_EQ(summer.offset_minutes, 60);
  EXPECT_EQ(summer.zone, "Europe/London");
  // 07:00 at -300 is 12:00 UTC, and Kolkata's +330 minutes make that 17:30.
  LocalTime winter = to_local(DateTime::aware_at(wall(2024, 1, 1, 7, 0), -300), "Asia/Kolkata");
  EXPECT_EQ(winter.wall, wall(2024, 1, 1, 17, 30));
  EXPECT_EQ(winter.offset_minutes, 330);
}

TEST(ToLocal, UnknownZoneRaisesTheDatabaseError) {
  EXPECT_THROW(to_local(at("2024-07-01T12:00:00Z"), "Mars/Olympus_Mons"), std::runtime_error);
  EXPECT_THROW(local_day_bounds(year{2024} / 1 / 1, "Nowhere/Town"), std::runtime_error);
  EXPECT_FALSE(zone_exists("Nowhere/Town"));
  EXPECT_TRUE(zone_exists("Europe/London"));
}

// Readings in one zone, forward, backward and across the year's changes
// (and a zone whose offset is not whole hours), equal to_local's.
TEST(ZoneReader, ReadsAsToLocalAcrossOffsetChanges) {
  for (const char* zone : {"Europe/London", "America/St_Johns", "Australia/Lord_Howe", "UTC"}) {
    SCOPED_TRACE(zone);
    ZoneReader reader(zone);
    std::vector<Instant> instants;
    // Steps of 7 and 11 hours share no factor with 24, so the readings move through all hours of
    // the day. The second loop runs backward, to leave the cached span at its beginning as well as
    // its end.
    for (int h = 0; h < 24 * 366; h += 7) instants.push_back(at("2024-01-01T00:00:00Z") + std::chrono::hours(h));
    for (int h = 24 * 366; h > 0; h -= 11) instants.push_back(at("2024-01-01T00:00:00Z") + std::chrono::hours(h));
    // London's clocks change at 01:00 UTC on this day. The first instant is the last second of the
    // winter span and the next equals its end, which must count as outside it.
    instants.push_back(at("2024-03-31T00:59:59Z"));
    instants.push_back(at("2024-03-31T01:00:00Z"));
    instants.push_back(at("1969-12-31T23:59:59Z") + std::chrono::microseconds(500000));
    for (const auto t : instants) {
      const LocalTime want = to_local(t, zone), got = reader.local(t);
      ASSERT_EQ(got.wall, want.wall) << iso_utc(t);
      ASSERT_EQ(got.offset_minutes, want.offset_minutes) << iso_utc(t);
      ASSERT_EQ(got.zone, want.zone);
    }
  }
  ZoneReader nowhere("Mars/Olympus_Mons");
  // Asked twice because a failed lookup must leave known_ false; otherwise the second call would
  // answer with an offset that was not looked up.
  for (int i = 0; i < 2; ++i) EXPECT_THROW(nowhere.local(at("2024-07-01T12:00:00Z")), std::runtime_error);
}

struct DayCase {
  const char* zone;
  year_month_day date;
  const char* start;
  const char* end;
  hours length;
};

class LocalDayBounds : public ::testing::TestWithParam<DayCase> {};

TEST_P(LocalDayBounds, StartEndAndLength) {
  const DayCase& c = GetParam();
  auto [start, end] = local_day_bounds(c.date, c.zone);
  EXPECT_EQ(iso_utc(start), c.start);
  EXPECT_EQ(iso_utc(end), c.end);
  EXPECT_EQ(end - start, c.length);
  // The end of one day is the start of the next.
  auto next = local_day_bounds(year_month_day{sys_days{c.date} + days{1}}, c.zone);
  // The shared midnight is worked out once as the end of a day and once as the start of the next,
  // so equality means no gap or overlap between days.
  EXPECT_EQ(next.first, end);
}

// Havana changes its clocks at midnight: in March 00:00 does not exist, in
// November 00:00-01:00 happens twice. Santiago skips midnight in September.
INSTANTIATE_TEST_SUITE_P(
    Zones, LocalDayBounds,
    ::testing::Values(
        DayCase{"Europe/London", year{2024} / 3 / 31, "2024-03-31T00:00:00Z", "2024-03-31T23:00:00Z", hours{23}},
        DayCase{"Europe/London", year{2024} / 10 / 27, "2024-10-26T23:00:00Z", "2024-10-28T00:00:00Z", hours{25}},
        DayCase{"Europe/London", year{2024} / 6 / 12, "2024-06-11T23:00:00Z", "2024-06-12T23:00:00Z", hours{24}},
        DayCase{"Europe/London", year{2024} / 1 / 15, "2024-01-15T00:00:00Z", "2024-01-16T00:00:00Z", hours{24}},
        DayCase{"America/Havana", year{2024} / 3 / 10, "2024-03-10T05:00:00Z", "2024-03-11T04:00:00Z", hours{23}},
        DayCase{"America/Havana", year{2024} / 11 / 3, "2024-11-03T04:00:00Z", "2024-11-04T05:00:00Z", hours{25}},
        DayCase{"America/Santiago", year{2024} / 9 / 8, "2024-09-08T04:00:00Z", "2024-09-09T03:00:00Z", hours{23}},
        DayCase{"UTC", year{2024} / 2 / 29, "2024-02-29T00:00:00Z", "2024-03-01T00:00:00Z", hours{24}}));

TEST(LocalDayBounds, SkippedMidnightIsTheInstantOfTheChange) {
  auto [start, end] = local_day_bounds(year{2024} / 3 / 10, "America/Havana");
  // The first local reading of the day is 01:00 daylight time.
  EXPECT_EQ(to_local(start, "America/Havana").wall, wall(2024, 3, 10, 1, 0));
  // The day starts at 05:00 UTC; a second earlier the offset is still -5 hours, giving 23:59:59 on
  // the 9th.
  EXPECT_EQ(to_local(start - seconds{1}, "America/Havana").wall, wall(2024, 3, 9, 23, 59, 59));
  // A repeated midnight starts at its first occurrence, still in daylight time.
  auto fall = local_day_bounds(year{2024} / 11 / 3, "America/Havana");
  // -240 marks the first midnight, 04:00 UTC; the second one, an hour later, has -300.
  EXPECT_EQ(to_local(fall.first, "America/Havana").offset_minutes, -240);
  EXPECT_EQ(to_local(fall.first, "America/Havana").wall, wall(2024, 11, 3, 0, 0));
}

}  // namespace
}  // namespace kavio::util

// The zone-file rule answers without the database: it must never accept a
// name the database refuses, over every file of the system's zone folder,
// and it refuses names that leave the folder or are no zone.
TEST(ZoneExists, ZoneFileRuleAgreesWithTheDatabase) {
  namespace fs = std::filesystem;
  const fs::path root = kavio::util::SYSTEM_ZONE_FOLDER;
  ASSERT_TRUE(fs::is_directory(root)) << "tzdata is not installed";
  int accepted = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(e.path(), root).string();
    // Folders and files that are not TZif are turned away by the rule itself, so the walk needs no
    // filter of its own.
    if (!kavio::util::zone_file_is_known(name, root.string())) continue;
    ++accepted;
    // Just this direction matters: zone_exists trusts an acceptance outright but asks the database
    // after a refusal.
    EXPECT_NO_THROW(date::locate_zone(name)) << name;
  }
  // Keeps the loop from passing emptily if the rule were to refuse nearly everything.
  EXPECT_GT(accepted, 300);
  for (const char* name : {"Europe/Berlin", "UTC", "America/Argentina/Buenos_Aires", "Etc/GMT+5"})
    EXPECT_TRUE(kavio::util::zone_file_is_known(name, root.string())) << name;
  // Each name meets a particular check: "Europe" is a folder, "zone.tab" has a character outside
  // the allowed set, and "Europe//Berlin" has an empty part.
  for (const char* name : {"", "/etc/passwd", "../zoneinfo/UTC", "Europe/../UTC", "Europe//Berlin", "Europe/Berlin/",
                           "posix/Europe/Berlin", "right/UTC", "Factory", "posixrules", "zone.tab", "tzdata.zi",
                           "Europe", "Mars/Olympus", "Europe/Berlin\n", "Europe/Ber lin"})
    EXPECT_FALSE(kavio::util::zone_file_is_known(name, root.string())) << name;
  // Whatever the rule leaves open, the database still decides.
  EXPECT_FALSE(kavio::util::zone_exists("Mars/Olympus"));
  EXPECT_FALSE(kavio::util::zone_exists("posix/../../../etc/passwd"));
  EXPECT_TRUE(kavio::util::zone_exists("Europe/Berlin"));
}
