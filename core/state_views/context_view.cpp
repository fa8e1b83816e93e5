#include "state_views/context_view.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "agenda/planner/day_planner_material.hpp"
#include "connectors/browser/insights.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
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

namespace {

// One analysis per process: taken without waiting, held for the run.
std::atomic<bool> analysis_running{false};

std::optional<std::pair<bool, bool>> permission_of(store::Db& con, const std::string& source) {
  if (!con.has_table("source_permissions")) return std::nullopt;
  const auto p = con.query_one("SELECT collect, derive FROM source_permissions WHERE source = ?", {source});
  if (!p) return std::nullopt;
  return std::pair{p->get_int("collect") != 0, p->get_int("derive") != 0};
}

std::string shown(store::Db& con, const std::string& text) { return privacy::rehydrate(con, text); }

// Block citations of browsing findings: ref -> [{id, title, start_label}].
std::map<std::string, ordered_json> citations(store::Db& con, const std::vector<store::Row>& blocks,
                                              const std::string& zone) {
  std::map<std::string, ordered_json> out;
  for (const auto& b : blocks) {
    std::vector<std::string> refs;
    if (const auto r = b.opt_text("source_ref")) refs.push_back(*r);
    const ordered_json ev = ordered_json::parse(b.opt_text("evidence_json").value_or("[]"), nullptr, false);
    if (ev.is_array())
      for (const auto& e : ev)
        if (e.is_string()) refs.push_back(e.get<std::string>());
    std::vector<std::string> seen;
    for (const auto& ref : refs) {
      if (ref.rfind("browser_insights:", 0) != 0 || std::find(seen.begin(), seen.end(), ref) != seen.end()) continue;
      seen.push_back(ref);
      const auto label = time_label(b.opt_text("start_at"), zone);
      out[ref].push_back(ordered_json{{"id", b.get_int("id")},
                                      {"title", shown(con, b.opt_text("title").value_or(""))},
                                      {"start_label", label ? ordered_json(*label) : ordered_json(nullptr)}});
    }
  }
  return out;
}

ordered_json interests(store::Db& con, const std::string& zone, util::Instant now,
                       const std::map<std::string, ordered_json>& cited, const std::vector<std::string>& available) {
  ordered_json out = ordered_json::array();
  const auto perm = permission_of(con, "browser");
  if (!perm || !perm->second || !con.has_table("browser_insights")) return out;
  for (const auto& r : con.query(
           "SELECT b.id, b.kind, b.label, b.confidence, b.source_count, b.evidence, b.last_seen, b.valid_until, "
           "n.id AS node_id, n.label AS node_label, n.status AS node_status, n.user_confirmed AS node_confirmed "
           "FROM browser_insights b LEFT JOIN graph_nodes n ON n.node_key = 'browser_insight:' || b.insight_key "
           "AND n.type = b.kind WHERE b.status = 'active' ORDER BY b.last_seen DESC, b.id LIMIT ?",
           {INTEREST_LIMIT})) {
    const auto status = r.opt_text("node_status").value_or("");
    if (status == "rejected" || status == "superseded") continue;
    const auto until = aware(r.opt_text("valid_until"));
    if (!until || *until <= now) continue;
    const std::int64_t id = r.get_int("id");
    const std::string ref = "browser_insights:" + std::to_string(id);
    const auto node_label = r.opt_text("node_label").value_or("");
    ordered_json refs = ordered_json::array();
    for (const auto& e : util::text_list(ordered_json(r.opt_text("evidence").value_or("[]")))) {
      if (refs.size() >= connectors::browser::insights::MAX_EVIDENCE) break;
      refs.push_back(e);
    }
    const auto* conf = r.find("confidence");
    double c = 0;
    if (conf && std::holds_alternative<double>(*conf)) c = std::get<double>(*conf);
    if (conf && std::holds_alternative<std::int64_t>(*conf)) c = static_cast<double>(std::get<std::int64_t>(*conf));
    const auto last = time_label(r.opt_text("last_seen"), zone), valid = time_label(r.opt_text("valid_until"), zone);
    const auto it = cited.find(ref);
    out.push_back(ordered_json{
        {"id", id},
        {"node_id", r.is_null("node_id") ? ordered_json(nullptr) : ordered_json(r.get_int("node_id"))},
        {"kind", r.opt_text("kind").value_or("")},
        {"label", shown(con, node_label.empty() ? r.opt_text("label").value_or("") : node_label)},
        {"confidence", static_cast<std::int64_t>(std::nearbyint(c * 100))},
        {"confirmed", r.opt_int("node_confirmed").value_or(0) != 0},
        {"source_count", r.opt_int("source_count").value_or(0)},
        {"evidence_refs", refs},
        {"last_seen", last ? ordered_json(*last) : ordered_json(nullptr)},
        {"valid_until", valid ? ordered_json(*valid) : ordered_json(nullptr)},
        {"available_to_planner", std::find(available.begin(), available.end(), ref) != available.end()},
        {"saved_blocks", it != cited.end() ? it->second : ordered_json::array()}});
  }
  return out;
}

}  // namespace

std::optional<std::string> blocked_reason(store::Db& con, const ordered_json& cfg) {
  const auto perm = permission_of(con, "browser");
  if (!perm || !perm->second) return "Enable browser analysis in source permissions first.";
  if (!con.has_table("browser_visits") || !con.scalar_int("SELECT 1 FROM browser_visits LIMIT 1"))
    return "No browser observations have arrived yet.";
  const ordered_json local = util::object_field(cfg, "local_model");
  if (util::optional_text(local, "name").value_or("").empty()) return "Choose a local model in Settings first.";
  if (!connectors::browser::insights::read_settings(cfg).enabled) return "Browser analysis is disabled in configuration.";
  return std::nullopt;
}

ordered_json latest_run(store::Db& con) {
  const auto raw = store::kv_get(con, LATEST_KEY);
  if (!raw) return nullptr;
  ordered_json run = ordered_json::parse(*raw, nullptr, false);
  if (!run.is_object()) return nullptr;
  if (run.value("status", "") == "running" && !analysis_running.load()) {
    run["status"] = "interrupted";
    run["message"] = "Analysis was interrupted. Run it again.";
  }
  return run;
}

ordered_json build(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const std::string zone = zone_of(cfg);
  const util::Instant now = clock.now();
  const auto today = date::format("%F", date::floor<date::days>(
                                            date::make_zoned(date::locate_zone(zone), now).get_local_time()));
  ordered_json plan{{"exists", false}, {"id", nullptr}, {"accepted", false}, {"blocks", ordered_json::array()}};
  std::vector<store::Row> blocks;
  std::optional<std::int64_t> agenda_id;
  if (const auto a = con.query_one(
          "SELECT id, status FROM agendas WHERE local_date = ? AND status != 'superseded' ORDER BY id DESC LIMIT 1",
          {today})) {
    agenda_id = a->get_int("id");
    plan["exists"] = true;
    plan["id"] = a->get_int("id");
    plan["accepted"] = a->opt_text("status") == std::optional<std::string>("accepted");
    blocks = con.query("SELECT id, start_at, end_at, title, source_ref, evidence_json FROM agenda_blocks "
                       "WHERE agenda_id = ? AND status = 'planned' ORDER BY start_at, id",
                       {a->get_int("id")});
    for (std::size_t i = 0; i < blocks.size() && i < PLAN_BLOCK_LIMIT; ++i) {
      const auto s = time_label(blocks[i].opt_text("start_at"), zone), e = time_label(blocks[i].opt_text("end_at"), zone);
      plan["blocks"].push_back(ordered_json{{"title", shown(con, blocks[i].opt_text("title").value_or(""))},
                                            {"start_label", s ? ordered_json(*s) : ordered_json(nullptr)},
                                            {"end_label", e ? ordered_json(*e) : ordered_json(nullptr)}});
    }
  }
  // What the planner may draw on for the rest of today.
  const ordered_json basis = agenda::day_planner::inspect_basis(con, clock, agenda_id, "remaining");
  const auto refs_of = [&basis](const char* key) {
    return basis.is_object() && basis.contains(key) ? util::text_list(basis[key]) : std::vector<std::string>();
  };
  const std::vector<std::string> available = refs_of("browser_interest_refs");
  const auto cited = citations(con, blocks, zone);
  const ordered_json found = interests(con, zone, now, cited, available);
  std::int64_t available_count = 0, cited_count = 0;
  for (const auto& i : found) {
    if (i["available_to_planner"] == true) ++available_count;
    if (!i["saved_blocks"].empty()) ++cited_count;
  }
  plan["available_interest_count"] = available_count;
  plan["cited_interest_count"] = cited_count;
  plan["goal_count"] = static_cast<std::int64_t>(refs_of("confirmed_goal_refs").size());
  plan["candidate_count"] = util::optional_int(basis, "candidate_count").value_or(0);
  const auto reason = blocked_reason(con, cfg);
  const auto demo = store::kv_get(con, "demo.profile");
  return ordered_json{
      {"as_of", time_label(util::iso_utc(now), zone).value_or("")},
      {"timezone", zone},
      {"synthetic_profile", demo.has_value() && !demo->empty()},
      {"sources", source_rows(con, cfg, clock)},
      {"interests", found},
      {"health",
       {{"metrics", health_metrics(con, cfg)},
        {"sleep", sleep_history(con, cfg, clock)},
        {"authorization", "unknown"},
        {"note", "Recorded samples show what arrived. HealthKit read permission cannot be inferred from missing data."}}},
      {"plan", plan},
      {"analysis",
       {{"can_run", !reason},
        {"blocked_reason", reason ? ordered_json(*reason) : ordered_json(nullptr)},
        {"run", latest_run(con)},
        {"limit", connectors::browser::insights::read_settings(cfg).max_visits}}}};
}

ordered_json evidence(store::Db& con, const ordered_json& cfg, std::int64_t insight_id) {
  const std::string zone = zone_of(cfg);
  const auto row = con.has_table("browser_insights")
                       ? con.query_one("SELECT evidence FROM browser_insights WHERE id = ?", {insight_id})
                       : std::nullopt;
  if (!row) throw util::ValueError("unknown finding");
  std::vector<std::int64_t> ids;
  for (const auto& ref : util::text_list(ordered_json(row->opt_text("evidence").value_or("[]")))) {
    const std::string prefix = "browser_visits:";
    if (ref.rfind(prefix, 0) != 0) continue;
    const std::string digits = ref.substr(prefix.size());
    if (digits.empty() || digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
    ids.push_back(std::stoll(digits));
  }
  ordered_json visits = ordered_json::array();
  if (ids.empty()) return ordered_json{{"visits", visits}};
  ordered_json list = ordered_json::array();
  for (auto id : ids) list.push_back(id);
  for (const auto& v : con.query("SELECT id, ts, browser, url, title FROM browser_visits WHERE id IN "
                                 "(SELECT value FROM json_each(?)) ORDER BY ts DESC, id DESC",
                                 {list.dump()})) {
    const auto label = time_label(v.opt_text("ts"), zone);
    std::string host = connectors::browser::insights::host_of(v.opt_text("url").value_or(""));
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    visits.push_back(ordered_json{{"ref", "browser_visits:" + std::to_string(v.get_int("id"))},
                                  {"title", privacy::cut_chars(v.opt_text("title").value_or(""), EVIDENCE_TITLE_CHARS)},
                                  {"browser", v.opt_text("browser").value_or("")},
                                  {"domain", host},
                                  {"observed_label", label ? ordered_json(*label) : ordered_json(nullptr)}});
  }
  return ordered_json{{"visits", visits}};
}

ordered_json analyse(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const AnalysisSteps& steps) {
  bool idle = false;
  if (!analysis_running.compare_exchange_strong(idle, true)) throw util::ValueError("An analysis is already running");
  struct Release {
    ~Release() { analysis_running = false; }
  } release;
  ordered_json run{{"id", util::random_hex(32)},
                   {"status", "running"},
                   {"started_at", util::iso_utc(clock.now())},
                   {"completed_at", nullptr},
                   {"message", "Analysing recent browsing on this Mac…"},
                   {"reason_codes", {"owner_requested_analysis"}},
                   {"features_used", {"browser_visits"}},
                   {"goal_refs", ordered_json::array()},
                   {"intervention_level", 0}};
  auto save = [&] {
    const std::string text = util::compact_json(run);
    store::kv_set(con, LATEST_KEY, text);
    store::kv_set(con, RUN_KEY_PREFIX + run["id"].get<std::string>(), text);
    con.commit();
  };
  try {
    if (const auto reason = blocked_reason(con, cfg)) throw util::ValueError(*reason);
    save();
    const int n = steps.extract ? steps.extract(con) : 0;
    run["message"] = "Updating the evidence graph…";
    save();
    if (steps.project) steps.project(con);
    con.commit();
    run["status"] = "complete";
    run["message"] = "Analysis complete. " + std::to_string(n) + " finding(s) added or refreshed.";
    run["changed"] = n;
    run["completed_at"] = util::iso_utc(clock.now());
    save();
    return run;
  } catch (...) {
    con.rollback();
    run["status"] = "failed";
    run["message"] = "Local analysis could not finish. Check the local model in Settings, then retry.";
    run["completed_at"] = util::iso_utc(clock.now());
    try {
      save();
    } catch (...) {
      // The failure being passed on matters more than its record.
    }
    throw;
  }
}

}  // namespace kavio::state_views::context_view
