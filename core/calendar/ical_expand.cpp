#include "calendar/ical_expand.hpp"

#include <libical/ical.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>

#include <date/tz.h>

namespace kavio::calendar {

namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

struct Zone {
  enum Kind { Floating, Utc, Embedded, System } kind = Floating;
  icaltimezone* embedded = nullptr;
  const date::time_zone* system = nullptr;
};

// A value as written: the wall reading (held as if it were UTC, for plain
// arithmetic), whether it is a date, and its zone.
struct Wall {
  sys_seconds t{};
  bool is_date = false;
  Zone zone;
};

struct Context {
  icalcomponent* vcal = nullptr;
  const date::time_zone* owner = nullptr;
  std::map<std::string, Zone> zones;   // TZID -> resolution, cached per document
};

Zone resolve_tzid(Context& ctx, const char* tzid) {
  if (!tzid || !*tzid) return {};
  auto hit = ctx.zones.find(tzid);
  if (hit != ctx.zones.end()) return hit->second;
  Zone z;
  if (icaltimezone* tz = icalcomponent_get_timezone(ctx.vcal, tzid)) {
    z.kind = Zone::Embedded;
    z.embedded = tz;
  } else {
    try {
      z.system = date::locate_zone(tzid);
      z.kind = Zone::System;
    } catch (const std::exception&) {
      z = {};   // unknown zone: read as floating, in the owner's zone
    }
  }
  ctx.zones.emplace(tzid, z);
  return z;
}

sys_seconds wall_of(const icaltimetype& tt) {
  const date::year_month_day ymd{date::year{tt.year}, date::month{static_cast<unsigned>(tt.month)},
                                 date::day{static_cast<unsigned>(tt.day)}};
  sys_seconds s = date::sys_days{ymd};
  if (!tt.is_date) s += std::chrono::hours(tt.hour) + std::chrono::minutes(tt.minute) + seconds(tt.second);
  return s;
}

icaltimetype ical_of(const Wall& w) {
  icaltimetype tt = icaltime_null_time();
  const auto day = std::chrono::floor<date::days>(w.t);
  const date::year_month_day ymd{day};
  tt.year = static_cast<int>(ymd.year());
  tt.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  tt.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tt.is_date = w.is_date ? 1 : 0;
  if (!w.is_date) {
    const auto tod = date::make_time(w.t - day);
    tt.hour = static_cast<int>(tod.hours().count());
    tt.minute = static_cast<int>(tod.minutes().count());
    tt.second = static_cast<int>(tod.seconds().count());
  }
  return tt;
}

Wall wall_from(Context& ctx, icalproperty* prop, const icaltimetype& tt) {
  Wall w;
  w.t = wall_of(tt);
  w.is_date = tt.is_date != 0;
  if (w.is_date) return w;
  if (icaltime_is_utc(tt)) {
    w.zone.kind = Zone::Utc;
    return w;
  }
  if (prop) {
    if (icalparameter* p = icalproperty_get_first_parameter(prop, ICAL_TZID_PARAMETER))
      w.zone = resolve_tzid(ctx, icalparameter_get_tzid(p));
  }
  return w;
}

// Seconds east of UTC in force at a wall reading of a zone; a skipped
// reading takes the offset before the change, a repeated one the first.
int offset_at_wall(const Context& ctx, const Wall& w) {
  const date::time_zone* tz = nullptr;
  switch (w.zone.kind) {
    case Zone::Utc: return 0;
    case Zone::Embedded: {
      icaltimetype tt = ical_of(w);
      int dst = 0;
      return icaltimezone_get_utc_offset(w.zone.embedded, &tt, &dst);
    }
    case Zone::System: tz = w.zone.system; break;
    case Zone::Floating: tz = ctx.owner; break;
  }
  const date::local_info info = tz->get_info(date::local_seconds{w.t.time_since_epoch()});
  return static_cast<int>(info.first.offset.count());
}

sys_seconds instant_of(const Context& ctx, const Wall& w) {
  Wall at = w;
  if (w.is_date) at.zone = {};   // a date starts at the owner's local midnight
  return w.t - seconds(offset_at_wall(ctx, at));
}

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string iso_of(const Context& ctx, const Wall& w) {
  const icaltimetype tt = ical_of(w);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tt.year, tt.month, tt.day);
  std::string out = buf;
  if (w.is_date) return out;
  out += "T" + two(tt.hour) + ":" + two(tt.minute) + ":" + two(tt.second);
  if (w.zone.kind == Zone::Floating) return out;
  const int off = offset_at_wall(ctx, w);
  const int a = off < 0 ? -off : off;
  out += (off < 0 ? "-" : "+") + two(a / 3600) + ":" + two((a % 3600) / 60);
  return out;
}

std::string text_of(const char* s) { return s ? std::string(s) : std::string(); }

struct EventParts {
  icalcomponent* comp = nullptr;
  Wall start;
  std::optional<Wall> end;
  bool cancelled = false;
};

std::optional<EventParts> parts_of(Context& ctx, icalcomponent* ev) {
  icalproperty* ds = icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY);
  if (!ds) return std::nullopt;
  const icaltimetype st = icalproperty_get_dtstart(ds);
  if (icaltime_is_null_time(st) || !icaltime_is_valid_time(st)) return std::nullopt;
  EventParts p;
  p.comp = ev;
  p.start = wall_from(ctx, ds, st);
  if (icalproperty* de = icalcomponent_get_first_property(ev, ICAL_DTEND_PROPERTY)) {
    const icaltimetype et = icalproperty_get_dtend(de);
    if (!icaltime_is_null_time(et) && icaltime_is_valid_time(et)) p.end = wall_from(ctx, de, et);
  } else if (icalproperty* du = icalcomponent_get_first_property(ev, ICAL_DURATION_PROPERTY)) {
    const icaldurationtype d = icalproperty_get_duration(du);
    if (!icaldurationtype_is_bad_duration(d)) {
      Wall e = p.start;
      e.t += seconds(icaldurationtype_as_int(d));
      p.end = e;
    }
  }
  icalproperty* status = icalcomponent_get_first_property(ev, ICAL_STATUS_PROPERTY);
  p.cancelled = status && icalproperty_get_status(status) == ICAL_STATUS_CANCELLED;
  return p;
}

// What an expansion may still spend on events that are not ordinary.
struct Spending {
  long long document_left = 0;
  long long walked = 0;
};

struct Emitter {
  Context& ctx;
  sys_seconds win_start, win_end;
  const ExpandOptions& opt;
  std::vector<RawOccurrence>& out;
  std::size_t& count;
  Spending spending;

  bool overlaps(const Wall& s, const std::optional<Wall>& e) const {
    const sys_seconds a = instant_of(ctx, s);
    if (!e) return win_start <= a && a < win_end;
    return a < win_end && instant_of(ctx, *e) > win_start;
  }

  std::size_t room() const { return opt.max_occurrences > count ? opt.max_occurrences - count : 0; }

  void leave_out() const {
    if (opt.left_out) ++*opt.left_out;
  }

  void emit(icalcomponent* comp, const std::string& uid, const Wall& s, const std::optional<Wall>& e) {
    ++count;
    RawOccurrence r;
    r.start = iso_of(ctx, s);
    r.uid = uid + ":" + r.start;
    r.summary = text_of(icalcomponent_get_summary(comp));
    r.location = text_of(icalcomponent_get_location(comp));
    r.description = text_of(icalcomponent_get_description(comp));
    for (icalproperty* a = icalcomponent_get_first_property(comp, ICAL_ATTENDEE_PROPERTY); a;
         a = icalcomponent_get_next_property(comp, ICAL_ATTENDEE_PROPERTY)) {
      std::string email = text_of(icalproperty_get_attendee(a));
      if (email.size() > 7 && (email.compare(0, 7, "mailto:") == 0 || email.compare(0, 7, "MAILTO:") == 0))
        email = email.substr(7);
      Guest g;
      g.email = email;
      if (icalparameter* cn = icalproperty_get_first_parameter(a, ICAL_CN_PARAMETER))
        g.name = text_of(icalparameter_get_cn(cn));
      if (!g.email.empty() || !g.name.empty()) r.guests.push_back(std::move(g));
    }
    if (e) r.end = iso_of(ctx, *e);
    r.calendar_name = opt.calendar_name;
    out.push_back(std::move(r));
  }
};

// The last whole-period point of a rule at or before `target` (wall
// readings), where libical can resume without changing the series' phase:
// for sub-daily rules libical keeps DTSTART's time of day on a new start,
// so the step is the least multiple of the period that is whole days.
// None when the rule is stepped from DTSTART: COUNT needs every instance
// from there, monthly and yearly rules are cheap to step, or no such point
// lies after DTSTART.
std::optional<icaltimetype> seek_point(const icalrecurrencetype& rule, const Wall& start, sys_seconds target) {
  if (rule.count > 0 || target <= start.t) return std::nullopt;
  const long long interval = rule.interval > 0 ? rule.interval : 1;
  Wall at = start;
  auto fixed = [&](long long unit) -> std::optional<icaltimetype> {
    const long long period = interval * unit;
    const long long day = 86400;
    const long long step = period / std::gcd(period, day) * day;
    if (step <= 0 || step > 400LL * day) return std::nullopt;
    const long long k = (target - start.t).count() / step;
    if (k == 0) return std::nullopt;
    at.t = start.t + seconds(k * step);
    return ical_of(at);
  };
  switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE: return fixed(1);
    case ICAL_MINUTELY_RECURRENCE: return fixed(60);
    case ICAL_HOURLY_RECURRENCE: return fixed(3600);
    case ICAL_DAILY_RECURRENCE: return fixed(86400);
    case ICAL_WEEKLY_RECURRENCE: return fixed(7 * 86400);
    // Monthly and yearly rules step from DTSTART: a few hundred steps cover
    // decades, and libical's new start on some of them (BYDAY=5FR;BYMONTH=2
    // started in a February) reads memory it does not own.
    default: return std::nullopt;
  }
}

bool has_by_parts(const icalrecurrencetype& r) {
  return r.by_second[0] != ICAL_RECURRENCE_ARRAY_MAX || r.by_minute[0] != ICAL_RECURRENCE_ARRAY_MAX ||
         r.by_hour[0] != ICAL_RECURRENCE_ARRAY_MAX || r.by_day[0] != ICAL_RECURRENCE_ARRAY_MAX ||
         r.by_month_day[0] != ICAL_RECURRENCE_ARRAY_MAX || r.by_year_day[0] != ICAL_RECURRENCE_ARRAY_MAX ||
         r.by_week_no[0] != ICAL_RECURRENCE_ARRAY_MAX || r.by_month[0] != ICAL_RECURRENCE_ARRAY_MAX ||
         r.by_set_pos[0] != ICAL_RECURRENCE_ARRAY_MAX;
}

// A rule limited to month days that none of its months has (BYMONTH=2;
// BYMONTHDAY=30): it has no instances, and libical would search every
// month up to its last year for one.
bool impossible_month_days(const icalrecurrencetype& r) {
  if (r.by_month[0] == ICAL_RECURRENCE_ARRAY_MAX || r.by_month_day[0] == ICAL_RECURRENCE_ARRAY_MAX) return false;
  static constexpr int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int i = 0; i < ICAL_BY_MONTH_SIZE && r.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    const int month = icalrecurrencetype_month_month(r.by_month[i]);
    if (month < 1 || month > 12) continue;
    for (int k = 0; k < ICAL_BY_MONTHDAY_SIZE && r.by_month_day[k] != ICAL_RECURRENCE_ARRAY_MAX; ++k) {
      const int day = r.by_month_day[k] < 0 ? -r.by_month_day[k] : r.by_month_day[k];
      if (day >= 1 && day <= DAYS[month - 1]) return false;
    }
  }
  return true;
}

// A monthly or yearly rule whose every BYSETPOS lies past the most
// candidates one period can hold (BYSETPOS=6;BYDAY=MO): it has no
// instances, and libical would search every period up to its last year
// for one before it even starts.
bool impossible_set_positions(const icalrecurrencetype& r) {
  if (r.by_set_pos[0] == ICAL_RECURRENCE_ARRAY_MAX) return false;
  if (r.freq != ICAL_MONTHLY_RECURRENCE && r.freq != ICAL_YEARLY_RECURRENCE) return false;
  const bool monthly = r.freq == ICAL_MONTHLY_RECURRENCE;
  auto count = [](const short* v, int size) {
    int n = 0;
    while (n < size && v[n] != ICAL_RECURRENCE_ARRAY_MAX) ++n;
    return n;
  };
  long long days = monthly ? 31 : 366;
  if (r.by_day[0] != ICAL_RECURRENCE_ARRAY_MAX) {
    long long from_days = 0;
    for (int i = 0; i < ICAL_BY_DAY_SIZE && r.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
      from_days += icalrecurrencetype_day_position(r.by_day[i]) != 0 ? 1 : (monthly ? 5 : 53);
    days = std::min(days, from_days);
  }
  if (r.by_month_day[0] != ICAL_RECURRENCE_ARRAY_MAX)
    days = std::min<long long>(days, count(r.by_month_day, ICAL_BY_MONTHDAY_SIZE) * (monthly ? 1 : 12));
  if (r.by_year_day[0] != ICAL_RECURRENCE_ARRAY_MAX)
    days = std::min<long long>(days, count(r.by_year_day, ICAL_BY_YEARDAY_SIZE));
  // libical's set for these rules holds days: BYHOUR and the like do not
  // add positions to it.
  const long long most = days;
  for (int i = 0; i < ICAL_BY_SETPOS_SIZE && r.by_set_pos[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    const long long pos = r.by_set_pos[i] < 0 ? -r.by_set_pos[i] : r.by_set_pos[i];
    if (pos >= 1 && pos <= most) return false;
  }
  return true;
}

// The length of a rule's period when it is fixed (SECONDLY to WEEKLY).
std::optional<long long> period_seconds(const icalrecurrencetype& rule) {
  long long unit = 0;
  switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE: unit = 1; break;
    case ICAL_MINUTELY_RECURRENCE: unit = 60; break;
    case ICAL_HOURLY_RECURRENCE: unit = 3600; break;
    case ICAL_DAILY_RECURRENCE: unit = 86400; break;
    case ICAL_WEEKLY_RECURRENCE: unit = 7 * 86400; break;
    default: return std::nullopt;
  }
  return (rule.interval > 0 ? rule.interval : 1) * unit;
}

// A sub-daily rule without BY parts is DTSTART plus whole periods: how many
// of its instances certainly fall inside the window (any zone's offset is
// within 14 hours), counted without stepping. None for other rules.
std::optional<long long> plain_instances_at_least(const icalrecurrencetype& rule, const Wall& start, sys_seconds win_start,
                                                  sys_seconds win_end) {
  long long unit = 0;
  switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE: unit = 1; break;
    case ICAL_MINUTELY_RECURRENCE: unit = 60; break;
    case ICAL_HOURLY_RECURRENCE: unit = 3600; break;
    default: return std::nullopt;
  }
  if (start.is_date || has_by_parts(rule) || (rule.rscale && *rule.rscale)) return std::nullopt;
  const long long period = (rule.interval > 0 ? rule.interval : 1) * unit;
  const auto lo = std::max(win_start + std::chrono::hours(14), start.t);
  const auto hi = win_end - std::chrono::hours(14);
  if (hi <= lo) return 0;
  const long long first = ((lo - start.t).count() + period - 1) / period;
  long long last = ((hi - start.t).count() - 1) / period;
  if (rule.count > 0) last = std::min<long long>(last, rule.count - 1);
  if (!icaltime_is_null_time(rule.until)) {
    const auto until = wall_of(rule.until);
    if (until < start.t) return 0;
    last = std::min<long long>(last, (until - start.t).count() / period);
  }
  return std::max(0LL, last - first + 1);
}

long long by_count(const short* v, int size) {
  int n = 0;
  while (n < size && v[n] != ICAL_RECURRENCE_ARRAY_MAX) ++n;
  return n;
}

// Days a BYDAY list makes in a month (or year): a weekday without a
// position stands for every one of them.
long long by_day_days(const icalrecurrencetype& r, long long every) {
  long long days = 0;
  for (int i = 0; i < ICAL_BY_DAY_SIZE && r.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
    days += icalrecurrencetype_day_position(r.by_day[i]) != 0 ? 1 : every;
  return days;
}

// The candidates a rule's BY parts make in one period, before BYSETPOS picks
// among them: the parts that expand at the rule's frequency multiplied (the
// others only limit). At least one.
long long candidates_per_period(const icalrecurrencetype& r) {
  auto or_one = [](long long n) { return n > 0 ? n : 1; };
  const long long secs = or_one(by_count(r.by_second, ICAL_BY_SECOND_SIZE));
  const long long mins = or_one(by_count(r.by_minute, ICAL_BY_MINUTE_SIZE));
  const long long hours = or_one(by_count(r.by_hour, ICAL_BY_HOUR_SIZE));
  const long long month_days = by_count(r.by_month_day, ICAL_BY_MONTHDAY_SIZE);
  const bool by_day = r.by_day[0] != ICAL_RECURRENCE_ARRAY_MAX;
  long long days = 1;
  switch (r.freq) {
    case ICAL_SECONDLY_RECURRENCE: return 1;
    case ICAL_MINUTELY_RECURRENCE: return secs;
    case ICAL_HOURLY_RECURRENCE: return mins * secs;
    case ICAL_DAILY_RECURRENCE: return hours * mins * secs;
    case ICAL_WEEKLY_RECURRENCE: days = or_one(by_day ? by_day_days(r, 1) : 0); break;
    case ICAL_MONTHLY_RECURRENCE: days = or_one(month_days > 0 ? month_days : by_day ? by_day_days(r, 5) : 0); break;
    case ICAL_YEARLY_RECURRENCE: {
      const long long months = by_count(r.by_month, ICAL_BY_MONTH_SIZE);
      const long long weeks = by_count(r.by_week_no, ICAL_BY_WEEKNO_SIZE);
      const long long year_days = by_count(r.by_year_day, ICAL_BY_YEARDAY_SIZE);
      if (year_days > 0) days = year_days;
      else if (weeks > 0) days = weeks * (by_day ? by_day_days(r, 1) : 7);
      else if (months > 0) days = months * or_one(month_days > 0 ? month_days : by_day ? by_day_days(r, 5) : 0);
      else if (month_days > 0) days = 12 * month_days;
      else if (by_day) days = by_day_days(r, 53);
      days = std::clamp<long long>(days, 1, 366);
      break;
    }
    default: return 1;
  }
  return days * hours * mins * secs;
}

// The periods an iterator walks from `from` to the rule's UNTIL (wall
// readings), both ends counted.
long long periods_walked(const icalrecurrencetype& r, sys_seconds from) {
  const sys_seconds until = wall_of(r.until);
  if (until <= from) return 1;
  const long long interval = r.interval > 0 ? r.interval : 1;
  if (auto period = period_seconds(r)) return (until - from).count() / *period + 1;
  const date::year_month_day a{std::chrono::floor<date::days>(from)}, b{std::chrono::floor<date::days>(until)};
  const long long years = static_cast<int>(b.year()) - static_cast<int>(a.year());
  if (r.freq == ICAL_YEARLY_RECURRENCE) return years / interval + 1;
  const long long months =
      years * 12 + static_cast<long long>(static_cast<unsigned>(b.month())) - static_cast<unsigned>(a.month());
  return months / interval + 1;
}

// What a walk from `from` to UNTIL costs: every candidate of every period.
long long rule_work(const icalrecurrencetype& r, sys_seconds from) {
  long long periods = periods_walked(r, from);
  if (r.count > 0 && !has_by_parts(r)) periods = std::min<long long>(periods, r.count);
  const long long each = candidates_per_period(r);
  return periods > std::numeric_limits<long long>::max() / each ? std::numeric_limits<long long>::max() : periods * each;
}

// libical applies BYSETPOS to MONTHLY and YEARLY rules only. For DAILY and
// WEEKLY ones the set is made here: the rule goes to libical without
// BYSETPOS and COUNT, from the start of a period, with the BY parts that
// DTSTART stands in for written out (so that every candidate of that period
// comes out, not only those after DTSTART); the positions then pick within
// each period, and DTSTART, UNTIL and COUNT limit what was picked
// (RFC 5545, 3.3.10).
struct OwnSet {
  std::vector<int> positions;
  long long count = 0;
  std::optional<sys_seconds> until;
  bool weekly = false;
  int week_start = 1;   // 0 Sunday .. 6 Saturday
};

std::optional<OwnSet> take_set_positions(icalrecurrencetype& rule, const Wall& start) {
  if (rule.freq != ICAL_DAILY_RECURRENCE && rule.freq != ICAL_WEEKLY_RECURRENCE) return std::nullopt;
  if (rule.by_set_pos[0] == ICAL_RECURRENCE_ARRAY_MAX) return std::nullopt;
  OwnSet set;
  for (int i = 0; i < ICAL_BY_SETPOS_SIZE && rule.by_set_pos[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
    if (rule.by_set_pos[i] != 0) set.positions.push_back(rule.by_set_pos[i]);
  rule.by_set_pos[0] = ICAL_RECURRENCE_ARRAY_MAX;
  set.count = rule.count > 0 ? rule.count : 0;
  rule.count = 0;
  if (!icaltime_is_null_time(rule.until)) set.until = wall_of(rule.until);
  set.weekly = rule.freq == ICAL_WEEKLY_RECURRENCE;
  if (rule.week_start != ICAL_NO_WEEKDAY) set.week_start = static_cast<int>(rule.week_start) - 1;
  const icaltimetype st = ical_of(start);
  if (set.weekly && rule.by_day[0] == ICAL_RECURRENCE_ARRAY_MAX) {
    const date::weekday wd{std::chrono::floor<date::days>(start.t)};
    rule.by_day[0] = static_cast<short>(wd.c_encoding() + 1);
    rule.by_day[1] = ICAL_RECURRENCE_ARRAY_MAX;
  }
  if (!start.is_date) {
    auto fill = [](short* v, int value) {
      if (v[0] != ICAL_RECURRENCE_ARRAY_MAX) return;
      v[0] = static_cast<short>(value);
      v[1] = ICAL_RECURRENCE_ARRAY_MAX;
    };
    fill(rule.by_hour, st.hour);
    fill(rule.by_minute, st.minute);
    fill(rule.by_second, st.second);
  }
  return set;
}

// The first day of the period (a day, or a week from WKST) holding `t`.
sys_seconds period_start(const OwnSet& set, sys_seconds t) {
  const auto day = std::chrono::floor<date::days>(t);
  if (!set.weekly) return day;
  const int wd = static_cast<int>(date::weekday{day}.c_encoding());
  return day - date::days((wd - set.week_start + 7) % 7);
}

// The candidates (in order) that the positions pick in each period.
std::vector<sys_seconds> picked(const OwnSet& set, const std::vector<sys_seconds>& candidates) {
  std::vector<sys_seconds> out;
  for (std::size_t i = 0; i < candidates.size();) {
    const sys_seconds period = period_start(set, candidates[i]);
    std::size_t j = i;
    while (j < candidates.size() && period_start(set, candidates[j]) == period) ++j;
    const long long n = static_cast<long long>(j - i);
    std::set<long long> chosen;
    for (int p : set.positions) {
      const long long k = p > 0 ? p - 1 : n + p;
      if (k >= 0 && k < n) chosen.insert(k);
    }
    for (long long k : chosen) out.push_back(candidates[i + static_cast<std::size_t>(k)]);
    i = j;
  }
  return out;
}

// One master's search for its instances in the window, rule by rule, with
// the work its rules have cost so far.
struct ie_InstanceSearch {
  Context& ctx;
  const EventParts& m;
  const sys_seconds win_start;
  const sys_seconds win_end;
  const std::optional<seconds> span;
  const ExpandOptions& opt;
  Spending& spending;
  const std::size_t room;
  long long work = 0, charged = 0;   // of this event's rules so far; of it, charged to the document
  std::map<sys_seconds, Wall> found{};

  void consider(const Wall& w) {
    const sys_seconds a = instant_of(ctx, w);
    const sys_seconds e = span ? a + *span : a;
    const bool in = span ? (a < win_end && e > win_start) : (win_start <= a && a < win_end);
    if (in) found.emplace(a, w);
  }

  // The iterator compares wall readings: a UTC UNTIL is brought into the
  // series' own zone first.
  void localise_until(icalrecurrencetype& rule) const {
    if (!icaltime_is_null_time(rule.until) && icaltime_is_utc(rule.until) && !m.start.is_date &&
        m.start.zone.kind != Zone::Utc) {
      Wall u;
      u.t = wall_of(rule.until);
      u.zone.kind = Zone::Utc;
      Wall probe = m.start;
      probe.t = u.t;
      probe.t += seconds(offset_at_wall(ctx, probe));
      rule.until = ical_of(probe);
    } else if (!icaltime_is_null_time(rule.until)) {
      rule.until.zone = nullptr;
    }
  }

  // False when the rule costs more than its steps, the event's work or the
  // document's remainder allow.
  bool affordable(const icalrecurrencetype& rule, const std::optional<icaltimetype>& point) {
    // The periods libical walks from there to UNTIL, BY parts or not: a
    // sub-daily rule that needs more than the budget is left out before it
    // is walked (daily and weekly walks end at UNTIL within days).
    if (auto period = period_seconds(rule); period && *period < 86400) {
      long long periods = (wall_of(rule.until) - (point ? wall_of(*point) : m.start.t)).count() / *period;
      if (rule.count > 0 && !has_by_parts(rule)) periods = std::min<long long>(periods, rule.count);
      if (periods > opt.max_steps) return false;
    }
    if (!opt.count_work) return true;
    // Costed before it is walked: an event over its budget, or over what
    // the document has left for events that are not ordinary, is left out
    // having cost nothing.
    const long long cost = rule_work(rule, point ? wall_of(*point) : m.start.t);
    work = cost > opt.max_work - work ? opt.max_work + 1 : work + cost;
    if (work > opt.max_work) return false;
    if (work > ORDINARY_WORK) {
      if (work - charged > spending.document_left) return false;
      spending.document_left -= work - charged;
      charged = work;
    }
    spending.walked += cost;
    return true;
  }

  // False when the rule's instances cannot be counted within the bounds.
  bool walk_rule(icalrecurrencetype rule) {
    if (rule.freq == ICAL_NO_RECURRENCE) return true;
    localise_until(rule);
    if (impossible_month_days(rule) || impossible_set_positions(rule)) return true;
    const std::optional<OwnSet> own = take_set_positions(rule, m.start);
    if (own && own->positions.empty()) return true;
    if (auto least = plain_instances_at_least(rule, m.start, win_start, win_end);
        least && *least > static_cast<long long>(room))
      return false;
    // libical looks for the next instance however far off it lies, period
    // by period (a rule whose BY parts never match searches for centuries):
    // an UNTIL a day and a half past the window ends every search there.
    // A set made here needs the whole period that holds the window's end,
    // and its own UNTIL only after the positions picked.
    {
      Wall limit = m.start;
      limit.t = win_end + std::chrono::hours(38);
      if (own) limit.t += seconds(*period_seconds(rule));
      if (own || icaltime_is_null_time(rule.until) || wall_of(rule.until) > limit.t) rule.until = ical_of(limit);
    }
    // Ended before it starts (or starting after the window): no instances.
    if (wall_of(rule.until) < m.start.t || (own && own->until && *own->until < m.start.t)) return true;
    const seconds pad = span ? *span : seconds(0);
    // Start near the window rather than at DTSTART: a margin of three days
    // covers any zone offset between the wall reading and the instant.
    // A COUNT counts from DTSTART, also when it is applied here.
    const bool counted = own && own->count > 0;
    const auto point = !opt.from_dtstart && !counted
                           ? seek_point(rule, m.start, win_start - pad - std::chrono::hours(72))
                           : std::nullopt;
    if (!affordable(rule, point)) return false;
    icaltimetype first = ical_of(m.start);
    if (own) {
      // From the first day of DTSTART's period (or the seek point's): the
      // written-out BY parts keep every time of day the rule had.
      Wall from = m.start;
      from.t = period_start(*own, point ? wall_of(*point) : m.start.t);
      first = ical_of(from);
      first.is_date = m.start.is_date ? 1 : 0;
      first.hour = first.minute = first.second = 0;
    }
    std::unique_ptr<icalrecur_iterator, decltype(&icalrecur_iterator_free)> it(icalrecur_iterator_new(rule, first),
                                                                               &icalrecur_iterator_free);
    if (!it) return true;
    if (point && !own) icalrecur_iterator_set_start(it.get(), *point);
    return own ? walk_own_set(it.get(), *own) : walk_plain(it.get(), pad);
  }

  // A set made here: every candidate of the periods first, then the positions picked.
  bool walk_own_set(icalrecur_iterator* it, const OwnSet& own) {
    std::vector<sys_seconds> candidates;
    bool ended = false;
    for (long steps = 0; steps < opt.max_steps; ++steps) {
      const icaltimetype n = icalrecur_iterator_next(it);
      if (icaltime_is_null_time(n)) {
        ended = true;
        break;
      }
      candidates.push_back(wall_of(n));
    }
    if (!ended) return false;
    long long kept = 0;
    for (const sys_seconds t : picked(own, candidates)) {
      if (t < m.start.t) continue;
      if (own.until && t > *own.until) break;
      if (own.count > 0 && ++kept > own.count) break;
      Wall w = m.start;
      w.t = t;
      if (instant_of(ctx, w) >= win_end) break;
      consider(w);
      if (found.size() > room) return false;
    }
    return true;
  }

  bool walk_plain(icalrecur_iterator* it, seconds pad) {
    for (long steps = 0; steps < opt.max_steps; ++steps) {
      const icaltimetype n = icalrecur_iterator_next(it);
      if (icaltime_is_null_time(n)) return true;
      Wall w = m.start;
      w.t = wall_of(n);
      const sys_seconds a = instant_of(ctx, w);
      if (a >= win_end) return true;
      if (a + pad + std::chrono::hours(48) < win_start) continue;   // cheap skip far before the window
      consider(w);
      if (found.size() > room) return false;
    }
    return false;
  }

  void add_rdates() {
    for (icalproperty* rp = icalcomponent_get_first_property(m.comp, ICAL_RDATE_PROPERTY); rp;
         rp = icalcomponent_get_next_property(m.comp, ICAL_RDATE_PROPERTY)) {
      const icaldatetimeperiodtype v = icalproperty_get_rdate(rp);
      const icaltimetype t = icaltime_is_null_time(v.time) ? v.period.start : v.time;
      if (icaltime_is_null_time(t)) continue;
      Wall w = wall_from(ctx, rp, t);
      if (w.is_date != m.start.is_date) continue;
      consider(w);
    }
  }

  void remove_exdates() {
    for (icalproperty* xp = icalcomponent_get_first_property(m.comp, ICAL_EXDATE_PROPERTY); xp;
         xp = icalcomponent_get_next_property(m.comp, ICAL_EXDATE_PROPERTY)) {
      const icaltimetype t = icalproperty_get_exdate(xp);
      if (icaltime_is_null_time(t)) continue;
      const Wall w = wall_from(ctx, xp, t);
      if (w.is_date && !m.start.is_date) {
        // A date excludes every instance on that wall date.
        for (auto i = found.begin(); i != found.end();)
          i = std::chrono::floor<date::days>(i->second.t) == std::chrono::floor<date::days>(w.t) ? found.erase(i)
                                                                                                   : std::next(i);
      } else {
        found.erase(instant_of(ctx, w));
      }
    }
  }
};

// The master's instances in the window: (start instant, start wall), less
// the EXDATEs. Overridden instances are removed by the caller.
// None when a rule needs more than max_steps to cross the window, when the
// event's rules cost more than max_work or more than the document has left,
// or when it certainly has more instances in the window than `room`.
std::optional<std::map<sys_seconds, Wall>> instances(Context& ctx, const EventParts& m, sys_seconds win_start,
                                                     sys_seconds win_end, std::optional<seconds> span,
                                                     const ExpandOptions& opt, Spending& spending, std::size_t room) {
  ie_InstanceSearch search{ctx, m, win_start, win_end, span, opt, spending, room};
  bool recurring = false;
  for (icalproperty* rp = icalcomponent_get_first_property(m.comp, ICAL_RRULE_PROPERTY); rp;
       rp = icalcomponent_get_next_property(m.comp, ICAL_RRULE_PROPERTY)) {
    recurring = true;
    if (!search.walk_rule(icalproperty_get_rrule(rp))) return std::nullopt;
  }
  if (!recurring) search.consider(m.start);
  search.add_rdates();
  search.remove_exdates();
  return std::move(search.found);
}

struct Doc {
  icalcomponent* comp = nullptr;
  ~Doc() {
    if (comp) icalcomponent_free(comp);
  }
};

void parse_into(Doc& doc, std::string_view text) {
  const std::string owned(text);   // libical wants a terminated string
  doc.comp = icalparser_parse_string(owned.c_str());
  if (!doc.comp) throw IcalError("calendar text could not be read", "ParseError");
  if (icalcomponent_isa(doc.comp) != ICAL_VCALENDAR_COMPONENT) {
    // A document of several top-level components comes back wrapped.
    icalcomponent* inner = icalcomponent_get_first_component(doc.comp, ICAL_VCALENDAR_COMPONENT);
    if (!inner) throw IcalError("calendar text could not be read", "ParseError");
  }
}

void expand_doc(std::string_view text, Emitter& em) {
  Doc doc;
  parse_into(doc, text);
  std::vector<icalcomponent*> cals;
  if (icalcomponent_isa(doc.comp) == ICAL_VCALENDAR_COMPONENT) {
    cals.push_back(doc.comp);
  } else {
    for (icalcomponent* c = icalcomponent_get_first_component(doc.comp, ICAL_VCALENDAR_COMPONENT); c;
         c = icalcomponent_get_next_component(doc.comp, ICAL_VCALENDAR_COMPONENT))
      cals.push_back(c);
  }
  for (icalcomponent* vcal : cals) {
    em.ctx.vcal = vcal;
    em.ctx.zones.clear();
    // Group by UID, keeping the order of first appearance.
    std::vector<std::string> order;
    std::map<std::string, std::pair<std::optional<EventParts>, std::vector<std::pair<Wall, EventParts>>>> groups;
    for (icalcomponent* ev = icalcomponent_get_first_component(vcal, ICAL_VEVENT_COMPONENT); ev;
         ev = icalcomponent_get_next_component(vcal, ICAL_VEVENT_COMPONENT)) {
      auto parts = parts_of(em.ctx, ev);
      if (!parts) continue;
      const std::string uid = text_of(icalcomponent_get_uid(ev));
      auto [g, fresh] = groups.try_emplace(uid);
      if (fresh) order.push_back(uid);
      icalproperty* rid = icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY);
      if (rid) {
        const icaltimetype rt = icalproperty_get_recurrenceid(rid);
        g->second.second.emplace_back(wall_from(em.ctx, rid, rt), *parts);
      } else if (!g->second.first) {
        g->second.first = *parts;
      }
    }
    for (const auto& uid : order) {
      auto& [master, overrides] = groups[uid];
      std::vector<std::pair<sys_seconds, std::pair<Wall, EventParts>>> emits;   // by start, then emitted
      if (master && !master->cancelled) {
        std::optional<seconds> span;
        if (master->end) span = master->end->t - master->start.t;
        auto found = instances(em.ctx, *master, em.win_start, em.win_end, span, em.opt, em.spending, em.room());
        if (!found) {
          em.leave_out();
          continue;
        }
        auto& inst = *found;
        for (const auto& [rw, o] : overrides) {
          if (rw.is_date != master->start.is_date) continue;
          inst.erase(instant_of(em.ctx, rw));
        }
        for (const auto& [at, w] : inst) {
          EventParts p = *master;
          p.start = w;
          if (master->end) {
            Wall e = *master->end;
            e.t = w.t + *span;
            p.end = e;
          }
          emits.push_back({at, {w, p}});
        }
      }
      for (const auto& [rw, o] : overrides) {
        if (o.cancelled || !em.overlaps(o.start, o.end)) continue;
        emits.push_back({instant_of(em.ctx, o.start), {o.start, o}});
      }
      if (emits.size() > em.room()) {
        em.leave_out();
        continue;
      }
      std::stable_sort(emits.begin(), emits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [at, wp] : emits) em.emit(wp.second.comp, uid, wp.second.start, wp.second.end);
    }
  }
}

}  // namespace

std::vector<RawOccurrence> expand_ics_all(const std::vector<std::string>& documents, util::Instant start,
                                          util::Instant end, const ExpandOptions& options) {
  Context ctx;
  ctx.owner = date::locate_zone(options.zone);
  std::vector<RawOccurrence> out;
  std::size_t count = 0;
  Emitter em{ctx, std::chrono::floor<seconds>(start), std::chrono::floor<seconds>(end), options, out, count,
             Spending{options.max_document_work, 0}};
  for (const auto& d : documents) expand_doc(d, em);
  if (options.walked) *options.walked = em.spending.walked;
  return out;
}

std::vector<RawOccurrence> expand_ics(std::string_view document, util::Instant start, util::Instant end,
                                      const ExpandOptions& options) {
  return expand_ics_all({std::string(document)}, start, end, options);
}

void parse_ics_only(std::string_view document) {
  Doc doc;
  parse_into(doc, document);
}

}  // namespace kavio::calendar
