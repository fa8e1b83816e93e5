// The event projector: calendar and message events around the present (and
// every life-history entry) as event nodes, with the owner's attendance and
// whom each calendar entry is about.
#include "commitments/projectors.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "graph/fold.hpp"
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "intake/admission.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/iso_time.hpp"
#include "util/json_values.hpp"

namespace kavio::commitments::projectors {

using graph::project::apply_projected_edge_status;
using graph::project::apply_projected_status;
using graph::project::upsert_edge;
using graph::project::upsert_projected_node;
using nlohmann::ordered_json;
using store::Db;

namespace {

struct EventRow {
  std::int64_t id = 0;
  std::string ts;
  std::optional<std::string> ts_end;
  std::string source, type, ingested_at;
  ordered_json payload;
};

struct Chosen {
  StoredRole role;
  std::int64_t row_id = 0;
};

const char* subject_words(const std::string& code) {
  if (code == "child") return "a child";
  if (code == "other") return "another adult";
  return "the household";
}

std::vector<std::string> provenance_refs(const ordered_json& payload) {
  std::vector<std::string> out;
  if (!payload.contains("provenance")) return out;
  ordered_json p = payload["provenance"];
  if (p.is_string()) {
    auto parsed = ordered_json::parse(p.get<std::string>(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_array()) p = parsed;
  }
  if (p.is_string()) out.push_back(p.get<std::string>());
  else if (p.is_array())
    for (const auto& v : p)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

bool truthy_at(const ordered_json& payload, const char* key) {
  return payload.contains(key) && util::truthy(payload[key]);
}

}  // namespace

void project_events(Db& con, const ordered_json& cfg, const util::Clock& clock, Tally& tally, std::int64_t owner_id,
                    const EventNeighbours& neighbours) {
  const auto now = clock.now();
  const auto lo = now - std::chrono::hours(24 * EVENT_WINDOW_PAST_DAYS);
  const auto hi = now + std::chrono::hours(24 * EVENT_WINDOW_FUTURE_DAYS);
  std::string custody = "Custody";
  if (cfg.is_object() && cfg.contains("calendars") && cfg["calendars"].is_object())
    if (auto c = util::optional_text(cfg["calendars"], "custody_calendar")) custody = *c;

  // Rows of the window (a day's slack in the text filter; the instants decide).
  std::map<std::string, std::vector<EventRow>> by_key;
  std::vector<std::string> key_order;
  for (const auto& r : con.query(
           "SELECT id, ts, ts_end, source, type, payload, ingested_at FROM events "
           "WHERE source = 'life_history' OR (ts >= ? AND ts <= ?) ORDER BY id",
           {util::iso_utc(lo - std::chrono::hours(24)).substr(0, 10), util::iso_utc(hi + std::chrono::hours(24))})) {
    EventRow e;
    e.id = r.get_int("id");
    e.ts = r.opt_text("ts").value_or("");
    e.ts_end = r.opt_text("ts_end");
    e.source = r.opt_text("source").value_or("");
    e.type = r.opt_text("type").value_or("");
    e.ingested_at = r.opt_text("ingested_at").value_or("");
    if (e.source != "life_history") {
      const auto t = util::read_iso_instant(e.ts);
      if (!t || *t < lo || *t > hi) continue;
    }
    e.payload = ordered_json::parse(r.opt_text("payload").value_or(""), nullptr, false);
    if (!e.payload.is_object()) {
      graph::project::note_skipped("events:" + std::to_string(e.id), "unreadable payload");
      continue;
    }
    const std::string key = graph::project::event_node_key(e.source, e.payload, e.id, e.ts);
    auto& rows = by_key[key];
    if (rows.empty()) key_order.push_back(key);
    rows.push_back(std::move(e));
  }

  // Stored roles of calendar rows.
  std::map<std::string, StoredRole> roles;
  if (neighbours.stored_roles) {
    std::vector<std::string> refs;
    for (const auto& [key, rows] : by_key)
      for (const auto& e : rows)
        if (e.source == "calendar") refs.push_back("event:" + std::to_string(e.id));
    if (!refs.empty()) roles = neighbours.stored_roles(con, refs);
  }
  const auto canonical_of = [](const std::vector<EventRow>& rows) -> const EventRow& {
    const EventRow* best = &rows.front();
    for (const auto& e : rows)
      if (e.ingested_at > best->ingested_at || (e.ingested_at == best->ingested_at && e.id > best->id)) best = &e;
    return *best;
  };
  std::map<std::string, Chosen> chosen;
  struct SubjectUse {
    std::vector<std::string> refs;
    double confidence = 0;
    bool confirmed = false;
  };
  std::map<std::string, SubjectUse> subjects;
  for (const auto& key : key_order) {
    const auto& rows = by_key[key];
    const EventRow& canonical = canonical_of(rows);
    if (canonical.source != "calendar" || roles.empty()) continue;
    std::vector<std::pair<const EventRow*, const StoredRole*>> with;
    for (const auto& e : rows)
      if (auto it = roles.find("event:" + std::to_string(e.id)); it != roles.end()) with.emplace_back(&e, &it->second);
    if (with.empty()) continue;
    if (std::any_of(with.begin(), with.end(), [](const auto& w) { return w.second->user_confirmed; }))
      with.erase(std::remove_if(with.begin(), with.end(), [](const auto& w) { return !w.second->user_confirmed; }),
                 with.end());
    auto best = std::max_element(with.begin(), with.end(), [&](const auto& a, const auto& b) {
      if (a.second->judged_at != b.second->judged_at) return a.second->judged_at < b.second->judged_at;
      const bool ac = a.first == &canonical, bc = b.first == &canonical;
      if (ac != bc) return bc;
      return a.first->id < b.first->id;
    });
    chosen[key] = Chosen{*best->second, best->first->id};
    const std::string& subject = best->second->subject;
    if (subject == "child" || subject == "other" || subject == "household") {
      auto& use = subjects[subject];
      use.refs.push_back("agenda_event_roles:event:" + std::to_string(best->first->id));
      use.confidence = std::max(use.confidence, best->second->confidence.value_or(0));
      use.confirmed = use.confirmed || best->second->user_confirmed;
    }
  }

  const std::set<std::int64_t> vetted = neighbours.vetted_flights ? neighbours.vetted_flights(con) : std::set<std::int64_t>{};
  std::shared_ptr<const graph::project::MailVerdicts> mail;
  const auto scrub = privacy::local_pass_scrubber(con);
  std::map<std::string, std::int64_t> subject_nodes;
  // What is projected already, read once.
  const auto event_nodes = graph::project::nodes_by_key(con, "event");
  std::map<std::int64_t, graph::Edge> attendance;
  if (owner_id)
    for (auto& [ends, e] : graph::project::edges_by_ends(con, "attends"))
      if (ends.first == owner_id) attendance.emplace(ends.second, std::move(e));
  std::set<std::int64_t> folded;
  for (const auto& r : con.query(
           "SELECT DISTINCT o.id FROM graph_nodes o JOIN graph_edges e ON e.src_id = o.id AND e.type = 'part_of' "
           "JOIN graph_nodes s ON s.id = e.dst_id AND s.type = 'event' AND substr(s.node_key, 1, 13) = 'event:series:' "
           "WHERE o.status = 'superseded' AND o.type = 'event'"))
    folded.insert(r.get_int("id"));
  const auto existing = [&](const std::string& key) -> std::optional<graph::Node> {
    auto it = event_nodes.find(key);
    if (it == event_nodes.end()) return std::nullopt;
    return it->second;
  };

  const auto retire_flight = [&](const std::optional<graph::Node>& node) {
    if (!node) return;
    apply_projected_status(con, clock, tally, node->id, "superseded", true, false);
    if (owner_id)
      apply_projected_edge_status(con, clock, tally, graph::get_edge(con, owner_id, node->id, "attends"), "superseded",
                                  false);
  };

  // An event's writes join one transaction; whole events commit together once
  // their writes reach WRITE_BATCH, so a killed pass leaves no event half written.
  long long committed = tally.created + tally.updated;
  for (const auto& key : key_order) {
    if (tally.created + tally.updated - committed >= graph::project::WRITE_BATCH) {
      con.commit();
      committed = tally.created + tally.updated;
    }
    const auto& rows = by_key[key];
    const EventRow& c = canonical_of(rows);
    const ordered_json& p = c.payload;
    const auto provenance = provenance_refs(p);

    if (c.source == "message") {
      std::vector<std::int64_t> ids;
      for (const auto& ref : provenance)
        if (auto id = intake::admission::message_id(ref)) ids.push_back(*id);
      if (!ids.empty()) {
        if (!mail) mail = graph::project::mail_verdicts(con);
        const bool all_bulk = std::all_of(ids.begin(), ids.end(), [&](std::int64_t id) {
          auto it = mail->mail.find(id);
          return it != mail->mail.end() && it->second.source_only;
        });
        if (all_bulk) continue;
      }
    }
    const bool mail_flight = c.source == "message" && c.type == "flight";
    const bool vetted_flight = mail_flight && vetted.count(c.id);
    if (mail_flight && !vetted_flight) {
      retire_flight(existing(key));
      continue;
    }

    const auto role_it = chosen.find(key);
    const Chosen* role = role_it == chosen.end() ? nullptr : &role_it->second;
    ordered_json props = ordered_json::object();
    props["source"] = c.source;
    props["type"] = c.type;
    props["custody"] = util::optional_text(p, "calendar") == std::optional<std::string>(custody);
    std::string claim;
    std::string subject;
    if (c.source == "calendar") {
      claim = role ? role->role.claim : (truthy_at(p, "all_day") ? "notice" : "attend");
      subject = role ? role->role.subject : "";
      props["claim"] = claim;
      props["subject"] = subject.empty() ? ordered_json() : ordered_json(subject);
      props["role_confidence"] = role && role->role.confidence ? ordered_json(*role->role.confidence) : ordered_json();
      props["role_confirmed"] = role ? role->role.user_confirmed : false;
    }
    if (vetted_flight) {
      claim = "attend";
      subject = "owner";
      props["claim"] = claim;
      props["subject"] = subject;
    }
    if (p.contains("calendar")) props["calendar"] = p["calendar"];
    if (p.contains("date_precision")) props["date_precision"] = p["date_precision"];

    graph::Fields f;
    for (const auto& e : rows) f.evidence.push_back("events:" + std::to_string(e.id));
    if (c.type == "flight" && util::optional_text(p, "temporal_basis") == std::optional<std::string>("explicit_itinerary")) {
      ordered_json travel = ordered_json::object();
      for (const char* k : {"departure_airport", "arrival_airport", "travel_display", "status"})
        if (p.contains(k)) travel[k] = p[k];
      props["travel"] = travel;
      f.evidence.insert(f.evidence.end(), provenance.begin(), provenance.end());
    }
    if (role) f.evidence.push_back("agenda_event_roles:event:" + std::to_string(role->row_id));

    std::string label;
    for (const char* k : {"summary", "what"}) {
      if (auto t = util::optional_text(p, k)) label = graph::project::safe_label_with(scrub, *t);
      if (!label.empty()) break;
    }
    if (label.empty()) label = c.type;
    f.label = label;
    f.confidence = p.contains("confidence") && p["confidence"].is_number() ? p["confidence"].get<double>() : 0.7;
    f.valid_from = c.ts;
    f.valid_until = c.ts_end;
    f.commit = false;
    const auto before = existing(key);
    const long long written = tally.created + tally.updated;
    const std::int64_t node_id = upsert_projected_node(con, clock, tally, before, "event", key, props, f);
    const bool moved = tally.created + tally.updated != written;

    if (vetted_flight) apply_projected_status(con, clock, tally, node_id, "active", true, false);
    const std::string status = util::optional_text(p, "status").value_or("");
    if (c.type == "flight" && (status == "withdrawn" || status == "conflicting")) {
      retire_flight(graph::get_node(con, node_id));
      continue;
    }
    // A node this pass did not move keeps the fold it had when the pass began.
    if ((moved || !before ? graph::fold::folded(con, node_id) : folded.count(node_id) > 0) || !owner_id) continue;

    std::optional<graph::Edge> attends;
    if (auto it = attendance.find(node_id); it != attendance.end()) attends = it->second;
    if (claim == "attend") {
      graph::Fields ef;
      ef.evidence = f.evidence;
      ef.commit = false;
      const long long edges_before = tally.created + tally.updated;
      upsert_edge(con, clock, tally, attends, owner_id, node_id, "attends", ordered_json::object(), ef);
      if (tally.created + tally.updated != edges_before) attends = graph::get_edge(con, owner_id, node_id, "attends");
      apply_projected_edge_status(con, clock, tally, attends, "active", false);
    } else {
      apply_projected_edge_status(con, clock, tally, attends, "superseded", false);
    }

    std::optional<std::int64_t> subject_node;
    if (subject == "owner") {
      subject_node = owner_id;
    } else if (subject == "child" || subject == "other" || subject == "household") {
      auto known = subject_nodes.find(subject);
      if (known != subject_nodes.end()) {
        subject_node = known->second;
      } else {
        auto use = subjects[subject];
        std::sort(use.refs.begin(), use.refs.end());
        graph::Fields sf;
        sf.label = subject_words(subject);
        sf.confidence = std::max(0.5, use.confidence);
        sf.evidence = use.refs;
        sf.user_confirmed = use.confirmed ? 1 : 0;
        sf.queue = false;
        sf.commit = false;
        subject_node = upsert_projected_node(con, clock, tally, "subject", "calendar-subject:" + subject,
                                    ordered_json{{"code", subject}}, sf);
        subject_nodes[subject] = *subject_node;
      }
    }
    if (subject_node) {
      graph::Fields af;
      af.confidence = role && role->role.confidence ? *role->role.confidence : 0.5;
      af.user_confirmed = role && role->role.user_confirmed ? 1 : 0;
      af.evidence = f.evidence;
      af.commit = false;
      upsert_edge(con, clock, tally, node_id, *subject_node, "about", ordered_json{{"projection", "calendar_role"}}, af);
      apply_projected_edge_status(con, clock, tally, graph::get_edge(con, node_id, *subject_node, "about"), "active",
                                  false);
    }
    for (const auto& r : con.query("SELECT id FROM graph_edges WHERE src_id = ? AND type = 'about' AND status = 'active' "
                                   "AND json_extract(props, '$.projection') = 'calendar_role' ORDER BY id",
                                   {node_id})) {
      const auto e = graph::get_edge_by_id(con, r.get_int("id"));
      if (e && subject_node && e->dst_id == *subject_node) continue;
      apply_projected_edge_status(con, clock, tally, e, "superseded", false);
    }
  }
  con.commit();
}

}  // namespace kavio::commitments::projectors
