/*
 * Checks the day line's coordinates, span records, ruler and date words against fixed expected
 * values. Instants are written as UTC text and read through at, while expected labels are those of
 * the zone named, with the 2026 clock changes as the hard cases. The ruler tests share one
 * process-wide memo, but only the memoisation test relies on what it holds.
 */
#include "util/timeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavio::util::timeline {
namespace {

using nlohmann::ordered_json;

// Only for text that parses, since the result is dereferenced at once.
Instant at(const char* iso) { return *parse_iso_instant(iso, false); }

TEST(Timeline, CoordinateIsEpochMinutesAsFloat) {
  EXPECT_EQ(coordinate(at("1970-01-01T01:00:00Z")), 60.0);
  // A whole number of minutes must still be written as a float, 60.0 and not 60.
  EXPECT_EQ(ordered_json(coordinate(at("1970-01-01T01:00:00Z"))).dump(), "60.0");
  EXPECT_DOUBLE_EQ(coordinate(at("1970-01-01T00:00:30Z")), 0.5);
}

TEST(Timeline, IntervalAcrossLocalMidnight) {
  const ordered_json iv = interval(at("2026-03-07T23:30:00Z"), at("2026-03-08T00:30:00Z"), "Europe/London");
  EXPECT_EQ(iv["start_label"], "23:30");
  EXPECT_EQ(iv["end_label"], "00:30");
  // Comes from the start alone; the end is already on 8 March.
  EXPECT_EQ(iv["date_label"], "7 Mar 2026");
  EXPECT_EQ(iv["until"].get<double>() - iv["at"].get<double>(), 60.0);
  EXPECT_EQ(iv["start_at"], "2026-03-07T23:30:00+00:00");
  // The order of the keys is checked, not only their presence.
  std::vector<std::string> keys;
  for (const auto& [k, v] : iv.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "until", "start_at", "start_label", "end_label", "date_label"}));
}

TEST(Timeline, IntervalLabelsAreLocalAndFractionOnlyWhenPresent) {
  const Instant start = at("2026-07-01T22:30:00Z") + std::chrono::microseconds{250000};
  const ordered_json iv = interval(start, at("2026-07-01T23:00:00Z"), "Europe/Berlin");
  EXPECT_EQ(iv["start_at"], "2026-07-01T22:30:00.250000+00:00");
  EXPECT_EQ(iv["start_label"], "00:30");  // CEST: the start falls on the next local date
  EXPECT_EQ(iv["date_label"], "2 Jul 2026");
}

// One reader of the zone over many spans, moving forward and back across the
// clock changes, answers exactly as the lookup per span does.
TEST(Timeline, IntervalThroughAZoneReaderEqualsTheLookupPerSpan) {
  const struct {
    const char* zone;
    std::vector<const char*> instants;
  } cases[] = {
      {"Europe/London",
       {"2026-03-29T00:59:59Z", "2026-03-29T01:00:00Z", "2026-03-29T00:30:00.250000Z", "2026-10-25T00:59:00Z",
        "2026-10-25T01:00:00Z", "2026-10-25T01:30:00Z", "2026-03-07T23:30:00Z"}},
      {"America/New_York", {"2026-03-08T06:59:00Z", "2026-03-08T07:00:00Z", "2026-11-01T05:30:00Z", "2026-11-01T06:30:00Z"}},
      {"Asia/Kolkata", {"2026-01-01T18:29:59Z", "2026-01-01T18:30:00Z"}},
      {"UTC", {"2026-12-31T23:59:59.999999Z"}},
  };
  for (const auto& c : cases) {
    ZoneReader reader(c.zone);
    // Pairing the instants both ways takes the reader back over a clock change as well as forward,
    // so an offset kept too long would show as a differing record.
    for (const char* s : c.instants)
      for (const char* e : c.instants) {
        if (at(e) < at(s)) continue;
        EXPECT_EQ(interval(at(s), at(e), reader).dump(), interval(at(s), at(e), std::string(c.zone)).dump())
            << c.zone << " " << s << " " << e;
      }
  }
  // Making the reader must not throw for an unknown zone; the error is due when an instant is
  // read.
  ZoneReader nowhere("Mars/Olympus_Mons");
  EXPECT_THROW(interval(at("2026-01-01T00:00:00Z"), at("2026-01-01T01:00:00Z"), nowhere), std::runtime_error);
}

TEST(Timeline, RulerDayCountsByHorizon) {
  struct Case {
    long long minutes;
    std::size_t records;
  };
  // 600000 minutes are 416.7 days, so 417 + 1 is capped at 366 and the closing record makes 367; 0
  // minutes are raised to 7 days, giving 8.
  for (const Case c : {Case{0, 8}, Case{1440, 8}, Case{10080, 9}, Case{600000, 367}}) {
    const auto r = ruler("2026-03-02", c.minutes, "UTC");
    SCOPED_TRACE(c.minutes);
    EXPECT_EQ((*r)["days"].size(), c.records);
    EXPECT_EQ((*r)["min"], (*r)["days"][0]["at"]);
    EXPECT_EQ((*r)["max"], (*r)["days"].back()["at"]);
    EXPECT_EQ((*r)["hours"].size(), 24 * c.records);
  }
}

TEST(Timeline, RulerDayRecords) {
  // 1 March 2026 is a Sunday, so index 1 is the Monday that starts a week, while index 0 starts
  // the month.
  const auto r = ruler("2026-03-01", 10080, "Europe/London");
  const ordered_json& d1 = (*r)["days"][1];
  EXPECT_EQ(d1["label"], "Mon 2 Mar");
  EXPECT_EQ(d1["title"], "Monday 2 March 2026");
  EXPECT_EQ(d1["date"], "2026-03-02");
  EXPECT_EQ(d1["month"], "March 2026");
  EXPECT_EQ(d1["week"], true);
  EXPECT_EQ(d1["month_start"], false);
  EXPECT_EQ((*r)["days"][0]["month_start"], true);
  EXPECT_EQ((*r)["days"][0]["week"], false);
  EXPECT_EQ(d1["until"].get<double>() - d1["at"].get<double>(), 1440.0);
  EXPECT_EQ((*r)["initial"]["span"], 840.0);
  EXPECT_EQ((*r)["initial"]["start"].get<double>(), (*r)["days"][0]["at"].get<double>() + 480.0);
  // Day 0 takes ticks 0 to 23, so 24 is midnight of 2 March and 25 is 01:00.
  EXPECT_EQ((*r)["hours"][25], ordered_json::array({d1["at"].get<double>() + 60.0, "01:00"}));
}

// Ticks of the one day record whose date is `date`.
std::vector<std::string> ticks_of(const ordered_json& r, const std::string& date) {
  // The range is half-open, so the next midnight belongs to the next day; a date without a record
  // leaves both at 0 and gives no ticks.
  double from = 0, to = 0;
  for (const auto& d : r["days"])
    if (d["date"] == date) from = d["at"], to = d["until"];
  std::vector<std::string> out;
  for (const auto& h : r["hours"])
    if (h[0].get<double>() >= from && h[0].get<double>() < to) out.push_back(h[1]);
  return out;
}

TEST(Timeline, RulerClockChangeDays) {
  struct Case {
    const char* zone;
    const char* date;
    std::size_t ticks;
    std::vector<std::string> around;  // ticks 1..3
  };
  // In spring London skips 01:00 and Berlin 02:00; in autumn the same reading comes twice, told
  // apart by its abbreviation.
  const std::vector<Case> cases = {
      {"Europe/London", "2026-03-29", 23, {"02:00", "03:00", "04:00"}},
      {"Europe/Berlin", "2026-03-29", 23, {"01:00", "03:00", "04:00"}},
      {"Europe/London", "2026-10-25", 25, {"01:00 BST", "01:00 GMT", "02:00 GMT"}},
      {"Europe/Berlin", "2026-10-25", 25, {"01:00 CEST", "02:00 CEST", "02:00 CET"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.date);
    const auto r = ruler("2026-03-27", 10080, c.zone);
    const auto r2 = ruler("2026-10-23", 10080, c.zone);
    // Characters 5 and 6 are the month, which picks the ruler covering the date.
    const auto ticks = ticks_of(std::string(c.date).substr(5, 2) == "03" ? *r : *r2, c.date);
    // Ends the test on a wrong count, because the iterators below need at least four ticks.
    ASSERT_EQ(ticks.size(), c.ticks);
    EXPECT_EQ(std::vector<std::string>(ticks.begin() + 1, ticks.begin() + 4), c.around);
  }
  // The day before a change keeps plain labels.
  EXPECT_EQ(ticks_of(*ruler("2026-10-23", 10080, "Europe/London"), "2026-10-24")[1], "01:00");
}

TEST(Timeline, RulerIsMemoisedAndShared) {
  const auto a = ruler("2026-05-04", 10080, "Europe/Berlin");
  EXPECT_EQ(a.get(), ruler("2026-05-04", 10080, "Europe/Berlin").get());
  EXPECT_NE(a.get(), ruler("2026-05-04", 10081, "Europe/Berlin").get());
  // Eight new triples fill the memo and push out both May entries; a still owns its record, so the
  // rebuilt one must have another address.
  for (int i = 0; i < 8; ++i) ruler("2026-06-0" + std::to_string(i + 1), 0, "UTC");
  const auto b = ruler("2026-05-04", 10080, "Europe/Berlin");
  EXPECT_NE(a.get(), b.get());  // pushed out by 8 newer triples
  EXPECT_EQ(*a, *b);

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Ten dates against a memo of eight keep entries being dropped and rebuilt while four
        // threads read them.
        const std::string date = "2026-07-1" + std::to_string((i + t) % 10);
        const auto r = ruler(date, 1440, "Europe/London");
        if ((*r)["days"][0]["date"] != date) ++mismatches;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Timeline, RulerRefusesBadDate) {
  // This has the right shape but no such month; "tomorrow" already fails on its length.
  EXPECT_THROW(ruler("2026-13-01", 0, "UTC"), std::invalid_argument);
  EXPECT_THROW(ruler("tomorrow", 0, "UTC"), std::invalid_argument);
}

TEST(Timeline, DateWords) {
  using namespace std::chrono;
  EXPECT_EQ(display_title(year_month_day{year{2026}, September, day{5}}), "Saturday, 5 September");
  EXPECT_EQ(display_title(year_month_day{year{2026}, March, day{16}}), "Monday, 16 March");
  // The hours sit on both sides of each boundary, 12 and 17.
  EXPECT_EQ(part_of_day(11), "morning");
  EXPECT_EQ(part_of_day(12), "afternoon");
  EXPECT_EQ(part_of_day(16), "afternoon");
  EXPECT_EQ(part_of_day(17), "evening");
}

}  // namespace
}  // namespace kavio::util::timeline
