/*
 * Turns the needs around a day's commitments (travel, preparation, follow-up) into blocks of the
 * agenda. deduce gathers the entries, asks a callback for their needs and falls back to plain
 * journeys when there is no answer; place_around then fits the timed needs into the day.
 * rework_today runs both in one transaction and, for a stated commitment, calls make_room in
 * between to hold it and shift what it displaces, while on_arrival does the same for a single
 * calendar event without make_room. The steps share their state through the agenda_blocks table,
 * where source_ref ties a block to its need. Old need blocks must therefore be retired before new
 * ones are placed, or the old ones would be taken as already done.
 */
#include "agenda/day/plan_rework.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "agenda/event_roles.hpp"
#include "agenda/planner/guess_lane.hpp"
#include "agenda/plan_mirror.hpp"
#include "agenda/store.hpp"
#include "calendar/occurrences.hpp"
#include "calendar/travel.hpp"
#include "intake/admission.hpp"
#include "gaps/gaps.hpp"
#include "graph/event_guests.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::agenda::plan_rework {

namespace {

using util::Instant;
using namespace std::chrono_literals;

// Atom kinds that protect a block although its kind would otherwise be open: pr_taken counts them
// as occupied, pr_carve does not cut them, and make_room shifts them to a later time.
const std::set<std::string>& PR_KEPT_KINDS() {
  static const std::set<std::string> v{"sleep", "wind_down", "care", "prep", "practice"};
  return v;
}

Json pr_payload(const std::string& raw) {
  // Parsing runs with exceptions off, so malformed text yields a discarded value. That is not an
  // object and ends as an empty one, like a payload holding an array or a number.
  Json v = Json::parse(raw, nullptr, false);
  return v.is_object() ? v : Json::object();
}

// A missing column and unreadable text both give nullopt, so callers need one test for either.
std::optional<Instant> pr_instant(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return util::parse_iso_instant(*text, false);
}

// Local wall time as HH:MM, from the minutes since local midnight: 845 minutes give 845 / 60 = 14
// and 845 % 60 = 5, hence 14:05.
std::string pr_hhmm(Instant t, const std::string& zone) {
  const auto wall = util::to_local(t, zone).wall;
  const auto mins = std::chrono::duration_cast<std::chrono::minutes>(wall - std::chrono::floor<std::chrono::days>(wall));
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(mins.count() / 60), static_cast<int>(mins.count() % 60));
  return buf;
}

// Counts a JSON boolean true alone; the text "true" or the number 1 leaves the entry timed.
bool pr_all_day(const Json& payload) {
  auto it = payload.find("all_day");
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

// An occupied span, half-open: the end is the first instant that is free again.
struct Taken {
  Instant start, end;
};

// Calendar entries of [from, to) that start after `after`, with an end and not all-day.
struct Occ {
  std::int64_t id;
  // The source references behind this occurrence. on_arrival searches them for its event, which
  // may differ from the id above.
  std::vector<std::string> refs;
  Json payload;
  std::string type;
  Instant start, end;
};

// The query returns whatever overlaps the range, so the start is checked again here: an entry
// running since before `from` is dropped. With `after` set to now, one that starts exactly now is
// dropped as well.
std::vector<Occ> pr_occurrences(store::Db& con, Instant from, Instant to, std::optional<Instant> after) {
  std::vector<Occ> out;
  calendar::occurrences::Hooks hooks;
  hooks.vetted_travel = [](store::Db& c) { return calendar::travel::vetted_events(c, intake::admission::booking_mail_admitted); };
  for (const auto& o : calendar::occurrences::planning_events_overlapping(con, hooks, from, to)) {
    if (o.row.source != "calendar" || !o.row.ts_end) continue;
    const auto s = util::parse_iso_instant(o.row.ts, false), e = pr_instant(o.row.ts_end);
    if (!s || !e) continue;
    const Json payload = pr_payload(o.row.payload);
    if (pr_all_day(payload) || *s < from || *s >= to || (after && *s <= *after)) continue;
    out.push_back(Occ{o.row.id, o.source_refs, payload, o.row.type, *s, *e});
  }
  return out;
}

// Needs of these two forms get a block on the agenda; deduce passes the others to pr_hold.
bool pr_timed(const Json& need) {
  const std::string form = util::text_of(need, "form");
  return form == "time" || form == "action";
}

// Reads the place that pr_route_and_order writes into the need, so it must run after that step. A
// journey to an empty place is handled as an ordinary need.
bool pr_journey(const Json& need) {
  return util::text_of(need, "use") == "journey" && !util::text_of(need, "place").empty();
}

// Spans that a need may not overlap: today's remaining entries and the fixed
// blocks of the agenda.
std::vector<Taken> pr_taken(store::Db& con, std::int64_t agenda_id, const std::vector<Occ>& entries) {
  std::vector<Taken> out;
  for (const auto& e : entries) out.push_back({e.start, e.end});
  for (const auto& b : con.query("SELECT start_at, end_at, kind, atom_kind FROM agenda_blocks WHERE agenda_id = ?"
                                 " AND status = 'planned'",
                                 {agenda_id})) {
    const std::string kind = b.get_text("kind"), atom = b.opt_text("atom_kind").value_or("");
    static const std::set<std::string> open{"free", "baseline", "suggestion", "guess"};
    // Blocks of the open kinds can give way, so they do not count as taken. The exceptions are the
    // kept atom kinds and "transition", the mark of a need block, without which two needs could
    // land on the same span. A block of another kind, such as an intention, counts whatever its
    // atom.
    if (open.count(kind) && !PR_KEPT_KINDS().count(atom) && atom != "transition") continue;
    const auto s = pr_instant(b.opt_text("start_at")), e = pr_instant(b.opt_text("end_at"));
    if (s && e) out.push_back({*s, *e});
  }
  // pr_first_gap walks the spans once and relies on this ascending order.
  std::sort(out.begin(), out.end(), [](const Taken& a, const Taken& b) { return a.start < b.start; });
  return out;
}

// Touching spans do not overlap: a need ending at 10:00 fits before an entry starting at 10:00.
bool pr_overlaps(const std::vector<Taken>& taken, Instant s, Instant e) {
  for (const auto& t : taken)
    if (t.start < e && s < t.end) return true;
  return false;
}

// Moves a cursor past each span that leaves too little room before it. For 30 minutes from 09:00
// with 09:10-10:00 and 10:20-11:00 taken, the cursor goes to 10:00, then to 11:00, and the gap is
// 11:00-11:30 if that still ends by `end`.
std::optional<std::pair<Instant, Instant>> pr_first_gap(const std::vector<Taken>& taken, Instant start, Instant end,
                                                        std::chrono::minutes minutes) {
  Instant cursor = start;
  for (const auto& t : taken) {
    if (t.start >= cursor + minutes) break;
    // Spans may overlap or nest, so a later one can end earlier; max keeps the cursor from going
    // back.
    cursor = std::max(cursor, t.end);
  }
  if (cursor + minutes <= end) return std::make_pair(cursor, cursor + minutes);
  return std::nullopt;
}

// Room for a need: suggestions and guesses give way whole; baseline and free
// blocks are trimmed around it. Intentions and anchors are never cut (the
// overlap check has already refused them).
void pr_carve(store::Db& con, std::int64_t agenda_id, Instant s, Instant e) {
  for (const auto& b : con.query("SELECT * FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned'"
                                 " AND kind IN ('suggestion','guess','baseline','free')",
                                 {agenda_id})) {
    const auto bs = pr_instant(b.opt_text("start_at")), be = pr_instant(b.opt_text("end_at"));
    // Blocks with unreadable times, and those that merely touch the span, are left as they are.
    if (!bs || !be || !(*bs < e && s < *be)) continue;
    const std::string kind = b.get_text("kind");
    const std::int64_t id = b.get_int("id");
    const std::string atom = b.opt_text("atom_kind").value_or("");
    if (kind == "suggestion" || kind == "guess") {
      // The row stays in the table with a new status and revision, and so drops out of the queries
      // for planned blocks.
      con.exec("UPDATE agenda_blocks SET status = 'moved', revision = revision + 1 WHERE id = ?", {id});
      continue;
    }
    // make_room places needs without the overlap check, so a kept block or another need may lie
    // under the span here. It is left whole.
    if (atom == "transition" || PR_KEPT_KINDS().count(atom)) continue;
    // A free block 09:00-12:00 with a need at 10:00-10:30 becomes 09:00-10:00 in the old row and
    // 10:30-12:00 in a new one. The next two cases trim one end, and the last removes a block that
    // the need covers completely.
    if (*bs < s && *be > e) {
      // The need splits the block: the part after it becomes a copy.
      Block tail = block_of(util::iso_utc(e), util::iso_utc(*be), b.get_text("title"), kind,
                            b.opt_text("flexibility").value_or("flexible"),
                            static_cast<int>(b.opt_int("priority").value_or(20)), b.opt_text("reason").value_or(""),
                            b.opt_text("consequence").value_or(""), b.opt_text("source_ref").value_or(""));
      // block_of takes neither of these two fields, so they are carried over by hand.
      tail.atom_kind = b.opt_text("atom_kind");
      tail.evidence_json = b.opt_text("evidence_json");
      insert_block(con, agenda_id, tail);
      con.exec("UPDATE agenda_blocks SET end_at = ? WHERE id = ?", {util::iso_utc(s), id});
    } else if (*bs < s) {
      con.exec("UPDATE agenda_blocks SET end_at = ? WHERE id = ?", {util::iso_utc(s), id});
    } else if (*be > e) {
      con.exec("UPDATE agenda_blocks SET start_at = ? WHERE id = ?", {util::iso_utc(e), id});
    } else {
      con.exec("DELETE FROM agenda_blocks WHERE id = ?", {id});
    }
  }
}

// The evidence kept on the block: text entries except those starting with "owner:" or "action:".
// pr_record stores the unfiltered list instead.
Json pr_evidence(const Json& need) {
  Json out = Json::array();
  if (need.contains("evidence") && need["evidence"].is_array())
    for (const auto& e : need["evidence"])
      if (e.is_string() && e.get<std::string>().rfind("owner:", 0) != 0 && e.get<std::string>().rfind("action:", 0) != 0)
        out.push_back(e);
  return out;
}

// Logs the need as an undelivered recommendation at level 0. Evidence starting with "goal" is also
// listed under goal_refs: from "goal:3" and "event:7", the first goes into both columns and the
// second into features_used alone.
void pr_record(store::Db& con, const util::Clock& clock, const Json& need) {
  const std::string type = need.value("fallback", false) ? "fallback_need" : "deduced_need";
  const Json evidence = need.contains("evidence") && need["evidence"].is_array() ? need["evidence"] : Json::array();
  Json goals = Json::array();
  for (const auto& e : evidence)
    if (e.is_string() && e.get<std::string>().rfind("goal", 0) == 0) goals.push_back(e);
  con.exec("INSERT INTO recommendations (ts, domain, type, intervention_level, message, reason_codes, features_used,"
           " goal_refs, delivered) VALUES (?, 'plan', ?, 0, ?, ?, ?, ?, 0)",
           {util::iso_utc(clock.now()), type, util::text_of(need, "title"),
            util::json_text(Json::array({type, util::text_of(need, "role"), util::text_of(need, "form")}), util::JsonForm::Compact),
            util::json_text(evidence, util::JsonForm::Compact), util::json_text(goals, util::JsonForm::Compact)});
}

// Each level is checked for presence and type, so an incomplete or mistyped configuration gives
// the default instead of an exception.
double pr_bar(const Json& cfg) {
  if (cfg.is_object() && cfg.contains("gaps") && cfg["gaps"].is_object() && cfg["gaps"].contains("salience_bar") &&
      cfg["gaps"]["salience_bar"].is_number())
    return cfg["gaps"]["salience_bar"].get<double>();
  return gaps::DEFAULT_SALIENCE_BAR;
}

// A need without a time gets no block; it is recorded and passed on as a gap. The gap goes under
// _need_ref, so the same entry and title lead to the same reference on a later run.
void pr_hold(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& need) {
  pr_record(con, clock, need);
  gaps::Wanted w;
  w.title = util::text_of(need, "title");
  w.salience = 0.62;
  if (need.contains("evidence") && need["evidence"].is_array())
    for (const auto& e : need["evidence"])
      if (e.is_string()) w.evidence.push_back(e.get<std::string>());
  // The reason goes in as the last piece of evidence, cut to 200 characters.
  w.evidence.push_back(privacy::cut_chars(util::text_of(need, "why"), 200));
  w.domain = "admin";
  w.cause = util::text_of(need, "entry");
  gaps::open_or_refresh(con, clock, HELD_KIND, _need_ref(need), w, pr_bar(cfg), false);
}

}  // namespace

std::optional<int> travel_minutes(store::Db& con, const Json& cfg, const std::string& place) {
  // The brief's journey lookup (the saved route's origin); the rework keeps
  // its own floor: 0 minutes is no estimate here.
  const auto m = calendar::travel::make_travel_lookup(con, cfg)(place);
  // Accepts 1 to 1439 minutes. Zero, a negative value or a full day counts as no result, which
  // makes journey fall back to its estimate.
  return m && *m > 0 && *m < 24 * 60 ? m : std::nullopt;
}

// Minutes to the place, with a flag that is true when they are an estimate. The estimate is 30
// unless the configuration holds an integer; a fraction or a text there is ignored.
std::pair<int, bool> journey(store::Db& con, const Json& cfg, const std::string& place) {
  if (const auto m = travel_minutes(con, cfg, place)) return {*m, false};
  int estimate = 30;
  if (cfg.is_object() && cfg.contains("chat_plan") && cfg["chat_plan"].is_object() &&
      cfg["chat_plan"].contains("travel_estimate_minutes") && cfg["chat_plan"]["travel_estimate_minutes"].is_number_integer())
    estimate = cfg["chat_plan"]["travel_estimate_minutes"].get<int>();
  return {estimate, true};
}

// The identity of a need in source_ref. A journey has one reference per entry and direction
// whatever its title, while other needs add eight hex digits of the hash of the lower-cased title,
// so titles differing only in ASCII case share one. pr_place_need and pr_retire find stored blocks
// by this form, so a change to it would leave earlier blocks unrecognised.
std::string _need_ref(const Json& need) {
  const std::string entry = util::text_of(need, "entry");
  if (pr_journey(need))
    return TRAVEL_PREFIX + entry + (util::text_of(need, "placement") == "after" ? ":after" : "");
  return DEDUCED_PREFIX + entry + ":" + util::sha256_hex(privacy::to_lower(util::text_of(need, "title"))).substr(0, 8);
}

// Stacks the needs backwards so that the last one ends at `start`. With 20 and 30 minutes before
// 10:00, the second gets 09:30-10:00 and the first 09:10-09:30; if `earliest` is 09:20, the first
// is cut to 09:20-09:30.
std::vector<Span> _stacked_before(const std::vector<int>& minutes, Instant start, Instant earliest) {
  std::vector<Span> out(minutes.size());
  Instant cursor = start;
  // The index is unsigned, so it is tested before being decremented; a condition of i >= 0 would
  // hold for ever.
  for (std::size_t i = minutes.size(); i-- > 0;) {
    const Instant s = std::max(cursor - std::chrono::minutes(minutes[i]), earliest);
    // Zero minutes, or no time left after `earliest`, leaves this slot empty. The result keeps one
    // slot per need, so callers can match both lists by index.
    if (s >= cursor) continue;
    out[i] = std::make_pair(s, cursor);
    cursor = s;
  }
  return out;
}

// The mirror image, in list order: 15 and 30 minutes after 23:40 with `latest` at midnight give
// 23:40-23:55 and a shortened 23:55-00:00.
std::vector<Span> _stacked_after(const std::vector<int>& minutes, Instant end, Instant latest) {
  std::vector<Span> out(minutes.size());
  Instant cursor = end;
  for (std::size_t i = 0; i < minutes.size(); ++i) {
    const Instant e = std::min(cursor + std::chrono::minutes(minutes[i]), latest);
    if (e <= cursor) continue;
    out[i] = std::make_pair(cursor, e);
    cursor = e;
  }
  return out;
}

namespace {

// One local calendar day, as a pair of instants and the zone they were worked out in.
struct Day {
  std::string zone;
  Instant start, end;
};

// The bounds come from the zone for the local date of `at`. Adding 24 hours to midnight would be
// wrong on days when the clocks change.
Day pr_day(const Json& cfg, Instant at) {
  const std::string zone = configured_zone(cfg);
  const auto d = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(util::to_local(at, zone).wall)};
  const auto [s, e] = util::local_day_bounds(d, zone);
  return {zone, s, e};
}

// The journey minutes and the order of one need (its entry's place given).
void pr_route_and_order(store::Db& con, const Json& cfg, Json& need, const std::string& place) {
  // Must come first, since pr_journey below looks at the place.
  need["place"] = place;
  need["estimated"] = false;
  if (pr_timed(need) && pr_journey(need)) {
    const auto [minutes, estimated] = journey(con, cfg, place);
    // A looked-up time replaces the need's own minutes. When there is just an estimate, those
    // minutes stay and the flag alone is set.
    if (!estimated) need["minutes"] = minutes;
    need["estimated"] = estimated;
  }
  // What the entry rests on cannot come after it; the way back may.
  if (util::text_of(need, "role") == "viable" && !pr_journey(need) && util::text_of(need, "placement") == "after")
    need["placement"] = "before";
}

Json pr_left(const Json& need) {
  return Json{{"kind", need.value("kind", Json(""))}, {"title", need.value("title", Json(""))},
              {"why", need.value("why", Json(""))}, {"reason", "no room"}};
}

// Writes the need's record and block (unless one stands under its ref) and
// reports it placed at [s, e).
Json pr_place_need(store::Db& con, const util::Clock& clock, std::int64_t agenda_id, const Json& need, Instant s,
                   Instant e, const std::string& zone) {
  const std::string ref = _need_ref(need);
  std::int64_t block_id = 0;
  // A block already standing under this reference is reused: its id is reported, and no second
  // record, carving or block follows.
  if (const auto existing = con.scalar_int(
          "SELECT id FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' AND source_ref = ? LIMIT 1",
          {agenda_id, ref})) {
    block_id = *existing;
  } else {
    pr_record(con, clock, need);
    pr_carve(con, agenda_id, s, e);
    const std::string role = util::text_of(need, "role");
    // The "(estimate)" mark goes into the block's title alone; the report carries the plain title
    // with no mark.
    Block b = block_of(util::iso_utc(s), util::iso_utc(e),
                       util::text_of(need, "title") + (need.value("estimated", false) ? " (estimate)" : ""), "baseline",
                       "fixed", 60, util::text_of(need, "why"), role == "knock_on" ? KNOCK_ON_TEXT : "", ref);
    // This mark makes a baseline block count as taken in pr_taken and keeps pr_carve from cutting
    // it when the next need is placed.
    b.atom_kind = "transition";
    b.evidence_json = util::json_text(pr_evidence(need), util::JsonForm::Compact);
    block_id = insert_block(con, agenda_id, b);
  }
  Json out{{"kind", need.value("kind", Json(""))},
           {"role", need.value("role", Json(""))},
           {"title", need.value("title", Json(""))},
           {"why", need.value("why", Json(""))},
           {"minutes", std::chrono::duration_cast<std::chrono::minutes>(e - s).count()},
           {"placement", need.value("placement", Json(""))},
           {"start_local", pr_hhmm(s, zone)},
           {"end_local", pr_hhmm(e, zone)},
           {"block_id", block_id}};
  if (need.value("fallback", false)) out["fallback"] = true;
  return out;
}

// Missing minutes count as 0, for which the stacking gives no span, so such a need ends up among
// those left out.
std::vector<int> pr_minutes(const std::vector<Json>& list) {
  std::vector<int> out;
  for (const auto& n : list) out.push_back(n.value("minutes", 0));
  return out;
}

// Picks the needs of one entry and keeps their order, which the stacking depends on. A placement
// other than "before" or "after", including none, goes to `any`.
void pr_split(const std::vector<Json>& needs, const std::string& ref, std::vector<Json>& before, std::vector<Json>& after,
              std::vector<Json>& any) {
  for (const auto& n : needs) {
    if (util::text_of(n, "entry") != ref) continue;
    const std::string p = util::text_of(n, "placement");
    (p == "before" ? before : p == "after" ? after : any).push_back(n);
  }
}

// Needs anywhere on the day: the first gap from the later of now and the
// day's start, up to `before` for a precondition.
void pr_place_any(store::Db& con, const util::Clock& clock, std::int64_t agenda_id, const std::vector<Json>& needs,
                  const Day& day, std::optional<Instant> before, Json& placed, Json& left) {
  for (const auto& n : needs) {
    // What the entry rests on has to be finished when the entry starts; a journey or another role
    // may use the rest of the day.
    const bool precondition = util::text_of(n, "role") == "viable" && !pr_journey(n);
    // Read again for each need, because the block placed in the previous round now takes up time.
    const auto entries = pr_occurrences(con, day.start, day.end, clock.now());
    const auto gap = pr_first_gap(pr_taken(con, agenda_id, entries), std::max(clock.now(), day.start),
                                  precondition && before ? *before : day.end,
                                  std::chrono::minutes(n.value("minutes", 0)));
    if (gap) placed.push_back(pr_place_need(con, clock, agenda_id, n, gap->first, gap->second, day.zone));
    else left.push_back(pr_left(n));
  }
}

// Stands in for a missing answer: a journey to each entry that has a place, plus a way back for
// the stated commitment alone.
std::vector<Json> pr_fallback(store::Db& con, const Json& cfg, const std::vector<Entry>& entries,
                              const std::optional<std::string>& stated_ref) {
  std::vector<Json> out;
  for (const auto& e : entries) {
    if (privacy::strip(e.place).empty()) continue;
    const auto [minutes, estimated] = journey(con, cfg, e.place);
    // deduce returns these needs without calling pr_route_and_order, so place, minutes and the
    // estimate flag have to be complete here.
    Json n{{"entry", e.ref}, {"role", "viable"}, {"form", "time"}, {"kind", "fallback"},
           {"title", "Travel to " + e.place}, {"why", FALLBACK_WHY}, {"evidence", Json::array()},
           {"placement", "before"}, {"minutes", minutes}, {"use", "journey"},
           {"place", e.place}, {"estimated", estimated}, {"fallback", true}};
    out.push_back(n);
    if (stated_ref && e.ref == *stated_ref) {
      // push_back stored a copy, so changing n for the way back leaves the outward journey as it
      // was.
      n["placement"] = "after";
      n["title"] = "Travel back";
      out.push_back(n);
    }
  }
  return out;
}

// Every planned need block an earlier answer placed for the entry retires;
// its span is given back as free time.
void pr_retire(store::Db& con, std::int64_t agenda_id, const std::string& ref) {
  // The closing colon keeps "event:1" from also matching the needs of "event:12". The query
  // compares with substr rather than LIKE, so % and _ in a reference are plain characters.
  const std::string deduced = std::string(DEDUCED_PREFIX) + ref + ":";
  for (const auto& b : con.query("SELECT id, start_at, end_at FROM agenda_blocks WHERE agenda_id = ? AND status = "
                                 "'planned' AND (substr(source_ref, 1, ?) = ? OR source_ref = ? OR source_ref = ?)",
                                 {agenda_id, static_cast<std::int64_t>(deduced.size()), deduced,
                                  std::string(TRAVEL_PREFIX) + ref, std::string(TRAVEL_PREFIX) + ref + ":after"})) {
    con.exec("UPDATE agenda_blocks SET status = 'moved', revision = revision + 1 WHERE id = ?", {b.get_int("id")});
    const auto s = pr_instant(b.opt_text("start_at")), e = pr_instant(b.opt_text("end_at"));
    if (s && e) plan_mirror::free_range(con, agenda_id, *s, *e);
  }
}

// Today's entries that have yet to start, occupy time and are his by their stored roles. Titles
// and places are scrubbed here, before deduce hands the entries to the callback.
std::vector<Entry> pr_owner_entries(store::Db& con, const Json& cfg, const util::Clock& clock,
                                    const std::optional<Stated>& stated) {
  const Day day = pr_day(cfg, clock.now());
  const auto remaining = pr_occurrences(con, day.start, day.end, clock.now());
  std::vector<std::string> refs;
  for (const auto& o : remaining) refs.insert(refs.end(), o.refs.begin(), o.refs.end());
  const auto roles = event_roles::stored(con, refs);
  std::vector<Entry> out;
  for (const auto& o : remaining) {
    const std::string ref = "event:" + std::to_string(o.id);
    if (!event_roles::occupies_time(roles, ref) || !event_roles::is_his(roles, ref)) continue;
    Entry e{ref, privacy::scrub(con, event_title(con, o.payload.dump(), o.type), false), o.start, o.end,
            privacy::scrub(con, util::text_of(o.payload, "location"), false)};
    if (stated) {
      // The event to skip may be written with its prefix or as the bare id, "event:12" or "12".
      if (stated->skip_event && (*stated->skip_event == ref || *stated->skip_event == std::to_string(o.id))) continue;
      // The same start and title mean that the calendar already holds the stated commitment;
      // without this it would be listed twice.
      if (e.start == stated->start && e.title == stated->title) continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Deduction deduce(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                 const std::optional<Stated>& stated, const std::optional<std::vector<Entry>>& given,
                 const Deduce& ask) {
  const Day day = pr_day(cfg, clock.now());
  Deduction d;
  d.entries = given ? *given : pr_owner_entries(con, cfg, clock, stated);
  if (d.entries.size() > MAX_ENTRIES) d.entries.resize(MAX_ENTRIES);
  if (stated) {
    // Goes to the front so that the second cut drops the last calendar entry and not the stated
    // commitment.
    d.entries.insert(d.entries.begin(), Entry{stated->source_ref, stated->title, stated->start, stated->end, stated->place});
    if (d.entries.size() > MAX_ENTRIES) d.entries.resize(MAX_ENTRIES);
  }
  std::vector<std::string> day_lines, tomorrow_lines;
  for (const auto& b : con.query("SELECT start_at, end_at, title FROM agenda_blocks WHERE agenda_id = ?"
                                 " AND status = 'planned' AND kind != 'free' ORDER BY start_at, id",
                                 {agenda_id})) {
    const auto s = pr_instant(b.opt_text("start_at")), e = pr_instant(b.opt_text("end_at"));
    if (s && e) day_lines.push_back(pr_hhmm(*s, day.zone) + "-" + pr_hhmm(*e, day.zone) + " " + b.get_text("title"));
  }
  // Tomorrow is the next calendar date, not now plus 24 hours, for the same reason as in pr_day.
  const auto local = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(util::to_local(clock.now(), day.zone).wall)};
  const auto [tomorrow_start, tomorrow_end] =
      util::local_day_bounds(std::chrono::year_month_day{std::chrono::sys_days{local} + std::chrono::days(1)}, day.zone);
  for (const auto& o : pr_occurrences(con, tomorrow_start, tomorrow_end, std::nullopt)) {
    if (tomorrow_lines.size() >= MAX_ENTRIES) break;
    tomorrow_lines.push_back(pr_hhmm(o.start, day.zone) + " " +
                             privacy::scrub(con, event_title(con, o.payload.dump(), o.type), false));
  }
  std::optional<std::vector<Json>> answer;
  try {
    // No callback, no answer and a thrown standard exception all leave `answer` empty and lead to
    // the fallback.
    answer = ask ? ask(d.entries, day_lines, tomorrow_lines) : std::nullopt;
  } catch (const std::exception&) {
    answer.reset();
  }
  if (!answer) {
    d.status = "unavailable";
    // This path returns before pr_retire, so needs placed from an earlier answer stay on the
    // agenda when no new one arrives.
    d.needs = pr_fallback(con, cfg, d.entries,
                          stated ? std::optional<std::string>(stated->source_ref) : std::nullopt);
    return d;
  }
  d.status = "ok";
  // Earlier blocks go before placing starts; otherwise pr_place_need would find them under the
  // same reference and keep the old times. An answer with no needs clears them too.
  for (const auto& e : d.entries) pr_retire(con, agenda_id, e.ref);
  for (Json need : *answer) {
    std::string place;
    // A need that names none of the entries keeps an empty place, so it is not treated as a
    // journey.
    for (const auto& e : d.entries)
      if (e.ref == util::text_of(need, "entry")) place = e.place;
    pr_route_and_order(con, cfg, need, place);
    if (pr_timed(need)) {
      d.needs.push_back(need);
    } else {
      pr_hold(con, cfg, clock, need);
      d.held.push_back(Json{{"kind", need["kind"]}, {"role", need["role"]}, {"form", need["form"]},
                            {"title", need["title"]}, {"why", need["why"]}});
    }
  }
  return d;
}

// Places the timed needs of every entry not in `skip` and returns those placed and those without
// room. Commits nothing; that is up to the caller.
std::pair<Json, Json> place_around(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                                   const Deduction& plan, const std::vector<std::string>& skip, const Json& moves) {
  const Day day = pr_day(cfg, clock.now());
  const Instant now = clock.now();
  Json placed = Json::array(), left = Json::array();
  for (Entry entry : plan.entries) {
    if (std::find(skip.begin(), skip.end(), entry.ref) != skip.end()) continue;
    // make_room reports calendar moves without writing them to the events table, so the new times
    // have to come from this list. With an event moved from 15:00 to 15:30, its preparation now
    // ends at 15:30. Moves of agenda blocks carry calendar = false and are passed over.
    for (const auto& m : moves)
      if (m.value("calendar", false) && m.value("event_ref", "") == entry.ref) {
        if (auto t = pr_instant(m.value("to", ""))) entry.start = *t;
        if (auto t = pr_instant(m.value("to_end", ""))) entry.end = *t;
      }
    std::vector<Json> before, after, any;
    pr_split(plan.needs, entry.ref, before, after, any);
    auto place_stacked = [&](const std::vector<Json>& list, const std::vector<Span>& spans) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        // The spans are fixed beforehand, but each is checked against the current blocks. A
        // refused need leaves its slot empty and the others keep their times.
        const auto entries = pr_occurrences(con, day.start, day.end, now);
        if (!spans[i] || pr_overlaps(pr_taken(con, agenda_id, entries), spans[i]->first, spans[i]->second))
          left.push_back(pr_left(list[i]));
        else
          placed.push_back(pr_place_need(con, clock, agenda_id, list[i], spans[i]->first, spans[i]->second, day.zone));
      }
    };
    // Needs before the entry cannot start earlier than now, and those after it cannot run past the
    // end of the day.
    place_stacked(before, _stacked_before(pr_minutes(before), entry.start, now));
    place_stacked(after, _stacked_after(pr_minutes(after), entry.end, day.end));
    pr_place_any(con, clock, agenda_id, any, day, entry.start, placed, left);
  }
  return {placed, left};
}

// Returns nullopt when the event is not among today's entries that are his, take up time and have
// yet to start; nothing is written then.
std::optional<Json> on_arrival(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                               std::int64_t event_id, const Deduce& ask) {
  const Day day = pr_day(cfg, clock.now());
  const auto remaining = pr_occurrences(con, day.start, day.end, clock.now());
  std::vector<std::string> refs;
  for (const auto& o : remaining) refs.insert(refs.end(), o.refs.begin(), o.refs.end());
  const auto roles = event_roles::stored(con, refs);
  const std::string wanted = "event:" + std::to_string(event_id);
  // Points into `remaining`, which must stay unchanged while the pointer is in use.
  const Occ* found = nullptr;
  for (const auto& o : remaining) {
    const std::string ref = "event:" + std::to_string(o.id);
    if (!event_roles::occupies_time(roles, ref) || !event_roles::is_his(roles, ref)) continue;
    // Compares with all source references, so an event merged into an occurrence with another id
    // is still found.
    if (std::find(o.refs.begin(), o.refs.end(), wanted) != o.refs.end()) found = &o;
  }
  if (!found) return std::nullopt;
  Entry entry{"event:" + std::to_string(found->id),
              privacy::scrub(con, event_title(con, found->payload.dump(), found->type), false), found->start, found->end,
              privacy::scrub(con, util::text_of(found->payload, "location"), false)};
  // An owner-held commitment at the same time keeps its reference, so a need
  // replaces the one placed for it instead of doubling it.
  if (const auto held = con.query_one(
          "SELECT source_ref FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' AND kind IN"
          " ('intention','anchor') AND start_at = ? AND title = ? AND source_ref != '' LIMIT 1",
          {agenda_id, util::iso_utc(entry.start), entry.title}))
    entry.ref = held->get_text("source_ref");
  const Deduction plan = deduce(con, cfg, clock, agenda_id, std::nullopt, std::vector<Entry>{entry}, ask);
  auto [placed, left] = place_around(con, cfg, clock, agenda_id, plan);
  // deduce and place_around leave the commit to their caller, so it happens here, once both are
  // done.
  con.commit();
  return Json{{"status", plan.status}, {"placed", placed}, {"left", left}, {"held", plan.held}};
}

// Protected baseline blocks by start time. make_room shifts them in this order, one behind the
// other.
std::vector<Json> _kept_blocks(store::Db& con, std::int64_t agenda_id) {
  std::vector<Json> out;
  for (const auto& r : con.query("SELECT * FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' AND kind = "
                                 "'baseline' ORDER BY start_at, id",
                                 {agenda_id}))
    if (PR_KEPT_KINDS().count(r.opt_text("atom_kind").value_or(""))) out.push_back(store::row_json(r));
  return out;
}

// Inserts a copy of a stored block at a new time, keeping its texts, priority and references. A
// priority that is not an integer becomes 20.
std::int64_t _place_block(store::Db& con, std::int64_t agenda_id, const Json& row, Instant start, Instant end) {
  auto opt = [&](const char* k) -> std::optional<std::string> {
    auto it = row.find(k);
    return it != row.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
  };
  Block b = block_of(util::iso_utc(start), util::iso_utc(end), util::text_of(row, "title"), util::text_of(row, "kind"),
                     util::text_of(row, "flexibility"), row.value("priority", Json(20)).is_number_integer() ? row["priority"].get<int>() : 20,
                     util::text_of(row, "reason"), util::text_of(row, "consequence"), util::text_of(row, "source_ref"));
  b.expected_place = util::text_of(row, "expected_place");
  b.goal_ref = util::text_of(row, "goal_ref");
  b.atom_kind = opt("atom_kind");
  b.layer = opt("layer");
  b.evidence_json = opt("evidence_json");
  b.satisfies_json = opt("satisfies_json");
  const std::int64_t id = insert_block(con, agenda_id, b);
  // Comes after the insert because carve is given the id of the new block.
  plan_mirror::carve(con, agenda_id, start, end, id);
  return id;
}

// The reason why a calendar event must not be moved, or nullopt if it may. The first match wins:
// custody, then other people, then a place.
std::optional<std::string> _stays_put(store::Db& con, const Json& cfg, const Json& payload) {
  std::string custody = "Custody";
  if (auto c = cfg.find("calendars"); c != cfg.end() && c->is_object())
    if (auto k = c->find("custody_calendar"); k != c->end() && !k->is_null())
      custody = k->is_string() ? k->get<std::string>() : "Custody";
  // Without the test for an empty name, events that carry no calendar would match one.
  if (!custody.empty() && util::text_of(payload, "calendar") == custody) return std::string("custody");
  const std::string title = util::text_of(payload, "summary");
  // A title that scrub changes counts as involving someone else, even when no guests are listed.
  if (!graph::event_guests::guests(payload).empty() || privacy::scrub(con, title, false) != title)
    return std::string("another person");
  if (!privacy::strip(util::text_of(payload, "location")).empty()) return std::string("has a place");
  return std::nullopt;
}

// Holds a stated commitment, puts its needs around it and clears the time from leaving to being
// back. Protected blocks are shifted at once, while calendar events are proposed as moves or
// reported as clashes.
Json make_room(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id, const Stated& c,
               const std::vector<Json>& given, const std::string& deduction) {
  const Day day = pr_day(cfg, c.start);
  const Instant now = clock.now();
  std::vector<Json> needs;
  for (Json n : given) {
    // Needs without an entry are taken as belonging to this commitment, and those of other entries
    // are dropped. Needs from deduce already carry a place, so their route is not looked up again.
    if (!n.contains("entry")) n["entry"] = c.source_ref;
    if (util::text_of(n, "entry") != c.source_ref) continue;
    if (!n.contains("place")) pr_route_and_order(con, cfg, n, c.place);
    needs.push_back(n);
  }
  // 2-3.
  std::vector<Json> before, after, any;
  pr_split(needs, c.source_ref, before, after, any);
  const auto before_spans = _stacked_before(pr_minutes(before), c.start, now);
  const auto after_spans = _stacked_after(pr_minutes(after), c.end, day.end);
  // The whole time away: for 14:00-15:00 with 30 minutes of travel each way, leave is 13:30 and
  // back is 15:30.
  Instant leave = c.start, back = c.end;
  for (const auto& s : before_spans)
    if (s) leave = std::min(leave, s->first);
  for (const auto& s : after_spans)
    if (s) back = std::max(back, s->second);
  // Read before hold_stated and the needs change the agenda, so the list shows the blocks as they
  // stood.
  const auto kept = _kept_blocks(con, agenda_id);
  std::vector<Occ> entries;
  for (auto& o : pr_occurrences(con, day.start, day.end, now)) {
    const std::string ref = "event:" + std::to_string(o.id);
    // This event is the commitment itself and must not be moved out of its own way.
    if (c.skip_event && (*c.skip_event == ref || *c.skip_event == std::to_string(o.id))) continue;
    entries.push_back(std::move(o));
  }
  std::sort(entries.begin(), entries.end(), [](const Occ& a, const Occ& b) { return a.start < b.start; });
  plan_mirror::hold_stated(con, agenda_id, c.title, c.start, c.end, c.source_ref, c.kind, c.place);
  Json placed = Json::array(), left = Json::array();
  // No overlap check here, unlike in place_around: what stands in the way is shifted or reported
  // further down.
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before_spans[i])
      placed.push_back(pr_place_need(con, clock, agenda_id, before[i], before_spans[i]->first, before_spans[i]->second,
                                     day.zone));
    else
      left.push_back(pr_left(before[i]));
  }
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (after_spans[i])
      placed.push_back(pr_place_need(con, clock, agenda_id, after[i], after_spans[i]->first, after_spans[i]->second,
                                     day.zone));
    else
      left.push_back(pr_left(after[i]));
  }
  Json moves = Json::array(), clashes = Json::array();
  Instant cursor = back;
  for (const auto& k : kept) {
    const auto ks = pr_instant(k.value("start_at", "")), ke = pr_instant(k.value("end_at", ""));
    if (!ks || !ke || *ke <= leave || *ks >= cursor || cursor >= day.end) continue;
    // Only the displaced part moves. A block 13:00-14:00 against 13:30-15:30 has a length of 30
    // minutes and gets 15:30-16:00; the cursor then stands at 16:00 for the next block. A part
    // that would run past the end of the day is cut there.
    const auto length = std::min(*ke, cursor) - std::max(*ks, leave);
    if (length <= std::chrono::microseconds(0)) continue;
    const Instant to_end = std::min(cursor + length, day.end);
    _place_block(con, agenda_id, k, cursor, to_end);
    moves.push_back(Json{{"title", util::text_of(k, "title")}, {"calendar", false}, {"from_local", pr_hhmm(*ks, day.zone)},
                         {"to_local", pr_hhmm(cursor, day.zone)}, {"to", util::iso_utc(cursor)}});
    cursor = to_end;
  }
  Instant latest = std::max(back, cursor);
  // Calendar events queue up from the return again and not behind the shifted blocks; `latest`
  // remembers how far those reached.
  cursor = back;
  const auto start_date = local_date_of(c.start, day.zone);
  for (const auto& e : entries) {
    // The cursor grows with each move, so one shift can cause the next. With back at 15:30, an
    // event 15:00-16:00 goes to 15:30-16:30, and one at 16:00-16:30 then goes to 16:30-17:00.
    if (e.end <= leave || e.start >= cursor) continue;
    const Instant new_start = cursor;
    // An event ending on a later date keeps its end and just starts later: 23:00-00:30 becomes
    // 23:30-00:30. Others keep their length.
    const Instant new_end = local_date_of(e.end, day.zone) > start_date ? e.end : new_start + (e.end - e.start);
    const std::string title = privacy::scrub(con, event_title(con, e.payload.dump(), e.type), false);
    auto reason = _stays_put(con, cfg, e.payload);
    if (!reason && new_end <= new_start) reason = "no room left";
    if (reason) {
      clashes.push_back(Json{{"title", title}, {"start_local", pr_hhmm(e.start, day.zone)}, {"event_id", e.id},
                             {"reason", *reason}});
      // A clash stays where it is and does not advance the cursor.
      continue;
    }
    const auto row = con.query_one("SELECT ts FROM events WHERE id = ?", {e.id});
    // "from" carries the stored text of the event's time when the row is found, and a newly
    // formatted one otherwise.
    moves.push_back(Json{{"title", title}, {"calendar", true}, {"event_ref", "event:" + std::to_string(e.id)},
                         {"from", row ? row->get_text("ts") : util::iso_utc(e.start)},
                         {"from_local", pr_hhmm(e.start, day.zone)}, {"to_local", pr_hhmm(new_start, day.zone)},
                         {"to", util::iso_utc(new_start)}, {"to_end", util::iso_utc(new_end)}});
    cursor = std::max(cursor, std::min(new_end, day.end));
  }
  // 10-11.
  latest = std::max(latest, cursor);
  // Covers the time away and whatever the shifted blocks and events reached, but ends with the
  // day.
  const Instant cleared_end = std::min(std::max(back, latest), day.end);
  if (leave < cleared_end) {
    guess_lane::keep_free_of_guesses(con, agenda_id, leave, cleared_end);
    // Compares times as text, which depends on the columns holding the same form that iso_utc
    // writes.
    for (const auto& g : con.query("SELECT id, start_at, end_at FROM agenda_blocks WHERE agenda_id = ? AND status = "
                                   "'planned' AND kind = 'guess' AND start_at < ? AND end_at > ?",
                                   {agenda_id, util::iso_utc(cleared_end), util::iso_utc(leave)})) {
      con.exec("UPDATE agenda_blocks SET status = 'moved', revision = revision + 1 WHERE id = ?", {g.get_int("id")});
      const auto s = pr_instant(g.opt_text("start_at")), e = pr_instant(g.opt_text("end_at"));
      if (s && e) plan_mirror::free_range(con, agenda_id, *s, *e);
    }
  }
  // Comes last, so that the search sees the held commitment, its travel and the shifted blocks as
  // taken.
  pr_place_any(con, clock, agenda_id, any, day, c.start, placed, left);
  Json out = Json::object();
  out["commitment"] = Json{{"title", c.title},
                           {"start", util::iso_utc(c.start)},
                           {"end", util::iso_utc(c.end)},
                           {"place", c.place},
                           {"start_local", pr_hhmm(c.start, day.zone)},
                           {"end_local", pr_hhmm(c.end, day.zone)},
                           {"source_ref", c.source_ref}};
  out["deduction"] = deduction;
  out["needs"] = placed;
  out["needs_left"] = left;
  out["moves"] = moves;
  out["clashes_left"] = clashes;
  return out;
}

Json rework_today(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                  const std::optional<Stated>& stated, const Deduce& ask) {
  // The function commits or rolls back by itself, which would also end a transaction the caller
  // had open.
  if (con.in_transaction()) throw std::logic_error("rework_today needs a connection without an open transaction");
  // Takes the write lock before the first read, so no other writer can change the blocks between
  // reading and updating them. The callback runs inside this transaction too.
  con.begin_immediate();
  try {
    const Deduction d = deduce(con, cfg, clock, agenda_id, stated, std::nullopt, ask);
    Json rework = nullptr, moves = Json::array();
    std::vector<std::string> skip;
    if (stated) {
      std::vector<Json> own;
      for (const auto& n : d.needs)
        if (util::text_of(n, "entry") == stated->source_ref) own.push_back(n);
      rework = make_room(con, cfg, clock, agenda_id, *stated, own, d.status);
      moves = rework["moves"];
      // make_room has dealt with these needs already; without this entry place_around would go
      // through them again.
      skip.push_back(stated->source_ref);
    }
    auto [placed, left] = place_around(con, cfg, clock, agenda_id, d, skip, moves);
    con.commit();
    Json out = Json::object();
    out["deduction"] = d.status;
    out["rework"] = rework;
    out["needs_added"] = placed;
    out["needs_left"] = left;
    out["held"] = d.held;
    return out;
  } catch (...) {
    // Also takes back the blocks retired in deduce, so a failure at any step leaves the agenda as
    // it was, and the caller still gets the exception.
    con.rollback();
    throw;
  }
}

}  // namespace kavio::agenda::plan_rework
