/*
 * Turns raw sensor rows into bucketed chart series, and reports for each sense when it was last
 * observed and last received. The measurement table drives the series: it fixes their order, the
 * JSON paths used in the SQL, and their labels and units. For each kind the code measures the time
 * span, picks a bucket width, lets SQLite aggregate every metric in one pass, and converts bucket
 * starts to local wall time. Mac samples follow the same path from their own table. The status
 * part runs its queries only against tables that exist and compares the results as instants.
 */
#include "state_views/sensor_history.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "state_views/state_series.hpp"
#include "store/db.hpp"
#include "words/platform_words.hpp"

namespace kavio::state_views::sensor_history {

using nlohmann::ordered_json;

// Rows of one kind must stay next to each other: the series builder starts a new kind whenever the
// name differs from the previous row, so a split kind would be queried and emitted twice. Metric
// names are pasted into SQL as JSON paths, so they have to remain plain literals. Kind and metric
// together form the series key.
const std::vector<Measurement>& MEASUREMENTS() {
  static const std::vector<Measurement> m{
      {"acoustic", "rms_dbfs", "Microphone average level", "dBFS", "Sound"},
      {"acoustic", "peak_dbfs", "Microphone peak level", "dBFS", "Sound"},
      {"acoustic", "variation_db", "Sound level variation", "dB", "Sound"},
      {"acoustic", "low_fraction", "Low-frequency energy · below 300 Hz", "fraction", "Sound"},
      {"acoustic", "mid_fraction", "Mid-frequency energy · 300–3,000 Hz", "fraction", "Sound"},
      {"acoustic", "high_fraction", "High-frequency energy · above 3,000 Hz", "fraction", "Sound"},
      {"location", "accuracy", "Location accuracy radius", "m", "Activity"},
      {"location", "altitude", "Phone altitude", "m", "Activity"},
      {"location", "vertical_accuracy", "Altitude accuracy", "m", "Activity"},
      {"location", "speed", "Phone speed", "m/s", "Activity"},
      {"location", "course", "Phone course", "degrees", "Activity"},
      {"motion", "confidence", "Phone movement confidence", "0 low · 2 high", "Activity"},
      {"motion", "stationary", "Phone reports stationary", "0 no · 1 yes", "Activity"},
      {"motion", "walking", "Phone reports walking", "0 no · 1 yes", "Activity"},
      {"motion", "running", "Phone reports running", "0 no · 1 yes", "Activity"},
      {"motion", "cycling", "Phone reports cycling", "0 no · 1 yes", "Activity"},
      {"motion", "automotive", "Phone reports vehicle motion", "0 no · 1 yes", "Activity"},
      {"motion", "unknown", "Phone movement uncertain", "0 no · 1 yes", "Activity"},
      {"battery", "level", "Phone battery", "%", "Activity"},
      {"battery", "charging", "Phone charging", "0 off · 1 on", "Activity"},
  };
  return m;
}

// A span of 30,000 seconds divides into 3,000 tens and keeps the 10-second width; 30,010 gives
// 3,001 and moves on to 60. One week, 604,800 seconds, is too long for 60 (10,080 buckets) and
// gets 300 (2,016). The widths must stay in rising order, because the first that fits wins.
long long step_for_span(long long span) {
  for (long long step : {10LL, 60LL, 300LL, 3600LL, 86400LL})
    if (span / step <= 3000) return step;
  // Reached by spans of more than 3,000 days, which therefore get more than 3,000 points.
  return 86400;
}

namespace {

using Points = std::vector<std::pair<std::int64_t, double>>;

// AVG yields a real, while MAX keeps an integer as an integer, so both types have to be accepted.
// NULL, from a bucket without usable values, gives none.
std::optional<double> number(const store::Value& v) {
  if (std::holds_alternative<double>(v)) return std::get<double>(v);
  if (std::holds_alternative<std::int64_t>(v)) return static_cast<double>(std::get<std::int64_t>(v));
  return std::nullopt;
}

// Adds the bucket width to the finished series, so whoever draws it can tell a normal distance
// between points from missing data.
ordered_json item(const std::string& key, const std::string& label, const std::string& unit,
                  const std::string& group, Points pts, long long step) {
  ordered_json s = state_series::_series(key, label, unit, group, "measured", std::move(pts), "gap");
  s["step"] = step;
  return s;
}

}  // namespace

std::vector<ordered_json> series(store::Db& con, const std::string& zone) {
  std::vector<ordered_json> out;
  state_series::Wall wall(zone);
  std::vector<std::string> kinds;
  for (const auto& m : MEASUREMENTS())
    if (kinds.empty() || kinds.back() != m.kind) kinds.push_back(m.kind);
  for (const auto& kind : kinds) {
    // Unreadable times become NULL, which MIN and MAX ignore. The aggregate returns a row even
    // when the kind has no data, so the null test below is what skips an empty kind.
    const auto span = con.query_one(
        "SELECT MIN(CAST(strftime('%s', ts_start) AS INTEGER)) AS lo, MAX(CAST(strftime('%s', ts_start) AS INTEGER)) AS hi "
        "FROM sensor_measurements WHERE kind = ?",
        {kind});
    if (!span || span->is_null("lo") || span->is_null("hi")) continue;
    // The width is chosen per kind, so a long history of one sensor does not coarsen a short one.
    const long long step = step_for_span(span->get_int("hi") - span->get_int("lo"));
    std::vector<const Measurement*> metrics;
    // Integer division followed by multiplication rounds down to the bucket start: with a width of
    // 60, second 125 lands in bucket 120. Both uses of ?1 share one bound value.
    std::string select = "SELECT (CAST(strftime('%s', ts_start) AS INTEGER) / ?1) * ?1 AS b";
    for (const auto& m : MEASUREMENTS()) {
      if (kind != m.kind) continue;
      const std::string path = std::string("'$.") + m.metric + "'";
      // Only JSON numbers pass. A missing key, text or true/false becomes NULL, which the
      // aggregates leave out, so an absent reading does not pull an average towards zero.
      const std::string value = "CASE WHEN json_type(values_json, " + path + ") IN ('integer', 'real') THEN "
                                "json_extract(values_json, " + path + ") END";
      // Peaks take the maximum, since averaging them would hide a short loud moment. Each column
      // appended here must be matched by the push below, because result column i + 1 is later read
      // as metric i.
      select += std::string(", ") + (std::string(m.metric) == "peak_dbfs" ? "MAX(" : "AVG(") + value + ")";
      metrics.push_back(&m);
    }
    // One pass per kind computes every metric's buckets together.
    std::vector<Points> pts(metrics.size());
    // Rows with malformed JSON are filtered out before the JSON functions see them, as those raise
    // an error on such text. The HAVING clause drops the bucket of unreadable times, so column 0
    // is an integer in every row returned.
    auto stmt = con.prepare(select +
                            " FROM sensor_measurements WHERE kind = ?2 AND json_valid(values_json) "
                            "GROUP BY b HAVING b IS NOT NULL ORDER BY b");
    stmt.bind(1, static_cast<std::int64_t>(step)).bind(2, kind);
    while (stmt.step()) {
      const std::int64_t t = wall(std::get<std::int64_t>(stmt.value(0)));
      for (std::size_t i = 0; i < metrics.size(); ++i)
        if (const auto v = number(stmt.value(static_cast<int>(i) + 1)); v && std::isfinite(*v))
          pts[i].emplace_back(t, *v);
    }
    // A metric that was never reported yields no series at all. The points are moved out here and
    // must not be used afterwards.
    for (std::size_t i = 0; i < metrics.size(); ++i) {
      if (pts[i].empty()) continue;
      const auto& m = *metrics[i];
      auto s = item(std::string("sensor:") + m.kind + ":" + m.metric, m.label, m.unit, m.group, std::move(pts[i]),
                    step);
      s["note"] = std::string(m.metric) == "rms_dbfs" ? RMS_NOTE : "";
      out.push_back(std::move(s));
    }
  }
  // The Mac table is optional; without it the phone series are the whole answer.
  if (!con.has_table("device_samples")) return out;
  const auto rows = con.scalar_int("SELECT COUNT(*) FROM device_samples").value_or(0);
  // The width follows the row count here, not the time span. If rows came once a minute, 72,000 of
  // them would cover 50 days and make 1,200 hourly buckets.
  const long long step = rows <= 3000 ? 60 : rows <= 72000 ? 3600 : 86400;
  struct Column {
    const char* name;
    const char* label;
    const char* unit;
  };
  // The order must match the two AVG columns in the query below. Averaging the 0/1 lock flag gives
  // a share: locked in 15 of 60 samples reads 0.25.
  const std::vector<Column> columns{{"idle_seconds", "Mac time since input", "seconds"},
                                    {"screen_locked", "Mac screen locked", "0 no · 1 yes"}};
  std::vector<Points> pts(columns.size());
  auto stmt = con.prepare(
      "SELECT (CAST(strftime('%s', ts) AS INTEGER) / ?1) * ?1 AS b, AVG(idle_seconds), AVG(screen_locked) "
      "FROM device_samples GROUP BY b HAVING b IS NOT NULL ORDER BY b");
  stmt.bind(1, static_cast<std::int64_t>(step));
  while (stmt.step()) {
    const std::int64_t t = wall(std::get<std::int64_t>(stmt.value(0)));
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (const auto v = number(stmt.value(static_cast<int>(i) + 1)); v && std::isfinite(*v))
        pts[i].emplace_back(t, *v);
  }
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (!pts[i].empty())
      out.push_back(item(std::string("device:") + columns[i].name, platform::words::localize(columns[i].label),
                         columns[i].unit, "Activity", std::move(pts[i]), step));
  return out;
}

// A null pointer and an unreadable text give the same words. The zone is looked up only after the
// time has parsed, and an unknown zone name throws there. Cutting to whole seconds keeps fractions
// out of the printed time.
std::string time_label(const std::string* text, const std::string& zone) {
  if (!text) return "none yet";
  const auto t = state_series::_parse(*text);
  if (!t) return "none yet";
  const auto* tz = date::locate_zone(zone);
  const auto zt = date::make_zoned(tz, date::floor<std::chrono::seconds>(*t));
  return date::format("%d %b %H:%M:%S %Z", zt);
}

namespace {

// The latest of several time texts, by instant; unreadable ones are ignored.
std::optional<std::string> latest(store::Db& con, const std::vector<std::string>& queries) {
  // Comparing instants matters when offsets differ: 10:00+01:00 sorts after 09:30Z as text but is
  // the earlier moment. On a tie the first query's text stays, and the stored text is returned
  // unchanged.
  std::optional<std::string> best;
  std::optional<util::Instant> best_t;
  for (const auto& q : queries) {
    for (const auto& r : con.query(q)) {
      const auto text = r.opt_text("t");
      if (!text) continue;
      const auto t = state_series::_parse(*text);
      if (t && (!best_t || *t > *best_t)) {
        best_t = t;
        best = text;
      }
    }
  }
  return best;
}

}  // namespace

// Works through a fixed list of senses, so one without any data still gets its row, with null
// times and "none yet" as labels.
ordered_json status(store::Db& con, const std::string& zone) {
  // Each query travels with the table it reads, because preparing it against an absent table would
  // fail.
  struct Source {
    const char* source;
    const char* label;
    std::vector<std::pair<const char*, std::string>> observed, received;   // (table, query)
  };
  // Phone movement can arrive in two tables, and the later of the two counts. Mac samples use one
  // time for both columns, so observed and received are equal there.
  const std::vector<Source> sources{
      {"health",
       "Health",
       {{"health_samples", "SELECT MAX(COALESCE(ts_end, ts_start)) AS t FROM health_samples"}},
       {{"health_samples", "SELECT MAX(ingested_at) AS t FROM health_samples"}}},
      {"location",
       "Location",
       {{"location_pings", "SELECT MAX(ts) AS t FROM location_pings"}},
       {{"location_pings", "SELECT MAX(ingested_at) AS t FROM location_pings"}}},
      {"phone",
       "Phone movement reports",
       {{"phone_events", "SELECT MAX(ts) AS t FROM phone_events WHERE event = 'motion'"},
        {"sensor_measurements", "SELECT MAX(ts_end) AS t FROM sensor_measurements WHERE kind = 'motion'"}},
       {{"phone_events", "SELECT MAX(ingested_at) AS t FROM phone_events WHERE event = 'motion'"},
        {"sensor_measurements", "SELECT MAX(received_at) AS t FROM sensor_measurements WHERE kind = 'motion'"}}},
      {"microphone",
       "Microphone",
       {{"sensor_measurements", "SELECT MAX(ts_end) AS t FROM sensor_measurements WHERE kind = 'acoustic'"}},
       {{"sensor_measurements", "SELECT MAX(received_at) AS t FROM sensor_measurements WHERE kind = 'acoustic'"}}},
      {"device",
       "Mac activity",
       {{"device_samples", "SELECT MAX(ts) AS t FROM device_samples"}},
       {{"device_samples", "SELECT MAX(ts) AS t FROM device_samples"}}},
  };
  const bool permissions = con.has_table("source_permissions");
  ordered_json list = ordered_json::array();
  for (const auto& s : sources) {
    // Keeps the queries whose table exists; if none remain, the result is none.
    auto pick = [&](const std::vector<std::pair<const char*, std::string>>& qs) {
      std::vector<std::string> present;
      for (const auto& [table, q] : qs)
        if (con.has_table(table)) present.push_back(q);
      return latest(con, present);
    };
    const auto observed = pick(s.observed);
    const auto received = pick(s.received);
    // Without a stored permission every source counts as enabled except the Mac, which is off
    // until a row turns it on.
    bool enabled = std::string(s.source) != "device";
    if (permissions)
      if (const auto c = con.scalar_int("SELECT collect FROM source_permissions WHERE source = ?", {s.source}))
        enabled = *c != 0;
    list.push_back(ordered_json{{"source", s.source},
                                {"label", platform::words::localize(s.label)},
                                {"enabled", enabled},
                                {"observed_at", observed ? ordered_json(*observed) : ordered_json(nullptr)},
                                {"received_at", received ? ordered_json(*received) : ordered_json(nullptr)},
                                {"observed_label", time_label(observed ? &*observed : nullptr, zone)},
                                {"received_label", time_label(received ? &*received : nullptr, zone)}});
  }
  ordered_json events = ordered_json::array();
  if (con.has_table("sensor_capture_events")) {
    for (const auto& r : con.query(
             "SELECT sensor, ts, state, received_at FROM sensor_capture_events ORDER BY ts DESC LIMIT 20")) {
      const auto ts = r.opt_text("ts");
      events.push_back(ordered_json{{"sensor", r.opt_text("sensor").value_or("")},
                                    {"ts", ts ? ordered_json(*ts) : ordered_json(nullptr)},
                                    {"state", r.opt_text("state").value_or("")},
                                    {"received_at", r.opt_text("received_at").value_or("")},
                                    {"label", time_label(ts ? &*ts : nullptr, zone)}});
    }
  }
  return ordered_json{{"sources", list}, {"capture_events", events}};
}

}  // namespace kavio::state_views::sensor_history
