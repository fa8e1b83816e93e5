/*
 * Turns the owner's stored daily data into named day-to-value series, correlates chosen pairs of
 * them and keeps the convincing ones as hypotheses. run_lab drives the path: settings,
 * build_series and _candidate_pairs give the inputs, _aligned matches the days, spearman and
 * perm_pvalue score each pair and lag, and _bh_adjusted corrects all the p-values together before
 * anything is inserted. _maybe_surface then offers one stored proposal, and decide closes it, with
 * hypothesis_verdict as its command form. State between runs lives in the database: a hypothesis
 * goes from proposed to surfaced to confirmed or rejected, and a key-value entry holds the last
 * delivery time.
 */
#include "features/lab.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <numeric>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "deliver/channels.hpp"
#include "features/features.hpp"
#include "graph/knowledge.hpp"
#include "intervene/feedback_actions.hpp"
#include "intervene/gate.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::features::lab {

using nlohmann::ordered_json;
using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Tested against sleep. Each entry must equal a "name:window" key as build_series forms it; one
// that matches no series is dropped without a message by _candidate_pairs.
const std::vector<std::string>& BEHAVIOR_X() {
  static const std::vector<std::string> v = {"doomscroll_opens:24h", "admin_backlog:24h", "promise_pressure:24h"};
  return v;
}
// Tested against HRV_Y, where the other two lists go against SLEEP_Y.
const std::vector<std::string>& MOVEMENT_X() {
  static const std::vector<std::string> v = {"movement_volume:7d", "daylight_minutes:7d"};
  return v;
}
const std::vector<std::string>& LOAD_X() {
  static const std::vector<std::string> v = {"evening_load:7d", "calendar_density:7d"};
  return v;
}

namespace {

// Zero padding makes text order equal date order, so a Series map iterates by day and its keys can
// be compared with the days of the feature history.
std::string day_text(year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// The result points into cfg and lives no longer than it. Null covers a config that is no object,
// a missing or malformed section and a missing key alike.
const ordered_json* lab_value(const ordered_json& cfg, const char* key) {
  if (!cfg.is_object()) return nullptr;
  auto s = cfg.find("lab");
  if (s == cfg.end() || !s->is_object()) return nullptr;
  auto v = s->find(key);
  return v == s->end() ? nullptr : &*v;
}

// ok turns false only for a value that is present but unusable. A missing key takes the fallback
// silently with ok still true.
double number_or(const ordered_json& cfg, const char* key, double fallback, bool& ok) {
  const ordered_json* v = lab_value(cfg, key);
  ok = true;
  if (!v) return fallback;
  if (v->is_number() && !v->is_boolean() && std::isfinite(v->get<double>())) return v->get<double>();
  ok = false;
  std::cerr << "quendo: lab." << key << " is not a number; using " << util::float_repr(fallback) << std::endl;
  return fallback;
}

// Pearson correlation of two rank sequences of one length (mean rank (n+1)/2).
double rank_corr(const std::vector<double>& rx, const std::vector<double>& ry) {
  const std::size_t n = rx.size();
  // Holds with ties too, since sharing an average rank keeps the sum: 1.5, 1.5, 3 still average 2.
  const double mean = (static_cast<double>(n) + 1.0) / 2.0;
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = rx[i] - mean, dy = ry[i] - mean;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  // A constant sequence has no spread, so the quotient would be 0/0; it counts as no correlation.
  if (sxx == 0 || syy == 0) return 0.0;
  return sxy / std::sqrt(sxx * syy);
}

// A draw in [0, bound], each value equally likely: the high half of a
// 32x32-bit product, redrawn in the rare case that would favour some values
// (multiplication instead of a division per draw).
template <class Next>
inline std::uint32_t bounded_draw(std::uint32_t bound, Next&& next) {
  // bound + 1 would wrap to 0 here, and the raw output already covers the full range.
  if (bound == 0xFFFFFFFFu) return next();
  const std::uint32_t range = bound + 1;
  std::uint64_t m = static_cast<std::uint64_t>(next()) * range;
  std::uint32_t low = static_cast<std::uint32_t>(m);
  // The threshold is below range, so a low half of at least range can be accepted without
  // computing the modulo.
  if (low < range) {
    // Unsigned negation makes this 2^32 mod range, the number of low halves to reject. For range 5
    // it is 1, so only a low half of 0 is redrawn.
    const std::uint32_t threshold = static_cast<std::uint32_t>(-range) % range;
    while (low < threshold) {
      m = static_cast<std::uint64_t>(next()) * range;
      low = static_cast<std::uint32_t>(m);
    }
  }
  return static_cast<std::uint32_t>(m >> 32);
}

// Wording for _statement. A series without an entry here still works but shows its raw key to the
// owner.
const std::map<std::string, std::string>& HUMAN_NAMES() {
  static const std::map<std::string, std::string> m = {
      {"sleep_hours:24h", "sleep"},
      {"hrv_trend:7d", "HRV"},
      {"doomscroll_opens:24h", "screen time"},
      {"admin_backlog:24h", "admin backlog"},
      {"promise_pressure:24h", "promise pressure"},
      {"movement_volume:7d", "movement"},
      {"daylight_minutes:7d", "daylight time"},
      {"evening_load:7d", "evening load"},
      {"calendar_density:7d", "calendar density"}};
  return m;
}

// Turns "app_opens:Mail" into "Mail opens" and a place series into its bare alias. The fixed names
// are looked up first, and an unknown key comes back unchanged.
std::string human(const std::string& series) {
  if (auto it = HUMAN_NAMES().find(series); it != HUMAN_NAMES().end()) return it->second;
  static const std::string place = "evening_at_place:", app = "app_opens:";
  if (series.rfind(place, 0) == 0) return series.substr(place.size());
  if (series.rfind(app, 0) == 0) return series.substr(app.size()) + " opens";
  return series;
}

// Both ends are included, and days already present keep their value. Without these zeros a day
// with no event would be missing, and _aligned would skip it instead of counting it as none.
void fill_days(Series& s, year_month_day from, year_month_day to) {
  for (sys_days d = sys_days{from}; d <= sys_days{to}; d += days{1}) s.emplace(day_text(year_month_day{d}), 0.0);
}

}  // namespace

Settings settings(const ordered_json& cfg) {
  Settings s;
  bool ok = true;
  const double min_n = number_or(cfg, "min_n", 14, ok);
  // ok keeps a value already reported by number_or from being reported twice. Two is the lowest
  // useful count because spearman gives 0 for fewer points.
  if (ok && (min_n < 2 || min_n != std::floor(min_n))) {
    std::cerr << "quendo: lab.min_n must be a whole number of at least 2; using 14" << std::endl;
  } else {
    s.min_n = static_cast<int>(min_n);
  }
  s.fdr_alpha = number_or(cfg, "fdr_alpha", 0.1, ok);
  s.min_rho = number_or(cfg, "min_rho", 0.4, ok);
  return s;
}

// Gathers three sources, each skipped when its tables do not exist. Keys are "name:window" for the
// history, and a prefix plus the alias or app detail for places and apps; _candidate_pairs finds
// the last two by that prefix.
SeriesSet build_series(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  SeriesSet out;
  if (con.has_table("feature_history")) {
    for (const auto& r : con.query("SELECT name, \"window\" AS w, day, value FROM feature_history "
                                   "ORDER BY name, \"window\", day")) {
      // A null stays an absent day rather than a zero, so it takes no part in a correlation.
      if (r.is_null("value")) continue;
      out[r.get_text("name") + ":" + r.get_text("w")][r.get_text("day")] = r.get_double("value");
    }
  }
  const std::string zone = util::configured_zone(cfg);
  const year_month_day today = features::local_date(clock.now(), zone);

  if (con.has_table("places") && con.has_table("visits")) {
    // Only places the owner named carry a vault entity; its alias names the series.
    const auto places =
        con.query("SELECT p.id, e.alias FROM places p JOIN entities e ON e.id = p.entity_id ORDER BY p.id");
    for (const auto& p : places) {
      const auto visits = con.query("SELECT ts_start, ts_end FROM visits WHERE place_id = ? ORDER BY ts_start, id",
                                    {p.get_int("id")});
      std::optional<year_month_day> first;
      std::set<std::string> evenings;
      for (const auto& v : visits) {
        auto start = util::parse_iso_instant(v.get_text("ts_start"), true);
        auto end = util::parse_iso_instant(v.get_text("ts_end"), true);
        if (!start || !end) {
          std::cerr << "quendo: lab skipped a visit with an unreadable time" << std::endl;
          continue;
        }
        const year_month_day d0 = features::local_date(*start, zone);
        // An end before its start would give a range of no days; the maximum keeps at least the
        // start day in the loop.
        const year_month_day d1 = features::local_date(std::max(*start, *end), zone);
        if (!first || sys_days{d0} < sys_days{*first}) first = d0;
        // A visit is checked against the evening of each local day it touches, so one that runs
        // past midnight can mark several. The evening bounds are converted day by day because the
        // zone's UTC offset can change.
        for (sys_days d = sys_days{d0}; d <= sys_days{d1}; d += days{1}) {
          const year_month_day day{d};
          const auto lo = features::local_to_utc(day, features::EVENING_START, zone);
          const auto hi = features::local_to_utc(day, features::EVENING_END, zone);
          // Both comparisons are strict, so a visit that ends just as the evening begins, or
          // begins just as it ends, does not count.
          if (*start < hi && *end > lo) evenings.insert(day_text(day));
        }
      }
      // Without a readable visit there is no first day to start from, so the place gets no series.
      if (!first) continue;
      Series s;
      // Zeros run from the first visit until today. Earlier days stay absent, since nothing shows
      // whether the place was being recorded then.
      fill_days(s, *first, today);
      // Only days inside the filled range are marked; an evening later than today is dropped.
      for (const auto& d : evenings)
        if (auto it = s.find(d); it != s.end()) it->second = 1.0;
      out["evening_at_place:" + p.get_text("alias")] = std::move(s);
    }
  }

  if (con.has_table("phone_events")) {
    std::optional<year_month_day> first;
    std::map<std::string, std::map<std::string, double>> opens;
    // Events come in time order: the local day found for one holds for the
    // next ones until its end.
    std::optional<std::pair<util::Instant, util::Instant>> bounds;
    std::string current;
    auto stmt = con.prepare("SELECT ts, detail FROM phone_events WHERE event = 'app_open' ORDER BY ts");
    while (stmt.step()) {
      auto t = util::parse_iso_instant(stmt.get_text(0), true);
      if (!t) continue;
      // The cached day is half-open, so an event exactly at its end starts the next day.
      // Converting only on a day change saves a zone lookup per event.
      if (!bounds || *t < bounds->first || *t >= bounds->second) {
        const year_month_day d = features::local_date(*t, zone);
        bounds = util::local_day_bounds(d, zone);
        current = day_text(d);
        // Shared by all apps and set before the empty-detail check below. Each app's series
        // therefore starts on the first day with any readable open, and the days before an app's
        // own first use count as zero.
        if (!first || sys_days{d} < sys_days{*first}) first = d;
      }
      const std::string detail = stmt.get_text(1);
      if (detail.empty()) continue;
      opens[detail][current] += 1.0;
    }
    // An entry in opens implies that a day was found, so first holds a value whenever this body
    // runs.
    for (const auto& [detail, counts] : opens) {
      Series s;
      fill_days(s, *first, today);
      for (const auto& [d, n] : counts) s[d] = n;
      out["app_opens:" + detail] = std::move(s);
    }
  }
  return out;
}

// Sorts indexes instead of values, so each rank can be written back to its input position. Each
// run of equal values i..j then gets the mean of its 1-based positions.
std::vector<double> _ranks(const std::vector<double>& values) {
  const std::size_t n = values.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  std::vector<double> ranks(n);
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i;
    while (j + 1 < n && values[order[j + 1]] == values[order[i]]) ++j;
    // For values 1, 1, 2 the first run covers positions 1 and 2 and gives both 1.5; the last value
    // gets 3.
    const double avg = (static_cast<double>(i + 1) + static_cast<double>(j + 1)) / 2.0;
    for (std::size_t k = i; k <= j; ++k) ranks[order[k]] = avg;
    i = j + 1;
  }
  return ranks;
}

// Computed as Pearson correlation on average ranks, which stays right with ties, unlike the
// shortcut formula on squared rank differences.
double spearman(const std::vector<double>& xs, const std::vector<double>& ys) {
  if (xs.size() != ys.size()) throw util::ValueError("spearman: xs and ys must be the same length");
  if (xs.size() < 2) return 0.0;
  return rank_corr(_ranks(xs), _ranks(ys));
}

// Gives code outside this file the same draw that perm_pvalue uses, with a plain function pointer
// and state in place of the template's callable.
std::uint32_t _bounded(std::uint32_t bound, std::uint32_t (*next)(void*), void* state) {
  return bounded_draw(bound, [&] { return next(state); });
}

// Two-sided test: the share of shuffles whose absolute correlation is at least the observed one.
// With no shuffles, or a negative count, the result is 1.
double perm_pvalue(const std::vector<double>& xs, const std::vector<double>& ys, int n_perm, std::uint32_t seed) {
  if (xs.size() != ys.size()) throw util::ValueError("spearman: xs and ys must be the same length");
  if (n_perm < 0) n_perm = 0;
  const std::size_t n = xs.size();
  // Shuffling the values shuffles their ranks alike, so ranks are made once;
  // the sums of squares do not change under a shuffle, so each correlation
  // (the observed one included) shares one denominator.
  const double mean = (static_cast<double>(n) + 1.0) / 2.0;
  std::vector<double> dx = _ranks(xs), dy = _ranks(ys);
  double sxx = 0, syy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    dx[i] -= mean;
    dy[i] -= mean;
    sxx += dx[i] * dx[i];
    syy += dy[i] * dy[i];
  }
  const double denom = std::sqrt(sxx * syy);
  auto corr = [&] {
    // With too few points or no spread the observed value and each shuffled one are all 0, so they
    // tie and p becomes 1. This also avoids dividing by a zero denominator.
    if (n < 2 || sxx == 0 || syy == 0) return 0.0;
    double sxy = 0;
    for (std::size_t i = 0; i < n; ++i) sxy += dx[i] * dy[i];
    return std::fabs(sxy / denom);
  };
  // Must be taken before the loop, which shuffles dy in place.
  const double observed = corr();
  std::mt19937 gen(seed);
  int count = 0;
  for (int p = 0; p < n_perm; ++p) {
    // Fisher-Yates from the end: position i - 1 swaps with any position up to and including
    // itself. Each round starts from the previous order, which is still a uniform shuffle.
    for (std::size_t i = n; i > 1; --i) {
      const std::uint32_t j =
          bounded_draw(static_cast<std::uint32_t>(i - 1), [&] { return static_cast<std::uint32_t>(gen()); });
      std::swap(dy[i - 1], dy[j]);
    }
    if (corr() >= observed) ++count;
  }
  // Counts the observed order as one of the permutations, so p cannot be 0. With 500 shuffles the
  // smallest value is 1/501, about 0.002.
  return (1.0 + count) / (static_cast<double>(n_perm) + 1.0);
}

// Benjamini-Hochberg adjusted p-values, returned in input order, so a caller can compare each one
// directly with the accepted false discovery rate.
std::vector<double> _bh_adjusted(const std::vector<double>& pvals) {
  const std::size_t m = pvals.size();
  std::vector<double> out(m);
  if (m == 0) return out;
  std::vector<std::size_t> order(m);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return pvals[a] < pvals[b]; });
  double running = 1.0;
  // Goes from the largest p down and carries the minimum, so a smaller p never ends up with a
  // larger adjusted value. For 0.01, 0.03, 0.04, 0.20 the raw products are 0.04, 0.06, 0.0533,
  // 0.20, and the minimum lowers 0.06 to 0.0533. Starting at 1 caps the result.
  for (std::size_t k = m; k >= 1; --k) {
    const std::size_t idx = order[k - 1];
    running = std::min(running, pvals[idx] * static_cast<double>(m) / static_cast<double>(k));
    out[idx] = running;
  }
  return out;
}

// The order is fixed by the lists and the sorted map, so the same data gives the same test and
// insertion order.
std::vector<Pair> _candidate_pairs(const SeriesSet& series) {
  std::vector<Pair> raw;
  for (const auto& x : BEHAVIOR_X()) raw.push_back({x, SLEEP_Y});
  for (const auto& entry : series)
    if (entry.first.rfind("evening_at_place:", 0) == 0) raw.push_back({entry.first, SLEEP_Y});
  for (const auto& entry : series)
    if (entry.first.rfind("app_opens:", 0) == 0) raw.push_back({entry.first, SLEEP_Y});
  for (const auto& x : MOVEMENT_X()) raw.push_back({x, HRV_Y});
  for (const auto& x : LOAD_X()) raw.push_back({x, SLEEP_Y});
  std::vector<Pair> out;
  // Keeps only pairs with both series present, which is what lets run_lab call series.at without a
  // check.
  for (auto& p : raw)
    if (p.x != p.y && series.count(p.x) && series.count(p.y)) out.push_back(std::move(p));
  return out;
}

// Pairs x on a day with y lag days later. A day missing on either side is dropped, not filled, so
// both results have one length, often shorter than either series.
std::pair<std::vector<double>, std::vector<double>> _aligned(const Series& x, const Series& y, int lag) {
  std::vector<double> xs, ys;
  xs.reserve(x.size());
  ys.reserve(x.size());
  for (const auto& [day, value] : x) {
    std::string target = day;
    if (lag != 0) {
      int yy = 0;
      unsigned mm = 0, dd = 0;
      if (std::sscanf(day.c_str(), "%d-%u-%u", &yy, &mm, &dd) != 3) continue;
      const year_month_day d{std::chrono::year{yy}, std::chrono::month{mm}, std::chrono::day{dd}};
      // Fields that parse can still form no real date, such as 30 February; that day is skipped.
      if (!d.ok()) continue;
      // Adding on sys_days carries over month and year ends, so 2026-02-28 with lag 1 looks up
      // 2026-03-01.
      target = day_text(year_month_day{sys_days{d} + days{lag}});
    }
    if (auto it = y.find(target); it != y.end()) {
      xs.push_back(value);
      ys.push_back(it->second);
    }
  }
  return {std::move(xs), std::move(ys)};
}

// The direction comes from the sign of rho alone. For a place series the text contains the alias,
// which _maybe_surface replaces only in the notice.
std::string _statement(const std::string& x, const std::string& y, int lag, double rho, int n) {
  return "On days with higher " + human(x) + ", " + (lag == 1 ? "next-day " : "") + human(y) + " tends to be " +
         (rho > 0 ? "higher" : "lower") + " (n=" + std::to_string(n) + ").";
}

bool _maybe_surface(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const deliver::Push& push) {
  const auto now = clock.now();
  // The week runs from the last delivery, not the last attempt. A stored time that does not parse
  // does not block, and a gap of exactly seven days is enough.
  if (auto last = store::kv_get(con, "lab.last_surfaced_at")) {
    auto t = util::parse_iso_instant(*last, true);
    if (t && now - *t < days{SURFACE_EVERY_DAYS}) return false;
  }
  // Proposals from one run share a created_at, so the id decides between them.
  auto row = con.query_one(
      "SELECT id, x, y, statement FROM hypotheses WHERE status = 'proposed' ORDER BY created_at, id LIMIT 1");
  if (!row) return false;
  const std::int64_t id = row->get_int("id");
  intervene::Candidate c;
  c.domain = "lab";
  c.type = "hypothesis_check";
  c.level = 2;
  c.title = "Kavio noticed a pattern";
  // Only the notice body is rehydrated; the stored statement is left as it was.
  c.body = privacy::rehydrate(con, row->opt_text("statement").value_or(""));
  c.reason_codes = {"hypothesis_check"};
  c.features_used = {row->opt_text("x").value_or(""), row->opt_text("y").value_or("")};
  c.goal_refs = {"hypothesis:" + std::to_string(id)};
  // Captures cfg by value, so the callback does not depend on the caller's object still existing.
  c.actions = [cfg](std::int64_t rec_id) { return intervene::hypothesis_actions(cfg, rec_id); };
  const std::int64_t rec = intervene::gate_and_deliver(con, cfg, clock, push, c);
  // The gate can record a recommendation without delivering it, so the row is read back. When
  // undelivered, the hypothesis stays proposed and the week does not start, and a later run can
  // offer it again.
  const auto delivered = con.scalar_int("SELECT delivered FROM recommendations WHERE id = ?", {rec});
  if (!delivered || *delivered == 0) return false;
  graph::update(con, "hypotheses", id, ordered_json{{"status", "surfaced"}});
  store::kv_set(con, "lab.last_surfaced_at", util::iso_utc(now));
  con.commit();
  return true;
}

int run_lab(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
            const std::optional<deliver::Push>& push) {
  const Settings s = settings(cfg);
  const SeriesSet series = build_series(con, cfg, clock);
  struct Test {
    std::string x, y;
    int lag, n;
    double rho, p;
  };
  std::vector<Test> tests;
  for (const auto& pair : _candidate_pairs(series)) {
    for (int lag : {0, 1}) {
      auto [xs, ys] = _aligned(series.at(pair.x), series.at(pair.y), lag);
      // A pair with too few shared days is left out entirely: it neither counts in the result nor
      // makes the correction stricter for the others.
      if (static_cast<int>(xs.size()) < s.min_n) continue;
      tests.push_back({pair.x, pair.y, lag, static_cast<int>(xs.size()), spearman(xs, ys), perm_pvalue(xs, ys)});
    }
  }
  if (!tests.empty()) {
    std::vector<double> ps;
    ps.reserve(tests.size());
    for (const auto& t : tests) ps.push_back(t.p);
    // The correction needs the full list at once, because each adjusted value depends on how many
    // tests were run.
    const std::vector<double> adj = _bh_adjusted(ps);
    const std::string created = util::iso_utc(clock.now());
    for (std::size_t i = 0; i < tests.size(); ++i) {
      const Test& t = tests[i];
      // Both must hold: a long series can make a weak correlation significant, and min_rho keeps
      // those out.
      if (adj[i] > s.fdr_alpha || std::fabs(t.rho) < s.min_rho) continue;
      // Matches a row of any status, which is how a rejected finding stays rejected. The lag is
      // part of the key, so the same pair can be recorded once for each lag.
      if (con.query_one("SELECT 1 FROM hypotheses WHERE x = ? AND y = ? AND lag = ?", {t.x, t.y, t.lag})) continue;
      ordered_json evidence = ordered_json::array({t.x, t.y, "lag:" + std::to_string(t.lag)});
      ordered_json values = {{"x", t.x},
                             {"y", t.y},
                             {"lag", t.lag},
                             {"rho", t.rho},
                             {"n", t.n},
                             {"p_adj", adj[i]},
                             {"statement", _statement(t.x, t.y, t.lag, t.rho, t.n)},
                             {"status", "proposed"},
                             {"evidence", util::readable_json(evidence)},
                             {"created_at", created}};
      graph::insert(con, "hypotheses", values);
    }
    // Stores the proposals before delivery is tried, so a failure there does not lose them.
    con.commit();
  }
  // Runs even when nothing was tested, so proposals from earlier runs still get their turn.
  _maybe_surface(con, cfg, clock, push ? *push : deliver::channel_router());
  return static_cast<int>(tests.size());
}

bool decide(store::Db& con, std::int64_t hypothesis_id, const std::string& verdict, const util::Clock& clock) {
  if (verdict != "confirmed" && verdict != "rejected")
    throw util::ValueError("lab.decide: unsupported verdict '" + verdict + "'");
  // Inside a caller's transaction this neither commits nor rolls back; the caller finishes it,
  // also after an exception.
  const bool own_tx = !con.in_transaction();
  // Takes the write lock before the status is read, so no other connection can decide the same
  // hypothesis between the read and the update.
  if (own_tx) con.begin_immediate();
  try {
    auto row = con.query_one("SELECT status FROM hypotheses WHERE id = ?", {hypothesis_id});
    // A missing row reads as an empty status and gives false, the same answer as an already
    // decided one.
    const std::string status = row ? row->opt_text("status").value_or("") : "";
    bool changed = false;
    if (status == "proposed" || status == "surfaced") {
      changed = graph::update(con, "hypotheses", hypothesis_id,
                              ordered_json{{"status", verdict}, {"decided_at", util::iso_utc(clock.now())}});
    }
    if (own_tx) con.commit();
    return changed;
  } catch (...) {
    // A failed statement may already have ended the transaction, and a second rollback would then
    // hide the first error.
    if (own_tx && con.in_transaction()) con.rollback();
    throw;
  }
}

int hypothesis_verdict(store::Db& con, const util::Clock& clock, std::int64_t hypothesis_id, bool confirm,
                       std::ostream& out, std::ostream& err) {
  const std::string id = std::to_string(hypothesis_id);
  // Looked up first because decide returns false for both an unknown id and a settled one, and
  // only the unknown id is an error with exit code 1.
  auto row = con.query_one("SELECT status FROM hypotheses WHERE id = ?", {hypothesis_id});
  if (!row) {
    err << "quendo: no hypothesis #" << id << std::endl;
    return 1;
  }
  const std::string verdict = confirm ? "confirmed" : "rejected";
  if (!decide(con, hypothesis_id, verdict, clock)) {
    // Read again after the refusal, so the message shows the status now stored and not the one
    // seen before decide ran.
    const auto status = con.scalar_text("SELECT status FROM hypotheses WHERE id = ?", {hypothesis_id});
    out << "hypothesis #" << id << " already " << status.value_or("") << " \xE2\x80\x94 unchanged" << std::endl;
    return 0;
  }
  out << "hypothesis #" << id << ": " << verdict << std::endl;
  return 0;
}

}  // namespace kavio::features::lab
