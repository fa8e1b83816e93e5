// The clock and date readings and the duration arithmetic, as tables.
#include "calendar/temporal_evidence.hpp"
#include "calendar/task_duration.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"

namespace kavio::calendar {
namespace {

using namespace std::chrono;
namespace te = temporal_evidence;
namespace td = task_duration;

// Two answers are checked for each text: whether a time is stated at all, and which minutes of the
// day it surely means. They differ for "at 5 o'clock", which states a time but not which half of
// the day, so the set stays empty.
TEST(temporal_evidence, ExplicitClocksReadEachForm) {
  struct Case {
    std::string text;
    bool stated;
    std::set<int> minutes;
  };
  // Minutes count from midnight, so 17:30 is 17 * 60 + 30 = 1050 and midnight is 0. One unclear
  // clock empties the whole set, as in "17:00 or at 5 o'clock", while two clear ones are both
  // kept. "24:00" and "1730" don't count as times at all.
  const std::vector<Case> cases = {
      {"see you at 5pm", true, {1020}},
      {"5 p.m. works", true, {1020}},
      {"17:30", true, {1050}},
      {"Treffen um 9:30 Uhr", true, {570}},
      {"um 17 Uhr", true, {1020}},
      {"lunch at noon", true, {720}},
      {"by midnight", true, {0}},
      {"12 am", true, {0}},
      {"12pm", true, {720}},
      {"at 5 o'clock", true, {}},
      {"at 5 o\u2019clock", true, {}},
      {"13pm", true, {}},
      {"17:00 or at 5 o'clock", true, {}},
      {"9:15 and 17:45", true, {555, 1065}},
      {"24:00", false, {}},
      {"1730", false, {}},
      {"tomorrow", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(te::has_time_in_words(c.text), c.stated);
    EXPECT_EQ(te::explicit_clocks(c.text), c.minutes);
  }
}

// A clock is returned only when the text ties exactly one to the wanted date; any doubt gives none
// instead of a guess.
TEST(temporal_evidence, DatedClockBindsOneClockToOneDate) {
  struct Case {
    std::string text;
    year_month_day date;
    std::optional<int> minute;
  };
  const auto march5 = 2026y / March / 5;
  // Lines are read apart, so the lunch on 6 March doesn't disturb the dentist on the 5th, whose
  // 10:30 is 630. Two dates or two clocks on one line give none, and so does a zone or offset
  // after the clock. A year in the text must match the wanted one. Lines that repeat the date may
  // agree on the clock, but if they differ there is no answer.
  const std::vector<Case> cases = {
      {"Dentist on 5 March at 10:30\nLunch 6 March 12:00", march5, 630},
      {"Lunch 6 March 12:00\nDentist on 5 March at 10:30", 2026y / March / 6, 720},
      {"5 March or 6 March at 10:30", march5, std::nullopt},
      {"5 March 10:30 CET", march5, std::nullopt},
      {"5 March 10:30 +01:00", march5, std::nullopt},
      {"M\u00e4rz 5th, 2026 at 14:00", 2027y / March / 5, std::nullopt},
      {"M\u00e4rz 5th, 2026 at 14:00", march5, 840},
      {"March 5 at 9:00 and 17:00", march5, std::nullopt},
      {"the 5th of March, 2026 at 9am", march5, 540},
      {"Dentist on 5 March at 10:30\nagain 5 March at 11:00", march5, std::nullopt},
      {"Dentist on 5 March at 10:30\nreminder 5 March 10:30", march5, 630},
      {"no date here at 10:30", march5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(te::dated_clock(c.text, c.date), c.minute);
  }
  // A named date needs a day beside the month, in German or English and on either side of it; "in
  // May" alone is not enough.
  EXPECT_TRUE(te::has_named_date("on 5. Mai"));
  EXPECT_TRUE(te::has_named_date("December 24th"));
  EXPECT_FALSE(te::has_named_date("in May"));
}

// A local time must stand for exactly one instant. In spring the skipped hour has none, in autumn
// the repeated hour has two, and both give no result.
TEST(temporal_evidence, UniqueLocalInstantRefusesBothClockChanges) {
  struct Case {
    year_month_day date;
    int minute;
    std::string zone;
    std::optional<std::string> utc;
  };
  // Minute 90 is 01:30, inside the changed hour in London, and 150 is 02:30, inside it in Berlin.
  // Minute 210 is 03:30 in Berlin, just past the repeated hour, so it is unique again and at UTC+1
  // becomes 02:30Z. An unknown zone gives none rather than an exception.
  const std::vector<Case> cases = {
      {2026y / March / 29, 90, "Europe/London", std::nullopt},     // 01:00 -> 02:00
      {2026y / October / 25, 90, "Europe/London", std::nullopt},   // 02:00 -> 01:00
      {2026y / June / 3, 540, "Europe/London", "2026-06-03T08:00:00Z"},
      {2026y / March / 29, 150, "Europe/Berlin", std::nullopt},
      {2026y / October / 25, 150, "Europe/Berlin", std::nullopt},
      {2026y / October / 25, 210, "Europe/Berlin", "2026-10-25T02:30:00Z"},
      {2026y / June / 3, 540, "Nowhere/Else", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " " + std::to_string(c.minute));
    const auto got = te::unique_local_instant(c.date, c.minute, c.zone);
    // Compared as ISO text, so a mismatch prints readable times.
    EXPECT_EQ(got ? std::optional<std::string>(util::iso_utc(*got)) : std::nullopt, c.utc);
  }
}

// Accepted texts hold one number with a minute word and no limiting phrase. The case of the unit
// doesn't matter, as "180 Minutes" shows at the upper bound.
TEST(temporal_task_duration, OwnerEstimateRule) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"about 40 minutes", 40}, {"40 mins", 40},      {"40-50 minutes", std::nullopt},
      {"at least 40 minutes", std::nullopt},          {"200 minutes", std::nullopt},
      {"not 40 minutes", std::nullopt},               {"40", std::nullopt},
      {"up to 30 min", std::nullopt},                 {"0 minutes", std::nullopt},
      {"180 Minutes", 180},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(td::owner_estimate_minutes(text), want);
  }
}

TEST(temporal_task_duration, HistoryMedianRoundsUp) {
  // The index makes the first reference differ between samples, while the second is the same in
  // all of them.
  auto samples = [](std::vector<int> minutes) {
    std::vector<td::DurationSample> out;
    for (std::size_t i = 0; i < minutes.size(); ++i)
      out.push_back({minutes[i], {"day_close:" + std::to_string(i), "block:7"}});
    return out;
  };
  struct Case {
    std::vector<int> minutes;
    std::optional<int> want;
  };
  // A single sample is too few, and 20 with 45 spreads too far. For 30, 40 and 45 the middle value
  // is already a multiple of 5 and stays as it is.
  const std::vector<Case> cases = {
      {{20, 25}, 25}, {{30, 40, 45}, 40}, {{20, 45}, std::nullopt}, {{30}, std::nullopt},
      {{21, 22, 23, 24}, 25}, {{41, 40, 40, 40, 40, 90}, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.minutes));
    const auto got = td::history_estimate(samples(c.minutes));
    EXPECT_EQ(got ? std::optional<int>(got->minutes) : std::nullopt, c.want);
    if (got) { EXPECT_EQ(got->basis, td::OWNER_REPORTED_HISTORY); }
  }
  // Both samples carry "block:7", and the merged list must hold it once, in the place where it
  // first appeared.
  const auto two = td::history_estimate(samples({20, 25}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->refs, (std::vector<std::string>{"day_close:0", "block:7", "day_close:1"}));
}

// The key folds case and collapses blanks in the title but keeps the reference as given, including
// its own colon.
TEST(temporal_task_duration, KeysAndRefusals) {
  EXPECT_EQ(td::estimate_key("  Water   the PLANTS ", "agenda:4", "upkeep"), "upkeep:agenda:4:water the plants");
  const auto dir = store::testing::make_temp_dir("kavio-duration");
  store::Db con = store::open_db(store::testing::fresh_db_copy(dir));
  const util::FixedClock clock(util::Instant{});
  const nlohmann::ordered_json cfg = {{"timezone", "UTC"}};
  for (const char* kind : {"leisure", "meal", "upkeep"})
    EXPECT_FALSE(td::estimate(con, cfg, clock, "water the plants", "agenda:4", kind)) << kind;
  // An empty source reference is refused even for a valid kind.
  EXPECT_FALSE(td::estimate(con, cfg, clock, "water the plants", "", "upkeep"));
  con.close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavio::calendar
