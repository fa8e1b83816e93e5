// The clock and date readings, as tables.
#include "temporal_evidence/temporal_evidence.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kavio::temporal_evidence {
namespace {

using namespace std::chrono;

// Both functions run on each text because their answers differ: "at 5 o'clock" is stated but
// yields no minutes, as it could be morning or evening, while "24:00" does not count as a clock
// expression at all.
TEST(temporal_evidence, ExplicitClocksReadEachForm) {
  struct Case {
    std::string text;
    bool stated;
    std::set<int> minutes;
  };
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
    EXPECT_EQ(has_time_in_words(c.text), c.stated);
    EXPECT_EQ(explicit_clocks(c.text), c.minutes);
  }
}

// Each refusal has its own cause: two dates on one line, a zone or offset, a different stated
// year, two clocks on a line, or two lines that disagree. The reminder case shows that repeating
// the same clock is accepted.
TEST(temporal_evidence, DatedClockBindsOneClockToOneDate) {
  struct Case {
    std::string text;
    year_month_day date;
    std::optional<int> minute;
  };
  const auto march5 = 2026y / March / 5;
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
    EXPECT_EQ(dated_clock(c.text, c.date), c.minute);
  }
  // A day number is required on either side of the month, so a month alone is not a date.
  EXPECT_TRUE(has_named_date("on 5. Mai"));
  EXPECT_TRUE(has_named_date("December 24th"));
  EXPECT_FALSE(has_named_date("in May"));
}

// Minute 90 is 01:30 and minute 150 is 02:30, each inside the hour its zone skips in March and
// repeats in October. Minute 210 in Berlin is 03:30, after the October change, so the offset is
// one hour and the result 02:30Z.
TEST(temporal_evidence, UniqueLocalInstantRefusesBothClockChanges) {
  struct Case {
    year_month_day date;
    int minute;
    std::string zone;
    std::optional<std::string> utc;
  };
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
    const auto got = unique_local_instant(c.date, c.minute, c.zone);
    // Comparing optionals lets one assertion cover both outcomes: a refused case must be empty on
    // both sides, and a converted one must match as text.
    EXPECT_EQ(got ? std::optional<std::string>(util::iso_utc(*got)) : std::nullopt, c.utc);
  }
}

}  // namespace
}  // namespace kavio::temporal_evidence
