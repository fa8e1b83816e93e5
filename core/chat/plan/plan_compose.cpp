// The model's own day plan: typed wall-clock blocks checked in the owner's
// zone against the civil day, each other and his fixed entries, then written
// into the day's agenda as fixed intentions in one immediate transaction.
#include <nlohmann/json.hpp>

#include <date/tz.h>

#include <algorithm>
#include <map>
#include <set>

#include "agenda/event_roles.hpp"
#include "agenda/plan_mirror.hpp"
#include "agenda/plan_records.hpp"
#include "agenda/store.hpp"
#include "calendar/occurrences.hpp"
#include "calendar/travel.hpp"
#include "chat/plan/plan_tools_internal.hpp"
#include "chat/tools/calendar_tools.hpp"
#include "intake/admission.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::chat::plan_tools {

namespace {

using util::Instant;

bool pc_hm(const Json& v, bool allow_midnight) {
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  if (allow_midnight && s == "24:00") return true;
  if (s.size() != 5 || s[2] != ':') return false;
  for (int i : {0, 1, 3, 4})
    if (s[i] < '0' || s[i] > '9') return false;
  const int h = (s[0] - '0') * 10 + (s[1] - '0'), m = (s[3] - '0') * 10 + (s[4] - '0');
  return h <= 23 && m <= 59;
}

std::string pc_text(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::string pc_date_text(std::chrono::year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

std::string pc_fold(const std::string& text) { return privacy::to_lower(privacy::collapse_ws(text)); }

bool pc_overlaps(Instant s1, Instant e1, Instant s2, Instant e2) { return s1 < e2 && e1 > s2; }

std::string pc_reason(const std::function<std::string(std::string_view)>& scrub, const Json& item) {
  std::vector<std::string> parts;
  const std::string basis = pc_text(item.value("basis", Json()));
  if (basis == "estimated") parts.push_back("Estimated.");
  if (basis == "inferred") parts.push_back("Inferred.");
  if (item.contains("note")) {
    const std::string note = privacy::strip(privacy::collapse_ws(pc_text(item["note"])));
    if (!note.empty()) parts.push_back(scrub(note));
  }
  if (item.value("with_kids", Json()) == true) parts.push_back("With the kids.");
  if (parts.empty()) return "You asked for this.";
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// The block records of an agenda read whole, ordered as block_records orders them.
Json records_of(const Json& rows) {
  std::vector<const Json*> sorted;
  for (const auto& r : rows) sorted.push_back(&r);
  std::sort(sorted.begin(), sorted.end(), [](const Json* a, const Json* b) {
    const std::string sa = pc_text((*a)["start_at"]), sb = pc_text((*b)["start_at"]);
    return sa != sb ? sa < sb : (*a)["id"].get<std::int64_t>() < (*b)["id"].get<std::int64_t>();
  });
  Json out = Json::array();
  for (const Json* r : sorted) {
    Json rec = Json::object();
    for (const char* k : {"id", "agenda_id", "start_at", "end_at", "title", "kind", "status", "revision", "source_ref",
                          "evidence_json", "goal_ref", "reason"})
      rec[k] = r->contains(k) ? (*r)[k] : Json();
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace

Wall _wall(const std::string& hm, std::chrono::year_month_day day, const std::string& zone) {
  Wall w;
  const int h = std::stoi(hm.substr(0, 2)), m = std::stoi(hm.substr(3, 2));
  const date::time_zone* tz = date::locate_zone(zone);
  const auto days = std::chrono::sys_days{day}.time_since_epoch();
  const date::local_seconds wall{std::chrono::duration_cast<std::chrono::seconds>(days) + std::chrono::hours(h) +
                                 std::chrono::minutes(m)};
  const date::local_info info = tz->get_info(wall);
  if (info.result == date::local_info::nonexistent) {
    w.problem = hm + " does not exist on " + pc_date_text(day) + " in " + zone + " (the clocks go forward)";
    return w;
  }
  w.ambiguous = info.result == date::local_info::ambiguous;
  w.at = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::sys_seconds{wall.time_since_epoch() - info.first.offset});
  return w;
}

std::string _hm(Instant t, const std::string& zone, const std::optional<std::string>& day) {
  if (day && t == util::local_day_bounds(agenda::parse_local_date(*day), zone).second) return "24:00";
  const auto local = util::to_local(t, zone);
  const auto minutes = std::chrono::floor<std::chrono::minutes>(local.wall);
  const auto in_day = minutes - std::chrono::floor<std::chrono::days>(minutes);
  const long long total = in_day.count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", total / 60, total % 60);
  return buf;
}

std::optional<std::string> _compose_items(const Json& blocks) {
  if (!blocks.is_array() || blocks.empty() || blocks.size() > MAX_BLOCKS) return "blocks must be a list of 1 to 40 entries";
  static const std::set<std::string> keys = {"title", "start_local", "end_local", "duration_minutes",
                                             "basis", "note",        "with_kids"};
  int n = 0;
  for (const auto& item : blocks) {
    const std::string at = "block " + std::to_string(++n) + ": ";
    bool shaped = item.is_object() && item.contains("basis") && item.contains("title") && item.contains("start_local");
    if (shaped)
      for (const auto& [k, v] : item.items())
        if (!keys.count(k)) shaped = false;
    if (!shaped) return at + "give title, start_local and basis, and nothing else but end_local, duration_minutes, note, with_kids";
    const Json& title = item["title"];
    if (!title.is_string() || privacy::strip(title.get<std::string>()).empty() ||
        privacy::char_count(title.get<std::string>()) > 120)
      return at + "title must be 1 to 120 characters";
    if (item.contains("note") && (!item["note"].is_string() || privacy::char_count(item["note"].get<std::string>()) > 300))
      return at + "note must be at most 300 characters";
    const Json& basis = item["basis"];
    if (basis != "stated" && basis != "estimated" && basis != "inferred")
      return at + "basis must be stated, estimated or inferred";
    if (!pc_hm(item["start_local"], false)) return at + "start_local must be HH:MM";
    if (item.contains("end_local") == item.contains("duration_minutes"))
      return at + "give exactly one of end_local or duration_minutes";
    if (item.contains("end_local") && !pc_hm(item["end_local"], true)) return at + "end_local must be HH:MM";
    if (item.contains("duration_minutes")) {
      const Json& d = item["duration_minutes"];
      if (!d.is_number_integer() || d.get<std::int64_t>() < 15 || d.get<std::int64_t>() > 720)
        return at + "duration_minutes must be a whole number from 15 to 720";
    }
    if (item.contains("with_kids") && !item["with_kids"].is_boolean()) return at + "with_kids must be true or false";
  }
  return std::nullopt;
}

std::vector<FixedEntry> fixed_entries(store::Db& con, const std::string& local_date, const std::string& zone) {
  const auto [day_start, day_end] = util::local_day_bounds(agenda::parse_local_date(local_date), zone);
  std::vector<FixedEntry> out;
  // The calendar's planning events of the day
  calendar::occurrences::Hooks hooks;
  hooks.vetted_travel = [](store::Db& c) { return calendar::travel::vetted_events(c, intake::admission::booking_mail_admitted); };
  std::vector<std::string> refs;
  std::vector<FixedEntry> events;
  for (const auto& o : calendar::occurrences::planning_events_overlapping(con, hooks, day_start, day_end)) {
    if (!o.row.ts_end) continue;
    const auto s = util::parse_iso_instant(o.row.ts, false), e = util::parse_iso_instant(*o.row.ts_end, false);
    if (!s || !e || !pc_overlaps(*s, *e, day_start, day_end)) continue;
    const Json& payload = *o.payload;
    if (payload.value("all_day", Json()) == true || *e - *s >= std::chrono::hours(24)) continue;
    const std::string ref = "event:" + std::to_string(o.row.id);
    refs.push_back(ref);
    events.push_back({ref, pc_text(payload.value("summary", Json())), *s, *e, {}});
  }
  const auto roles = agenda::event_roles::stored(con, refs);
  for (auto& e : events)
    if (agenda::event_roles::occupies_time(roles, e.ref)) out.push_back(std::move(e));
  // The owner's own entries in the plan calendar
  if (con.has_table("plan_calendar_events"))
    for (const auto& r : con.query("SELECT event_id, summary, start_at, end_at FROM plan_calendar_events WHERE local_date = ? "
                                   "AND status = 'live' AND (owner_held = 1 OR origin = 'owner') ORDER BY start_at, id",
                                   {local_date})) {
      const auto s = util::parse_iso_instant(r.get_text("start_at"), false),
                 e = util::parse_iso_instant(r.get_text("end_at"), false);
      if (s && e) out.push_back({"plan_event:" + r.get_text("event_id"), r.get_text("summary"), *s, *e, {}});
    }
  // The live agenda's anchors and fixed intentions
  if (const auto live = agenda::plan_mirror::live_agenda(con, local_date))
    for (const auto& r : con.query("SELECT id, start_at, end_at, title, kind, flexibility, source_ref FROM agenda_blocks "
                                   "WHERE agenda_id = ? AND status IN ('planned', 'active', 'done') ORDER BY start_at, id",
                                   {live->id})) {
      const std::string kind = r.get_text("kind"), source = r.get_text("source_ref");
      if (kind != "anchor" && !(kind == "intention" && r.get_text("flexibility") == "fixed")) continue;
      if (source.rfind(agenda::plan_records::COMPOSED_PREFIX, 0) == 0) continue;
      const auto s = util::parse_iso_instant(r.get_text("start_at"), false),
                 e = util::parse_iso_instant(r.get_text("end_at"), false);
      if (!s || !e) continue;
      out.push_back(
          {source.empty() ? "agenda_block:" + std::to_string(r.get_int("id")) : source, r.get_text("title"), *s, *e, {}});
    }
  // The same entry met twice counts once.
  std::vector<FixedEntry> unique;
  std::set<std::tuple<Instant, Instant, std::string>> seen;
  const auto scrub = out.empty() ? std::function<std::string(std::string_view)>() : privacy::local_pass_scrubber(con);
  for (auto& e : out) {
    if (!seen.insert({e.start, e.end, privacy::to_lower(privacy::strip(e.title))}).second) continue;
    for (const std::string& form : {e.title, scrub(e.title), privacy::rehydrate(con, e.title)}) {
      const std::string f = privacy::strip(pc_fold(form));
      if (privacy::char_count(f) >= 3 && std::find(e.forms.begin(), e.forms.end(), f) == e.forms.end()) e.forms.push_back(f);
    }
    unique.push_back(std::move(e));
  }
  return unique;
}

bool _cites(store::Db& con, const std::string& text, const FixedEntry& entry) {
  const std::string folded = pc_fold(text);
  if (folded.find(pc_fold(entry.ref)) != std::string::npos) return true;
  if (!entry.forms.empty() || entry.title.empty()) {
    for (const auto& f : entry.forms)
      if (folded.find(f) != std::string::npos) return true;
    return false;
  }
  for (const std::string& form : {entry.title, privacy::scrub(con, entry.title, false), privacy::rehydrate(con, entry.title)}) {
    const std::string f = privacy::strip(pc_fold(form));
    if (privacy::char_count(f) >= 3 && folded.find(f) != std::string::npos) return true;
  }
  return false;
}

Spans _compose_spans(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& blocks,
                     const std::string& local_date, const std::vector<FixedEntry>& entries) {
  Spans out;
  const std::string zone = pt_zone(cfg);
  const auto day = agenda::parse_local_date(local_date);
  const auto [day_start, day_end] = util::local_day_bounds(day, zone);
  const bool today = local_date == agenda::local_date_of(clock.now(), zone);
  int n = 0;
  for (const auto& item : blocks) {
    ++n;
    const std::string start_local = item["start_local"].get<std::string>();
    const std::string label =
        "block " + std::to_string(n) + " (" + privacy::cut_chars(privacy::strip(item["title"].get<std::string>()), 60) + ")";
    const auto ambiguous = [&](const std::string& hm) {
      out.warnings.push_back(label + ": " + hm + " happens twice on " + local_date + "; the first one is used");
    };
    const Wall start = _wall(start_local, day, zone);
    if (!start.at) {
      out.reasons.push_back(label + ": start " + start.problem);
      continue;
    }
    if (start.ambiguous) ambiguous(start_local);
    Instant end;
    if (item.contains("duration_minutes")) {
      end = *start.at + std::chrono::minutes(item["duration_minutes"].get<std::int64_t>());
    } else if (item["end_local"] == "24:00") {
      end = day_end;
    } else {
      const std::string hm = item["end_local"].get<std::string>();
      const Wall w = _wall(hm, day, zone);
      if (!w.at) {
        out.reasons.push_back(label + ": end " + w.problem);
        continue;
      }
      if (w.ambiguous) ambiguous(hm);
      end = *w.at;
    }
    if (end <= *start.at) {
      out.reasons.push_back(label + ": end " + _hm(end, zone, local_date) + " is not after start " + start_local);
      continue;
    }
    if (*start.at < day_start || end > day_end) {
      out.reasons.push_back(label + ": it runs past the end of " + local_date + "; end it by 24:00");
      continue;
    }
    if (today && end <= clock.now()) {
      out.reasons.push_back(label + ": it is over already (it is now " + _hm(clock.now(), zone) + "); start it later");
      continue;
    }
    ComposeSpan span{n, item, *start.at, end, {}, false};
    const std::string title = item["title"].get<std::string>();
    const std::string note = item.contains("note") ? item["note"].get<std::string>() : "";
    for (const auto& e : entries) {
      if (!pc_overlaps(*start.at, end, e.start, e.end)) continue;
      const bool by_title = _cites(con, title, e);
      if (by_title || (!note.empty() && _cites(con, note, e))) {
        span.cited.push_back(e.ref);
        if (by_title && *start.at >= e.start && end <= e.end) span.held = true;
        continue;
      }
      const std::string shown = privacy::strip(e.title).empty() ? "Untitled" : privacy::scrub(con, e.title);
      out.reasons.push_back(label + ": " + start_local + "-" + _hm(end, zone, local_date) + " overlaps the fixed entry \"" +
                            shown + "\" " + _hm(e.start, zone) + "-" + _hm(e.end, zone, local_date) +
                            "; move it, or name that entry in note if it belongs inside it");
    }
    out.spans.push_back(std::move(span));
  }
  std::vector<const ComposeSpan*> order;
  for (const auto& s : out.spans)
    if (!s.held) order.push_back(&s);
  std::sort(order.begin(), order.end(), [](const ComposeSpan* a, const ComposeSpan* b) {
    return a->start != b->start ? a->start < b->start : a->number < b->number;
  });
  for (std::size_t i = 1; i < order.size(); ++i)
    if (order[i]->start < order[i - 1]->end)
      out.reasons.push_back("block " + std::to_string(order[i]->number) + " starts at " + _hm(order[i]->start, zone) +
                            ", before block " + std::to_string(order[i - 1]->number) + " ends at " +
                            _hm(order[i - 1]->end, zone, local_date) + "; the blocks may not overlap");
  return out;
}

Json composed_view(const Json& plan) {
  const std::string zone = pt_get(plan, "timezone").is_string() ? plan["timezone"].get<std::string>() : "UTC";
  const std::string date = pt_get(plan, "local_date").is_string() ? plan["local_date"].get<std::string>() : "";
  std::set<std::int64_t> ids;
  for (const auto& id : pt_get(plan, "composed_ids"))
    if (id.is_number_integer()) ids.insert(id.get<std::int64_t>());
  Json blocks = Json::array();
  std::optional<Instant> first, last;
  for (const auto& b : pt_get(plan, "blocks")) {
    if (!pt_whole(pt_get(b, "id")) || !ids.count(b["id"].get<std::int64_t>())) continue;
    const Json st = pt_get(b, "status");
    if (st != "done" && st != "active" && st != "planned") continue;
    const auto s = util::parse_iso_instant(pc_text(pt_get(b, "start_at")), false),
               e = util::parse_iso_instant(pc_text(pt_get(b, "end_at")), false);
    if (!s || !e) continue;
    const auto basis = composed_basis(b);
    blocks.push_back({{"id", b["id"]},
                      {"title", pt_get(b, "title")},
                      {"start_local", _hm(*s, zone)},
                      {"end_local", _hm(*e, zone, date)},
                      {"basis", basis ? Json(*basis) : Json()}});
    first = first ? std::min(*first, *s) : *s;
    last = last ? std::max(*last, *e) : *e;
  }
  const std::size_t count = blocks.size();
  return {{"plan_id", pt_get(plan, "plan_id")},
          {"revision", pt_get(plan, "revision")},
          {"agenda_id", pt_get(plan, "agenda_id")},
          {"local_date", date},
          {"timezone", zone},
          {"created_at", pt_get(plan, "created_at")},
          {"blocks", blocks},
          {"block_count", count},
          {"first_local", first ? Json(_hm(*first, zone)) : Json()},
          {"last_local", last ? Json(_hm(*last, zone, date)) : Json()},
          {"already_held", pt_get(plan, "already_held").is_array() ? plan["already_held"] : Json::array()},
          {"removed_guesses", pt_get(plan, "removed_guesses").is_array() ? plan["removed_guesses"] : Json::array()},
          {"displaced_guesses", pt_get(plan, "displaced_guesses").is_number_integer() ? plan["displaced_guesses"] : Json(0)},
          {"warnings", pt_get(plan, "warnings").is_array() ? plan["warnings"] : Json::array()},
          {"composed", true},
          {"external_action_executed", false},
          {"plan_reference", plan_reference(plan)}};
}

ToolResult compose_checks(const Json& cfg, const util::Clock& clock, const Json& args, const Json& selection,
                          std::string* date) {
  if (args.contains("keep_guesses") && !args["keep_guesses"].is_boolean()) return pt_result("invalid_arguments");
  if (auto problem = _compose_items(pt_get(args, "blocks")))
    return pt_result("rejected", Json{{"reasons", Json::array({*problem})}}, *problem);
  std::string day;
  try {
    day = _plan_date(cfg, clock, selected_day(selection));
  } catch (const util::ValueError&) {
    return pt_result("rejected", nullptr, "Select a valid date");
  }
  if (day < agenda::local_date_of(clock.now(), pt_zone(cfg)))
    return pt_result("rejected", nullptr, "Choose today or a later day to compose");
  *date = day;
  return Json();
}

ToolResult _compose(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& args,
                    const std::string& request_key, const std::string& owner_request, const std::string& date) {
  const std::string plan_id = plan_id_for("owner_compose", request_key);
  const bool keep = args.value("keep_guesses", Json(false)) == true;
  const Json& items = args["blocks"];
  const std::string compose_args = digest(Json::array({items, keep, date}));
  if (auto saved = saved_plan(con, plan_id)) {
    if (pt_get(*saved, "owner_request_hash") != owner_request_hash(owner_request))
      return pt_result("rejected", nullptr, "Request identity belongs to a different plan request");
    if (pt_get(*saved, "compose_args") == compose_args && _current(con, *saved, &cfg))
      return pt_result("saved", composed_view(*saved));
  }
  if (auto problem = _compose_items(items)) return pt_result("rejected", Json{{"reasons", Json::array({*problem})}}, *problem);
  const std::string zone = pt_zone(cfg);
  const auto entries = fixed_entries(con, date, zone);
  const Spans spans = _compose_spans(con, cfg, clock, items, date, entries);
  if (!spans.reasons.empty()) {
    std::string joined;
    for (const auto& r : spans.reasons) joined += (joined.empty() ? "" : "; ") + r;
    return pt_result("rejected", Json{{"reasons", spans.reasons}, {"warnings", spans.warnings}},
                     privacy::cut_chars(joined, 2000));
  }
  auto live = agenda::plan_mirror::live_agenda(con, date);
  std::int64_t agenda_id = live ? live->id : agenda::compose_today(con, cfg, clock, 8, 22, date);
  if (con.in_transaction()) con.commit();
  const Instant now = clock.now();
  const std::string now_text = util::iso_utc(now);
  Json composed_ids = Json::array(), removed = Json::array(), already_held = Json::array();
  std::set<std::string> cited_events;
  int displaced = 0;
  {
    store::ImmediateTx tx(con);
    const Json before = agenda::revision_blocks(con, agenda_id);
    const auto scrub = privacy::local_pass_scrubber(con);   // one vault read for every title and note
    // The earlier composition and the guesses give way whole
    std::vector<std::pair<std::int64_t, agenda::plan_mirror::Span>> vacated;
    for (const auto& r : con.query("SELECT id, kind, source_ref, start_at, end_at FROM agenda_blocks WHERE agenda_id = ? "
                                   "AND status = 'planned' AND end_at > ? ORDER BY start_at, id",
                                   {agenda_id, now_text})) {
      const bool composed = r.get_text("source_ref").rfind(agenda::plan_records::COMPOSED_PREFIX, 0) == 0;
      const bool guess = r.get_text("kind") == "guess";
      if (!composed && !(guess && !keep)) continue;
      con.exec("UPDATE agenda_blocks SET status = 'moved', revision = revision + 1 WHERE id = ?", {r.get_int("id")});
      if (guess) removed.push_back(r.get_int("id"));
      vacated.push_back({r.get_int("id"), {pt_instant(r.get_text("start_at")), pt_instant(r.get_text("end_at"))}});
    }
    const auto planned_guesses = [&] {
      return con.scalar_int("SELECT COUNT(*) FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' AND kind = 'guess'",
                            {agenda_id})
          .value_or(0);
    };
    const std::int64_t guesses_before = planned_guesses();
    // Room is carved only where something the carve would cut or
    // displace stands in the composition's range.
    std::optional<Instant> lo, hi;
    for (const auto& s : spans.spans) {
      lo = lo ? std::min(*lo, s.start) : s.start;
      hi = hi ? std::max(*hi, s.end) : s.end;
    }
    const bool carve =
        lo && con.scalar_int("SELECT 1 FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' AND kind IN "
                             "('suggestion', 'guess', 'free', 'baseline') AND end_at > ? AND start_at < ? LIMIT 1",
                             {agenda_id, util::iso_utc(*lo), util::iso_utc(*hi)})
                  .has_value();
    for (const auto& s : spans.spans) {
      const std::string title = privacy::strip(s.item["title"].get<std::string>());
      if (s.held) {
        already_held.push_back(title);
        continue;
      }
      for (const auto& ref : s.cited)
        if (ref.rfind("event:", 0) == 0) cited_events.insert(ref);
      agenda::Block b = agenda::block_of(util::iso_utc(s.start), util::iso_utc(s.end), scrub(title),
                                         "intention", "fixed", 60, pc_reason(scrub, s.item), COMPOSE_CONSEQUENCE,
                                         std::string(agenda::plan_records::COMPOSED_PREFIX) +
                                             s.item["basis"].get<std::string>() + ":" + request_key);
      const std::int64_t id = agenda::insert_block(con, agenda_id, b);
      composed_ids.push_back(id);
      if (carve) agenda::plan_mirror::carve(con, agenda_id, s.start, s.end, id);
    }
    displaced = static_cast<int>(std::max<std::int64_t>(0, guesses_before - planned_guesses()));
    for (const auto& [id, span] : vacated) agenda::plan_mirror::fill_vacated(con, agenda_id, span, std::nullopt, id);
    agenda::accept(con, clock, agenda_id, false);
    const Json after = agenda::revision_blocks(con, agenda_id);
    const Json changes = {{"before", before},
                          {"after", after},
                          {"agenda_status", "accepted"},
                          {"operations",
                           Json::array({{{"change", "composed"},
                                         {"block_ids", composed_ids},
                                         {"removed_guesses", removed},
                                         {"displaced_guesses", displaced}}})},
                          {"change_receipt", nullptr}};
    con.exec("INSERT INTO agenda_revisions(agenda_id, created_at, trigger, rationale, changes) VALUES (?, ?, ?, ?, ?)",
             {agenda_id, now_text, COMPOSE_TRIGGER, COMPOSE_RATIONALE, util::compact_json(changes)});
    con.exec("UPDATE agendas SET updated_at = ? WHERE id = ?", {now_text, agenda_id});
    // Saved with the agenda change, so a kill between the two can never
    // leave a composed day without its snapshot.
    Json plan = {{"plan_id", plan_id},
                 {"agenda_id", agenda_id},
                 {"local_date", date},
                 {"timezone", zone},
                 {"blocks", records_of(after)},
                 {"provider_binding", calendar_tools::provider_binding(cfg)},
                 {"destination_revision", destination_revision(cfg)},
                 {"owner_request_hash", owner_request_hash(owner_request)},
                 {"created_at", now_text},
                 {"composed", true},
                 {"composed_ids", composed_ids},
                 {"cited_events", Json(std::vector<std::string>(cited_events.begin(), cited_events.end()))},
                 {"already_held", already_held},
                 {"compose_args", compose_args},
                 {"rework", nullptr},
                 {"removed_guesses", removed},
                 {"displaced_guesses", displaced},
                 {"warnings", spans.warnings}};
    plan = with_revision(std::move(plan));
    store::kv_set(con, SNAPSHOT_PREFIX + plan_id, util::json_text(plan, util::JsonForm::Canonical, util::NonAscii::Keep));
    tx.commit();
    return pt_result("saved", composed_view(plan));
  }
}

}  // namespace kavio::chat::plan_tools
