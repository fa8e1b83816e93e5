#include "agenda/day/day_view.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "agenda/tomorrow/day_draft.hpp"
#include "agenda/planner/day_planner_material.hpp"
#include "agenda/event_nodes.hpp"
#include "agenda/event_roles.hpp"
#include "agenda/planner/guess_lane.hpp"
#include "agenda/plan_removals.hpp"
#include "agenda/day/replan.hpp"
#include "agenda/store.hpp"
#include "agenda/tomorrow/whole_day_review.hpp"
#include "agenda/planner/whole_life_context.hpp"
#include "calendar/occurrences.hpp"
#include "ledger/ledger.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/timeline.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

namespace kavio::agenda::day_view {

namespace {

using util::Instant;
using std::chrono::year_month_day;

std::mutex g_gate_mu;
Gate g_gate;

Json text_or_null(const std::optional<std::string>& t) { return t ? Json(*t) : Json(); }

year_month_day parse_date(const std::string& iso) {
  int y = 0;
  unsigned m = 0, d = 0;
  if (std::sscanf(iso.c_str(), "%d-%u-%u", &y, &m, &d) != 3) throw std::invalid_argument("not an ISO date");
  return year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

std::string iso_date(year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

struct Wall {
  year_month_day date;
  int minutes = 0;  // after local midnight
};

Wall wall_of(Instant t, const std::string& zone) {
  const util::LocalTime l = util::to_local(t, zone);
  const auto day = std::chrono::floor<std::chrono::days>(l.wall);
  const auto mins = std::chrono::duration_cast<std::chrono::minutes>(l.wall - day).count();
  return Wall{year_month_day{std::chrono::sys_days{day.time_since_epoch()}}, static_cast<int>(mins)};
}

std::string hhmm(int minutes) {
  char buf[24];  // room for any two ints, not only a time of day
  std::snprintf(buf, sizeof buf, "%02d:%02d", minutes / 60, minutes % 60);
  return buf;
}

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Display start and end of [s, e) against the civil day of `date`.
struct Span {
  std::string start, end;
  int start_min = 0, end_min = 0;
};
Span span_on(Instant s, Instant e, year_month_day date, const std::string& zone) {
  const Wall ws = wall_of(s, zone), we = wall_of(e, zone);
  Span out;
  out.start_min = std::chrono::sys_days{ws.date} < std::chrono::sys_days{date} ? 0 : ws.minutes;
  out.start = hhmm(out.start_min);
  if (std::chrono::sys_days{we.date} > std::chrono::sys_days{date}) {
    out.end_min = 1440;
    out.end = "24:00";
  } else {
    out.end_min = we.minutes;
    out.end = hhmm(we.minutes);
  }
  return out;
}

void put_interval(Json& out, Instant s, Instant e, const std::string& zone) {
  const Json iv = util::timeline::interval(s, e, zone);
  for (auto it = iv.begin(); it != iv.end(); ++it) out[it.key()] = *it;
}

void put_roles(Json& b, const event_roles::Judgements& roles, const std::string& ref, bool anchor_default) {
  const auto it = roles.find(ref);
  if (it != roles.end()) {
    b["claim"] = it->second.claim;
    b["subject"] = text_or_null(it->second.subject);
    b["role_confidence"] = it->second.confidence;
    b["role_confirmed"] = it->second.user_confirmed;
  } else {
    b["claim"] = anchor_default ? Json("attend") : Json();
    b["subject"] = nullptr;
    b["role_confidence"] = nullptr;
    b["role_confirmed"] = false;
  }
}

// Per-call lazily built contexts of the source gate.
struct Contexts {
  std::optional<whole_life_context::WholeLifeContext> whole_life;
  std::optional<std::set<std::string>> dated;
};

bool block_permitted(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id, const Json& row,
                     const Gate& gate, Contexts& ctx, std::optional<std::vector<std::string>>& refs_out) {
  if (!gate.refs) return false;
  refs_out = gate.refs(row);
  if (!refs_out) return false;
  const std::string kind = util::text_of(row, "kind");
  const bool guess = guess_lane::is_guess(row);
  std::vector<std::string> typed, other;
  for (const auto& r : *refs_out)
    ((guess || kind == "suggestion") && starts_with(r, "responsibility:") ? typed : other).push_back(r);
  if (!other.empty()) {
    if (!gate.planner_refs_allowed || !gate.planner_refs_allowed(con, other, clock)) return false;
    whole_day_review::RefsAllowed refs_allowed;
    if (gate.refs_allowed) refs_allowed = gate.refs_allowed;
    if (!whole_day_review::evidence_versions(con, other, clock, gate.refs_allowed ? &refs_allowed : nullptr))
      return false;
  }
  if (!typed.empty()) {
    if (!ctx.whole_life) ctx.whole_life = whole_life_context::build(con, cfg, clock, agenda_id, "future");
    std::set<std::string> allowed;
    const std::string title = util::text_of(row, "title");
    for (const auto& item : ctx.whole_life->packet.value("items", Json::array())) {
      const std::string id = util::text_of(item, "id");
      const auto ref = ctx.whole_life->refs.find(id);
      if (ref == ctx.whole_life->refs.end()) continue;
      if (guess ? ctx.whole_life->tentative.count(id) > 0
                : util::text_of(item, "category") == "owner_dated_activity" && ctx.whole_life->labels[id] == title)
        allowed.insert(ref->second);
    }
    for (const auto& r : typed)
      if (!allowed.count(r)) return false;
  }
  if (guess) {
    std::vector<std::string> events;
    for (const auto& r : *refs_out)
      if (starts_with(r, "event:")) events.push_back(r);
    if (!events.empty()) {
      if (!ctx.dated) {
        const auto fixed = day_planner::fixed_commitments(con, agenda_id, std::nullopt).second;
        std::set<std::string> anchors(fixed.begin(), fixed.end());
        ctx.dated.emplace();
        for (const auto& [ref, line] : day_planner::dated_context(con, &cfg, clock, agenda_id, anchors)) ctx.dated->insert(ref);
      }
      const auto roles = event_roles::stored(con, events);
      for (const auto& r : events) {
        if (!ctx.dated->count(r)) return false;
        const auto it = roles.find(r);
        if (it == roles.end() || !it->second.user_confirmed || it->second.subject != std::optional<std::string>("owner") ||
            it->second.claim != "do")
          return false;
      }
    }
  }
  return true;
}

}  // namespace

const std::map<std::string, std::string>& _REGIONS() {
  static const std::map<std::string, std::string> r = {
      {"care", "family"}, {"work_deep", "work"},  {"work_shallow", "work"}, {"sleep", "body"},
      {"meal", "body"},   {"movement", "body"},   {"wind_down", "body"},    {"leisure", "yours"},
      {"craft", "yours"}, {"practice", "yours"},
  };
  return r;
}

void set_gate(Gate gate) {
  std::lock_guard lock(g_gate_mu);
  g_gate = std::move(gate);
}
KAVIO_SEAM("agenda.day_view.gate.refs", g_gate.refs);
KAVIO_SEAM("agenda.day_view.gate.planner_refs_allowed", g_gate.planner_refs_allowed);
KAVIO_SEAM("agenda.day_view.gate.refs_allowed", g_gate.refs_allowed);
KAVIO_SEAM("agenda.day_view.gate.refs_check", g_gate.refs_check);

Gate installed_gate() {
  std::lock_guard lock(g_gate_mu);
  return g_gate;
}

std::optional<Instant> _dt(const std::string& t) { return util::parse_iso_instant(t, true); }

std::optional<std::string> _block_region(const std::optional<std::string>& atom_kind) {
  if (!atom_kind) return std::nullopt;
  const auto it = _REGIONS().find(*atom_kind);
  if (it == _REGIONS().end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> _anchor_region(store::Db& con, const Json* cfg, const std::optional<std::string>& ref) {
  if (!cfg || !ref || !starts_with(*ref, "event:")) return std::nullopt;
  const std::string id = ref->substr(6);
  if (id.empty() || id.size() > 18 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const auto payload = con.scalar_text("SELECT payload FROM events WHERE id = ?", {std::stoll(id)});
  if (!payload) return std::nullopt;
  const Json p = Json::parse(*payload, nullptr, false);
  if (!p.is_object()) return std::nullopt;
  const auto name = util::optional_text(p, "calendar");
  if (!name) return std::nullopt;
  const Json cals = cfg->contains("calendars") && (*cfg)["calendars"].is_object() ? (*cfg)["calendars"] : Json::object();
  const std::string custody = cals.contains("custody_calendar") ? util::text_of(cals, "custody_calendar") : "Custody";
  if (!custody.empty() && *name == custody) return "family";
  if (!cals.contains("regions") || !cals["regions"].is_object()) return std::nullopt;
  const auto region = util::optional_text(cals["regions"], name->c_str());
  if (region && (*region == "family" || *region == "work" || *region == "body" || *region == "yours")) return region;
  return std::nullopt;
}

std::string _ledger_item_age(const std::string& opened_at, Instant now) {
  const auto opened = _dt(opened_at);
  if (!opened) return "";
  const double hours = std::chrono::duration<double>(now - *opened).count() / 3600.0;
  if (hours < 1) return "just now";
  // nearbyint in the default rounding mode: halves go to the even number.
  if (hours < 24) return std::to_string(static_cast<long long>(std::nearbyint(hours))) + "h";
  return std::to_string(static_cast<long long>(std::nearbyint(hours / 24.0))) + "d";
}

Json _day_view_blocks(store::Db& con, const std::string& zone, std::optional<std::int64_t> agenda_id, const Json* cfg,
                      const util::Clock& clock, const Gate& gate) {
  Json out = Json::array();
  if (!agenda_id) return out;
  const Json zone_only = {{"timezone", zone}};
  const Json& conf = cfg ? *cfg : zone_only;
  reconcile_timezone(con, conf, clock, *agenda_id);
  const auto date_text = con.scalar_text("SELECT local_date FROM agendas WHERE id = ?", {*agenda_id});
  if (!date_text) return out;
  const year_month_day date = parse_date(*date_text);
  const auto [day_start, day_end] = util::local_day_bounds(date, zone);

  std::vector<Json> rows;
  for (const auto& r : con.query("SELECT * FROM agenda_blocks WHERE agenda_id = ? ORDER BY start_at, id", {*agenda_id}))
    rows.push_back(store::row_json(r));
  // Occurrences that may hold a block of this day are those meeting it,
  // however long ago they began; the read does not grow with history. Only
  // an anchor on an event looks for its occurrence: without one, no read.
  const bool event_anchor = std::any_of(rows.begin(), rows.end(), [](const Json& r) {
    return util::text_of(r, "kind") == "anchor" && starts_with(util::text_of(r, "source_ref"), "event:");
  });
  const auto occ = event_anchor ? calendar::occurrences::planning_events_overlapping(con, {}, day_start, day_end)
                                : std::vector<calendar::occurrences::Occurrence>{};
  const auto visible = calendar::occurrences::visible_blocks(con, rows, &occ);

  Contexts ctx;
  for (const auto& row : visible) {
    const auto s = _dt(util::text_of(row, "start_at")), e = _dt(util::text_of(row, "end_at"));
    if (!s || !e) continue;
    const Instant ds = std::max(*s, day_start), de = std::min(*e, day_end);
    if (de <= ds) continue;
    const bool clipped = ds != *s || de != *e;
    const std::string kind = util::text_of(row, "kind");
    std::optional<std::vector<std::string>> refs;
    const bool permitted = block_permitted(con, conf, clock, *agenda_id, row, gate, ctx, refs);
    const bool masked = !permitted && kind != "free" && kind != "intention";

    const Span sp = span_on(ds, de, date, zone);
    Json b = Json::object();
    b["id"] = row.value("id", Json());
    b["start"] = sp.start;
    b["end"] = sp.end;
    b["start_min"] = sp.start_min;
    b["end_min"] = sp.end_min;
    put_interval(b, ds, de, zone);
    if (clipped) {
      b["source_start_at"] = util::text_of(row, "start_at");
      b["source_end_at"] = util::text_of(row, "end_at");
    }
    const std::string source_ref = util::text_of(row, "source_ref");
    const auto atom = util::optional_text(row, "atom_kind");
    b["title"] = masked ? std::string(SOURCE_UNAVAILABLE) : privacy::rehydrate(con, util::text_of(row, "title"));
    b["kind"] = kind;
    b["status"] = row.value("status", Json());
    b["removal_token"] = !masked && plan_removals::eligible(row) ? Json(plan_removals::token(row)) : Json();
    b["reason"] = masked ? std::string() : privacy::rehydrate(con, util::text_of(row, "reason"));
    b["source_ref"] = masked ? std::string() : source_ref;
    b["graph_node_id"] = Json();
    if (!masked)
      if (const auto node = event_nodes::graph_node_for_ref(con, source_ref, util::optional_text(row, "start_at"), kind))
        b["graph_node_id"] = *node;
    b["atom_kind"] = masked ? Json() : text_or_null(atom);
    if (masked) {
      b["region"] = nullptr;
    } else {
      auto region = _block_region(atom);
      if (!region) region = _anchor_region(con, cfg, source_ref);
      b["region"] = text_or_null(region);
    }
    b["layer"] = masked ? Json() : row.value("layer", Json());
    if (masked) b["source_available"] = false;
    if (permitted && guess_lane::is_guess(row) && refs && !refs->empty()) b["evidence_refs"] = *refs;
    out.push_back(std::move(b));
  }
  return out;
}

Json _with_event_roles(store::Db& con, const Json& blocks) {
  std::vector<std::string> refs;
  std::set<std::string> seen;
  for (const auto& b : blocks) {
    const std::string r = util::text_of(b, "source_ref");
    if (starts_with(r, "event:") && seen.insert(r).second) refs.push_back(r);
  }
  const auto roles = refs.empty() ? event_roles::Judgements{} : event_roles::stored(con, refs);
  Json out = Json::array();
  for (const auto& b : blocks) {
    Json c = b;
    const std::string r = util::text_of(b, "source_ref");
    put_roles(c, roles, r, util::text_of(b, "kind") == "anchor" && starts_with(r, "event:"));
    out.push_back(std::move(c));
  }
  return out;
}

Json _day_context_events(store::Db& con, const Json& cfg, const std::string& local_date, const util::Clock& clock,
                         const Gate& gate) {
  (void)clock;
  const std::string zone = configured_zone(cfg);
  const year_month_day date = parse_date(local_date);
  const auto [day_start, day_end] = util::local_day_bounds(date, zone);
  std::vector<calendar::occurrences::EventRow> rows;
  // "+ts" keeps the planner on the end index: the rows that end on or after
  // the day's start are few, the rows that start before its end are all of
  // history.
  for (const auto& r : con.query("SELECT id, ts, ts_end, source, type, payload, tier, ingested_at FROM events "
                                 "WHERE source = 'calendar' AND +ts < ? AND COALESCE(ts_end, ts) >= ? ORDER BY ts, id",
                                 {util::iso_utc(day_end), util::iso_utc(day_start)})) {
    calendar::occurrences::EventRow e;
    e.id = r.get_int("id");
    e.ts = r.get_text("ts");
    e.ts_end = r.opt_text("ts_end");
    e.source = r.get_text("source");
    e.type = r.get_text("type");
    e.payload = r.get_text("payload");
    e.tier = r.opt_int("tier").value_or(1);
    e.ingested_at = r.opt_text("ingested_at").value_or("");
    rows.push_back(std::move(e));
  }
  Json out = Json::array();
  if (rows.empty()) return out;
  const auto occ = calendar::occurrences::occurrences(con, rows);
  std::vector<const calendar::occurrences::Occurrence*> kept;
  std::vector<std::string> refs;
  const auto check = gate.refs_check ? gate.refs_check(con) : nullptr;
  for (const auto& o : occ) {
    const std::string ref = "event:" + std::to_string(o.row.id);
    if (check ? !check({ref}) : !gate.refs_allowed || !gate.refs_allowed(con, {ref}, std::nullopt)) continue;
    kept.push_back(&o);
    refs.push_back(ref);
  }
  if (kept.empty()) return out;
  const auto roles = event_roles::stored(con, refs);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& o = *kept[i];
    static const Json no_payload = Json::object();
    const Json& p = o.payload ? *o.payload : no_payload;
    const bool all_day = p.value("all_day", false) == true;
    const auto role = roles.find(refs[i]);
    const std::string claim = role != roles.end() ? role->second.claim : all_day ? "notice" : "attend";
    if (claim != "do" && claim != "notice") continue;
    const auto s = _dt(o.row.ts);
    if (!s) continue;
    const auto e_raw = o.row.ts_end ? _dt(*o.row.ts_end) : s;
    const Instant ds = std::max(*s, day_start);
    const Instant de = std::min(std::max(e_raw.value_or(*s), ds), day_end);
    const Span sp = span_on(ds, de, date, zone);
    Json c = Json::object();
    c["id"] = refs[i];
    c["source_ref"] = refs[i];
    c["local_date"] = local_date;
    const auto summary = util::optional_text(p, "summary");
    c["title"] = summary && !summary->empty() ? privacy::rehydrate(con, *summary)
                 : !o.row.type.empty()        ? o.row.type
                                              : std::string("Calendar context");
    c["start_min"] = sp.start_min;
    c["end_min"] = sp.end_min;
    c["kind"] = "incoming";
    put_interval(c, ds, de, zone);
    c["atom_kind"] = nullptr;
    c["reason"] = "";
    // The row was read just now and holds an anchor at its own start.
    const auto node = event_nodes::graph_node_for_row(con, o.row.id, o.row.source, p, o.row.ts);
    c["graph_node_id"] = node ? Json(*node) : Json();
    put_roles(c, roles, refs[i], false);
    c["claim"] = claim;  // the claim it was listed by, stored or assumed
    out.push_back(std::move(c));
  }
  return out;
}

Json day_payload(store::Db& con, const Json& cfg, const util::Clock& clock, const Gate* gate_in) {
  privacy::DisplayBatch batch;
  const Gate gate = gate_in ? *gate_in : installed_gate();
  const std::string zone = configured_zone(cfg);
  const Instant now = clock.now();
  const Wall local = wall_of(now, zone);
  const year_month_day today = local.date;
  const year_month_day tomorrow{std::chrono::sys_days{today} + std::chrono::days{1}};
  const std::string today_text = iso_date(today), tomorrow_text = iso_date(tomorrow);

  // Today.
  const auto current = current_agenda(con, cfg, clock);
  std::optional<std::int64_t> today_id;
  if (current && (*current)["id"].is_number_integer()) today_id = (*current)["id"].get<std::int64_t>();
  bool can_undo = false;
  if (today_id) {
    try {
      if (const auto rev = con.scalar_int("SELECT id FROM agenda_revisions WHERE agenda_id = ? ORDER BY id DESC LIMIT 1",
                                          {*today_id}))
        can_undo = undo_reference(con, cfg, *rev).has_value();
    } catch (const std::exception&) {
      can_undo = false;  // an unreadable revision cannot be undone from the page
    }
  }
  Json day_today = Json::object();
  day_today["date"] = today_text;
  day_today["agenda_id"] = today_id ? Json(*today_id) : Json();
  day_today["display_title"] = util::timeline::display_title(today);
  day_today["accepted"] = current && util::text_of(*current, "status") == "accepted";
  day_today["can_undo"] = can_undo;
  day_today["planning"] = day_planner::inspect_basis(con, clock, today_id, "remaining");
  day_today["blocks"] = _with_event_roles(con, _day_view_blocks(con, zone, today_id, &cfg, clock, gate));
  day_today["context"] = _day_context_events(con, cfg, today_text, clock, gate);

  // Tomorrow.
  std::optional<std::int64_t> tomorrow_id;
  std::string state = "none";
  if (const auto acc = con.scalar_int(
          "SELECT id FROM agendas WHERE local_date = ? AND status = 'accepted' ORDER BY id DESC LIMIT 1",
          {tomorrow_text})) {
    tomorrow_id = *acc;
    state = "accepted";
  } else if (const auto draft = day_draft::draft_agenda_id(con, cfg, clock)) {
    tomorrow_id = *draft;
    state = "draft";
  }
  Json day_tomorrow = Json::object();
  day_tomorrow["date"] = tomorrow_text;
  day_tomorrow["display_title"] = util::timeline::display_title(tomorrow);
  day_tomorrow["agenda_id"] = tomorrow_id ? Json(*tomorrow_id) : Json();
  day_tomorrow["state"] = state;
  day_tomorrow["planning"] = day_planner::inspect_basis(con, clock, tomorrow_id, "future");
  day_tomorrow["blocks"] = _with_event_roles(con, _day_view_blocks(con, zone, tomorrow_id, &cfg, clock, gate));
  day_tomorrow["context"] = _day_context_events(con, cfg, tomorrow_text, clock, gate);

  // Holding.
  const auto entries = ledger::open_entries(con, now);
  // The top entry is the first of the same ranking at the same instant.
  const auto top = entries.empty() ? std::optional<ledger::Entry>() : std::optional<ledger::Entry>(entries.front());
  Json items = Json::array();
  for (std::size_t i = 0; i < entries.size() && i < 8; ++i)
    items.push_back({{"kind", util::text_of(entries[i], "kind")},
                     {"title", privacy::rehydrate(con, util::text_of(entries[i], "title"))},
                     {"opened", _ledger_item_age(util::text_of(entries[i], "opened_at"), now)}});
  Json holding = Json::object();
  holding["working_on"] = top ? Json(privacy::rehydrate(con, util::text_of(*top, "title"))) : Json();
  holding["count"] = entries.size();
  holding["items"] = std::move(items);

  const auto owner =
      con.scalar_text("SELECT value FROM person_profile WHERE key = 'preferred_name' AND user_confirmed = 1");

  Json out = Json::object();
  out["as_of"] = hhmm(local.minutes);
  out["owner"] = owner ? Json(privacy::rehydrate(con, *owner)) : Json();
  out["timezone"] = zone;
  out["day_start_min"] = DAY_VIEW_START_MIN;
  out["day_end_min"] = DAY_VIEW_END_MIN;
  out["now_min"] = local.minutes;
  out["now_at"] = util::timeline::coordinate(now);
  out["timeline"] = *util::timeline::ruler(today_text, 10080, zone);
  out["part_of_day"] = util::timeline::part_of_day(local.minutes / 60);
  out["today"] = std::move(day_today);
  out["tomorrow"] = std::move(day_tomorrow);
  out["holding"] = std::move(holding);
  return out;
}

}  // namespace kavio::agenda::day_view
