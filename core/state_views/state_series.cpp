/*
 * Turns stored health samples, activity events, daily features and state samples into chart series
 * and returns them in one JSON reply. build is the entry: it skips tables the database lacks, lets
 * each add_ helper append its series to a shared array, then sorts that array and works out `now`.
 * Most SQL reads go through bucketed, which drops unreadable rows and moves times onto the local
 * wall clock through a Wall. The helpers finish in _series, which orders the points and separates
 * equal times. A source without usable points adds no series.
 */
#include "state_views/state_series.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "context/epistemic.hpp"
#include "state_views/sensor_history.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"
#include "words/platform_words.hpp"

namespace kavio::state_views::state_series {

using nlohmann::ordered_json;
using Points = std::vector<std::pair<std::int64_t, double>>;

// The order here is also the display order: group_rank uses a group's position as the first sort
// key in build, so moving an entry moves its series in the reply.
const std::vector<std::string>& GROUPS() {
  static const std::vector<std::string> g{"Body", "Activity", "Sound", "Load", "Kavio reads"};
  return g;
}

// add_health walks this table, so a stored metric that is not listed gets no series. The last
// field picks how points are built, and any value other than hourly_mean, hourly_sum or sample
// falls through to the nightly branch.
const std::vector<HealthSeries>& HEALTH() {
  static const std::vector<HealthSeries> h{
      {"heart_rate", "Heart rate", "bpm", "hourly_mean"},
      {"heart_rate_variability", "Heart rate variability", "ms", "sample"},
      {"resting_heart_rate", "Resting heart rate", "bpm", "sample"},
      {"respiratory_rate", "Breathing rate", "/min", "sample"},
      {"steps", "Steps", "per hour", "hourly_sum"},
      {"flights_climbed", "Floors climbed", "per hour", "hourly_sum"},
      {"active_energy", "Active energy", "kcal/h", "hourly_sum"},
      {"sleep_asleep", "Sleep", "hours", "nightly"},
      {"time_in_daylight", "Time in daylight", "min", "hourly_sum"},
  };
  return h;
}

// Position matters: add_features files the first six entries under "Body" and the rest under
// "Load". A new entry placed among the first six pushes daylight_minutes into "Load" unless the
// bound there moves too.
const std::vector<Named>& FEATURES() {
  static const std::vector<Named> f{
      {"sleep_hours", "Sleep last night", "hours"},
      {"sleep_debt", "Sleep debt", "hours"},
      {"hrv_trend", "Heart rate variability trend", ""},
      {"resting_hr_dev", "Resting heart rate, change", "bpm"},
      {"movement_volume", "Movement", ""},
      {"daylight_minutes", "Daylight", "min"},
      {"doomscroll_opens", "Phone pickups for scrolling", "per day"},
      {"admin_backlog", "Admin waiting", "items"},
      {"promise_pressure", "Things promised, due soon", ""},
      {"calendar_density", "Calendar fullness", ""},
      {"evening_load", "Evening load", ""},
  };
  return f;
}

// Used just to look up labels. add_states also charts keys that are missing here, with the raw key
// as the label.
const std::vector<Named>& STATES() {
  static const std::vector<Named> s{
      {"interruptibility", "Free to be interrupted", "0–1"},
      {"overload_risk", "Overload risk", "0–1"},
      {"strain", "Strain", "0–1"},
      {"drift", "Drift from routine", "0–1"},
  };
  return s;
}

Wall::Wall(const std::string& zone) : tz_(date::locate_zone(zone)) {}

std::int64_t Wall::operator()(std::int64_t unix_seconds) {
  // The cached span is half-open, [begin_, end_). The starting values 1 and 0 describe an empty
  // span, so the first call looks up the zone whatever its argument.
  if (unix_seconds < begin_ || unix_seconds >= end_) {
    const auto* tz = static_cast<const date::time_zone*>(tz_);
    const date::sys_info info = tz->get_info(date::sys_seconds{std::chrono::seconds{unix_seconds}});
    begin_ = info.begin.time_since_epoch().count();
    end_ = info.end.time_since_epoch().count();
    offset_ = info.offset.count();
  }
  return unix_seconds + offset_;
}

// Floors instead of truncating, so half a second before 1970 becomes -1 and not 0. Each call
// builds its own Wall and looks the zone up again; loops should hold one Wall instead.
std::int64_t _wall(util::Instant instant, const std::string& zone) {
  return Wall(zone)(std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count());
}

std::optional<util::Instant> _parse(std::string_view text) { return util::parse_iso_instant(text, true); }

ordered_json _series(const std::string& key, const std::string& label, const std::string& unit,
                     const std::string& group, const std::string& kind, Points points, const std::string& fill) {
  // Must come before the loop below, which compares each time just with the one before it. Equal
  // times are ordered by value.
  std::sort(points.begin(), points.end());
  ordered_json list = ordered_json::array();
  std::int64_t prev = 0;
  bool first = true;
  for (auto& [t, v] : points) {
    // Compares with the already shifted time, so a push carries on through a run: 5, 5, 6 becomes
    // 5, 6, 7.
    if (!first && t <= prev) t = prev + 1;
    prev = t;
    first = false;
    // From 2^53 on every double is whole; the rounding helper's buffer does not hold the largest.
    list.push_back(ordered_json{{"t", t}, {"v", std::fabs(v) >= 9007199254740992.0 ? v : context::epistemic::round_to(v, 3)}});
  }
  return ordered_json{{"key", key},   {"label", label}, {"unit", unit},       {"group", group},
                      {"kind", kind}, {"fill", fill},   {"points", std::move(list)}};
}

Points _hourly(const std::vector<std::pair<util::Instant, double>>& rows, const std::string& kind,
               const std::string& zone) {
  std::map<std::int64_t, std::pair<double, int>> buckets;
  for (const auto& [t, v] : rows) {
    const std::int64_t s = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    // The double modulo floors towards the past for negative seconds as well: -1 gives a remainder
    // of 3599 and so lands in the bucket at -3600, where a plain % would give 0.
    auto& b = buckets[s - ((s % 3600) + 3600) % 3600];
    // For "count" the row's value is ignored. A kind that is neither "count" nor "mean" behaves as
    // "sum".
    b.first += kind == "count" ? 1.0 : v;
    ++b.second;
  }
  Wall wall(zone);
  Points out;
  // The map is keyed by UTC hour and the wall time is applied only here. Keying by wall time would
  // merge the two hours that read alike when clocks go back.
  for (const auto& [hour, b] : buckets) out.emplace_back(wall(hour), kind == "mean" ? b.first / b.second : b.first);
  return out;
}

namespace {

// A UTC hour (or other bucket) in SQL: unreadable times give NULL and are
// left out; SQLite reads "Z", offsets and bare times (as UTC) alike.
std::string bucket_sql(const std::string& column, int step) {
  // Both operands are integers, so the division drops the remainder: 7325 with step 3600 gives 2 *
  // 3600 = 7200. The column text is spliced into the statement, so it must be an SQL expression
  // fixed in code.
  return "(CAST(strftime('%s', " + column + ") AS INTEGER) / " + std::to_string(step) + ") * " +
         std::to_string(step);
}

// Rows of (bucket, value) read into points at the bucket's wall time.
Points bucketed(store::Db& con, const std::string& sql, const std::vector<store::Param>& params, Wall& wall) {
  // The caller's Wall is reused across rows; because the queries sort by time, neighbouring rows
  // mostly fall in the same offset span.
  Points out;
  auto stmt = con.prepare(sql);
  stmt.bind_all(params);
  while (stmt.step()) {
    // An unreadable time shows up as a NULL bucket. It can get this far because the EARLIEST
    // filter compares text, and a word such as "garbage" sorts after "2000".
    if (stmt.is_null(0) || stmt.is_null(1)) continue;
    const auto b = std::get<std::int64_t>(stmt.value(0));
    // SQLite types each value on its own: AVG gives a real, while COUNT and a SUM of integers give
    // an integer. Text becomes NAN and is dropped by the isfinite test.
    const auto v = stmt.value(1);
    const double d = std::holds_alternative<double>(v) ? std::get<double>(v)
                     : std::holds_alternative<std::int64_t>(v) ? static_cast<double>(std::get<std::int64_t>(v))
                                                              : NAN;
    if (std::isfinite(d)) out.emplace_back(wall(b), d);
  }
  return out;
}

// Midnight of a YYYY-MM-DD day, or INT64_MIN when it cannot be read. The day is already a calendar
// date, so no zone is applied: "2026-03-02" is day 20514 and gives 1772409600, directly on the
// wall-clock axis the points use.
std::int64_t day_midnight(const std::string& day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return INT64_MIN;
  int y = 0, m = 0, d = 0;
  if (std::sscanf(day.c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3) return INT64_MIN;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)},
                                 date::day{static_cast<unsigned>(d)}};
  // The scan accepts numbers that form no real date, such as 2026-02-30; ok() turns those away.
  if (!ymd.ok()) return INT64_MIN;
  return date::sys_days{ymd}.time_since_epoch().count() * 86400LL;
}

void add_health(store::Db& con, const std::string& zone, ordered_json& series) {
  Wall wall(zone);
  // Listing the stored metrics first saves running a grouped query for each metric the database
  // does not hold.
  std::vector<std::string> stored;
  for (const auto& r : con.query("SELECT DISTINCT metric FROM health_samples"))
    if (const auto m = r.opt_text("metric")) stored.push_back(*m);
  for (const auto& h : HEALTH()) {
    if (std::find(stored.begin(), stored.end(), h.metric) == stored.end()) continue;
    const std::string c = h.construction;
    Points pts;
    // A sample counts wholly in the UTC hour in which it starts, even when it runs on into the
    // next.
    if (c == "hourly_mean" || c == "hourly_sum") {
      pts = bucketed(con,
                     "SELECT " + bucket_sql("ts_start", 3600) + " AS b, " + (c == "hourly_mean" ? "AVG" : "SUM") +
                         "(value) FROM health_samples WHERE metric = ? AND ts_start >= ? GROUP BY b ORDER BY b",
                     {h.metric, EARLIEST}, wall);
    } else if (c == "sample") {
      pts = bucketed(con,
                     "SELECT CAST(strftime('%s', ts_start) AS INTEGER), value FROM health_samples "
                     "WHERE metric = ? AND ts_start >= ? ORDER BY ts_start",
                     {h.metric, EARLIEST}, wall);
    } else {
      // Nightly: hours asleep summed per quarter hour of the end (every zone
      // offset is a whole number of quarter hours), then per local date.
      const std::string end = "COALESCE(ts_end, ts_start)";
      // The stored value is not used; the hours come from the two timestamps. 22:00Z to 06:00Z
      // adds 8 hours to the quarter starting 06:00Z, so the whole night counts for the date on
      // which it ends.
      Points quarters = bucketed(
          con,
          "SELECT " + bucket_sql(end, 900) + " AS b, SUM((julianday(" + end + ") - julianday(ts_start)) * 24.0) " +
              "FROM health_samples WHERE metric = ? AND ts_start >= ? AND julianday(" + end +
              ") > julianday(ts_start) GROUP BY b ORDER BY b",
          {h.metric, EARLIEST}, wall);
      std::map<std::int64_t, double> nights;
      for (const auto& [t, v] : quarters) {
        // t is already wall time, so flooring to 86400 gives local midnight. The quarter-hour step
        // matters for zones such as UTC+5:45, where midnight falls at 18:15 UTC, inside a UTC
        // hour.
        const std::int64_t day = t - ((t % 86400) + 86400) % 86400;
        nights[day] += v;
      }
      for (const auto& [d, v] : nights) pts.emplace_back(d, v);
    }
    if (pts.empty()) continue;
    // An hour without rows adds up to nothing, so sums are marked "zero". A missing mean, reading
    // or night is unknown and is marked "gap".
    const bool sum = c == "hourly_sum";
    series.push_back(_series(std::string("health:") + h.metric, h.label, h.unit, "Body", "measured", std::move(pts),
                             sum ? "zero" : "gap"));
  }
}

// One activity query as data. table, column and where are pasted into the SQL, and where is
// followed by AND, so it can't be empty: "1" stands for no condition.
struct Activity {
  const char* key;
  const char* label;
  const char* table;
  const char* column;
  const char* where;
};

void add_activity(store::Db& con, const std::string& zone, ordered_json& series) {
  static const std::vector<Activity> acts{
      {"activity:messages_sent", "Messages you sent", "messages", "ts", "is_from_me = 1 AND is_bulk = 0"},
      {"activity:messages_received", "Messages to you", "messages", "ts",
       "is_from_me = 0 AND is_bulk = 0 AND conversation_kind = 'direct'"},
      {"activity:web", "Web pages opened", "browser_visits", "ts", "1"},
      {"activity:phone_motion", "Phone movement changes", "phone_events", "ts", "event = 'motion'"},
      {"activity:talk", "Talks with Kavio", "chat_turns", "created_at", "1"},
      {"activity:mac", "Mac app switches", "device_context_events", "ts", "kind = 'app_foreground'"},
  };
  Wall wall(zone);
  for (const auto& a : acts) {
    // Checked per entry because the activities live in different tables; build therefore calls
    // this helper without a check of its own.
    if (!con.has_table(a.table)) continue;
    const std::string col = a.column;
    Points pts = bucketed(con,
                          "SELECT " + bucket_sql(col, 3600) + " AS b, COUNT(*) FROM " + a.table + " WHERE " + a.where +
                              " AND " + col + " >= ? GROUP BY b ORDER BY b",
                          {EARLIEST}, wall);
    if (pts.empty()) continue;
    series.push_back(_series(a.key, platform::words::localize(a.label), "per hour", "Activity", "measured", std::move(pts), "zero"));
  }
}

void add_features(store::Db& con, ordered_json& series) {
  for (std::size_t i = 0; i < FEATURES().size(); ++i) {
    const auto& f = FEATURES()[i];
    Points pts;
    // A feature may be stored for several windows on one day. The smallest window name, compared
    // as text across the feature's whole history, is the one charted: "24h" comes before "7d".
    // Days stored only under another window get no point.
    for (const auto& r : con.query(
             "SELECT day, value FROM feature_history WHERE name = ?1 AND \"window\" = "
             "(SELECT MIN(\"window\") FROM feature_history WHERE name = ?1) ORDER BY day",
             {f.name})) {
      const auto* day = r.find("day");
      const auto* v = r.find("value");
      if (!day || !std::holds_alternative<std::string>(*day)) continue;
      const std::int64_t t = day_midnight(std::get<std::string>(*day));
      double d = NAN;
      if (std::holds_alternative<double>(*v)) d = std::get<double>(*v);
      if (std::holds_alternative<std::int64_t>(*v)) d = static_cast<double>(std::get<std::int64_t>(*v));
      if (t == INT64_MIN || !std::isfinite(d)) continue;
      pts.emplace_back(t, d);
    }
    if (pts.empty()) continue;
    // The index is the position in FEATURES, so 5 (daylight_minutes) is still "Body" and 6
    // (doomscroll_opens) is the first under "Load".
    series.push_back(_series(std::string("feature:") + f.name, f.label, f.unit, i < 6 ? "Body" : "Load", "analysed",
                             std::move(pts), "gap"));
  }
}

void add_states(store::Db& con, const std::string& zone, ordered_json& series) {
  Wall wall(zone);
  std::map<std::string, Points> by_key;
  std::vector<std::string> order;
  auto stmt = con.prepare(
      "SELECT state_key, CAST(strftime('%s', ts) AS INTEGER), value FROM state_samples "
      "WHERE ts >= ? ORDER BY state_key, ts");
  stmt.bind(1, EARLIEST);
  while (stmt.step()) {
    if (stmt.is_null(0) || stmt.is_null(1) || stmt.is_null(2)) continue;
    const auto key = std::get<std::string>(stmt.value(0));
    const auto v = stmt.value(2);
    const double d = std::holds_alternative<double>(v) ? std::get<double>(v)
                     : std::holds_alternative<std::int64_t>(v) ? static_cast<double>(std::get<std::int64_t>(v))
                                                              : NAN;
    if (!std::isfinite(d)) continue;
    // A key is noted only once it has a finite value, so the loop below meets no empty series.
    if (!by_key.count(key)) order.push_back(key);
    by_key[key].emplace_back(wall(std::get<std::int64_t>(stmt.value(1))), d);
  }
  for (const auto& key : order) {
    std::string label = key;
    for (const auto& s : STATES())
      if (key == s.name) label = s.label;
    series.push_back(_series("state:" + key, label, "0–1", "Kavio reads", "analysed", std::move(by_key[key]), "gap"));
  }
}

// A group that GROUPS does not list ranks one past the end and sorts last.
std::size_t group_rank(const ordered_json& s) {
  const auto g = s.value("group", "");
  const auto it = std::find(GROUPS().begin(), GROUPS().end(), g);
  return static_cast<std::size_t>(it - GROUPS().begin());
}

// Gives acoustic series a fixed order. Every other series gets the same rank, 6, so the comparison
// in build moves on to the label.
std::size_t acoustic_rank(const ordered_json& s) {
  static const std::vector<std::string> metrics{"rms_dbfs",     "peak_dbfs",    "variation_db",
                                                "low_fraction", "mid_fraction", "high_fraction"};
  const std::string key = s.value("key", "");
  const std::string prefix = "sensor:acoustic:";
  if (key.rfind(prefix, 0) != 0) return metrics.size();
  const auto it = std::find(metrics.begin(), metrics.end(), key.substr(prefix.size()));
  return static_cast<std::size_t>(it - metrics.begin());
}

}  // namespace

ordered_json build(store::Db& con, const ordered_json& cfg, const util::Clock* clock) {
  const std::string zone = util::configured_zone(cfg);
  ordered_json series = ordered_json::array();
  // Stays empty when the sensor table is absent; the reply then has no "sources" or
  // "capture_events" at all.
  std::optional<ordered_json> status;
  if (con.has_table("sensor_measurements")) {
    for (auto& s : sensor_history::series(con, zone)) series.push_back(std::move(s));
    status = sensor_history::status(con, zone);
  }
  if (con.has_table("health_samples")) add_health(con, zone, series);
  add_activity(con, zone, series);
  if (con.has_table("feature_history")) add_features(con, series);
  if (con.has_table("state_samples")) add_states(con, zone, series);

  std::vector<ordered_json> sorted(series.begin(), series.end());
  // Compares group, then acoustic metric, then label. The sort is stable, so series equal in all
  // three keep the order in which they were added.
  std::stable_sort(sorted.begin(), sorted.end(), [](const ordered_json& a, const ordered_json& b) {
    const auto ga = group_rank(a), gb = group_rank(b);
    if (ga != gb) return ga < gb;
    const auto ma = acoustic_rank(a), mb = acoustic_rank(b);
    if (ma != mb) return ma < mb;
    return a.value("label", "") < b.value("label", "");
  });

  std::int64_t now = 0;
  if (clock) {
    // Converted to wall time so that `now` lies on the same axis as the points.
    now = _wall(clock->now(), zone);
  } else {
    for (const auto& s : sorted)
      if (!s["points"].empty()) now = std::max(now, s["points"].back()["t"].get<std::int64_t>());
  }
  ordered_json out{{"series", ordered_json(sorted)}, {"groups", GROUPS()}, {"timezone", zone}, {"now", now}};
  if (status) {
    out["sources"] = (*status)["sources"];
    out["capture_events"] = (*status)["capture_events"];
  }
  return out;
}

}  // namespace kavio::state_views::state_series
