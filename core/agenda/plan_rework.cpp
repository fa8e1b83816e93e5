/*
 * Fits what one of today's upcoming calendar entries needs into the day's agenda. on_arrival finds
 * the entry, passes it with the lines of today and tomorrow to the deduce callback, and turns each
 * timed need into a fixed block, or reports it as left when there is no room. Needs without a time
 * form become gap entries and take no time. When the callback gives no answer, a journey to the
 * entry's place is the one fallback. References built from the entry let a later run retire what
 * an earlier one placed. Taken spans are read afresh before each placement, because every inserted
 * block narrows the room for the next.
 */
#include "agenda/plan_rework.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "agenda/event_roles.hpp"
#include "agenda/store.hpp"
#include "calendar/occurrences.hpp"
#include "calendar/travel.hpp"
#include "intake/admission.hpp"
#include "gaps/gaps.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"

namespace kavio::agenda::plan_rework {

namespace {

using util::Instant;
using namespace std::chrono_literals;

// Atom kinds that hold their time even inside a block whose kind would give way. pr_taken and
// pr_carve both consult this set, so a kind added here changes the overlap check and the trimming
// together.
const std::set<std::string>& PR_KEPT_KINDS() {
  static const std::set<std::string> v{"sleep", "wind_down", "care", "prep", "practice"};
  return v;
}

// A non-object, a missing key and a non-string value all read as the empty string, so callers
// compare the result without checking types first.
std::string pr_text(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Parses without exceptions: malformed text yields a discarded value, which is no object and so
// becomes {}. Such an entry then counts as not all-day.
Json pr_payload(const std::string& raw) {
  Json v = Json::parse(raw, nullptr, false);
  return v.is_object() ? v : Json::object();
}

// Absent and unparsable text both end as nullopt, and the block readers below skip a block that
// lacks either bound.
std::optional<Instant> pr_instant(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return util::parse_iso_instant(*text, false);
}

// Subtracting the wall time's own midnight leaves the minutes of the local day: 13:05 is 785
// minutes, and 785 / 60 = 13 with remainder 5. Seconds are dropped.
std::string pr_hhmm(Instant t, const std::string& zone) {
  const auto wall = util::to_local(t, zone).wall;
  const auto mins = std::chrono::duration_cast<std::chrono::minutes>(wall - std::chrono::floor<std::chrono::days>(wall));
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(mins.count() / 60), static_cast<int>(mins.count() % 60));
  return buf;
}

// Only a JSON boolean true counts; the string "true" or the number 1 leaves the entry timed.
bool pr_all_day(const Json& payload) {
  auto it = payload.find("all_day");
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

// A half-open span: the end instant is already free, so blocks may touch.
struct Taken {
  Instant start, end;
};

// Calendar entries of [from, to) that start after `after`, with an end and not all-day.
struct Occ {
  std::int64_t id;
  // on_arrival looks for the arriving event among these and not in id, so an event that was folded
  // into another row's occurrence can still be found.
  std::vector<std::string> refs;
  Json payload;
  std::string type;
  Instant start, end;
};

// The window tests the start alone: an entry begun before `from` is left out even if it runs past
// it, and one starting inside may end beyond `to`. `after` is exclusive, so an entry starting at
// exactly that instant is dropped; nullopt turns the test off, as for tomorrow's entries.
std::vector<Occ> pr_occurrences(store::Db& con, Instant from, Instant to, std::optional<Instant> after) {
  std::vector<Occ> out;
  calendar::occurrences::Hooks hooks;
  hooks.vetted_travel = [](store::Db& c) { return calendar::travel::vetted_events(c, intake::admission::booking_mail_admitted); };
  for (const auto& o : calendar::occurrences::planning_events(con, hooks)) {
    if (o.row.source != "calendar" || !o.row.ts_end) continue;
    const auto s = util::parse_iso_instant(o.row.ts, false), e = pr_instant(o.row.ts_end);
    if (!s || !e) continue;
    const Json payload = pr_payload(o.row.payload);
    if (pr_all_day(payload) || *s < from || *s >= to || (after && *s <= *after)) continue;
    out.push_back(Occ{o.row.id, o.source_refs, payload, o.row.type, *s, *e});
  }
  return out;
}

// Needs of these two forms get a span in the agenda; on_arrival sends the others to pr_hold.
bool pr_timed(const Json& need) {
  const std::string form = pr_text(need, "form");
  return form == "time" || form == "action";
}

// A journey must name its place. Without one the need keeps its deduced minutes and is keyed by
// title in _need_ref like other needs.
bool pr_journey(const Json& need) {
  return pr_text(need, "use") == "journey" && !pr_text(need, "place").empty();
}

// Spans that a need may not overlap: today's remaining entries and the fixed
// blocks of the agenda.
std::vector<Taken> pr_taken(store::Db& con, std::int64_t agenda_id, const std::vector<Occ>& entries) {
  // Must be called again after each placement, since pr_carve and _insert_block change the planned
  // blocks that this reads.
  std::vector<Taken> out;
  for (const auto& e : entries) out.push_back({e.start, e.end});
  for (const auto& b : con.query("SELECT start_at, end_at, kind, atom_kind FROM agenda_blocks WHERE agenda_id = ?"
                                 " AND status = 'planned'",
                                 {agenda_id})) {
    const std::string kind = b.get_text("kind"), atom = b.opt_text("atom_kind").value_or("");
    static const std::set<std::string> open{"free", "baseline", "suggestion", "guess"};
    // Blocks of the open kinds yield unless their atom kind is kept or is `transition`. on_arrival
    // inserts its own blocks as baseline with atom kind transition, so without this test a second
    // need could land on top of the first.
    if (open.count(kind) && !PR_KEPT_KINDS().count(atom) && atom != "transition") continue;
    const auto s = pr_instant(b.opt_text("start_at")), e = pr_instant(b.opt_text("end_at"));
    if (s && e) out.push_back({*s, *e});
  }
  // pr_first_gap walks the spans once and stops at the first that starts late enough, which is
  // correct only in start order.
  std::sort(out.begin(), out.end(), [](const Taken& a, const Taken& b) { return a.start < b.start; });
  return out;
}

// Strict comparisons let neighbours touch: 09:00-10:00 and 10:00-10:30 do not overlap.
bool pr_overlaps(const std::vector<Taken>& taken, Instant s, Instant e) {
  for (const auto& t : taken)
    if (t.start < e && s < t.end) return true;
  return false;
}

// Finds the earliest free stretch of the full length. With 09:00-10:00 and 10:20-11:00 taken,
// start 09:00 and 30 minutes, the cursor moves to 10:00, finds 10:20 too early for 10:30, moves to
// 11:00 and returns 11:00-11:30 if that still ends by `end`.
std::optional<std::pair<Instant, Instant>> pr_first_gap(const std::vector<Taken>& taken, Instant start, Instant end,
                                                        std::chrono::minutes minutes) {
  Instant cursor = start;
  for (const auto& t : taken) {
    if (t.start >= cursor + minutes) break;
    // The maximum keeps the cursor from going back when a span ended before it or lies within an
    // earlier, longer one.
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
    // Blocks that merely touch the need are left as they are, as are blocks without two readable
    // bounds.
    if (!bs || !be || !(*bs < e && s < *be)) continue;
    const std::string kind = b.get_text("kind");
    const std::int64_t id = b.get_int("id");
    const std::string atom = b.opt_text("atom_kind").value_or("");
    if (kind == "suggestion" || kind == "guess") {
      // The row stays with status `moved`, which takes it out of the queries here that ask for
      // planned blocks.
      con.exec("UPDATE agenda_blocks SET status = 'moved', revision = revision + 1 WHERE id = ?", {id});
      continue;
    }
    // pr_taken counts these as taken, so a span that passed the overlap check does not meet them;
    // the skip keeps them whole in any case.
    if (atom == "transition" || PR_KEPT_KINDS().count(atom)) continue;
    // A need at 10:00-10:30 in a baseline block of 09:00-12:00 leaves 09:00-10:00 in the old row
    // and 10:30-12:00 in the new one.
    if (*bs < s && *be > e) {
      // The need splits the block: the part after it becomes a copy.
      Block tail = block_of(util::iso_utc(e), util::iso_utc(*be), b.get_text("title"), kind,
                            b.opt_text("flexibility").value_or("flexible"),
                            static_cast<int>(b.opt_int("priority").value_or(20)), b.opt_text("reason").value_or(""),
                            b.opt_text("consequence").value_or(""), b.opt_text("source_ref").value_or(""));
      // block_of takes neither of these, so the tail would lose them if they were not copied here.
      tail.atom_kind = b.opt_text("atom_kind");
      tail.evidence_json = b.opt_text("evidence_json");
      _insert_block(con, agenda_id, tail);
      con.exec("UPDATE agenda_blocks SET end_at = ? WHERE id = ?", {util::iso_utc(s), id});
    } else if (*bs < s) {
      con.exec("UPDATE agenda_blocks SET end_at = ? WHERE id = ?", {util::iso_utc(s), id});
    } else if (*be > e) {
      con.exec("UPDATE agenda_blocks SET start_at = ? WHERE id = ?", {util::iso_utc(e), id});
    } else {
      // The need covers the block entirely, equal bounds included, so trimming would leave no time
      // in it.
      con.exec("DELETE FROM agenda_blocks WHERE id = ?", {id});
    }
  }
}

// Evidence for the placed block, without the entries that begin with `owner:` or `action:`.
// pr_record stores the unfiltered list.
Json pr_evidence(const Json& need) {
  Json out = Json::array();
  if (need.contains("evidence") && need["evidence"].is_array())
    for (const auto& e : need["evidence"])
      if (e.is_string() && e.get<std::string>().rfind("owner:", 0) != 0 && e.get<std::string>().rfind("action:", 0) != 0)
        out.push_back(e);
  return out;
}

// Logs a need as an undelivered recommendation. It runs for held needs and for newly inserted
// blocks; a need left for lack of room is not logged. Evidence beginning with `goal` is also
// listed separately as goal_refs.
void pr_record(store::Db& con, const util::Clock& clock, const Json& need) {
  const std::string type = need.value("fallback", false) ? "fallback_need" : "deduced_need";
  const Json evidence = need.contains("evidence") && need["evidence"].is_array() ? need["evidence"] : Json::array();
  Json goals = Json::array();
  for (const auto& e : evidence)
    if (e.is_string() && e.get<std::string>().rfind("goal", 0) == 0) goals.push_back(e);
  con.exec("INSERT INTO recommendations (ts, domain, type, intervention_level, message, reason_codes, features_used,"
           " goal_refs, delivered) VALUES (?, 'plan', ?, 0, ?, ?, ?, ?, 0)",
           {util::iso_utc(clock.now()), type, pr_text(need, "title"),
            util::json_text(Json::array({type, pr_text(need, "role"), pr_text(need, "form")}), util::JsonForm::Compact),
            util::json_text(evidence, util::JsonForm::Compact), util::json_text(goals, util::JsonForm::Compact)});
}

// Every level is type-checked before it is read, so a partial or mistyped configuration gives the
// default bar instead of an exception.
double pr_bar(const Json& cfg) {
  if (cfg.is_object() && cfg.contains("gaps") && cfg["gaps"].is_object() && cfg["gaps"].contains("salience_bar") &&
      cfg["gaps"]["salience_bar"].is_number())
    return cfg["gaps"]["salience_bar"].get<double>();
  return gaps::DEFAULT_SALIENCE_BAR;
}

// Keeps a need that takes no time as a gap entry. The key comes from _need_ref, so the same entry
// and title address the same gap, while a reworded title gives a different key. The reason goes in
// as the last piece of evidence, cut to 200 characters.
void pr_hold(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& need) {
  pr_record(con, clock, need);
  gaps::Wanted w;
  w.title = pr_text(need, "title");
  w.salience = 0.62;
  if (need.contains("evidence") && need["evidence"].is_array())
    for (const auto& e : need["evidence"])
      if (e.is_string()) w.evidence.push_back(e.get<std::string>());
  w.evidence.push_back(privacy::cut_chars(pr_text(need, "why"), 200));
  w.domain = "admin";
  w.cause = pr_text(need, "entry");
  gaps::open_or_refresh(con, clock, HELD_KIND, _need_ref(need), w, pr_bar(cfg));
}

}  // namespace

// Accepts 1 to 1439 minutes; a lookup of a whole day or more also counts as no estimate, and
// journey then uses its configured or default value.
std::optional<int> travel_minutes(store::Db& con, const Json& cfg, const std::string& place) {
  // The brief's journey lookup (the saved route's origin); the rework keeps
  // its own floor: 0 minutes is no estimate here.
  const auto m = calendar::travel::make_travel_lookup(con, cfg)(place);
  return m && *m > 0 && *m < 24 * 60 ? m : std::nullopt;
}

// The second value is true when the minutes are a stand-by figure and not a lookup result.
// on_arrival uses it to decide whether deduced minutes survive and whether the block title gets
// "(estimate)".
std::pair<int, bool> journey(store::Db& con, const Json& cfg, const std::string& place) {
  if (const auto m = travel_minutes(con, cfg, place)) return {*m, false};
  int estimate = 30;
  if (cfg.is_object() && cfg.contains("chat_plan") && cfg["chat_plan"].is_object() &&
      cfg["chat_plan"].contains("travel_estimate_minutes") && cfg["chat_plan"]["travel_estimate_minutes"].is_number_integer())
    estimate = cfg["chat_plan"]["travel_estimate_minutes"].get<int>();
  return {estimate, true};
}

// The stable key of a need. Journeys leave the title out, so an entry has one key for the way
// there and one ending in `:after` for the way back, however they are worded.
std::string _need_ref(const Json& need) {
  const std::string entry = pr_text(need, "entry");
  if (pr_journey(need))
    return TRAVEL_PREFIX + entry + (pr_text(need, "placement") == "after" ? ":after" : "");
  // Lower-casing makes titles that differ only in case share a key. The colon after the entry
  // matters for retiring by prefix: without it `event:1` would also match `event:12`.
  return DEDUCED_PREFIX + entry + ":" + util::sha256_hex(privacy::to_lower(pr_text(need, "title"))).substr(0, 8);
}

// Lays the needs back to back so that the last one ends at `start`. Minutes {20, 30} before 10:00
// give 09:10-09:30 and 09:30-10:00; with `earliest` at 09:20 the first shrinks to 09:20-09:30. A
// need with no time left gets an empty span at its own index.
std::vector<Span> _stacked_before(const std::vector<int>& minutes, Instant start, Instant earliest) {
  std::vector<Span> out(minutes.size());
  Instant cursor = start;
  // The test comes before the decrement, so index 0 is still handled and an empty list runs no
  // pass, although the index is unsigned.
  for (std::size_t i = minutes.size(); i-- > 0;) {
    const Instant s = std::max(cursor - std::chrono::minutes(minutes[i]), earliest);
    // Zero minutes or an exhausted window leaves the cursor where it is, so the remaining needs
    // are unaffected.
    if (s >= cursor) continue;
    out[i] = std::make_pair(s, cursor);
    cursor = s;
  }
  return out;
}

// The mirror of _stacked_before, running forward from `end`: {10, 15} after 11:00 give 11:00-11:10
// and 11:10-11:25, and a `latest` of 11:20 cuts the second to ten minutes.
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

// Returns nullopt, before any of its own writes, when the event is not among today's entries still
// to start, or does not occupy the owner's time. Otherwise the status is `unavailable` if deduce
// is unset, throws or returns nothing, and `ok` if it answers, even with an empty list.
std::optional<Json> on_arrival(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                               std::int64_t event_id, const Deduce& deduce) {
  const std::string zone = configured_zone(cfg);
  const Instant now = clock.now();
  // The date comes from the wall clock of the configured zone: 23:30 UTC is already the next day
  // at UTC+2.
  const auto today = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(util::to_local(now, zone).wall)};
  const auto [day_start, day_end] = util::local_day_bounds(today, zone);
  const auto remaining = pr_occurrences(con, day_start, day_end, now);
  std::vector<std::string> refs;
  for (const auto& o : remaining) refs.insert(refs.end(), o.refs.begin(), o.refs.end());
  const auto roles = event_roles::stored(con, refs);
  const std::string wanted = "event:" + std::to_string(event_id);
  // Points into `remaining`, which must stay unchanged for as long as this is used.
  const Occ* found = nullptr;
  for (const auto& o : remaining) {
    const std::string ref = "event:" + std::to_string(o.id);
    if (!event_roles::occupies_time(roles, ref) || !event_roles::is_his(roles, ref)) continue;
    if (std::find(o.refs.begin(), o.refs.end(), wanted) != o.refs.end()) found = &o;
  }
  if (!found) return std::nullopt;
  // Title and place are scrubbed before deduce sees them, and the title also before it is compared
  // with the stored block titles in the query below.
  Entry entry{"event:" + std::to_string(found->id),
              privacy::scrub(con, _event_title(con, found->payload.dump(), found->type), false), found->start, found->end,
              privacy::scrub(con, pr_text(found->payload, "location"), false)};
  // An owner-held commitment at the same time keeps its reference, so a need
  // replaces the one placed for it instead of doubling it.
  if (const auto held = con.query_one(
          "SELECT source_ref FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' AND kind IN"
          " ('intention','anchor') AND start_at = ? AND title = ? AND source_ref != '' LIMIT 1",
          {agenda_id, util::iso_utc(entry.start), entry.title}))
    entry.ref = held->get_text("source_ref");

  std::vector<std::string> day_lines, tomorrow_lines;
  for (const auto& b : con.query("SELECT start_at, end_at, title FROM agenda_blocks WHERE agenda_id = ?"
                                 " AND status = 'planned' AND kind != 'free' ORDER BY start_at, id",
                                 {agenda_id})) {
    const auto s = pr_instant(b.opt_text("start_at")), e = pr_instant(b.opt_text("end_at"));
    if (s && e) day_lines.push_back(pr_hhmm(*s, zone) + "-" + pr_hhmm(*e, zone) + " " + b.get_text("title"));
  }
  // Adding a day through sys_days carries over month ends, 31 January to 1 February, and the
  // bounds are then computed for that date, so a day with a clock change keeps its true length.
  const auto [tomorrow_start, tomorrow_end] =
      util::local_day_bounds(std::chrono::year_month_day{std::chrono::sys_days{today} + std::chrono::days(1)}, zone);
  for (const auto& o : pr_occurrences(con, tomorrow_start, tomorrow_end, std::nullopt)) {
    if (tomorrow_lines.size() >= MAX_ENTRIES) break;
    tomorrow_lines.push_back(pr_hhmm(o.start, zone) + " " +
                             privacy::scrub(con, _event_title(con, o.payload.dump(), o.type), false));
  }

  std::optional<std::vector<Json>> answer;
  // A failing callback must not stop the rework; it is treated like one that gave no answer.
  try {
    answer = deduce ? deduce({entry}, day_lines, tomorrow_lines) : std::nullopt;
  } catch (const std::exception&) {
    answer.reset();
  }
  std::vector<Json> needs;
  Json held = Json::array();
  std::string status = "ok";
  // Without an answer nothing placed earlier is retired. An empty answer is still an answer and
  // does retire it.
  if (!answer) {
    status = "unavailable";
    if (!privacy::strip(entry.place).empty()) {
      const auto [minutes, estimated] = journey(con, cfg, entry.place);
      needs.push_back(Json{{"entry", entry.ref}, {"role", "viable"}, {"form", "time"}, {"kind", "fallback"},
                           {"title", "Travel to " + entry.place}, {"why", FALLBACK_WHY}, {"evidence", Json::array()},
                           {"placement", "before"}, {"minutes", minutes}, {"use", "journey"},
                           {"place", entry.place}, {"estimated", estimated}, {"fallback", true}});
    }
  } else {
    // A fresh answer retires what an earlier one placed for this entry.
    con.exec("UPDATE agenda_blocks SET status = 'moved', revision = revision + 1 WHERE agenda_id = ?"
             " AND status = 'planned' AND (substr(source_ref, 1, ?) = ? OR source_ref = ? OR source_ref = ?)",
             {agenda_id, static_cast<std::int64_t>(std::string(DEDUCED_PREFIX).size() + entry.ref.size() + 1),
              std::string(DEDUCED_PREFIX) + entry.ref + ":", std::string(TRAVEL_PREFIX) + entry.ref,
              std::string(TRAVEL_PREFIX) + entry.ref + ":after"});
    for (Json need : *answer) {
      // A need that names another entry gets no place, so it cannot count as a journey to this
      // one.
      need["place"] = pr_text(need, "entry") == entry.ref ? entry.place : "";
      need["estimated"] = false;
      if (pr_timed(need) && pr_journey(need)) {
        const auto [minutes, estimated] = journey(con, cfg, pr_text(need, "place"));
        // A looked-up duration overrides the deduced one; a mere estimate does not, so the deduced
        // minutes stay and the need is only marked as estimated.
        if (!estimated) need["minutes"] = minutes;
        need["estimated"] = estimated;
      }
      // What the entry rests on cannot come after it; the way back may.
      if (pr_text(need, "role") == "viable" && !pr_journey(need) && pr_text(need, "placement") == "after")
        need["placement"] = "before";
      if (pr_timed(need)) {
        needs.push_back(need);
      } else {
        pr_hold(con, cfg, clock, need);
        held.push_back(Json{{"kind", need["kind"]}, {"role", need["role"]}, {"form", need["form"]},
                            {"title", need["title"]}, {"why", need["why"]}});
      }
    }
  }

  Json placed = Json::array(), left = Json::array();
  // The entry itself is among these, so no need can be put inside its time.
  const auto entries = pr_occurrences(con, day_start, day_end, now);
  auto leave = [&](const Json& need) {
    left.push_back(Json{{"kind", need["kind"]}, {"title", need["title"]}, {"why", need["why"]}, {"reason", "no room"}});
  };
  auto place = [&](const Json& need, Instant s, Instant e) {
    const std::string ref = _need_ref(need);
    std::int64_t block_id = 0;
    if (const auto existing = con.scalar_int(
            "SELECT id FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' AND source_ref = ? LIMIT 1",
            {agenda_id, ref})) {
      block_id = *existing;
    } else {
      pr_record(con, clock, need);
      pr_carve(con, agenda_id, s, e);
      const std::string role = pr_text(need, "role");
      Block b = block_of(util::iso_utc(s), util::iso_utc(e),
                         pr_text(need, "title") + (need.value("estimated", false) ? " (estimate)" : ""), "baseline",
                         "fixed", 60, pr_text(need, "why"), role == "knock_on" ? KNOCK_ON_TEXT : "", ref);
      // Together with kind baseline this marks the block as taken for pr_taken and as untouchable
      // for pr_carve.
      b.atom_kind = "transition";
      b.evidence_json = util::json_text(pr_evidence(need), util::JsonForm::Compact);
      block_id = _insert_block(con, agenda_id, b);
    }
    // The minutes are those of the actual span, which stacking may have shortened: a need of 30
    // with 20 left reports 20.
    Json out{{"kind", need["kind"]},
             {"role", need["role"]},
             {"title", need["title"]},
             {"why", need["why"]},
             {"minutes", std::chrono::duration_cast<std::chrono::minutes>(e - s).count()},
             {"placement", need["placement"]},
             {"start_local", pr_hhmm(s, zone)},
             {"end_local", pr_hhmm(e, zone)},
             {"block_id", block_id}};
    if (need.value("fallback", false)) out["fallback"] = true;
    placed.push_back(out);
  };
  std::vector<Json> before, after, any;
  // A missing or unknown placement falls into `any`.
  for (const auto& n : needs) {
    const std::string p = pr_text(n, "placement");
    (p == "before" ? before : p == "after" ? after : any).push_back(n);
  }
  auto minutes_of = [](const std::vector<Json>& list) {
    std::vector<int> out;
    for (const auto& n : list) out.push_back(n.value("minutes", 0));
    return out;
  };
  // The whole stack is fixed before the overlap checks, so a refused need leaves its slot empty
  // and the others do not move up. `now` as the limit keeps needs out of the past.
  const auto before_spans = _stacked_before(minutes_of(before), entry.start, now);
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!before_spans[i] || pr_overlaps(pr_taken(con, agenda_id, entries), before_spans[i]->first,
                                        before_spans[i]->second))
      leave(before[i]);
    else
      place(before[i], before_spans[i]->first, before_spans[i]->second);
  }
  const auto after_spans = _stacked_after(minutes_of(after), entry.end, day_end);
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (!after_spans[i] || pr_overlaps(pr_taken(con, agenda_id, entries), after_spans[i]->first,
                                       after_spans[i]->second))
      leave(after[i]);
    else
      place(after[i], after_spans[i]->first, after_spans[i]->second);
  }
  for (const auto& n : any) {
    // What the entry depends on must be finished by its start; other needs may use the rest of the
    // day. Unlike the stacked needs, these are placed at full length or not at all.
    const bool precondition = pr_text(n, "role") == "viable" && !pr_journey(n);
    const auto gap = pr_first_gap(pr_taken(con, agenda_id, entries), std::max(now, day_start),
                                  precondition ? entry.start : day_end, std::chrono::minutes(n.value("minutes", 0)));
    if (gap) place(n, gap->first, gap->second);
    else leave(n);
  }
  // Reached even when nothing was placed, because retired blocks and held needs also have to be
  // stored.
  con.commit();
  return Json{{"status", status}, {"placed", placed}, {"left", left}, {"held", held}};
}

}  // namespace kavio::agenda::plan_rework
