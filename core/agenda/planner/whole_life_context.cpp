/*
 * Gathers what is known about one agenda's day into a numbered packet of items, and can tell later
 * whether that packet still holds. build reads the agenda and runs four gatherers over one shared
 * WholeLifeGathering: calendar commitments, the owner's dated activities, calendar cases and
 * baseline blocks. What they accept goes through add, which gives the id and records ref, label
 * and version. Their order matters, since earlier items take the limited places and cases look up
 * items they support. Calendar material must pass injected permission checks and is left out when
 * these are not set.
 */
#include "agenda/planner/whole_life_context.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "agenda/baseline.hpp"
#include "agenda/event_roles.hpp"
#include "agenda/plan_lang.hpp"
#include "agenda/store.hpp"
#include "calendar/occurrences.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/crypto.hpp"
#include "util/iso_time.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"
#include "privacy/text.hpp"

namespace kavio::agenda::whole_life_context {

using util::Instant;

namespace {

// A function-local static is created on first use, so the seams exist for the first caller
// whatever the initialisation order of other source files.
Seams& wl_seams() {
  static Seams s;
  return s;
}

// Malformed text and valid JSON of another kind, such as "[1]", both come back as null, so callers
// test is_object and need no try block. _private counts null as private, so a node with unreadable
// props stays closed.
Json wl_object(const std::string& text) {
  try {
    Json j = Json::parse(text);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return Json();
}

// Returns null for anything but an array. Iterating over null yields nothing, so a caller may loop
// over the result directly; one that must tell bad text from an empty list checks is_array.
Json wl_list(const std::string& text) {
  try {
    Json j = Json::parse(text);
    if (j.is_array()) return j;
  } catch (const std::exception&) {
  }
  return Json();
}

std::string wl_fold(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return privacy::casefold(s.substr(b, e - b + 1));
}

// A value that is missing, not finite or outside 0 to 1 becomes null instead of being clamped.
// Others are rounded to two decimals: 0.456 gives 0.46.
Json wl_confidence(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v) || *v < 0 || *v > 1) return nullptr;
  return std::round(*v * 100) / 100;
}

// "2026-05-04T09:30+02:00".
std::string wl_local(Instant t, const std::string& zone) {
  const auto lt = util::to_local(t, zone);
  const auto w = std::chrono::floor<std::chrono::minutes>(lt.wall);
  const auto day = std::chrono::floor<std::chrono::days>(w);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(w - day);
  // The sign is printed apart from the absolute offset, so -330 minutes becomes -05:30 and an
  // offset of less than an hour keeps its sign, as in -00:30.
  const int off = lt.offset_minutes, a = std::abs(off);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d%c%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()), off < 0 ? '-' : '+',
                a / 60, a % 60);
  return buf;
}

// Without an installed check the answer is no. A null module asks about the calendar in general, a
// set one about that module.
bool wl_permitted(store::Db& con, const std::optional<std::string>& module) {
  return wl_seams().permitted && wl_seams().permitted(con, "calendar", module);
}

// Changes when the event's times, ingestion time or payload change. The payload goes in as a hash,
// which keeps the string short and the event's content out of it.
std::string wl_event_version(const store::Row& r) {
  return r.get_text("ts") + "|" + r.opt_text("ts_end").value_or("") + "|" + r.get_text("ingested_at") + "|" +
         util::sha256_hex(r.get_text("payload"));
}

// Accepts "event:" followed by 1 to 18 ASCII digits. Eighteen digits always fit a signed 64-bit
// integer, so the later stoll cannot overflow or meet a sign or space.
bool wl_ref_form(const std::string& ref) {
  if (ref.rfind("event:", 0) != 0) return false;
  const std::string d = ref.substr(6);
  return !d.empty() && d.size() <= 18 && std::all_of(d.begin(), d.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// A provenance entry that is itself a source ref: derived evidence.
bool wl_derived(const Json& payload) {
  // An absent, null or empty list says nothing about derivation; another value, even one of the
  // wrong type, counts as derived.
  for (const char* k : {"source_refs", "evidence_refs"})
    if (payload.contains(k) && !(payload[k].is_array() && payload[k].empty()) && !payload[k].is_null()) return true;
  if (payload.contains("source_ref") && !util::text_of(payload, "source_ref").empty()) return true;
  if (!payload.contains("provenance")) return false;
  const Json& p = payload["provenance"];
  // A colon marks a ref: "calendar" is a plain origin, while "event:12" points at another record.
  // A provenance that is neither string nor array, or an array entry that is not a string, counts
  // as derived as well.
  if (p.is_string()) return p.get<std::string>().find(':') != std::string::npos;
  if (!p.is_array()) return true;
  for (const auto& e : p)
    if (!e.is_string() || e.get<std::string>().find(':') != std::string::npos) return true;
  return false;
}

// Minutes elapsed from waking, negative before it: with day_start at midnight and wake_min 420, an
// instant 570 minutes into the day gives 150. floor rounds down on both sides of day_start.
int wl_phase_minutes(Instant t, const baseline::Anchor& a) {
  return static_cast<int>(std::chrono::floor<std::chrono::minutes>(t - a.day_start).count() - a.wake_min);
}

}  // namespace

// Replaces both checks together, so a caller that wants to change one has to pass the other again.
// Passing an empty Seams shuts calendar material out of the packet.
void set_seams(Seams seams) { wl_seams() = std::move(seams); }
KAVIO_SEAM("agenda.whole_life_context.permitted", wl_seams().permitted);
KAVIO_SEAM("agenda.whole_life_context.refs_allowed", wl_seams().refs_allowed);

std::string _event_version(const store::Row& row) { return wl_event_version(row); }

// Decides in favour of privacy when in doubt: props that are not an object, and a sensitivity that
// is present but not recognised, count as private. An absent field does not.
bool _private(const Json& props) {
  if (!props.is_object()) return true;
  // Null, false, 0, an empty string and an empty container count as unset; other values count as
  // set, so the string "false" marks the record private.
  auto truthy = [&](const char* k) {
    auto it = props.find(k);
    if (it == props.end() || it->is_null()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_string()) return !it->get<std::string>().empty();
    return !it->empty();
  };
  if (truthy("local_only") || truthy("private")) return true;
  if (props.contains("tier")) {
    const Json& t = props["tier"];
    if ((t.is_number() && t.get<double>() == 0) || (t.is_string() && t.get<std::string>() == "0")) return true;
  }
  if (props.contains("sensitivity")) {
    const Json& s = props["sensitivity"];
    // A closed list of ordinary values, matched exactly: integer 1 or one of three lower-case
    // words. Null, 1.0 and "Public" are all treated as private.
    const bool ordinary = (s.is_number_integer() && s.get<long long>() == 1) ||
                          (s.is_string() && (s == "ordinary" || s == "normal" || s == "public"));
    if (!ordinary) return true;
  }
  static const std::set<std::string> closed{"health", "medical", "recovery", "journal", "phone_conversation",
                                            "phone_conversations"};
  // Folding makes " Health " match "health". Values that are not strings are passed over here.
  for (const char* k : {"domain", "source"})
    if (props.contains(k) && props[k].is_string() && closed.count(wl_fold(props[k].get<std::string>()))) return true;
  return false;
}

// Returns the node with its props already parsed, or nothing unless it is active, not private and
// inside its validity window.
std::optional<Json> _open_node(store::Db& con, const util::Clock& clock, std::int64_t node_id) {
  auto r = con.query_one("SELECT * FROM graph_nodes WHERE id = ?", {node_id});
  if (!r || r->opt_text("status").value_or("") != "active") return std::nullopt;
  const Json props = wl_object(r->opt_text("props").value_or("{}"));
  if (_private(props)) return std::nullopt;
  // The nested _model record has to pass the same test by itself; one that is not an object closes
  // the node.
  if (props.contains("_model") && _private(props["_model"])) return std::nullopt;
  const std::string source = util::text_of(props, "source");
  if (source == "journal" || source == "phone_conversation") return std::nullopt;
  const auto now = clock.now();
  // The window includes valid_from and excludes valid_until, so a node whose valid_until equals
  // now is closed. An absent or empty bound leaves that side open, while one that cannot be read
  // closes the node.
  for (const char* k : {"valid_from", "valid_until"}) {
    const auto v = r->opt_text(k);
    if (!v || v->empty()) continue;
    const auto t = util::read_iso_instant(*v);
    if (!t) return std::nullopt;
    if (std::string(k) == "valid_from" ? now < *t : now >= *t) return std::nullopt;
  }
  Json node = store::row_json(*r);
  node["props"] = props;
  return node;
}

// All or nothing: one ref that is malformed, missing, private, derived or not from the calendar
// refuses the whole set, so an item never rests on part of its evidence. An empty list is refused
// too.
std::optional<std::vector<Json>> _calendar_rows(store::Db& con, const std::vector<Json>& refs,
                                                const std::optional<std::string>& module) {
  if (refs.empty()) return std::nullopt;
  // Repeated refs are read once. First-seen order is kept, since the version strings built from
  // these rows depend on it.
  std::vector<std::string> distinct;
  for (const auto& r : refs) {
    if (!r.is_string()) return std::nullopt;
    const std::string s = r.get<std::string>();
    if (std::find(distinct.begin(), distinct.end(), s) == distinct.end()) distinct.push_back(s);
  }
  std::vector<Json> rows;
  for (const auto& ref : distinct) {
    if (!wl_ref_form(ref)) return std::nullopt;
    auto row = con.query_one("SELECT * FROM events WHERE id = ?", {static_cast<std::int64_t>(std::stoll(ref.substr(6)))});
    if (!row || row->get_text("source") != "calendar" || row->get_int("tier") == 0) return std::nullopt;
    const Json payload = wl_object(row->get_text("payload"));
    if (!payload.is_object() || payload.empty() || _private(payload) || wl_derived(payload)) return std::nullopt;
    Json j = store::row_json(*row);
    j["_version"] = wl_event_version(*row);
    rows.push_back(std::move(j));
  }
  // Both callers invoke refs_allowed without testing it once rows come back. Calling an empty
  // std::function throws, so the missing check has to be caught here.
  if (!wl_seams().refs_allowed) return std::nullopt;
  return rows;
}

namespace {

// One gathering of the whole-life packet: the items in the order they are
// numbered, each with its ref, label and version.
struct WholeLifeGathering {
  // These references belong to build's caller and to build itself, so the object must not outlive
  // that call.
  store::Db& con;
  const Json& cfg;
  const util::Clock& clock;
  WholeLifeContext& ctx;
  std::int64_t agenda_id;
  std::string date, zone;
  baseline::Anchor anchor;
  Instant now;
  // True for the "remaining" horizon: blocks that have already ended are then left out.
  bool rest;
  std::set<std::string> wanted;

  // The item's id, or empty when the packet is full or the ref is in it already.
  std::string add(const std::string& ref, const std::string& label, Json fields, const std::string& version) {
    Json& items = ctx.packet["items"];
    // When the packet is full, nothing is recorded and the id is empty. Callers that note the id
    // elsewhere test for that first.
    if (items.size() >= MAX_ITEMS) return std::string();
    // The map is keyed by id, so finding a ref takes a scan. The first gatherer to add a ref keeps
    // it.
    for (const auto& [id, r] : ctx.refs)
      if (r == ref) return std::string();
    char buf[16];
    // Ids follow the position in the packet, so the first item is item_01. Items are appended and
    // not removed, which keeps the ids unique.
    std::snprintf(buf, sizeof buf, "item_%02zu", items.size() + 1);
    const std::string id = buf;
    Json item = {{"id", id}};
    for (auto it = fields.begin(); it != fields.end(); ++it) item[it.key()] = it.value();
    items.push_back(std::move(item));
    ctx.refs[id] = ref;
    ctx.labels[id] = label;
    ctx.versions.emplace_back(id, version);
    return id;
  }
  // Needs a start before the end. With rest set, at 09:00 a block from 08:30 to 09:30 still
  // counts, while one ending at exactly 09:00 does not.
  bool within_day(Instant s, Instant e) const { return s < e && (!rest || e > now); }

  void add_calendar_commitments();
  void add_dated_activities();
  void add_calendar_cases();
  void add_calendar_case(const store::Row& r);
  void add_baseline_blocks();
};

void WholeLifeGathering::add_calendar_commitments() {
  if (!wl_permitted(con, std::nullopt)) return;
  std::vector<Json> anchors;
  for (const auto& r : con.query("SELECT * FROM agenda_blocks WHERE agenda_id = ? AND kind = 'anchor' AND status = "
                                 "'planned' ORDER BY start_at, id",
                                 {agenda_id}))
    anchors.push_back(store::row_json(r));
  if (!anchors.empty())
    for (const auto& b : calendar::occurrences::visible_blocks(con, anchors)) {
      // A block with several sources is judged on all of them, otherwise on its single source_ref.
      // If that is missing too, the null entry makes _calendar_rows refuse the block.
      std::vector<Json> refs;
      if (b.contains("source_refs") && b["source_refs"].is_array() && !b["source_refs"].empty())
        for (const auto& r : b["source_refs"]) refs.push_back(r);
      else refs.push_back(b.value("source_ref", Json()));
      const auto rows = _calendar_rows(con, refs, std::nullopt);
      if (!rows) continue;
      std::vector<std::string> ref_texts;
      // get cannot throw here, because _calendar_rows has already refused refs that are not
      // strings.
      for (const auto& r : refs) ref_texts.push_back(r.get<std::string>());
      if (!wl_seams().refs_allowed(con, ref_texts, std::nullopt, clock)) continue;
      const auto s = util::read_iso_instant(util::text_of(b, "start_at")), e = util::read_iso_instant(util::text_of(b, "end_at"));
      if (!s || !e || !within_day(*s, *e)) continue;
      // Fresh means that all source events were ingested within the last 24 hours. One event from
      // 25 hours ago, or with an unreadable or future time, makes the item "unverified" but does
      // not remove it.
      bool fresh = true;
      std::string version = std::to_string(b.value("revision", 0));
      for (const auto& row : *rows) {
        auto ing = util::parse_iso_instant(util::text_of(row, "ingested_at"), true);
        if (!ing || *ing < now - std::chrono::hours(24) || *ing > now) fresh = false;
        version += "|" + util::text_of(row, "_version");
      }
      const std::string ref = util::text_of(b, "source_ref");
      const auto roles = event_roles::stored(con, {ref});
      Json confidence = nullptr, owner_role = nullptr;
      if (auto it = roles.find(ref); it != roles.end()) {
        confidence = wl_confidence(it->second.confidence);
        static const std::set<std::string> subjects{"owner", "child", "other", "household"};
        // A subject outside these four words is left null in the item, though the version below
        // still records it.
        if (it->second.subject && subjects.count(*it->second.subject)) owner_role = *it->second.subject;
        // Takes the confidence before rounding, so a move from 0.801 to 0.802 changes the version
        // although the item shows 0.8 both times.
        version += "|" + it->second.claim + ":" + it->second.subject.value_or("") + ":" +
                   util::float_repr(it->second.confidence) + ":" + (it->second.user_confirmed ? "1" : "0");
      }
      // The label is generic and the fields hold no event title, so the calendar's wording does
      // not enter the packet.
      add(ref, "Calendar commitment",
          {{"choice", "context"}, {"category", "calendar_commitment"}, {"occupancy", "fixed"},
           {"confidence", confidence}, {"freshness", fresh ? "current" : "unverified"}, {"owner_role", owner_role},
           {"start", wl_local(*s, zone)}, {"end", wl_local(*e, zone)},
           {"phase", plan_lang::phase_of(wl_phase_minutes(*s, anchor))}},
          version);
    }
}

// The owner's dated activities of the dated planning case.
void WholeLifeGathering::add_dated_activities() {
  for (const auto& r : con.query("SELECT id, updated_at, state, operation_payload FROM responsibilities WHERE "
                                 "agenda_id = ? AND source_node_id = 0 AND source_reason = 'scheduled_tomorrow_draft' "
                                 "AND work_key = ? AND state NOT IN ('cancelled', 'done') ORDER BY id",
                                 {agenda_id, "tomorrow-plan:" + date})) {
    const Json p = wl_object(r.get_text("operation_payload"));
    if (!p.is_object() || !p.contains("dated_activity") || !p["dated_activity"].is_object()) continue;
    const Json& a = p["dated_activity"];
    const std::string title = util::text_of(a, "title"), source_ref = util::text_of(a, "source_ref");
    // The payload must name this very date, come from an owner turn and have a title that is not
    // blank. The item is marked "confirmed" with confidence 1.0 on the strength of these checks.
    if (util::text_of(a, "target_date") != date || source_ref.rfind("owner_turn:", 0) != 0 ||
        title.find_first_not_of(" \t\r\n") == std::string::npos)
      continue;
    const std::string ref = "responsibility:" + std::to_string(r.get_int("id"));
    const std::string id = add(ref, title,
                               {{"choice", "confirmed"}, {"category", "owner_dated_activity"}, {"occupancy", "flexible"},
                                {"confidence", 1.0}, {"freshness", "current"}},
                               r.get_text("updated_at") + "|" + r.get_text("state") + "|" + source_ref);
    // The caller asks by ref, but the packet speaks in item ids, so the match is stored as the id.
    // An activity that found no place in the packet is not a candidate.
    if (!id.empty() && wanted.count(ref)) ctx.candidate_refs.insert(id);
  }
}

// Calendar preparation and follow-through cases.
void WholeLifeGathering::add_calendar_cases() {
  if (!wl_permitted(con, std::nullopt)) return;
  // The join keeps cases whose recorded source change is present in the feed at the same time and
  // revision. The limit of 96 applies before the checks in add_calendar_case, earliest wake-up
  // first. If the join matches a case twice, add refuses the repeated ref.
  for (const auto& r : con.query(
           "SELECT r.* FROM responsibilities r JOIN graph_changes c ON c.node_id = r.source_node_id AND c.at = "
           "r.source_changed_at AND c.revision = r.source_revision WHERE r.state IN ('pending', 'working', "
           "'waiting_owner', 'waiting_evidence') AND r.operation IN ('prepare', 'investigate') AND r.action_id IS "
           "NULL AND r.next_wakeup IS NOT NULL ORDER BY r.next_wakeup, r.id LIMIT 96"))
    add_calendar_case(r);
}

// A case counts when it wakes on the date or the day before, over an open
// calendar node of a permitted module whose events fall around the date.
void WholeLifeGathering::add_calendar_case(const store::Row& r) {
  const std::string operation = r.get_text("operation");
  const Json payload = wl_object(r.get_text("operation_payload"));
  // A preparation that is to deliver something stays out until one of its drafts is approved.
  if (operation == "prepare" && payload.is_object() && payload.value("deliverable", false) &&
      !con.scalar_int("SELECT 1 FROM prepared_drafts WHERE responsibility_id = ? AND disposition = 'approved'",
                      {r.get_int("id")}))
    return;
  const auto wake = util::read_iso_instant(r.get_text("next_wakeup"));
  if (!wake) return;
  const std::string wake_date = local_date_of(*wake, zone);
  const auto ymd = parse_local_date(date);
  // Calendar arithmetic on days crosses month ends correctly: the day before 2026-03-01 is
  // 2026-02-28. For a date of 2026-03-10, wake-ups on the 9th and 10th in the agenda's zone pass.
  const std::string day_before = local_date_of(
      util::local_day_bounds(std::chrono::year_month_day(std::chrono::sys_days(ymd) - std::chrono::days(1)), zone).first,
      zone);
  if (wake_date != date && wake_date != day_before) return;
  const auto node = _open_node(con, clock, r.get_int("source_node_id"));
  if (!node || util::text_of(node->at("props"), "source") != "calendar") return;
  const std::optional<std::string> module = r.opt_text("module");
  // The general calendar permission was checked before the query; the case's own module needs one
  // as well, and a case without a module is dropped.
  if (!module || module->empty() || !wl_permitted(con, module)) return;
  const Json evidence = wl_list(r.get_text("evidence"));
  if (!evidence.is_array()) return;
  // Joins the node's evidence, the case's evidence and the node's source_ref. All of it must
  // resolve to calendar events, so a single message ref among them drops the case.
  std::vector<Json> direct;
  for (const auto& e : wl_list(node->value("evidence", std::string("[]")))) direct.push_back(e);
  for (const auto& e : evidence) direct.push_back(e);
  if (const std::string sref = util::text_of(node->at("props"), "source_ref"); !sref.empty()) direct.push_back(sref);
  const auto rows = _calendar_rows(con, direct, module);
  if (!rows) return;
  std::vector<std::string> ref_texts;
  for (const auto& d : direct) ref_texts.push_back(d.get<std::string>());
  if (!wl_seams().refs_allowed(con, ref_texts, module, clock)) return;
  std::vector<Instant> starts;
  for (const auto& row : *rows)
    if (auto t = util::read_iso_instant(util::text_of(row, "ts"))) starts.push_back(*t);
  if (starts.empty()) return;
  // Local dates in year-month-day form sort as text. "9999" sorts after the dates expected here
  // and the empty string before them, so the first start replaces both. occurrence is the first
  // start in evidence order that falls on the date or later.
  std::string earliest = "9999", latest;
  std::optional<Instant> occurrence;
  for (const auto& t : starts) {
    const std::string d = local_date_of(t, zone);
    earliest = std::min(earliest, d);
    latest = std::max(latest, d);
    if (!occurrence && d >= date) occurrence = t;
  }
  const std::string day_after = local_date_of(
      util::local_day_bounds(std::chrono::year_month_day(std::chrono::sys_days(ymd) + std::chrono::days(1)), zone).first,
      zone);
  // For 2026-03-10, a sole event on the 9th is too early and one on the 12th too late, while the
  // 10th and 11th pass. The last test guards the dereferences below.
  if (latest < date || earliest > day_after || !occurrence) return;
  // Preparing makes no sense once the event has begun; an "investigate" case may still follow it.
  if (operation == "prepare" && *occurrence <= now) return;
  // Links the case to an item already in the packet that shares one of its sources. This works
  // because commitments are gathered first; without a match it stays null.
  Json supports = nullptr;
  for (const auto& [id, ref] : ctx.refs)
    if (std::find(ref_texts.begin(), ref_texts.end(), ref) != ref_texts.end()) {
      supports = id;
      break;
    }
  Json conf = nullptr;
  if (node->contains("confidence") && (*node)["confidence"].is_number())
    conf = wl_confidence((*node)["confidence"].get<double>());
  Json fields = {{"choice", "tentative"},
                 {"category", operation},
                 {"occupancy", "flexible"},
                 {"confidence", conf},
                 {"freshness", "current"},
                 {"review_due", wake_date},
                 {"event_date", local_date_of(*occurrence, zone)},
                 {"supports", supports}};
  // The start of the event is the deadline, written in UTC, whereas event_date is the local date.
  if (operation == "prepare") fields["finish_before"] = util::iso_utc(*occurrence);
  // Covers the source change, the case itself, its module, its refs and the events behind them, so
  // a change in one of these shows up even when the visible fields stay the same.
  std::string version = r.get_text("source_changed_at") + "|" + std::to_string(r.get_int("source_revision")) + "|" +
                        r.get_text("updated_at") + "|" + r.get_text("state") + "|" + *module;
  for (const auto& d : ref_texts) version += "|" + d;
  for (const auto& row : *rows) version += "|" + util::text_of(row, "_version");
  const std::string id =
      add("responsibility:" + std::to_string(r.get_int("id")),
          operation == "prepare" ? "Check calendar preparation" : "Check calendar follow-through", fields, version);
  if (!id.empty()) ctx.tentative.insert(id);
}

// Runs last, so the routine blocks take the places that the owner's and the calendar's items
// leave. It needs no calendar permission.
void WholeLifeGathering::add_baseline_blocks() {
  for (const auto& r : con.query("SELECT * FROM agenda_blocks WHERE agenda_id = ? AND kind = 'baseline' AND status = "
                                 "'planned' ORDER BY start_at, id",
                                 {agenda_id})) {
    const std::string kind = r.opt_text("atom_kind").value_or("");
    if (!plan_lang::is_kind(kind)) continue;
    const auto s = util::read_iso_instant(r.get_text("start_at")), e = util::read_iso_instant(r.get_text("end_at"));
    if (!s || !e || !within_day(*s, *e)) continue;
    add("block:" + std::to_string(r.get_int("id")), plan_lang::display_kind(kind),
        {{"choice", "context"}, {"category", kind}, {"occupancy", r.get_text("flexibility")}, {"confidence", nullptr},
         {"freshness", "baseline"}, {"start", wl_local(*s, zone)}, {"end", wl_local(*e, zone)},
         {"phase", plan_lang::phase_of(wl_phase_minutes(*s, anchor))}},
        std::to_string(r.get_int("revision")));
  }
}

}  // namespace

// Keeps agenda_id, horizon and the requested refs in the context, because current needs the same
// inputs to build it again.
WholeLifeContext build(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                       const std::string& horizon, const std::vector<std::string>& candidate_refs) {
  WholeLifeContext ctx;
  ctx.agenda_id = agenda_id;
  ctx.horizon = horizon;
  ctx.requested = candidate_refs;
  ctx.packet = {{"local_date", nullptr}, {"horizon", horizon}, {"items", Json::array()}};
  auto agenda = con.query_one("SELECT local_date, timezone, status, updated_at FROM agendas WHERE id = ?", {agenda_id});
  // A missing agenda or an unknown horizon gives a packet with a null local_date and no items, not
  // an error.
  if (!agenda || (horizon != "future" && horizon != "remaining")) return ctx;
  const std::string date = agenda->get_text("local_date");
  std::string zone = agenda->opt_text("timezone").value_or("");
  if (zone.empty()) zone = configured_zone(cfg);
  // Filled by position, so the order here must match the member order of WholeLifeGathering.
  WholeLifeGathering g{con,
                       cfg,
                       clock,
                       ctx,
                       agenda_id,
                       date,
                       zone,
                       baseline::wake_anchor(con, &cfg, date, zone),
                       clock.now(),
                       horizon == "remaining",
                       std::set<std::string>(candidate_refs.begin(), candidate_refs.end())};
  ctx.packet["local_date"] = date;
  // Recorded before the items, so a change of date, zone, status or update time is visible even
  // when the packet is empty.
  ctx.versions.emplace_back("agenda", date + "|" + zone + "|" + agenda->get_text("status") + "|" +
                                          agenda->opt_text("updated_at").value_or(""));
  g.add_calendar_commitments();
  g.add_dated_activities();
  g.add_calendar_cases();
  g.add_baseline_blocks();
  return ctx;
}

// Rebuilds the context and compares it with this one, at the cost of a full gathering. Time alone
// can make a difference: under "remaining", a block that has ended since then drops out, and a
// commitment turns "unverified" once its ingestion is more than 24 hours old.
bool WholeLifeContext::current(store::Db& con, const Json& cfg, const util::Clock& clock) const {
  return build(con, cfg, clock, agenda_id, horizon, requested) == *this;
}

}  // namespace kavio::agenda::whole_life_context
