/*
 * Turns stored samples, phone events, promises, messages and calendar entries into one number per
 * feature and window. compute_features freezes the clock, walks the FEATURES() table in order and
 * lets each function return a number or nothing, then writes or deletes the matching rows under a
 * single commit. The functions share helpers that cut time into local days or 15:00-to-15:00
 * nights and hand the bounds to SQL as UTC text. Several of them first test whether their source
 * has delivered a row, so that a real zero stays distinct from missing data.
 */
#include "features/features.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "promises/promises.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"

namespace kavio::features {

namespace {

using Json = nlohmann::ordered_json;
using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// SQL compares these bounds with stored timestamps as text, so both sides need the same UTC form
// for text order to follow time order.
std::string iso(util::Instant t) { return util::iso_utc(t); }

// Subtracting on sys_days carries over month and year ends: 1 March 2026 minus one day is 28
// February.
year_month_day minus_days(year_month_day d, int n) { return year_month_day{sys_days{d} - days{n}}; }

struct Today {
  std::string zone;
  util::Instant now;
  year_month_day day;
};

Today today(const Json& cfg, const util::Clock& clock) {
  Today t{util::configured_zone(cfg), clock.now(), {}};
  // The day comes from the same reading of the clock as now, so the two cannot fall on different
  // sides of midnight.
  t.day = local_date(t.now, t.zone);
  return t;
}

// [local midnight of today - (n - 1), local midnight after today).
std::pair<std::string, std::string> last_days(const Today& t, int n) {
  // In Oslo on 15 June 2026 with n = 7 this spans 2026-06-08T22:00:00Z to 2026-06-15T22:00:00Z,
  // seven calendar days with today included.
  return {iso(util::local_day_bounds(minus_days(t.day, n - 1), t.zone).first),
          iso(util::local_day_bounds(t.day, t.zone).second)};
}

// Per-day totals (or means) of the n local days ending today, today first,
// keeping only days that hold a sample; `first` are those among the first
// `first_days` days of the walk.
std::vector<double> daily(store::Db& con, const std::string& metric, const Today& t, int n, bool mean,
                          std::vector<double>* first = nullptr, int first_days = 0) {
  std::vector<double> out;
  auto st = con.prepare(
      "SELECT total(value), count(*) FROM health_samples WHERE metric = ? AND ts_start >= ? AND ts_start < ?");
  for (int i = 0; i < n; ++i) {
    const auto [lo, hi] = util::local_day_bounds(minus_days(t.day, i), t.zone);
    // One prepared statement serves the whole loop, so it has to be reset before new bounds are
    // bound.
    st.reset();
    st.bind_all({metric, iso(lo), iso(hi)});
    if (!st.step()) continue;
    const double sum = st.get_double(0);
    const auto count = st.get_int(1);
    // total() yields 0 for an empty day as well as for samples that add up to 0; only the count
    // tells them apart.
    if (count == 0) continue;
    const double v = mean ? sum / static_cast<double>(count) : sum;
    out.push_back(v);
    // i counts calendar days, not days found. A gap among the recent days shrinks `first` instead
    // of pulling in an older day.
    if (first && i < first_days) first->push_back(v);
  }
  return out;
}

// Needs at least one element, since an empty vector would divide 0 by 0. Callers check the size
// first.
double mean_of(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

// Takes a copy because sorting reorders it. The vector must not be empty; an even count averages
// the two middle values.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

long long count_metric(store::Db& con, const std::string& metric, const std::string& lo, const std::string& hi) {
  return _sum_metric(con, metric, lo, hi).second;
}

// The 48-hour check only decides between nothing and a number; the number is the sum over last
// night's window. Samples that are recent but outside that window therefore give 0, not nothing.
std::optional<double> sleep_hours(store::Db& con, const Json& cfg, const util::Clock& clock) {
  const auto t = today(cfg, clock);
  const auto recent = con.scalar_int(
      "SELECT count(*) FROM health_samples WHERE metric = 'sleep_asleep' AND ts_start >= ? AND ts_start <= ?",
      {iso(t.now - std::chrono::hours(48)), iso(t.now)});
  if (recent.value_or(0) == 0) return std::nullopt;
  const auto [lo, hi] = _night_window(t.day, t.zone);
  return _sum_metric(con, "sleep_asleep", iso(lo), iso(hi)).first;
}

// Debt is the gap between the median night of the last 30 and the mean of the last 7, times 7.
// With 23 nights of 7.5 and 7 of 7.0 that is (7.5 - 7.0) * 7 = 3.5. The recent nights are part of
// the baseline too, and sleeping more than usual is floored at 0.
std::optional<double> sleep_debt(store::Db& con, const Json& cfg, const util::Clock& clock) {
  const auto t = today(cfg, clock);
  std::vector<double> base, recent;
  auto st = con.prepare(
      "SELECT total(value), count(*) FROM health_samples WHERE metric = 'sleep_asleep' AND ts_start >= ? AND ts_start < ?");
  for (int i = 0; i < BASELINE_DAYS; ++i) {
    const auto [lo, hi] = _night_window(minus_days(t.day, i), t.zone);
    st.reset();
    st.bind_all({iso(lo), iso(hi)});
    // A night without samples is skipped; counting it as 0 hours would pull both figures down.
    if (!st.step() || st.get_int(1) == 0) continue;
    base.push_back(st.get_double(0));
    if (i < RECENT_DAYS) recent.push_back(st.get_double(0));
  }
  if (static_cast<int>(base.size()) < MIN_BASELINE_DAYS || static_cast<int>(recent.size()) < MIN_RECENT_DAYS)
    return std::nullopt;
  return std::max(0.0, (median_of(base) - mean_of(recent)) * RECENT_DAYS);
}

// (m7, m30) of daily means, or none below the minimum days.
std::optional<std::pair<double, double>> trend(store::Db& con, const std::string& metric, const Today& t) {
  std::vector<double> recent;
  const auto base = daily(con, metric, t, BASELINE_DAYS, true, &recent, RECENT_DAYS);
  if (static_cast<int>(base.size()) < MIN_BASELINE_DAYS || static_cast<int>(recent.size()) < MIN_RECENT_DAYS)
    return std::nullopt;
  return std::make_pair(mean_of(recent), mean_of(base));
}

std::optional<double> hrv_trend(store::Db& con, const Json& cfg, const util::Clock& clock) {
  const auto m = trend(con, "heart_rate_variability", today(cfg, clock));
  // The 30-day mean is the divisor below, so a mean of 0 gives no trend.
  if (!m || m->second == 0) return std::nullopt;
  return (m->first - m->second) / m->second * 100.0;
}

std::optional<double> resting_hr_dev(store::Db& con, const Json& cfg, const util::Clock& clock) {
  const auto m = trend(con, "resting_heart_rate", today(cfg, clock));
  if (!m) return std::nullopt;
  // A plain difference in the metric's own unit, so a zero mean needs no special case here.
  return m->first - m->second;
}

std::optional<double> movement_today(store::Db& con, const Json& cfg, const util::Clock& clock) {
  const auto t = today(cfg, clock);
  const auto [lo, hi] = last_days(t, 1);
  const auto [sum, n] = _sum_metric(con, "step_count", lo, hi);
  if (n == 0) return std::nullopt;
  return sum;
}

// Averages daily totals over the days that hold samples: a single day of 4000 steps gives 4000,
// not 4000 / 7.
std::optional<double> week_mean(store::Db& con, const std::string& metric, const Json& cfg, const util::Clock& clock) {
  const auto v = daily(con, metric, today(cfg, clock), RECENT_DAYS, false);
  if (v.empty()) return std::nullopt;
  return mean_of(v);
}

std::optional<double> gym_sessions(store::Db& con, const Json& cfg, const util::Clock& clock) {
  // One workout of whatever age is enough to make an empty week count as 0.
  if (!con.query_one("SELECT 1 FROM health_samples WHERE metric = 'workout' LIMIT 1")) return std::nullopt;
  const auto [lo, hi] = last_days(today(cfg, clock), RECENT_DAYS);
  return static_cast<double>(count_metric(con, "workout", lo, hi));
}

std::optional<double> routine_break_gym(store::Db& con, const Json& cfg, const util::Clock& clock) {
  const auto t = today(cfg, clock);
  const auto [lo30, hi30] = last_days(t, BASELINE_DAYS);
  const auto w = count_metric(con, "workout", lo30, hi30);
  if (w < MIN_GYM_BASELINE) return std::nullopt;
  const auto [lo7, hi7] = last_days(t, RECENT_DAYS);
  const auto week = count_metric(con, "workout", lo7, hi7);
  // Expected sessions for a week minus those done: 30 workouts in 30 days with 3 this week give 30
  // * 7 / 30 - 3 = 4. The cast keeps the division from truncating, and a busier week than usual is
  // floored at 0.
  return std::max(0.0, static_cast<double>(w) * RECENT_DAYS / BASELINE_DAYS - static_cast<double>(week));
}

std::optional<double> doomscroll_opens(store::Db& con, const Json& cfg, const util::Clock& clock) {
  // A phone event of whatever kind shows that the phone reports, so no app_open today then means
  // 0.
  if (!con.query_one("SELECT 1 FROM phone_events LIMIT 1")) return std::nullopt;
  const auto [lo, hi] = last_days(today(cfg, clock), 1);
  return static_cast<double>(
      con.scalar_int("SELECT count(*) FROM phone_events WHERE event = 'app_open' AND ts >= ? AND ts < ?", {lo, hi})
          .value_or(0));
}

// Promise writers store UTC text; a due time without an offset reads as UTC.
std::vector<std::optional<util::Instant>> open_due_times(store::Db& con) {
  // Each open promise yields one entry, left empty when due_by is missing or not text, because
  // promise_pressure gives undated promises points too.
  std::vector<std::optional<util::Instant>> out;
  for (const auto& p : promises::open_promises(con)) {
    std::optional<util::Instant> due;
    if (p.contains("due_by") && p["due_by"].is_string()) due = util::parse_iso_instant(p["due_by"].get<std::string>(), true);
    out.push_back(due);
  }
  return out;
}

// Adds promises already due to unprocessed messages. It has no nothing case, so an empty database
// stores 0.
std::optional<double> admin_backlog(store::Db& con, const Json&, const util::Clock& clock) {
  const auto now = clock.now();
  double n = 0;
  for (const auto& due : open_due_times(con))
    if (due && *due <= now) ++n;
  n += static_cast<double>(con.scalar_int("SELECT count(*) FROM messages WHERE processed = 0").value_or(0));
  return n;
}

// Both limits are inclusive: due in exactly 48 hours scores 2, in exactly 7 days 1. Anything later
// scores 0.5, the same as undated.
std::optional<double> promise_pressure(store::Db& con, const Json&, const util::Clock& clock) {
  const auto now = clock.now();
  double points = 0;
  for (const auto& due : open_due_times(con)) {
    if (!due) points += 0.5;
    else if (*due <= now) points += 3;
    else if (*due <= now + std::chrono::hours(48)) points += 2;
    else if (*due <= now + std::chrono::hours(24 * 7)) points += 1;
    else points += 0.5;
  }
  return points;
}

// Start instants of calendar events from now to the end of local day today + 6.
std::vector<util::Instant> week_events(store::Db& con, const Today& t) {
  const auto end = util::local_day_bounds(year_month_day{sys_days{t.day} + days{6}}, t.zone).second;
  std::vector<util::Instant> out;
  // The text bounds are widened by a day so that a start stored with an
  // offset is still seen; the exact test is on the instant.
  for (const auto& r : con.query("SELECT ts FROM events WHERE source = 'calendar' AND ts >= ? AND ts < ?",
                                 {iso(t.now - days{1}), iso(end + days{1})})) {
    const auto at = util::parse_iso_instant(r.get_text("ts"), true);
    // An event starting exactly now counts; one that has already begun does not.
    if (at && *at >= t.now && *at < end) out.push_back(*at);
  }
  return out;
}

std::optional<double> calendar_density(store::Db& con, const Json& cfg, const util::Clock& clock) {
  if (!_calendar_ever_synced(con)) return std::nullopt;
  // Divides by 7 whatever is left of today, so three upcoming events give 3 / 7.
  return static_cast<double>(week_events(con, today(cfg, clock)).size()) / RECENT_DAYS;
}

std::optional<double> evening_load(store::Db& con, const Json& cfg, const util::Clock& clock) {
  if (!_calendar_ever_synced(con)) return std::nullopt;
  const auto t = today(cfg, clock);
  std::set<int> evenings;
  for (const auto& at : week_events(con, t)) {
    const auto local = util::to_local(at, t.zone).wall;
    const auto day = std::chrono::floor<days>(local);
    const auto tod = local - day;
    // The set is keyed by local day number, so two events on one evening count once. The start
    // alone decides: 18:00 is in, 23:00 is out.
    if (tod >= EVENING_START && tod < EVENING_END) evenings.insert(static_cast<int>(day.time_since_epoch().count()));
  }
  return static_cast<double>(evenings.size());
}

}  // namespace

// Floors the local wall time, not the UTC one: 22:30Z on 14 June is already 15 June in Oslo.
year_month_day local_date(util::Instant t, const std::string& zone) {
  return year_month_day{sys_days{std::chrono::floor<days>(util::to_local(t, zone).wall).time_since_epoch()}};
}

util::Instant local_to_utc(year_month_day d, std::chrono::seconds time_of_day, const std::string& zone) {
  const date::time_zone* tz = date::locate_zone(zone);
  const date::local_seconds wall{(sys_days{d}.time_since_epoch() + time_of_day)};
  const auto info = tz->get_info(wall);
  // For a skipped time, info.first is the offset before the change: 02:30 on 29 March 2026 in Oslo
  // uses +01:00 and becomes 01:30Z.
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::sys_seconds{wall.time_since_epoch() - info.first.offset});
}

// One night's end is the next night's start, so a sample's start falls in one night only. Sleep
// begun at 23:00 on the 14th belongs to the 15th.
std::pair<util::Instant, util::Instant> _night_window(year_month_day d, const std::string& zone) {
  const std::chrono::seconds afternoon = std::chrono::hours(15);
  return {local_to_utc(minus_days(d, 1), afternoon, zone), local_to_utc(d, afternoon, zone)};
}

std::pair<double, long long> _sum_metric(store::Db& con, const std::string& metric, const std::string& lo,
                                         const std::string& hi) {
  auto r = con.query_one(
      "SELECT total(value) AS s, count(*) AS n FROM health_samples WHERE metric = ? AND ts_start >= ? AND ts_start < ?",
      {metric, lo, hi});
  // An aggregate without GROUP BY returns one row even when nothing matches, which is why r is
  // read without a check.
  return {r->get_double("s"), r->get_int("n")};
}

std::optional<double> _mean_metric(store::Db& con, const std::string& metric, const std::string& lo,
                                   const std::string& hi) {
  const auto [sum, n] = _sum_metric(con, metric, lo, hi);
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

// A heartbeat row is enough even with no events, so an empty calendar gives 0 instead of nothing.
bool _calendar_ever_synced(store::Db& con) {
  if (con.query_one("SELECT 1 FROM heartbeats WHERE connector = 'calendar'")) return true;
  return con.query_one("SELECT 1 FROM events WHERE source = 'calendar' LIMIT 1").has_value();
}

// Name and window together key the stored rows. compute_features deletes only for entries listed
// here, so renaming one leaves its old row behind.
const std::vector<FeatureEntry>& FEATURES() {
  static const std::vector<FeatureEntry> entries{
      {"sleep_hours", "24h", sleep_hours},
      {"sleep_debt", "7d", sleep_debt},
      {"hrv_trend", "7d", hrv_trend},
      {"resting_hr_dev", "7d", resting_hr_dev},
      {"movement_volume", "24h", movement_today},
      {"movement_volume", "7d",
       [](store::Db& con, const Json& cfg, const util::Clock& clock) { return week_mean(con, "step_count", cfg, clock); }},
      {"daylight_minutes", "7d",
       [](store::Db& con, const Json& cfg, const util::Clock& clock) {
         return week_mean(con, "time_in_daylight", cfg, clock);
       }},
      {"gym_sessions", "7d", gym_sessions},
      {"routine_break_gym", "7d", routine_break_gym},
      {"doomscroll_opens", "24h", doomscroll_opens},
      {"admin_backlog", "24h", admin_backlog},
      {"promise_pressure", "24h", promise_pressure},
      {"calendar_density", "7d", calendar_density},
      {"evening_load", "7d", evening_load},
  };
  return entries;
}

int compute_features(store::Db& con, const Json& cfg, const util::Clock& clock) {
  const util::FixedClock run_clock(clock.now());   // one instant serves the whole run
  const auto t = today(cfg, run_clock);
  const std::string day = date::format("%F", sys_days{t.day});
  const std::string computed_at = iso(t.now);
  int written = 0;
  try {
    for (const auto& e : FEATURES()) {
      const auto v = e.fn(con, cfg, run_clock);
      if (!v) {
        // Only the current value goes; feature_history is untouched, and a deletion does not add
        // to the returned count.
        con.exec("DELETE FROM features WHERE name = ? AND \"window\" = ?", {e.name, e.window});
        continue;
      }
      con.exec(
          "INSERT INTO features (name, \"window\", value, computed_at) VALUES (?, ?, ?, ?) "
          "ON CONFLICT(name, \"window\") DO UPDATE SET value = excluded.value, computed_at = excluded.computed_at",
          {e.name, e.window, *v, computed_at});
      // The local day is stored with the row, and a later run on that day replaces it, so history
      // keeps the day's last value.
      con.exec(
          "INSERT OR REPLACE INTO feature_history (name, day, \"window\", value, computed_at) VALUES (?, ?, ?, ?, ?)",
          {e.name, day, e.window, *v, computed_at});
      ++written;
    }
    con.commit();
  } catch (...) {
    // One failing feature undoes the writes of the features before it, and the caller still gets
    // the exception.
    con.rollback();
    throw;
  }
  return written;
}

}  // namespace kavio::features
