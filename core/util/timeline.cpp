/*
 * Turns instants into the day line's numbers and words. For a span, local_of reads each end's wall
 * clock, interval_of makes the fields from both readings, and json_of puts them into a record. For
 * the ruler, build_ruler walks local dates, finds each midnight with local_instant and lays out
 * day records and hour ticks. Both paths place instants on the axis with coordinate. The one state
 * kept between calls here is the memo behind ruler, whose items are touched only with its mutex
 * held.
 */
#include "util/timeline.hpp"

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include <nlohmann/json.hpp>

namespace kavio::util::timeline {

using nlohmann::ordered_json;
using std::chrono::days;
using std::chrono::microseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year_month_day;

namespace {

constexpr std::array<const char*, 7> WEEKDAYS = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                 "Friday", "Saturday", "Sunday"};
constexpr std::array<const char*, 12> MONTHS = {"January", "February", "March",     "April",   "May",      "June",
                                                "July",    "August",   "September", "October", "November", "December"};

std::string abbrev(const char* name) { return std::string(name, 3); }

// iso_encoding runs from 1 for Monday to 7 for Sunday, so the result is 0 to 6 and indexes
// WEEKDAYS directly.
unsigned weekday_of(year_month_day d) {
  return std::chrono::weekday{sys_days{d}}.iso_encoding() - 1;  // Monday 0
}

std::string two(int v) {
  if (v >= 0 && v < 100) return {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

struct Local {
  year_month_day date;
  int hour = 0, minute = 0;
  std::string abbrev;
};

Local local_of(Instant t, const date::time_zone* tz) {
  // floor rounds towards the past even before 1970, so one second before the epoch falls on day -1
  // at 23:59:59 and the time of day is never negative.
  const auto secs = std::chrono::floor<seconds>(t);
  const date::sys_info info = tz->get_info(date::sys_seconds{secs.time_since_epoch()});
  const auto wall = secs.time_since_epoch() + info.offset;
  const auto day = std::chrono::floor<days>(wall);
  const std::chrono::hh_mm_ss<seconds> hms{wall - day};
  return Local{year_month_day{sys_days{day}}, static_cast<int>(hms.hours().count()),
               static_cast<int>(hms.minutes().count()), info.abbrev};
}

std::string hhmm(const Local& l) {
  if (l.hour < 0 || l.hour > 99 || l.minute < 0 || l.minute > 99) return two(l.hour) + ":" + two(l.minute);
  const char out[5] = {static_cast<char>('0' + l.hour / 10), static_cast<char>('0' + l.hour % 10), ':',
                       static_cast<char>('0' + l.minute / 10), static_cast<char>('0' + l.minute % 10)};
  return std::string(out, sizeof out);
}

// The instant of a local wall-clock reading; a skipped time is read with the
// offset before the change, a repeated one as its first occurrence.
Instant local_instant(const date::time_zone* tz, year_month_day day, int hour, int minute) {
  const date::local_seconds wall{(sys_days{day}.time_since_epoch() + std::chrono::hours{hour} +
                                  std::chrono::minutes{minute})};
  // Berlin at 02:30 on 29 March 2026 does not exist; with the earlier offset of one hour it
  // becomes 01:30 UTC, which clocks there show as 03:30.
  const date::local_info info = tz->get_info(wall);
  const auto sys = std::chrono::sys_seconds{wall.time_since_epoch() - info.first.offset};
  return std::chrono::time_point_cast<microseconds>(sys);
}

std::string iso_date(year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// Length, dashes and a scan count of exactly 3 check the shape; the tail character raises the
// count when text is left over. ok() checks the values, so "2026-13-01" scans but is refused
// there.
year_month_day parse_date(const std::string& text) {
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3 || text[4] != '-' ||
      text[7] != '-')
    throw std::invalid_argument("not an ISO date");
  const year_month_day out{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (!out.ok()) throw std::invalid_argument("not an ISO date");
  return out;
}

ordered_json build_ruler(const std::string& date_text, long long minutes, const std::string& zone) {
  const year_month_day first = parse_date(date_text);
  const date::time_zone* tz = date::locate_zone(zone);
  // Divided as doubles so that a started day counts whole: 10080 minutes give 7 + 1 = 8, 10081
  // give 8 + 1 = 9.
  const long long by_horizon = static_cast<long long>(std::ceil(static_cast<double>(minutes) / 1440.0)) + 1;
  const long long n = std::max<long long>(7, std::min<long long>(366, by_horizon));

  ordered_json day_records = ordered_json::array();
  ordered_json hours = ordered_json::array();
  // Runs to n inclusive; the start of that one extra record closes the axis as max.
  for (long long i = 0; i <= n; ++i) {
    const year_month_day d{sys_days{first} + days{i}};
    const year_month_day next{sys_days{d} + days{1}};
    // Both ends are looked up as local midnights instead of adding 24 hours, so a clock-change day
    // gets its real length and each record ends where the next begins.
    const Instant start = local_instant(tz, d, 0, 0);
    const Instant finish = local_instant(tz, next, 0, 0);
    const unsigned wd = weekday_of(d);
    const unsigned mo = static_cast<unsigned>(d.month());
    const int dom = static_cast<int>(static_cast<unsigned>(d.day()));
    const std::string year = std::to_string(static_cast<int>(d.year()));
    ordered_json rec;
    rec["at"] = coordinate(start);
    rec["until"] = coordinate(finish);
    rec["label"] = abbrev(WEEKDAYS[wd]) + " " + std::to_string(dom) + " " + abbrev(MONTHS[mo - 1]);
    rec["title"] = std::string(WEEKDAYS[wd]) + " " + std::to_string(dom) + " " + MONTHS[mo - 1] + " " + year;
    rec["date"] = iso_date(d);
    rec["month"] = std::string(MONTHS[mo - 1]) + " " + year;
    rec["week"] = wd == 0;
    rec["month_start"] = dom == 1;
    day_records.push_back(std::move(rec));

    // A day longer than 24 hours repeats a wall-clock reading, so its labels carry the
    // abbreviation: London on 25 October 2026 has "01:00 BST" and "01:00 GMT".
    const bool long_day = finish - start > std::chrono::hours{24};
    for (Instant t = start; t < finish; t += std::chrono::hours{1}) {
      const Local l = local_of(t, tz);
      std::string label = hhmm(l);
      if (long_day) label += " " + l.abbrev;
      hours.push_back(ordered_json::array({coordinate(t), label}));
    }
  }
  // Each end is resolved on its own, so span is elapsed minutes: 08:00 to 22:00 is 840 unless the
  // clock changes in between.
  const Instant from = local_instant(tz, first, 8, 0);
  const Instant to = local_instant(tz, first, 22, 0);
  ordered_json out;
  // min and max must be read before day_records is moved from below.
  out["min"] = day_records.front()["at"];
  out["max"] = day_records.back()["at"];
  out["initial"] = ordered_json{{"start", coordinate(from)}, {"span", coordinate(to) - coordinate(from)}};
  out["days"] = std::move(day_records);
  out["hours"] = std::move(hours);
  return out;
}

constexpr std::size_t MEMO_SIZE = 8;

struct Memo {
  std::mutex mu;
  // Ordered by use, the least recent at the front.
  std::deque<std::pair<std::tuple<std::string, long long, std::string>, std::shared_ptr<const ordered_json>>> items;
};

Memo& memo() {
  static Memo m;
  return m;
}

}  // namespace

double coordinate(Instant t) {
  // The count is in microseconds, 60 million to the minute; converting before the division keeps
  // the fraction.
  return static_cast<double>(t.time_since_epoch().count()) / 60'000'000.0;
}

namespace {

// The local date, hour and minute of `t` as `zone` reads it (no abbreviation).
Local local_of(Instant t, ZoneReader& zone) {
  const auto wall = std::chrono::floor<seconds>(zone.local(t).wall).time_since_epoch();
  const auto day = std::chrono::floor<days>(wall);
  const std::chrono::hh_mm_ss<seconds> hms{wall - day};
  return Local{year_month_day{sys_days{day}}, static_cast<int>(hms.hours().count()),
               static_cast<int>(hms.minutes().count()), {}};
}

Interval interval_of(Instant start, Instant end, const Local& s, const Local& e) {
  Interval out;
  out.start_at = iso_utc(start);
  out.start_at.pop_back();  // the "Z"
  // floor keeps the remainder from being negative, and padding to six digits turns 42 microseconds
  // into ".000042".
  const auto frac = (start - std::chrono::floor<seconds>(start)).count();
  if (frac != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    out.start_at += buf;
  }
  out.start_at += "+00:00";
  out.at = coordinate(start);
  out.until = coordinate(end);
  out.start_label = hhmm(s);
  out.end_label = hhmm(e);
  // "7 Mar 2026", made in place: an interval per entry of a year's field.
  char label[48];
  char* at = std::to_chars(label, label + 16, static_cast<unsigned>(s.date.day())).ptr;
  *at++ = ' ';
  at = std::copy_n(MONTHS[static_cast<unsigned>(s.date.month()) - 1], 3, at);
  *at++ = ' ';
  at = std::to_chars(at, label + sizeof label, static_cast<int>(s.date.year())).ptr;
  // to_chars writes no terminator, so the length comes from the end pointer.
  out.date_label.assign(label, static_cast<std::size_t>(at - label));
  return out;
}

// Taken by value so the strings can be moved. ordered_json keeps insertion order, so the order of
// these assignments is the order of the keys in the output.
ordered_json json_of(Interval iv) {
  ordered_json out;
  out["at"] = iv.at;
  out["until"] = iv.until;
  out["start_at"] = std::move(iv.start_at);
  out["start_label"] = std::move(iv.start_label);
  out["end_label"] = std::move(iv.end_label);
  out["date_label"] = std::move(iv.date_label);
  return out;
}

}  // namespace

ordered_json interval(Instant start, Instant end, const std::string& zone) {
  const date::time_zone* tz = date::locate_zone(zone);
  return json_of(interval_of(start, end, local_of(start, tz), local_of(end, tz)));
}

ordered_json interval(Instant start, Instant end, ZoneReader& zone) { return json_of(interval_fields(start, end, zone)); }

Interval interval_fields(Instant start, Instant end, ZoneReader& zone) {
  return interval_of(start, end, local_of(start, zone), local_of(end, zone));
}

Interval interval_fields(Instant start, Instant end, ZoneReader& zone, Walls& walls) {
  const Local s = local_of(start, zone), e = local_of(end, zone);
  // Minutes count from local midnight, 23:30 being 1410. The labels come from the same readings,
  // so the two agree.
  walls = Walls{s.date, e.date, s.hour * 60 + s.minute, e.hour * 60 + e.minute};
  return interval_of(start, end, s, e);
}

std::shared_ptr<const ordered_json> ruler(const std::string& date, long long minutes, const std::string& zone) {
  auto key = std::make_tuple(date, minutes, zone);
  Memo& m = memo();
  {
    std::lock_guard lock(m.mu);
    for (auto it = m.items.begin(); it != m.items.end(); ++it) {
      if (it->first != key) continue;
      // Copied first, because erase invalidates the iterator.
      auto hit = *it;  // most recently used goes last
      m.items.erase(it);
      m.items.push_back(hit);
      return hit.second;
    }
  }
  // Built outside the lock: two callers racing on a new triple both build the
  // same record, and one of them is kept.
  auto built = std::make_shared<const ordered_json>(build_ruler(date, minutes, zone));
  std::lock_guard lock(m.mu);
  // Another caller may have stored this triple in the meantime; returning that record lets later
  // callers share one.
  for (const auto& [k, v] : m.items)
    if (k == key) return v;
  m.items.emplace_back(std::move(key), built);
  // This releases only the memo's reference; callers still holding the record keep it alive.
  if (m.items.size() > MEMO_SIZE) m.items.pop_front();
  return built;
}

std::string display_title(year_month_day day) {
  return std::string(WEEKDAYS[weekday_of(day)]) + ", " + std::to_string(static_cast<unsigned>(day.day())) + " " +
         MONTHS[static_cast<unsigned>(day.month()) - 1];
}

std::string part_of_day(int local_hour) {
  if (local_hour < 12) return "morning";
  if (local_hour < 17) return "afternoon";
  return "evening";
}

const char* weekday_name(unsigned weekday_from_monday) { return WEEKDAYS.at(weekday_from_monday); }
// For month 0 the subtraction wraps to a huge index, so at() throws std::out_of_range for it as it
// does for 13.
const char* month_name(unsigned month) { return MONTHS.at(month - 1); }

}  // namespace kavio::util::timeline
