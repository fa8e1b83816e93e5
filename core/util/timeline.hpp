// timeline: the coordinates and labels of the window's day line. The axis
// unit is the UTC minute since the epoch, so elapsed time stays honest across
// clock changes; every local label and day boundary is made here, in the
// zone given, so the browser never does date arithmetic.
//
// Pure: reads no store. English day and month names come from our own tables,
// never the process locale. ruler() keeps its last 8 distinct results and is
// safe to call from several threads; the record it returns is shared and must
// not be changed. An unknown zone name raises the zone database's error.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::util::timeline {

// Minutes since 1970-01-01T00:00:00Z.
double coordinate(Instant t);

// {at, until, start_at, start_label, end_label, date_label} of one span:
// start_at is the UTC start with "+00:00" (a fraction only when present),
// the labels are local "HH:MM" and the start's local date as "7 Mar 2026".
nlohmann::ordered_json interval(Instant start, Instant end, const std::string& zone);
// The same, read through `zone`, which keeps the offset in force between
// calls: many spans in one zone look the zone up once per offset change.
nlohmann::ordered_json interval(Instant start, Instant end, ZoneReader& zone);
// interval()'s fields as values, for writers that put them straight to text.
struct Interval {
  double at = 0, until = 0;
  std::string start_at, start_label, end_label, date_label;
};
Interval interval_fields(Instant start, Instant end, ZoneReader& zone);
// The same, with each end's local date and minute of the day as read on the way.
struct Walls {
  std::chrono::year_month_day start_date, end_date;
  int start_minute = 0, end_minute = 0;
};
Interval interval_fields(Instant start, Instant end, ZoneReader& zone, Walls& walls);

// {min, max, initial, days, hours} for local date `date` (ISO text), a horizon
// of `minutes` and the zone: max(7, min(366, ceil(minutes/1440)+1)) days and
// one more day record, hourly ticks by elapsed time, `initial` 08:00 to 22:00
// of the first day. std::invalid_argument for a date that is not ISO text.
std::shared_ptr<const nlohmann::ordered_json> ruler(const std::string& date, long long minutes,
                                                    const std::string& zone);

// "Saturday, 5 September".
std::string display_title(std::chrono::year_month_day day);

// "morning" before 12:00, "afternoon" before 17:00, else "evening".
std::string part_of_day(int local_hour);

// English names; weekday 0 is Monday, month 1 is January.
const char* weekday_name(unsigned weekday_from_monday);
const char* month_name(unsigned month);

}  // namespace kavio::util::timeline
