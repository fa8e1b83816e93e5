/*
 * Builds the daily body and routine readings from health_samples, visits and phone_events.
 * body_days and routine_days share one scheme: a first pass loads 21 local days into a vector
 * indexed like the span, and a second pass emits readings for the last 14, comparing day i with
 * the seven entries before it. Days without data stay empty in that vector, so they neither
 * produce a reading nor enter a median as zero. The bands and flags found this way feed the
 * summary functions, and notable and routine_notable judge the same JSON later.
 */
#include "features/sense_readings.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "features/features.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"

namespace kavio::features::sense_readings {

using nlohmann::ordered_json;
using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

namespace {

// The zero-padded form is also a comparison key: routine_days matches a place's first day with the
// reading's day as text.
std::string day_text(year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// A missing and an empty timezone are treated alike, and both readers then return nothing.
std::optional<std::string> zone_of(const ordered_json& cfg) {
  auto z = util::optional_text(cfg, "timezone");
  if (!z || z->empty()) return std::nullopt;
  return z;
}

// Sorts its own copy, so the caller's order is kept. An even count averages the middle two: 1, 2,
// 3, 4 gives 2.5. The list must not be empty; both callers check MIN_BASELINE first.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// The 21 completed local days before today, oldest first.
std::vector<year_month_day> span_days(const util::Clock& clock, const std::string& zone) {
  const sys_days today{features::local_date(clock.now(), zone)};
  std::vector<year_month_day> out;
  // Counts down from 21 to 1, so index 0 is 21 days ago, index 7 is 14 days ago and index 20 is
  // yesterday. The second passes start at index BASELINE_DAYS and rely on this order.
  for (int i = WINDOW_DAYS + BASELINE_DAYS; i >= 1; --i) out.emplace_back(today - days{i});
  return out;
}

}  // namespace

const char* BODY_WORDS(const std::string& metric) {
  if (metric == "sleep") return "sleep the night before";
  if (metric == "steps") return "steps";
  if (metric == "heart_rate") return "average heart rate";
  if (metric == "hrv") return "heart rate variability";
  return "";
}

// Divides the value by the median of the prior days. Fewer than three of them, or a median of zero
// or less, gives NO_BASELINE, which also keeps the division defined. The limits themselves still
// count as usual: with a sleep median of 8, a value of 6 is a ratio of 0.75 and usual, while 5 is
// 0.625 and "shorter".
std::string _band(const Band& band, double value, const std::vector<double>& prior) {
  if (static_cast<int>(prior.size()) < MIN_BASELINE) return NO_BASELINE;
  const double m = median(prior);
  if (m <= 0) return NO_BASELINE;
  const double ratio = value / m;
  if (ratio < band.low_ratio) return band.low_band;
  if (ratio > band.high_ratio) return band.high_band;
  return USUAL;
}

// Follows the order of BODY_BANDS, not that of the JSON, and passes over metrics the day lacks.
// body_days calls it only for days with at least one metric, so the list in the sentence is not
// empty.
std::string body_summary(const std::string& day, const ordered_json& bands) {
  std::string parts;
  for (const auto& b : BODY_BANDS) {
    if (!bands.contains(b.metric)) continue;
    const std::string band = bands[b.metric].get<std::string>();
    if (!parts.empty()) parts += "; ";
    parts += BODY_WORDS(b.metric);
    if (band == USUAL) parts += ": about usual";
    else if (band == NO_BASELINE) parts += ": not enough recent days to compare";
    else parts += ": " + band + " than usual";
  }
  return "Body reading for " + day + ", against the median of the previous 7 days with data: " + parts + ".";
}

std::vector<BodyDay> body_days(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  std::vector<BodyDay> out;
  const auto zone = zone_of(cfg);
  if (!zone || !con.has_table("health_samples")) return out;
  // An empty table ends here and spares the queries for each of the 21 days.
  if (!con.scalar_int("SELECT 1 FROM health_samples LIMIT 1")) return out;
  const auto span = span_days(clock, *zone);
  // values[i][metric] for each day of the span, present metrics only.
  std::vector<std::map<std::string, double>> values(span.size());
  for (std::size_t i = 0; i < span.size(); ++i) {
    const auto [lo, hi] = util::local_day_bounds(span[i], *zone);
    const std::string l = util::iso_utc(lo), h = util::iso_utc(hi);
    const auto [night_lo, night_hi] = features::_night_window(span[i], *zone);
    const auto sleep = features::_sum_metric(con, "sleep_asleep", util::iso_utc(night_lo), util::iso_utc(night_hi));
    // A metric is stored only when something was found for it. Storing the zero sum of an empty
    // day would drag down the medians of later days.
    if (sleep.second > 0) values[i]["sleep"] = sleep.first;
    const auto steps = features::_sum_metric(con, "steps", l, h);
    if (steps.second > 0) values[i]["steps"] = steps.first;
    if (auto hr = features::_mean_metric(con, "heart_rate", l, h)) values[i]["heart_rate"] = *hr;
    if (auto hrv = features::_mean_metric(con, "heart_rate_variability", l, h)) values[i]["hrv"] = *hrv;
  }
  for (std::size_t i = BASELINE_DAYS; i < span.size(); ++i) {
    if (values[i].empty()) continue;
    BodyDay d;
    d.day = day_text(span[i]);
    const auto [lo, hi] = util::local_day_bounds(span[i], *zone);
    d.start = util::iso_utc(lo);
    d.end = util::iso_utc(hi);
    for (const auto& b : BODY_BANDS) {
      auto it = values[i].find(b.metric);
      if (it == values[i].end()) continue;
      std::vector<double> prior;
      // Takes the seven days before day i and leaves out day i itself. Days without this metric
      // add nothing, so prior may hold fewer than seven values, and _band decides whether that is
      // enough.
      for (std::size_t j = i - BASELINE_DAYS; j < i; ++j)
        if (auto p = values[j].find(b.metric); p != values[j].end()) prior.push_back(p->second);
      d.bands[b.metric] = _band(b, it->second, prior);
    }
    d.summary = body_summary(d.day, d.bands);
    out.push_back(std::move(d));
  }
  return out;
}

// A value that is not text counts as notable, while a missing comparison does not.
bool notable(const ordered_json& bands) {
  if (!bands.is_object()) return false;
  for (const auto& [metric, band] : bands.items())
    if (!band.is_string() || (band != USUAL && band != NO_BASELINE)) return true;
  return false;
}

// The number of places alone is never notable; a new place, a missed habitual one or an unusual
// first movement is.
bool routine_notable(const ordered_json& flags) {
  if (!flags.is_object()) return false;
  auto above = [&](const char* key) {
    return flags.contains(key) && flags[key].is_number() && flags[key].get<double>() > 0;
  };
  if (above("new_places") || above("missed_habitual")) return true;
  if (flags.contains("first_move") && flags["first_move"].is_string()) {
    const std::string m = flags["first_move"].get<std::string>();
    return m == "none" || m == "later" || m == "earlier";
  }
  return false;
}

// Expects flags as routine_days builds them, since get throws on a wrong type. Zero counts of new
// or missed places are left out: places 2, new_places 1 and missed_habitual 0 read "2 places
// visited, 1 never visited before".
std::string routine_summary(const std::string& day, const ordered_json& flags) {
  std::vector<std::string> parts;
  if (flags.contains("places")) {
    const auto n = flags["places"].get<std::int64_t>();
    parts.push_back(std::to_string(n) + (n == 1 ? " place visited" : " places visited"));
  }
  if (flags.contains("new_places") && flags["new_places"].get<std::int64_t>() > 0)
    parts.push_back(std::to_string(flags["new_places"].get<std::int64_t>()) + " never visited before");
  if (flags.contains("missed_habitual")) {
    const auto n = flags["missed_habitual"].get<std::int64_t>();
    if (n > 0) parts.push_back(std::to_string(n) + (n == 1 ? " usual place not visited" : " usual places not visited"));
  }
  if (flags.contains("first_move")) {
    const std::string m = flags["first_move"].get<std::string>();
    if (m == "later") parts.push_back("started moving later than usual");
    else if (m == "earlier") parts.push_back("started moving earlier than usual");
    else if (m == "none") parts.push_back("no movement beyond standing still");
  }
  std::string text;
  for (const auto& p : parts) text += (text.empty() ? "" : ", ") + p;
  return "Day routine " + day + ": " + (text.empty() ? "no comparison yet" : text);
}

std::vector<RoutineDay> routine_days(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  std::vector<RoutineDay> out;
  const auto zone = zone_of(cfg);
  if (!zone) return out;
  const bool has_visits = con.has_table("visits");
  const bool has_phone = con.has_table("phone_events");
  // One of the two tables is enough; the flags of the other are then absent.
  if (!has_visits && !has_phone) return out;
  const auto span = span_days(clock, *zone);

  // Looks through the whole visits table, not just the span, so a place last visited months ago
  // does not pass for new.
  std::map<std::int64_t, std::string> first_seen;
  if (has_visits) {
    for (const auto& r : con.query("SELECT place_id, MIN(ts_start) AS first FROM visits "
                                   "WHERE place_id IS NOT NULL GROUP BY place_id")) {
      auto t = util::parse_iso_instant(r.get_text("first"), true);
      if (t) first_seen[r.get_int("place_id")] = day_text(features::local_date(*t, *zone));
    }
  }

  struct Values {
    bool any = false, visited = false, motion = false;
    std::vector<std::int64_t> visit_ids;
    std::set<std::int64_t> places;
    std::optional<int> first_move;
  };
  std::vector<Values> values(span.size());
  for (std::size_t i = 0; i < span.size(); ++i) {
    const auto [lo, hi] = util::local_day_bounds(span[i], *zone);
    const std::string l = util::iso_utc(lo), h = util::iso_utc(hi);
    Values& v = values[i];
    if (has_visits) {
      for (const auto& r : con.query("SELECT id, place_id FROM visits WHERE ts_start >= ? AND ts_start < ? "
                                     "ORDER BY ts_start, id",
                                     {l, h})) {
        v.visited = true;
        v.visit_ids.push_back(r.get_int("id"));
        // A visit without a place id still marks the day as visited and serves as evidence, but
        // does not add to the places, so that count can be 0. The set counts repeated visits to a
        // place once.
        if (auto p = r.opt_int("place_id")) v.places.insert(*p);
      }
    }
    if (has_phone) {
      for (const auto& r : con.query("SELECT ts, detail FROM phone_events WHERE event = 'motion' AND ts >= ? AND ts < ? "
                                     "ORDER BY ts",
                                     {l, h})) {
        // Set for stationary events too. Motion without a first_move is how a day of standing
        // still is told from a day without phone data.
        v.motion = true;
        const std::string detail = r.get_text("detail");
        // Rows come in time order, so the first one that passes fixes the day's first movement and
        // later ones are ignored.
        if (v.first_move || detail.empty() || detail == "stationary") continue;
        auto t = util::parse_iso_instant(r.get_text("ts"), true);
        if (!t) continue;
        const auto wall = util::to_local(*t, *zone).wall;
        const auto tod = wall - std::chrono::floor<days>(wall);
        // Minutes since midnight on the local wall clock: 07:30 is 450.
        v.first_move = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(tod).count());
      }
    }
    v.any = v.visited || v.motion;
  }

  for (std::size_t i = BASELINE_DAYS; i < span.size(); ++i) {
    const Values& v = values[i];
    if (!v.any) continue;
    RoutineDay d;
    d.day = day_text(span[i]);
    const auto [lo, hi] = util::local_day_bounds(span[i], *zone);
    d.start = util::iso_utc(lo);
    d.end = util::iso_utc(hi);
    if (v.visited) {
      d.flags["places"] = static_cast<std::int64_t>(v.places.size());
      std::int64_t fresh = 0;
      for (auto p : v.places)
        if (auto it = first_seen.find(p); it != first_seen.end() && it->second == d.day) ++fresh;
      d.flags["new_places"] = fresh;
      int days_with_visits = 0;
      std::map<std::int64_t, int> seen_on;
      for (std::size_t j = i - BASELINE_DAYS; j < i; ++j) {
        if (!values[j].visited) continue;
        ++days_with_visits;
        for (auto p : values[j].places) ++seen_on[p];
      }
      // With fewer than four visited days in the week before, the flag is left out instead of set
      // to 0, since nothing can be called habitual yet.
      if (days_with_visits >= HABIT_DAYS) {
        std::int64_t missed = 0;
        // Each day adds at most one per place, so n counts days, not visits. A place seen on four
        // of the seven days and not today counts as missed.
        for (const auto& [p, n] : seen_on)
          if (n >= HABIT_DAYS && !v.places.count(p)) ++missed;
        d.flags["missed_habitual"] = missed;
      }
    }
    if (v.motion) {
      if (!v.first_move) {
        d.flags["first_move"] = "none";
      } else {
        std::vector<double> prior;
        for (std::size_t j = i - BASELINE_DAYS; j < i; ++j)
          if (values[j].first_move) prior.push_back(*values[j].first_move);
        if (static_cast<int>(prior.size()) < MIN_BASELINE) {
          d.flags["first_move"] = NO_BASELINE;
        } else {
          // Both ends are inclusive. Against a median of 450 (07:30), 570 (09:30) is a shift of
          // 120 and "later", 569 is still usual, and 330 (05:30) is "earlier".
          const double shift = *v.first_move - median(prior);
          d.flags["first_move"] = shift >= SHIFT_MINUTES ? "later" : shift <= -SHIFT_MINUTES ? "earlier" : USUAL;
        }
      }
    }
    // Visit evidence stops at the day's first twelve by start time; motion is cited as one entry
    // for the whole day.
    for (std::size_t k = 0; k < v.visit_ids.size() && k < 12; ++k)
      d.evidence.push_back("visits:" + std::to_string(v.visit_ids[k]));
    if (v.motion) d.evidence.push_back("phone_events:day:" + d.day);
    d.summary = routine_summary(d.day, d.flags);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace kavio::features::sense_readings
