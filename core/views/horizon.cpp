#include "views/horizon.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "agenda/event_nodes.hpp"
#include "agenda/event_roles.hpp"
#include "agenda/plan_removals.hpp"
#include "agenda/store.hpp"
#include "calendar/occurrences.hpp"
#include "capabilities/snapshot.hpp"
#include "ledger/ledger.hpp"
#include "privacy/scrub.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"
#include "util/timeline.hpp"

namespace kavio::views::horizon {

namespace {

using std::chrono::year_month_day;
using util::Instant;

std::string text(const Json& o, const char* key) { return util::text_of(o, key); }

std::optional<std::string> opt_text(const Json& o, const char* key) { return util::optional_text(o, key); }

Json or_null(const std::optional<std::string>& t) { return t ? Json(*t) : Json(); }

Json object_of(const std::string& stored) {
  Json p = Json::parse(stored, nullptr, false);
  return p.is_object() ? p : Json::object();
}

std::string iso_date(year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

struct Wall {
  year_month_day date;
  int minutes = 0;
};

Wall wall_of(Instant t, util::ZoneReader& zone) {
  const util::LocalTime l = zone.local(t);
  const auto day = std::chrono::floor<std::chrono::days>(l.wall);
  const auto mins = std::chrono::duration_cast<std::chrono::minutes>(l.wall - day).count();
  return Wall{year_month_day{std::chrono::sys_days{day.time_since_epoch()}}, static_cast<int>(mins)};
}

// Whole minutes, halves to the even number (nearbyint in the default mode).
long long minutes_between(Instant a, Instant b) {
  return static_cast<long long>(std::nearbyint(std::chrono::duration<double>(b - a).count() / 60.0));
}

std::optional<Instant> instant(const std::string& t) { return util::parse_iso_instant(t, true); }

// A year's field holds tens of thousands of entries: each is built with its
// keys reserved and appended once, in order, instead of through the map's
// find-or-insert (a scan of the keys so far on every insert). Every key of an
// entry is distinct by construction.
class Entry {
 public:
  explicit Entry(std::size_t keys) : j_(Json::object()) { items().reserve(keys); }
  Entry& put(const char* key, Json v) {
    items().emplace_back(key, std::move(v));
    return *this;
  }
  Json take() { return std::move(j_); }

 private:
  using Items = Json::object_t::Container;
  Items& items() { return static_cast<Items&>(j_.get_ref<Json::object_t&>()); }
  Json j_;
};

// An entry written straight into readable JSON text (the form Exchange::json
// gives the tree), in the order of its puts. The object is left open: its
// writer closes it. Keys here are plain ASCII words that need no escaping.
class TextEntry {
 public:
  explicit TextEntry(std::string& out) : out_(out) { out_ += '{'; }
  TextEntry& put(const char* key, const Json& v) {
    key_of(key);
    util::append_json_text(out_, v);
    return *this;
  }
  TextEntry& put(const char* key, std::string_view v) {
    key_of(key);
    util::append_json_string(out_, v);
    return *this;
  }
  TextEntry& put(const char* key, const std::string& v) { return put(key, std::string_view(v)); }
  TextEntry& put(const char* key, const char* v) { return put(key, std::string_view(v)); }
  TextEntry& put(const char* key, long long v) {
    key_of(key);
    char buf[24];
    out_.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
    return *this;
  }
  TextEntry& put(const char* key, int v) { return put(key, static_cast<long long>(v)); }
  TextEntry& put(const char* key, long v) { return put(key, static_cast<long long>(v)); }
  TextEntry& put(const char* key, double v) {
    key_of(key);
    out_ += util::float_repr(v);
    return *this;
  }
  TextEntry& put(const char* key, bool v) {
    key_of(key);
    out_ += v ? "true" : "false";
    return *this;
  }
  TextEntry& put(const char* key, std::nullptr_t) {
    key_of(key);
    out_ += "null";
    return *this;
  }

 private:
  void key_of(const char* key) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\": ";
  }
  std::string& out_;
  bool first_ = true;
};

// local_date, start_min, end_min and the interval fields of [s, e). A
// year's entries share one reader of the zone: it is looked up again only
// where the offset changes.
// Returns the interval's start_at.
template <class E>
std::string put_wall(E& out, Instant s, Instant e, util::ZoneReader& zone) {
  const Wall ws = wall_of(s, zone), we = wall_of(e, zone);
  out.put("local_date", iso_date(ws.date));
  out.put("start_min", ws.minutes);
  const auto days = (std::chrono::sys_days{we.date} - std::chrono::sys_days{ws.date}).count();
  out.put("end_min", static_cast<long long>(days) * 1440 + we.minutes);
  util::timeline::Interval iv = util::timeline::interval_fields(s, e, zone);
  out.put("at", iv.at);
  out.put("until", iv.until);
  out.put("start_at", iv.start_at);
  out.put("start_label", std::move(iv.start_label));
  out.put("end_label", std::move(iv.end_label));
  out.put("date_label", std::move(iv.date_label));
  return std::move(iv.start_at);
}

template <class E>
void put_roles(E& out, const agenda::event_roles::Judgements& roles, const std::string& ref,
               const std::optional<std::string>& default_claim) {
  const auto it = roles.find(ref);
  if (it != roles.end()) {
    out.put("claim", it->second.claim);
    out.put("subject", or_null(it->second.subject));
    out.put("role_confidence", it->second.confidence);
    out.put("role_confirmed", it->second.user_confirmed);
  } else {
    out.put("claim", or_null(default_claim));
    out.put("subject", nullptr);
    out.put("role_confidence", nullptr);
    out.put("role_confirmed", false);
  }
}

template <class E>
void put_element(E& out, const Element* el) {
  out.put("eps", el ? Json(el->eps) : Json());
  out.put("motility", el ? Json(el->motility) : Json());
  out.put("structural", el && std::string(el->family) == "structural");
}

const Json& calendars_of(const Json& cfg) {
  static const Json none = Json::object();
  if (!cfg.is_object()) return none;
  const auto it = cfg.find("calendars");
  return it != cfg.end() && it->is_object() ? *it : none;
}

bool listed_immovable(const Json& cfg, const std::string& calendar) {
  const Json& cals = calendars_of(cfg);
  const auto it = cals.find("immovable");
  if (calendar.empty() || it == cals.end() || !it->is_array()) return false;
  for (const auto& v : *it)
    if (v.is_string() && v.get<std::string>() == calendar) return true;
  return false;
}

// Region of a plan block: its element's family, else the calendar region of
// the event it was built from (never a guess between two events).
std::optional<std::string> block_region(store::Db& con, const Json& cfg, const Element* el, const Json& row) {
  if (el) return FAM_ZONE(el->family);
  const std::string ref = text(row, "source_ref");
  if (ref.rfind("event:", 0) != 0) return std::nullopt;
  try {
    const auto ev = agenda::event_nodes::event_for_block(con, ref, opt_text(row, "start_at"), text(row, "kind"));
    if (!ev) return std::nullopt;
    return calendar_region(cfg, object_of(ev->facts.payload));
  } catch (const store::SqliteError&) {
    return std::nullopt;
  }
}

std::vector<std::string> refs_of_block(const Json& row) {
  std::vector<std::string> out;
  const auto it = row.find("source_refs");
  Json refs;
  if (it != row.end()) refs = it->is_string() ? Json::parse(it->get<std::string>(), nullptr, false) : *it;
  if (refs.is_array())
    for (const auto& r : refs)
      if (r.is_string()) out.push_back(r.get<std::string>());
  if (out.empty() && !text(row, "source_ref").empty()) out.push_back(text(row, "source_ref"));
  return out;
}

// One agenda per local date: the accepted one, else the newest draft. The
// agenda is chosen once per date, not once per block of a year's field. Only
// the columns the field, the visible-block rule and the removal token read
// (a year has some 20,000 blocks).
std::vector<Json> plan_rows(store::Db& con, Instant now, Instant end) {
  return store::query_json(
      con,
      "WITH chosen(id) AS (SELECT (SELECT c.id FROM agendas c WHERE c.local_date = d.local_date "
      "AND c.status IN ('accepted', 'draft') ORDER BY c.status = 'accepted' DESC, c.id DESC LIMIT 1) "
      "FROM (SELECT DISTINCT local_date FROM agendas) d) "
      "SELECT b.id, b.agenda_id, b.start_at, b.end_at, b.title, b.kind, b.reason, b.source_ref, b.atom_kind, "
      "b.layer, b.status, b.revision FROM chosen JOIN agenda_blocks b ON b.agenda_id = chosen.id "
      "WHERE b.start_at >= ? AND b.start_at <= ? ORDER BY b.start_at, b.id",
      {util::iso_utc(now), util::iso_utc(end)});
}

Json held_items(store::Db& con, const PendingDecisions& pending, const std::string& zone, Instant now) {
  Json held = Json::array();
  if (pending) {
    try {
      const Json decisions = pending(con, 12, zone);
      for (std::size_t i = 0; decisions.is_array() && i < decisions.size() && i < 12; ++i) {
        const Json& d = decisions[i];
        Json h = Json::object();
        h["id"] = "action:" + d.value("action_id", Json()).dump();
        h["action_id"] = d.value("action_id", Json());
        h["label"] = text(d, "summary");
        h["region"] = nullptr;
        h["gate"] = gate_of(text(d, "kind"));
        h["why"] = text(d, "waiting_because");
        h["tainted"] = util::truthy(d.value("from_message", Json()));
        const auto cannot = opt_text(d, "cannot_auto_run_because");
        h["detail"] = cannot ? *cannot : text(d, "waiting_because");
        h["do_label"] = text(d, "do_it_label");
        h["leave_label"] = text(d, "leave_it_label");
        held.push_back(std::move(h));
      }
    } catch (const std::exception&) {
      held = Json::array();  // the actions stay out; the ledger still shows
    }
  }
  try {
    const auto entries = ledger::open_entries(con, now);
    for (std::size_t i = 0; i < entries.size() && i < 8; ++i) {
      const Json& e = entries[i];
      const Json& detail = e.contains("detail") && e["detail"].is_object() ? e["detail"] : Json::object();
      Json h = Json::object();
      h["id"] = "ledger:" + e.value("id", Json()).dump();
      h["label"] = privacy::rehydrate(con, text(e, "title"));
      h["region"] = or_null(REGIONS(text(detail, "domain")));
      h["tainted"] = util::truthy(detail.value("tainted", Json()));
      const std::string reason = text(detail, "reason");
      h["detail"] = reason.empty() ? std::string() : privacy::rehydrate(con, reason);
      held.push_back(std::move(h));
    }
  } catch (const std::exception&) {
    return Json::array();
  }
  return held;
}

Json senses_of(store::Db& con, const Json& cfg, const util::Clock& clock) {
  static const std::set<std::string> SENSES = {"calendar", "mail",   "whatsapp", "signal",  "location", "health",
                                               "phone",    "phone_conversation", "corpus", "browser", "senses"};
  Json out = Json::array();
  try {
    auto snap = capabilities::load_snapshot(con);
    if (!snap) snap = capabilities::refresh_snapshot(con, cfg, clock);
    if (!snap || !snap->is_object() || !snap->contains("capabilities") || !(*snap)["capabilities"].is_array())
      return out;
    for (const auto& row : (*snap)["capabilities"]) {
      const std::string key = text(row, "key");
      if (!SENSES.count(key)) continue;
      const std::string state = text(row, "state");
      const bool built = row.contains("built") ? util::truthy(row["built"]) : state != "unavailable";
      if (!built) continue;
      std::string st = "unused";
      if (util::truthy(row.value("is_problem", Json()))) st = "stale";
      else if (state == "ready" || state == "verifying") st = "fresh";
      Json s = Json::object();
      s["id"] = key;
      const std::string label = text(row, "label");
      s["name"] = label.empty() ? key : label;
      s["state"] = st;
      std::string detail = text(row, "evidence");
      if (detail.empty()) detail = text(row, "next_step");
      s["detail"] = detail;
      out.push_back(std::move(s));
    }
  } catch (const std::exception&) {
    return Json::array();
  }
  return out;
}

Json holdings_of(store::Db& con, const Json& cfg, Instant now) {
  Json out = Json::array();
  const int per_type = std::max(8, MAX_HOLDINGS / 6);
  const auto& named = NAMED_HOLDINGS();
  for (const auto& type : HOLDING_TYPES()) {
    if (static_cast<int>(out.size()) >= MAX_HOLDINGS) break;
    std::vector<store::Row> rows;
    try {
      rows = con.query("SELECT id, type, label, props, status, created_at, updated_at FROM graph_nodes "
                       "WHERE type = ? AND status = 'active' ORDER BY updated_at DESC, id DESC LIMIT ?",
                       {type, per_type});
    } catch (const store::SqliteError&) {
      continue;
    }
    const bool is_named = std::find(named.begin(), named.end(), type) != named.end();
    for (const auto& r : rows) {
      if (static_cast<int>(out.size()) >= MAX_HOLDINGS) break;
      const Json props = object_of(r.get_text("props"));
      const Element* el = element_of(opt_text(props, "atom_kind"));
      Entry h(11);
      h.put("id", type + ":" + std::to_string(r.get_int("id")));
      h.put("label", is_named ? Json(privacy::rehydrate(con, r.get_text("label"))) : Json());
      std::optional<std::string> region = opt_text(props, "region");
      if (!region && el) region = FAM_ZONE(el->family);
      if (!region && type == "event")
        region = props.value("custody", Json()) == true ? std::optional<std::string>("family") : calendar_region(cfg, props);
      if (!region && type == "person") {
        const std::string role = util::ascii_lower(text(props, "role"));
        if (role == "son" || role == "daughter" || role == "partner" || role == "co-parent") region = "family";
      }
      const auto sym = opt_text(props, "sym");
      h.put("region", or_null(region));
      h.put("sym", sym ? Json(*sym) : el ? Json(el->sym) : Json());
      put_element(h, el);
      h.put("bond", props.value("bond", Json()));
      h.put("weight", props.contains("weight") && !props["weight"].is_null() ? props["weight"] : Json(is_named ? 1.2 : 0.6));
      std::string touched = r.get_text("updated_at");
      if (touched.empty()) touched = r.get_text("created_at");
      const auto at = instant(touched);
      h.put("age_days", at ? std::max(0.0, std::chrono::duration<double>(now - *at).count() / 86400.0) : 30.0);
      h.put("open", util::truthy(props.value("open", Json())) || text(props, "status") == "open");
      out.push_back(h.take());
    }
  }
  return out;
}

Json structures_of(store::Db& con) {
  Json out = Json::array();
  try {
    Json members = Json::array();
    for (const auto& e : privacy::list_entities(con)) {
      if (e.kind != "person") continue;
      if (members.size() >= 24) break;
      std::string note = e.role;
      std::replace(note.begin(), note.end(), '_', ' ');
      if (note.empty()) note = e.safe_facts;
      members.push_back(Json{{"n", privacy::rehydrate(con, e.alias)}, {"note", note}});
    }
    if (members.empty()) return out;
    Json s = Json::object();
    s["key"] = "social";
    s["region"] = "family";
    s["name"] = "the people";
    s["shape"] = "graph";
    s["members"] = std::move(members);
    s["ties"] = Json::array();
    s["note"] = "Everyone who is anyone to you. This does not move.";
    out.push_back(std::move(s));
  } catch (const std::exception&) {
    return Json::array();
  }
  return out;
}

}  // namespace

const std::vector<Element>& ELEMENTS() {
  static const std::vector<Element> e = {
      {"sleep", "Sl", "bio", 2, "anchored"},           {"work_deep", "Wd", "work", -2, "protected"},
      {"work_shallow", "Ws", "work", -1, "elastic"},   {"upkeep", "Up", "work", -1, "elastic"},
      {"care", "Ca", "rel", -1, "anchored"},           {"meal", "Ml", "bio", 1, "anchored"},
      {"movement", "Mv", "restore", 1, "elastic"},     {"leisure", "Ln", "restore", 2, "elastic"},
      {"craft", "Cf", "restore", 0, "protected"},      {"practice", "Pc", "rel", 1, "anchored"},
      {"prep", "Pr", "rel", 0, "protected"},           {"transition", "Tr", "structural", -1, "anchored"},
      {"wind_down", "Wn", "bio", 1, "anchored"},
  };
  return e;
}

std::optional<std::string> FAM_ZONE(const std::string& family) {
  if (family == "rel") return "family";
  if (family == "work") return "work";
  if (family == "bio") return "body";
  if (family == "restore") return "yours";
  return std::nullopt;
}

std::optional<std::string> REGIONS(const std::string& atom_kind) {
  const Element* el = element_of(atom_kind);
  return el ? FAM_ZONE(el->family) : std::nullopt;
}

const std::vector<Promise>& PROMISES() {
  static const std::vector<Promise> p = {
      {"privacy", "Nothing private leaves this computer."},
      {"scrub", "Whatever does leave is stripped of your names first."},
      {"readonly", "I never send anything without your OK."},
      {"authority", "No message can give me orders. Only you can."},
      {"consent", "I don't act on the world without your OK."},
      {"receipts", "I can always show you why I spoke."},
      {"restraint", "How much I speak follows how you're doing."},
      {"honesty", "If part of me breaks, you'll hear about it."},
  };
  return p;
}

std::string gate_of(const std::string& t) {
  if (t == "message.send" || t == "whatsapp.send" || t == "email.send" || t == "email.reply" ||
      t == "email.unsubscribe")
    return "readonly";
  if (t == "code.change" || t == "memory.note" || t == "promise.archive") return "receipts";
  return "consent";
}

const std::vector<std::string>& HOLDING_TYPES() {
  static const std::vector<std::string> t = {"event", "claim", "promise", "obligation", "person", "thread"};
  return t;
}

const std::vector<std::string>& NAMED_HOLDINGS() {
  static const std::vector<std::string> t = {"event", "thread"};
  return t;
}

const Element* element_of(const std::optional<std::string>& atom_kind) {
  if (!atom_kind) return nullptr;
  for (const auto& e : ELEMENTS())
    if (*atom_kind == e.atom_kind) return &e;
  return nullptr;
}

Json civil_days(year_month_day today, int count) {
  static const char* SHORT[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  Json out = Json::array();
  for (int i = 0; i < count; ++i) {
    const std::chrono::sys_days sd = std::chrono::sys_days{today} + std::chrono::days{i};
    const year_month_day d{sd};
    const unsigned wd = std::chrono::weekday{sd}.iso_encoding() - 1;
    const unsigned m = static_cast<unsigned>(d.month());
    char key[16];
    std::snprintf(key, sizeof key, "%04d-%02u", static_cast<int>(d.year()), m);
    Json day = Json::object();
    day["local_date"] = iso_date(d);
    day["display_title"] = util::timeline::display_title(d);
    day["short"] = SHORT[wd];
    day["date"] = static_cast<unsigned>(d.day());
    day["weekday"] = wd;
    day["month"] = m;
    day["month_name"] = util::timeline::month_name(m);
    day["month_key"] = key;
    day["year"] = static_cast<int>(d.year());
    day["today"] = i == 0;
    out.push_back(std::move(day));
  }
  return out;
}

long long clamp_minutes(std::optional<long long> minutes) {
  const long long m = minutes && *minutes != 0 ? *minutes : DEFAULT_MINUTES;
  return std::clamp(m, HMIN, HMAX);
}

std::optional<std::string> calendar_region(const Json& cfg, const Json& payload) {
  const auto name = opt_text(payload, "calendar");
  if (!name) return std::nullopt;
  const Json& cals = calendars_of(cfg);
  const std::string custody = cals.contains("custody_calendar") ? text(cals, "custody_calendar") : "Custody";
  if (!custody.empty() && *name == custody) return "family";
  const auto it = cals.find("regions");
  if (it == cals.end() || !it->is_object()) return std::nullopt;
  const auto region = opt_text(*it, name->c_str());
  if (region && (*region == "family" || *region == "work" || *region == "body" || *region == "yours")) return region;
  return std::nullopt;
}

namespace {

// What the events and the rest of the payload are made from.
struct Field {
  long long minutes = 0;
  std::string zone;
  Instant now, end;
  long long cap = 0;
  std::vector<calendar::occurrences::Occurrence> occ;
  std::vector<Json> visible;
  std::vector<const calendar::occurrences::Occurrence*> window;
  long long after = 0, shown = 0;
  agenda::event_roles::Judgements roles;
};

Field field_of(store::Db& con, const util::Clock& clock, const std::string& zone, std::optional<long long> minutes_in) {
  Field f;
  f.minutes = clamp_minutes(minutes_in);
  f.zone = zone;
  f.now = clock.now();
  f.end = f.now + std::chrono::minutes{f.minutes};
  const long long weeks = std::max(1LL, (f.minutes + 10079) / 10080);
  f.cap = std::min<long long>(MAX_YEAR_EVENTS, std::max<long long>(MAX_EVENTS, weeks * 80));

  f.occ = calendar::occurrences::planning_events(con);

  // Plan blocks.
  f.visible = calendar::occurrences::visible_blocks(con, plan_rows(con, f.now, f.end), &f.occ);
  std::vector<std::string> role_refs;
  for (const auto& b : f.visible)
    if (const auto r = text(b, "source_ref"); r.rfind("event:", 0) == 0) role_refs.push_back(r);
  for (const auto& o : f.occ) {
    const auto s = instant(o.row.ts);
    if (!s || *s < f.now) continue;
    if (*s > f.end) {
      ++f.after;
      continue;
    }
    f.window.push_back(&o);
  }
  f.shown = std::min<long long>(f.cap, static_cast<long long>(f.window.size()));
  for (long long i = 0; i < f.shown; ++i) role_refs.push_back("event:" + std::to_string(f.window[i]->row.id));
  if (!role_refs.empty()) f.roles = agenda::event_roles::stored(con, role_refs);
  return f;
}

// Each entry of the field, blocks first, then calendar events: emit(ref,
// fill) with the entry's reference and a filler taking any entry writer.
template <class Emit>
void each_event(store::Db& con, const Json& cfg, const Field& f, util::ZoneReader& reader, Emit&& emit) {
  // Every title and reason of the read is restored through one set of maps.
  const auto maps = privacy::rehydrate_maps_now(con);
  const auto display = [&maps](const std::string& t) { return privacy::rehydrate_text(*maps, t); };
  std::set<std::string> anchored;
  for (const auto& row : f.visible) {
    const auto s = instant(text(row, "start_at")), e = instant(text(row, "end_at"));
    if (!s || !e) continue;
    const std::string kind = text(row, "kind");
    const std::string source_ref = text(row, "source_ref");
    if (kind == "anchor" && !source_ref.empty())
      for (const auto& r : refs_of_block(row)) anchored.insert(r);
    const auto atom = opt_text(row, "atom_kind");
    const Element* el = element_of(atom);
    EventRef ref{source_ref.empty() ? std::nullopt : std::optional<std::string>(source_ref), {}, kind};
    emit(ref, [&](auto& b) {
      b.put("id", "block:" + row.value("id", Json()).dump());
      b.put("removal_token", agenda::plan_removals::eligible(row) ? Json(agenda::plan_removals::token(row)) : Json());
      b.put("title", display(text(row, "title")));
      b.put("region", or_null(block_region(con, cfg, el, row)));
      b.put("sym", el ? Json(el->sym) : Json());
      put_element(b, el);
      b.put("kind", kind);
      b.put("atom_kind", or_null(atom));
      b.put("layer", row.value("layer", Json()));
      b.put("due_min", minutes_between(f.now, *s));
      b.put("span_min", std::max(5LL, minutes_between(*s, *e)));
      ref.start_at = put_wall(b, *s, *e, reader);
      b.put("reason", display(text(row, "reason")));
      b.put("source", "your plan");
      b.put("immovable", false);
      b.put("source_ref", source_ref.empty() ? Json() : Json(source_ref));
      put_roles(b, f.roles, source_ref, std::nullopt);
    });
  }

  // Calendar events.
  for (long long i = 0; i < f.shown; ++i) {
    const auto& o = *f.window[i];
    const std::string ref = "event:" + std::to_string(o.row.id);
    if (anchored.count(ref)) continue;
    const Json& p = o.payload && o.payload->is_object() ? *o.payload : Json::object();
    const Instant s = *instant(o.row.ts);
    std::optional<Instant> e = o.row.ts_end ? instant(*o.row.ts_end) : std::nullopt;
    if (!e) e = s + std::chrono::minutes{45};
    const long long span = std::max(15LL, minutes_between(s, *e));
    const bool all_day = p.value("all_day", Json()) == true;
    const std::string calendar = text(p, "calendar");
    const bool immovable = all_day || listed_immovable(cfg, calendar) || span >= 240;
    const auto summary = opt_text(p, "summary");
    EventRef er{ref, {}, immovable ? "anchor" : "incoming"};
    emit(er, [&](auto& c) {
      c.put("id", ref);
      c.put("title", summary && !summary->empty() ? display(*summary) : std::string("An appointment"));
      c.put("region", or_null(calendar_region(cfg, p)));
      c.put("kind", immovable ? "anchor" : "incoming");
      c.put("layer", "layer1");
      c.put("due_min", minutes_between(f.now, s));
      c.put("span_min", span);
      er.start_at = put_wall(c, s, std::max(*e, s), reader);
      c.put("reason", text(p, "travel_display"));
      c.put("source", o.row.type == "flight" ? "your airline booking" : !calendar.empty() ? calendar : "your calendar");
      c.put("immovable", immovable);
      c.put("weight", immovable ? 3.0 : 1.6);
      c.put("source_ref", ref);
      c.put("source_refs", o.source_refs);
      put_roles(c, f.roles, ref, std::string(all_day ? "notice" : "attend"));
    });
  }
}

// The payload's keys before "events" and after it, in order.
std::pair<Json, Json> rest_of(store::Db& con, const Json& cfg, const util::Clock& clock, const Field& f,
                              const Wall& local, const PendingDecisions& pending) {
  Json promises = Json::array();
  for (const auto& p : PROMISES()) promises.push_back(Json{{"key", p.key}, {"text", p.text}});

  Json head = Json::object();
  head["now"] = util::timeline::interval(f.now, f.now, f.zone)["start_at"];
  head["now_min"] = local.minutes;
  head["now_at"] = util::timeline::coordinate(f.now);
  head["timeline"] = *util::timeline::ruler(iso_date(local.date), f.minutes, f.zone);
  head["timezone"] = f.zone;
  head["horizon_min"] = f.minutes;
  head["days"] = civil_days(local.date, static_cast<int>(std::max(7LL, std::min(365LL, (f.minutes + 1439) / 1440))));
  head["promises"] = std::move(promises);
  head["senses"] = senses_of(con, cfg, clock);
  head["holdings"] = holdings_of(con, cfg, f.now);
  Json tail = Json::object();
  tail["held"] = held_items(con, pending, f.zone, f.now);
  tail["question"] = nullptr;
  tail["structures"] = structures_of(con);
  tail["beyond"] = f.after + std::max(0LL, static_cast<long long>(f.window.size()) - f.cap);
  return {std::move(head), std::move(tail)};
}

}  // namespace

Json payload(store::Db& con, const Json& cfg, const util::Clock& clock, std::optional<long long> minutes_in,
             const PendingDecisions& pending) {
  privacy::DisplayBatch batch;
  const std::string zone = agenda::configured_zone(cfg);
  util::ZoneReader reader(zone);
  const Field f = field_of(con, clock, zone, minutes_in);
  const Wall local = wall_of(f.now, reader);

  Json events = Json::array();
  events.get_ref<Json::array_t&>().reserve(f.visible.size() + static_cast<std::size_t>(f.shown));
  each_event(con, cfg, f, reader, [&](const EventRef&, const auto& fill) {
    Entry entry(32);
    fill(entry);
    events.push_back(entry.take());
  });

  auto parts = rest_of(con, cfg, clock, f, local, pending);
  Json& out = parts.first;
  out["events"] = std::move(events);
  for (auto it = parts.second.begin(); it != parts.second.end(); ++it) out[it.key()] = std::move(it.value());
  return std::move(out);
}

PayloadText payload_parts(store::Db& con, const Json& cfg, const util::Clock& clock, std::optional<long long> minutes_in,
                          const PendingDecisions& pending, const EventNodes& nodes) {
  privacy::DisplayBatch batch;
  const std::string zone = agenda::configured_zone(cfg);
  util::ZoneReader reader(zone);
  const Field f = field_of(con, clock, zone, minutes_in);
  const Wall local = wall_of(f.now, reader);

  // Each entry is written without its closing brace: the graph node, when
  // asked for, goes last, and is looked up once the rest is made. A year's
  // entries come to some 700 bytes each: room for them is made once.
  PayloadText out;
  const std::size_t entries = f.visible.size() + static_cast<std::size_t>(f.shown);
  out.events_.reserve(entries * 800);
  out.ends_.reserve(entries);
  std::vector<EventRef> refs;
  refs.reserve(entries);
  each_event(con, cfg, f, reader, [&](EventRef& ref, const auto& fill) {
    TextEntry entry(out.events_);
    fill(entry);
    out.ends_.push_back(out.events_.size());
    refs.push_back(std::move(ref));
  });

  const auto [head, tail] = rest_of(con, cfg, clock, f, local, pending);
  out.with_nodes_ = static_cast<bool>(nodes);
  if (nodes) out.nodes_ = nodes(refs);
  util::append_json_text(out.head_, head);
  out.head_.pop_back();  // head's '}'
  util::append_json_text(out.tail_, tail);
  out.tail_.erase(0, 1);  // tail's '{'
  return out;
}

void PayloadText::write(const std::function<void(std::string_view)>& sink) const {
  sink(head_);
  sink(", \"events\": [");
  std::size_t from = 0;
  // Between entries: a node's key and value, the entry's brace and the comma.
  char joint[64];
  for (std::size_t i = 0; i < ends_.size(); ++i) {
    sink(std::string_view(events_).substr(from, ends_[i] - from));
    from = ends_[i];
    char* at = joint;
    const auto put = [&at](std::string_view s) { at = std::copy(s.begin(), s.end(), at); };
    if (with_nodes_) {
      put(", \"graph_node_id\": ");
      if (i < nodes_.size() && nodes_[i])
        at = std::to_chars(at, joint + sizeof joint, *nodes_[i]).ptr;
      else
        put("null");
    }
    put(i + 1 < ends_.size() ? "}, " : "}");
    sink(std::string_view(joint, static_cast<std::size_t>(at - joint)));
  }
  sink("], ");
  sink(tail_);
}

std::size_t PayloadText::size() const {
  std::size_t n = 0;
  write([&n](std::string_view piece) { n += piece.size(); });
  return n;
}

std::string PayloadText::text() const {
  std::string out;
  out.reserve(size());
  write([&out](std::string_view piece) { out.append(piece); });
  return out;
}

std::string payload_text(store::Db& con, const Json& cfg, const util::Clock& clock, std::optional<long long> minutes_in,
                         const PendingDecisions& pending, const EventNodes& nodes) {
  return payload_parts(con, cfg, clock, minutes_in, pending, nodes).text();
}

}  // namespace kavio::views::horizon
