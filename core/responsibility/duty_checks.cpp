#include "responsibility/duty_checks.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include "modules/module_birth.hpp"
#include "modules/scope.hpp"
#include "responsibility/deadline_watch.hpp"
#include "responsibility/meeting_brief.hpp"
#include "responsibility/social_attention.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::duty_checks {

using nlohmann::ordered_json;
using store::Db;

namespace {

Crossings& crossings_slot() {
  static Crossings fn;
  return fn;
}

const char* const Q_COMMITMENTS =
    "SELECT id, what, tau, state, user_confirmed, updated_at FROM obligations"
    " WHERE debtor = 'owner' AND state IN ('requested', 'promised')"
    " ORDER BY (tau IS NULL OR tau = ''), tau, id LIMIT 100";
const char* const Q_WAITING =
    "SELECT id, judgment, state, next_wakeup, updated_at FROM responsibilities"
    " WHERE state IN ('waiting_evidence', 'waiting_owner', 'blocked')"
    " ORDER BY (next_wakeup IS NULL OR next_wakeup = ''), next_wakeup, id LIMIT 100";
const char* const Q_WEEK =
    "SELECT id, judgment, state, updated_at FROM responsibilities WHERE updated_at >= ?"
    " ORDER BY updated_at DESC, id DESC LIMIT 100";

std::vector<ordered_json> rows_of(Db& con, const char* sql, const std::vector<store::Param>& params = {}) {
  std::vector<ordered_json> out;
  for (const auto& r : con.query(sql, params)) out.push_back(store::row_json(r));
  return out;
}

std::vector<ordered_json> week_rows(Db& con, const util::Clock& clock) {
  return rows_of(con, Q_WEEK, {util::iso_utc(clock.now() - std::chrono::hours(24 * 7))});
}

// Row objects as lists of their values in the order named.
ordered_json value_lists(const std::vector<ordered_json>& rows, std::initializer_list<const char*> cols) {
  ordered_json out = ordered_json::array();
  for (const auto& r : rows) {
    ordered_json row = ordered_json::array();
    for (const char* c : cols) row.push_back(r.contains(c) ? r[c] : ordered_json());
    out.push_back(std::move(row));
  }
  return out;
}

std::string text_of(const ordered_json& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string as_text(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return util::compact_json(v);
}

ordered_json finding(const std::string& kind, const std::string& title, const std::vector<std::string>& refs) {
  return ordered_json{{"kind", kind}, {"title", title}, {"source_refs", refs}};
}

ordered_json missing_entry(const std::string& ref, const std::string& reason) {
  return ordered_json{{"source_ref", ref}, {"reason", reason}};
}

std::string event_ref(const ordered_json& e) { return "event:" + as_text(e["id"]); }

}  // namespace

void set_deadline_crossings(Crossings fn) { crossings_slot() = std::move(fn); }

std::string digest(const ordered_json& value) {
  return util::sha256_hex(util::json_text(util::sorted_keys(value), util::JsonForm::Readable));
}

void _place_by_code(store::Db& con, const util::Clock& clock, std::int64_t case_id, std::int64_t node_id,
                    std::int64_t revision, const std::vector<std::string>& preferred,
                    const std::vector<std::string>& evidence) {
  namespace mb = modules::module_birth;
  const auto node = mb::node_record(con, node_id);
  if (!node) return;
  const auto sources = modules::scope::matter_sources(con, *node, evidence);
  mb::bind(con, clock, case_id, mb::code_home(con, clock, *node, revision, preferred, sources, evidence), node_id);
}

std::optional<util::Instant> _stamp(const ordered_json& text) {
  if (!text.is_string()) return std::nullopt;
  return util::parse_iso_instant(text.get<std::string>(), false);
}

std::string _when(const ordered_json& text, const ordered_json& cfg) {
  const auto at = _stamp(text);
  if (!at) return "Date unresolved";
  using namespace std::chrono;
  static const std::array<const char*, 7> WEEKDAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  util::LocalTime local;
  try {
    local = util::to_local(*at, util::configured_zone(cfg));
  } catch (const std::exception&) {
    local = util::to_local(*at, "UTC");
  }
  const auto day = floor<days>(local.wall);
  const year_month_day ymd{day};
  const weekday wd{day};
  const hh_mm_ss<minutes> hm{floor<minutes>(local.wall - day)};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s %02u %s %02d:%02d", WEEKDAYS[wd.c_encoding()], unsigned(ymd.day()),
                MONTHS[unsigned(ymd.month()) - 1], int(hm.hours().count()), int(hm.minutes().count()));
  return buf;
}

std::vector<ordered_json> _events(Db& con, const util::Clock& clock, int hours, int limit,
                                  std::vector<ordered_json>* payloads) {
  const util::Instant now = clock.now();
  const auto rows = con.query(
      // The window is read first, so that only its rows look for a newer copy.
      // Entries of up to two days are found by their start, which then lies
      // at most four days before now (offsets of stored texts included);
      // longer ones, and texts that do not parse, through their own index.
      // Neither scan walks the calendar's future.
      // A row without a source record id has no newer copy, so only rows
      // with one look.
      "WITH w AS MATERIALIZED (SELECT id, ts, ts_end, payload FROM events INDEXED BY idx_events_source_ts"
      " WHERE source = 'calendar' AND ts >= ?3 AND ts < ?2 AND COALESCE(ts_end, ts) >= ?1"
      "  AND COALESCE(julianday(COALESCE(ts_end, ts)) - julianday(ts), 1e9) <= 2"
      " UNION ALL SELECT id, ts, ts_end, payload FROM events INDEXED BY idx_events_calendar_long"
      " WHERE source = 'calendar' AND COALESCE(julianday(COALESCE(ts_end, ts)) - julianday(ts), 1e9) > 2"
      "  AND COALESCE(ts_end, ts) >= ?1 AND ts < ?2),"
      " k AS NOT MATERIALIZED (SELECT id, ts, ts_end, payload,"
      "  CASE WHEN json_valid(payload) THEN json_extract(payload, '$.source_record_id') END AS rid FROM w)"
      "SELECT e.id, e.ts, e.ts_end, e.payload FROM k e"
      " WHERE e.rid IS NULL OR NOT EXISTS (SELECT 1 FROM events n WHERE n.source = 'calendar'"
      "  AND (CASE WHEN json_valid(n.payload) THEN json_extract(n.payload, '$.source_record_id') END) = e.rid"
      "  AND n.id > e.id"
      "  AND COALESCE(json_extract(n.payload, '$.calendar'), '') = COALESCE(json_extract(e.payload, '$.calendar'), ''))"
      " ORDER BY e.ts, e.id DESC LIMIT ?4",
      {util::iso_utc(now), util::iso_utc(now + std::chrono::hours(hours)),
       util::iso_utc(now - std::chrono::hours(4 * 24)), limit});
  std::vector<std::string> refs;
  for (const auto& r : rows) refs.push_back("event:" + std::to_string(r.get_int("id")));
  std::map<std::string, std::pair<ordered_json, ordered_json>> roles;
  if (!refs.empty()) {
    ordered_json list = refs;
    for (const auto& r : con.query("SELECT event_ref, role, subject FROM agenda_event_roles"
                                   " WHERE event_ref IN (SELECT value FROM json_each(?))",
                                   {util::compact_json(list)})) {
      const auto row = store::row_json(r);
      roles[r.get_text("event_ref")] = {row["role"], row["subject"]};
    }
  }
  std::vector<ordered_json> out;
  std::set<std::string> seen;
  for (const auto& r : rows) {
    ordered_json payload = ordered_json::parse(r.get_text("payload"), nullptr, false);
    if (!payload.is_object()) payload = ordered_json::object();
    const std::string status = text_of(payload, "status");
    if (status == "cancelled" || status == "canceled" || status == "deleted") continue;
    if (payload.contains("deleted") && payload["deleted"].is_boolean() && payload["deleted"].get<bool>()) continue;
    std::string title = text_of(payload, "title");
    if (title.empty()) title = text_of(payload, "summary");
    if (title.empty()) title = "Calendar event";
    const std::string location = text_of(payload, "location");
    const std::string calendar = text_of(payload, "calendar");
    const std::string start_text = r.get_text("ts");
    const std::optional<std::string> end_text =
        r.is_null("ts_end") ? std::nullopt : std::optional<std::string>(r.get_text("ts_end"));
    ordered_json start = start_text;
    ordered_json end = end_text ? ordered_json(*end_text) : ordered_json();
    // (calendar, title, start, end, location), each field length-prefixed.
    std::string key;
    const std::string* parts[] = {&calendar, &title, &start_text, end_text ? &*end_text : nullptr, &location};
    for (const std::string* part : parts) {
      if (!part) {
        key += "-;";
        continue;
      }
      key += std::to_string(part->size());
      key += ':';
      key += *part;
    }
    if (!seen.insert(key).second) continue;
    const std::string ref = "event:" + std::to_string(r.get_int("id"));
    const auto role = roles.find(ref);
    // Built member by member: an initializer list copies every value twice.
    ordered_json event = ordered_json::object();
    event["id"] = r.get_int("id");
    event["start"] = std::move(start);
    event["end"] = std::move(end);
    event["title"] = std::move(title);
    event["location"] = location;
    event["all_day"] = payload.contains("all_day") && payload["all_day"].is_boolean() && payload["all_day"].get<bool>();
    event["claim"] = role != roles.end() ? role->second.first : ordered_json();
    event["subject"] = role != roles.end() ? role->second.second : ordered_json();
    out.push_back(std::move(event));
    if (payloads) payloads->push_back(std::move(payload));
  }
  return out;
}

bool takes_time(const ordered_json& e) {
  if (e.value("all_day", false)) return false;
  const std::string claim = text_of(e, "claim");
  return claim != "notice" && claim != "do";
}

ordered_json _receipt(const std::string& title, const ordered_json& facts, const ordered_json& findings,
                      const std::vector<std::string>& lines, const ordered_json* previous, const ordered_json& missing,
                      const ordered_json& extra) {
  const std::string marker = digest(ordered_json::array({facts, findings, missing}));
  const bool same = previous && previous->is_object() && text_of(*previous, "marker") == marker;
  std::set<std::string> refs;
  for (const auto& f : findings)
    if (f.contains("source_refs"))
      for (const auto& r : f["source_refs"])
        if (r.is_string()) refs.insert(r.get<std::string>());
  std::string report;
  for (std::size_t i = 0; i < lines.size(); ++i) report += (i ? "\n" : "") + lines[i];
  const std::size_t n = findings.size();
  ordered_json out = {
      {"status", same ? "checked_no_change" : (n ? "findings" : "checked_clear")},
      {"effect", "local_report"},
      {"title", title},
      {"marker", marker},
      {"findings", findings},
      {"report", report},
      {"source_refs", std::vector<std::string>(refs.begin(), refs.end())},
      {"missing", missing},
      {"summary", n ? title + ": " + std::to_string(n) + " finding(s)." : title + ": no actionable change found."},
      {"verification",
       {{"method", "structured_source_comparison"},
        {"checked", facts.size()},
        {"limit", LIMIT},
        {"partial", facts.size() >= static_cast<std::size_t>(LIMIT)}}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
  return out;
}

// ---- the checks ----

ordered_json commitments(Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json* previous) {
  long long queued = 0;
  if (crossings_slot()) queued = crossings_slot()(con, clock);
  if (con.in_transaction()) con.commit();
  const auto rows = rows_of(con, Q_COMMITMENTS);
  const util::Instant now = clock.now();
  const util::Instant horizon = now + std::chrono::hours(48);
  ordered_json findings = ordered_json::array(), missing = ordered_json::array();
  std::vector<std::string> lines;
  for (const auto& r : rows) {
    const std::string ref = "obligation:" + as_text(r["id"]);
    if (!util::truthy(r["user_confirmed"])) {
      missing.push_back(missing_entry(ref, "commitment_unconfirmed"));
      continue;
    }
    const auto due = _stamp(r["tau"]);
    if (!due) {
      missing.push_back(missing_entry(ref, "deadline_unresolved"));
      continue;
    }
    if (*due > horizon) continue;
    const bool overdue = *due <= now;
    const std::string what = as_text(r["what"]);
    ordered_json f = finding(overdue ? "overdue" : "due_soon", what, {ref});
    f["due_at"] = r["tau"];
    findings.push_back(std::move(f));
    lines.push_back(std::string(overdue ? "Overdue · " : "Due soon · ") + _when(r["tau"], cfg) + " · " + what);
  }
  const ordered_json extra = {{"deadline_changes_queued", queued},
                              {"next_step", queued ? "existing_consequence_review" : "wait_for_source_or_due_time"}};
  return _receipt("Commitments needing attention", rows, findings, lines, previous, missing, extra);
}

ordered_json day_readiness(Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json* previous) {
  const auto events = _events(con, clock);
  ordered_json findings = ordered_json::array(), missing = ordered_json::array();
  std::vector<std::string> lines;
  auto span = [](const ordered_json& e) -> std::optional<std::pair<util::Instant, util::Instant>> {
    const auto s = _stamp(e["start"]), t = _stamp(e["end"]);
    if (!s || !t || *t <= *s) return std::nullopt;
    return std::make_pair(*s, *t);
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& a = events[i];
    const auto sa = span(a);
    if (!sa) {
      missing.push_back(missing_entry(event_ref(a), "duration_unresolved"));
      continue;
    }
    if (!takes_time(a)) continue;
    for (std::size_t j = i + 1; j < events.size(); ++j) {
      const auto& b = events[j];
      const auto sb = span(b);
      if (!sb || !takes_time(b)) continue;
      if (sb->first >= sa->second) break;
      const auto minutes =
          std::chrono::duration_cast<std::chrono::minutes>(std::min(sa->second, sb->second) - sb->first).count();
      if (minutes <= 0) continue;
      const bool unjudged = a["claim"].is_null() || b["claim"].is_null();
      const std::string title = as_text(a["title"]) + " / " + as_text(b["title"]);
      ordered_json f = finding(unjudged ? "possible_overlap" : "overlap", title, {event_ref(a), event_ref(b)});
      f["minutes"] = minutes;
      findings.push_back(std::move(f));
      std::string line = _when(b["start"], cfg) + " · " + std::to_string(minutes) + "-minute overlap: " + title + ".";
      if (unjudged) line += " Whether both require your attendance is unconfirmed.";
      lines.push_back(std::move(line));
    }
  }
  const ordered_json extra = {{"next_step", findings.empty() ? "wait_for_calendar_change" : "owner_calendar_review"}};
  return _receipt("Calendar conflicts in the next two days", events, findings, lines, previous, missing, extra);
}

ordered_json next_event(Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json* previous) {
  const util::Instant now = clock.now();
  const ordered_json* next = nullptr;
  const auto events = _events(con, clock);
  for (const auto& e : events) {
    const auto s = _stamp(e["start"]);
    if (s && *s > now && takes_time(e)) {
      next = &e;
      break;
    }
  }
  if (!next)
    return _receipt("Next event", ordered_json::array(), ordered_json::array(), {}, previous, ordered_json::array(),
                    {{"next_step", "wait_for_calendar_change"}});
  const ordered_json& e = *next;
  const std::string title = as_text(e["title"]);
  const ordered_json findings = ordered_json::array({finding("itinerary", title, {event_ref(e)})});
  std::vector<std::string> lines = {title, _when(e["start"], cfg) + " – " + _when(e["end"], cfg)};
  ordered_json missing = ordered_json::array();
  const std::string location = as_text(e["location"]);
  if (!location.empty()) lines.push_back("Location: " + location);
  else missing.push_back(missing_entry(event_ref(e), "location_not_recorded"));
  const ordered_json extra = {
      {"next_step", "wait_for_event_change"},
      {"scope", "Recorded time and location only; no document research or travel-time estimate."}};
  return _receipt("Next event itinerary", ordered_json::array({e}), findings, lines, previous, missing, extra);
}

ordered_json waiting(Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json* previous) {
  const auto rows = rows_of(con, Q_WAITING);
  const util::Instant now = clock.now();
  ordered_json findings = ordered_json::array(), missing = ordered_json::array();
  std::vector<std::string> lines;
  for (const auto& r : rows) {
    if (text_of(r, "state") == "waiting_owner") continue;
    const std::string ref = "responsibility:" + as_text(r["id"]);
    const auto wake = _stamp(r["next_wakeup"]);
    if (!wake) {
      missing.push_back(missing_entry(ref, "no_dated_wake"));
      continue;
    }
    if (*wake > now) continue;
    const std::string judgment = as_text(r["judgment"]);
    findings.push_back(finding("follow_up_due", judgment, {ref}));
    lines.push_back("Review due " + _when(r["next_wakeup"], cfg) + " · " + judgment);
  }
  const ordered_json extra = {{"next_step", "existing_responsibility_review"},
                              {"scope", "No reply inferred and no outgoing follow-up sent."}};
  return _receipt("Waiting work due for review", rows, findings, lines, previous, missing, extra);
}

ordered_json weekly(Db& con, const ordered_json&, const util::Clock& clock, const ordered_json* previous) {
  const auto rows = week_rows(con, clock);
  static const std::set<std::string> OPEN = {"pending", "working", "waiting_owner", "waiting_action",
                                             "waiting_evidence"};
  std::vector<const ordered_json*> done, blocked, open;
  std::map<std::string, std::int64_t> counts;
  for (const auto& r : rows) {
    const std::string state = text_of(r, "state");
    ++counts[state];
    if (state == "done" && done.size() < 4) done.push_back(&r);
    else if (state == "blocked" && blocked.size() < 4) blocked.push_back(&r);
    else if (OPEN.count(state) && open.size() < 4) open.push_back(&r);
  }
  ordered_json findings = ordered_json::array();
  std::vector<std::string> lines;
  for (const auto* group : {&done, &blocked, &open})
    for (const ordered_json* r : *group) {
      std::string state = text_of(*r, "state");
      const std::string judgment = as_text((*r)["judgment"]);
      findings.push_back(finding(state, judgment, {"responsibility:" + as_text((*r)["id"])}));
      std::replace(state.begin(), state.end(), '_', ' ');
      lines.push_back(state + " · " + judgment);
    }
  ordered_json state_counts = ordered_json::object();
  for (const auto& [state, n] : counts) state_counts[state] = n;
  const ordered_json extra = {{"next_step", "wait_for_next_week_or_changed_work"},
                              {"state_counts", state_counts},
                              {"report_limit", 12}};
  return _receipt("This week’s progress and open work", rows, findings, lines, previous, ordered_json::array(),
                  extra);
}

ordered_json social_attention(Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json* previous) {
  return kavio::social_attention::check(con, cfg, clock, previous);
}

const std::map<std::string, Check>& HANDLERS() {
  static const std::map<std::string, Check> handlers = {
      {"commitment_check", commitments}, {"day_readiness", day_readiness}, {"next_event", next_event},
      {"waiting_followup", waiting},     {"weekly_review", weekly},        {"social_attention", social_attention},
      {"deadline_watch", deadline_watch::check},  {"meeting_brief", meeting_brief::check}};
  return handlers;
}

bool is_check(const std::string& template_id) { return HANDLERS().count(template_id) > 0; }

std::string source_version(Db& con, const std::string& template_id, const util::Clock& clock,
                           const ordered_json& cfg, RoundReads* reads) {
  if (template_id == "commitment_check")
    return digest(value_lists(rows_of(con, Q_COMMITMENTS), {"id", "tau", "state", "user_confirmed", "updated_at", "what"}));
  if (template_id == "day_readiness" || template_id == "next_event") {
    if (reads && reads->events_digest) return *reads->events_digest;
    ordered_json list = ordered_json::array();
    if (reads) {
      if (!reads->events) reads->events = _events(con, clock);
      for (const auto& e : *reads->events) list.push_back(e);
    } else {
      for (auto& e : _events(con, clock)) list.push_back(std::move(e));
    }
    std::string d = digest(list);
    if (reads) reads->events_digest = d;
    return d;
  }
  if (template_id == "waiting_followup")
    return digest(value_lists(rows_of(con, Q_WAITING), {"id", "judgment", "state", "next_wakeup", "updated_at"}));
  if (template_id == "social_attention") return kavio::social_attention::source_version(con, cfg, clock);
  if (template_id == "deadline_watch") return deadline_watch::source_version(con, cfg, clock);
  if (template_id == "meeting_brief") {
    if (reads && !reads->events) reads->events = _events(con, clock);
    return meeting_brief::source_version(con, cfg, clock, reads ? &*reads->events : nullptr);
  }
  return digest(value_lists(week_rows(con, clock), {"id", "judgment", "state", "updated_at"}));
}

}  // namespace kavio::duty_checks
