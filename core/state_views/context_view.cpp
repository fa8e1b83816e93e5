#include "state_views/context_view.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "util/json_values.hpp"

namespace kavio::state_views::context_view {

using nlohmann::ordered_json;
using util::Instant;

namespace {

std::optional<Instant> aware(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return util::parse_iso_instant(*text, false);
}

std::string zone_of(const ordered_json& cfg) {
  // The view's own default when no zone is configured.
  const auto z = util::optional_text(cfg, "timezone");
  return z && !z->empty() ? *z : "Europe/London";
}

struct Source {
  const char* id;
  const char* label;
  const char* table;
  const char* observed;
  int fresh_seconds;
};

std::string title_case(std::string metric) {
  bool start = true;
  for (auto& c : metric) {
    if (c == '_') c = ' ';
    c = static_cast<char>(start ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    start = c == ' ';
  }
  return metric;
}

std::string metric_label(const std::string& metric) {
  static const std::vector<std::pair<std::string, std::string>> labels{
      {"sleep_asleep", "Sleep"},
      {"steps", "Steps"},
      {"flights_climbed", "Flights climbed"},
      {"heart_rate", "Heart rate"},
      {"heart_rate_variability", "Heart-rate variability"}};
  for (const auto& [k, v] : labels)
    if (k == metric) return v;
  return title_case(metric);
}

}  // namespace

std::optional<std::string> time_label(const std::optional<std::string>& instant, const std::string& zone) {
  const auto t = aware(instant);
  if (!t) return std::nullopt;
  return date::format("%d %b, %H:%M", date::make_zoned(date::locate_zone(zone), date::floor<std::chrono::minutes>(*t)));
}

ordered_json source_rows(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  static const std::vector<Source> sources{
      {"browser", "Browser", "browser_visits", "ts", 900},
      {"health", "Health", "health_samples", "COALESCE(ts_end, ts_start)", 86400},
      {"phone", "Movement", "phone_events", "ts", 900},
      {"location", "Location", "location_pings", "ts", 900},
  };
  const std::string zone = zone_of(cfg);
  const Instant now = clock.now();
  ordered_json out = ordered_json::array();
  for (const auto& s : sources) {
    ordered_json row{{"id", s.id}, {"label", s.label}};
    std::optional<std::string> observed, received;
    std::int64_t count = 0;
    if (con.has_table(s.table)) {
      const std::string table = s.table;
      count = con.scalar_int("SELECT COUNT(*) FROM " + table).value_or(0);
      observed = con.scalar_text("SELECT MAX(" + std::string(s.observed) + ") FROM " + table);
      received = con.scalar_text("SELECT MAX(ingested_at) FROM " + table);
    }
    row["count"] = count;
    const auto t = aware(observed);
    if (!t) {
      row["state"] = "missing";
      row["age"] = "No observations yet";
    } else if (*t > now) {
      row["state"] = "unknown";
      row["age"] = "Observation timestamp is in the future";
    } else {
      const auto seconds = std::chrono::floor<std::chrono::seconds>(now - *t).count();
      const auto n = seconds / 60;
      row["age"] = n < 1 ? std::string("Just now")
                   : n < 60 ? std::to_string(n) + " min ago"
                   : n < 1440 ? std::to_string(n / 60) + " h ago"
                              : std::to_string(n / 1440) + " d ago";
      row["state"] = seconds < s.fresh_seconds ? "current" : "older";
    }
    row["observed_at"] = observed ? ordered_json(*observed) : ordered_json(nullptr);
    const auto ol = time_label(observed, zone), rl = time_label(received, zone);
    row["observed_label"] = ol ? ordered_json(*ol) : ordered_json(nullptr);
    row["received_label"] = rl ? ordered_json(*rl) : ordered_json(nullptr);
    ordered_json permission{{"collect", nullptr}, {"derive", nullptr}};
    if (con.has_table("source_permissions"))
      if (const auto p = con.query_one("SELECT collect, derive FROM source_permissions WHERE source = ?", {s.id})) {
        permission["collect"] = p->get_int("collect") != 0;
        permission["derive"] = p->get_int("derive") != 0;
      }
    row["permission"] = permission;
    out.push_back(std::move(row));
  }
  return out;
}

ordered_json health_metrics(store::Db& con, const ordered_json& cfg) {
  const std::string zone = zone_of(cfg);
  ordered_json out = ordered_json::array();
  for (const auto& r : con.query("SELECT metric, COUNT(*) AS n, MAX(COALESCE(ts_end, ts_start)) AS latest "
                                 "FROM health_samples GROUP BY metric ORDER BY metric LIMIT ?",
                                 {HEALTH_METRIC_LIMIT})) {
    const auto label = time_label(r.opt_text("latest"), zone);
    out.push_back(ordered_json{{"label", metric_label(r.opt_text("metric").value_or(""))},
                               {"count", r.get_int("n")},
                               {"observed_label", label ? ordered_json(*label) : ordered_json(nullptr)}});
  }
  return out;
}

ordered_json sleep_history(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  using std::chrono::hours;
  const std::string zone = zone_of(cfg);
  const auto* tz = date::locate_zone(zone);
  const Instant now = clock.now();
  std::vector<std::pair<Instant, Instant>> samples;
  for (const auto& r : con.query("SELECT ts_start, ts_end FROM health_samples WHERE metric = 'sleep_asleep' "
                                 "AND ts_start >= ? AND ts_start <= ? ORDER BY ts_start LIMIT ?",
                                 {util::iso_utc(now - hours(24 * 9)), util::iso_utc(now), SLEEP_SAMPLE_LIMIT})) {
    const auto s = aware(r.opt_text("ts_start")), e = aware(r.opt_text("ts_end"));
    if (s && e && *e > *s) samples.emplace_back(*s, *e);
  }
  // Local 15:00 of a day, with the zone's own offset on that day.
  auto afternoon = [&](date::local_days day) {
    return date::zoned_time<std::chrono::microseconds>(tz, day + hours(15), date::choose::earliest).get_sys_time();
  };
  const auto today = date::floor<date::days>(date::make_zoned(tz, now).get_local_time());
  ordered_json out = ordered_json::array();
  for (int back = 6; back >= 0; --back) {
    const date::local_days day = today - date::days(back);
    const Instant start = afternoon(day - date::days(1));
    const Instant end = std::min(afternoon(day), now);
    std::vector<std::pair<Instant, Instant>> spans;
    for (const auto& [s, e] : samples)
      if (s < end && e > start) spans.emplace_back(std::max(s, start), std::min(e, end));
    std::sort(spans.begin(), spans.end());
    std::chrono::microseconds total{0};
    std::optional<std::pair<Instant, Instant>> cur;
    for (const auto& sp : spans) {
      if (cur && sp.first <= cur->second) {
        cur->second = std::max(cur->second, sp.second);
      } else {
        if (cur) total += cur->second - cur->first;
        cur = sp;
      }
    }
    if (cur) total += cur->second - cur->first;
    ordered_json entry{{"date", date::format("%F", day)}, {"label", date::format("%a %d", day)}};
    if (spans.empty()) {
      entry["minutes"] = nullptr;
      entry["display"] = "No samples";
    } else {
      // Nearest whole minute, halves to the even minute.
      const auto minutes = static_cast<long long>(std::nearbyint(std::chrono::duration<double>(total).count() / 60.0));
      char buf[32];
      std::snprintf(buf, sizeof buf, "%lldh %02lldm", minutes / 60, minutes % 60);
      entry["minutes"] = minutes;
      entry["display"] = buf;
    }
    entry["sample_count"] = static_cast<std::int64_t>(spans.size());
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace kavio::state_views::context_view
