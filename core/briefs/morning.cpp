/*
 * Plans a local day from stored calendar events, has a model narrate it or falls back to plain
 * text, pushes the result, and queues leave-by nudges. _read_day_plan loads the events, plan_day
 * computes kid day and departure times, and _attach_accepted_agenda then replaces the departures
 * with those of an accepted agenda. run_brief and retry_nudges both hand such a plan to
 * _schedule_nudges. Briefs and nudges share the recommendations table: a row is committed before
 * its push and updated after it, and the outcomes of earlier nudge rows decide whether a fire time
 * may be pushed again.
 */
#include "briefs/morning.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>
#include <stdexcept>

#include "agenda/day/day_close.hpp"
#include "agenda/event_roles.hpp"
#include "assistant/context.hpp"
#include "calendar/occurrences.hpp"
#include "calendar/sync.hpp"
#include "chat/talk/claims_check.hpp"
#include "chat/verify/response_policy.hpp"
#include "deliver/channels.hpp"
#include "intervene/feedback_actions.hpp"
#include "intervene/gate.hpp"
#include "intervene/interactions.hpp"
#include "persona/registry.hpp"
#include "privacy/language_policy.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "privacy/vault.hpp"
#include "promises/promises.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::briefs::morning {

namespace {

using namespace std::chrono;
using util::Instant;

// The reference points into the event or at one shared empty object, so it must not outlive the
// event. Callers can probe keys without first testing for a missing or malformed payload.
const Json& mb_payload_of(const Json& event) {
  static const Json empty = Json::object();
  if (event.is_object() && event.contains("payload") && event["payload"].is_object()) return event["payload"];
  return empty;
}

// A payload without the flag counts as a timed event.
bool mb_all_day(const Json& event) {
  const Json& p = mb_payload_of(event);
  return p.contains("all_day") && util::truthy(p["all_day"]);
}

// None stands for a start that can't be used: plan_day skips such an event, while the text
// builders print "?" in its place.
std::optional<Instant> mb_start_of(const Json& event) {
  const std::string ts = util::text_of(event, "ts");
  return ts.empty() ? std::nullopt : util::parse_iso_utc(ts);
}

// An explicit source_ref wins over the row id, which lets the synthetic events of
// _attach_accepted_agenda keep their "agenda_block:<id>" name. A stored row with id 42 becomes
// "event:42"; with neither value the ref is empty, and _evidence_refs drops it.
std::string mb_event_ref(const Json& event) {
  const std::string own = util::text_of(event, "source_ref");
  if (!own.empty()) return own;
  if (event.contains("id") && event["id"].is_number_integer()) return "event:" + std::to_string(event["id"].get<std::int64_t>());
  return "";
}

// The comparison is on the text of ts, which matches time order as long as the timestamps share
// one format and offset. Ties keep their incoming order.
void mb_sort_by_ts(std::vector<Json>& events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const Json& a, const Json& b) { return util::text_of(a, "ts") < util::text_of(b, "ts"); });
}

// This is the stored form of the reason, feature and goal columns; mb_texts_of reads it back.
std::string mb_json_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& s : items) list.push_back(s);
  return util::readable_json(list);
}

// Parsing runs with exceptions off, so broken text or a non-array gives an empty list. Elements
// that are not strings are dropped and later ones move up, which matters to readers that go by
// position, such as _nudge_history.
std::vector<std::string> mb_texts_of(const std::string& text) {
  std::vector<std::string> out;
  const Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return out;
  for (const auto& v : parsed)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// The reference points into cfg or at a shared empty object, so a missing section reads like one
// with no keys. It must not outlive cfg.
const Json& mb_section(const Json& cfg, const char* name) {
  static const Json empty = Json::object();
  if (cfg.is_object() && cfg.contains(name) && cfg[name].is_object()) return cfg[name];
  return empty;
}

// The default applies when the key is absent or not a string; a configured empty string is passed
// on as it is.
std::string mb_custody_calendar(const Json& cfg) {
  const Json& c = mb_section(cfg, "calendars");
  return c.contains("custody_calendar") && c["custody_calendar"].is_string() ? c["custody_calendar"].get<std::string>()
                                                                           : "Custody";
}

// An empty ts_end becomes null, so later code has one form of "no end". Payload text that does not
// parse to an object becomes {}, and the event stays in the plan without a summary or location.
Json mb_event_json(const store::Row& r) {
  Json e = Json::object();
  e["id"] = r.get_int("id");
  e["ts"] = r.get_text("ts");
  const auto end = r.opt_text("ts_end");
  e["ts_end"] = end && !end->empty() ? Json(*end) : Json(nullptr);
  e["source"] = r.get_text("source");
  e["type"] = r.get_text("type");
  Json p = Json::parse(r.opt_text("payload").value_or(""), nullptr, false);
  e["payload"] = p.is_object() ? p : Json::object();
  return e;
}

}  // namespace

// Declared ahead of its definition because the ground checks built in _read_day_plan call it.
bool mb_refs_allowed(store::Db& con, const util::Clock& clock, const std::vector<std::string>& refs);

// The answer becomes custody_known in plan_day, which leaves the kid day unset when the calendar
// has no history.
bool custody_has_history(store::Db& con, const std::string& custody) {
  return calendar::custody_signal::custody_has_history(con, custody);
}

// The date is taken from local wall time, so it can differ from the UTC date: 23:30 UTC in a zone
// two hours ahead is 01:30 on the following date.
std::string local_date_of(Instant t, const std::string& zone) {
  const auto lt = util::to_local(t, zone);
  const year_month_day d{floor<days>(lt.wall)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// Accepts just the zero-padded ten-character form of a real date. The ok() test refuses 30
// February; writing the parsed numbers out again and comparing refuses what sscanf lets through,
// such as a day written as "1x", which it reads as 1.
std::optional<year_month_day> parse_local_date(const std::string& text) {
  int y = 0;
  unsigned m = 0, d = 0;
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3) return std::nullopt;
  const year_month_day date{year{y}, month{m}, day{d}};
  if (!date.ok()) return std::nullopt;
  char buf[40];  // room for any int and two unsigned values
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, m, d);
  if (text != buf) return std::nullopt;
  return date;
}

// The sum runs on calendar days rather than 24-hour steps, so clock changes have no effect, and
// months carry over: 28 February plus 2 is 1 March in a leap year. Text that parse_local_date
// refuses throws std::invalid_argument.
std::string add_days(const std::string& local_date, int n) {
  const auto d = parse_local_date(local_date);
  if (!d) throw std::invalid_argument("not a local date");
  const year_month_day next{sys_days{*d} + days{n}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(next.year()), static_cast<unsigned>(next.month()),
                static_cast<unsigned>(next.day()));
  return buf;
}

// Seconds are cut off, not rounded: 07:59:59 is 479 whole minutes, giving 479 / 60 = 7 and 479 %
// 60 = 59, so "07:59".
std::string hh_mm(Instant t, const std::string& zone) {
  const auto lt = util::to_local(t, zone);
  const auto since = lt.wall - floor<days>(lt.wall);
  const auto mins = duration_cast<minutes>(since).count();
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(mins / 60), static_cast<int>(mins % 60));
  return buf;
}

// A missing key means {15, 5}, but a key that is present and not an array gives an empty list,
// which turns nudges off.
std::vector<int> nudge_offsets(const Json& cfg) {
  const Json& b = mb_section(cfg, "brief");
  if (!b.contains("nudge_offsets_min")) return {15, 5};
  std::vector<int> out;
  const Json& v = b["nudge_offsets_min"];
  if (!v.is_array()) return out;
  for (const auto& x : v) {
    // Booleans are refused explicitly, then numbers must be whole minutes from 0 to 1440: 15.0 is
    // kept as 15, while 7.5 and -5 are dropped without affecting the other entries.
    if (x.is_boolean() || !x.is_number()) continue;
    const double d = x.get<double>();
    if (d != static_cast<double>(static_cast<long long>(d)) || d < 0 || d > 1440) continue;
    out.push_back(static_cast<int>(d));
  }
  return out;
}

// Touches no database itself; travel times come from the two callbacks, either of which may be
// empty. An event gets a leave-by when it is timed, has a readable start and one of the callbacks
// knows the journey. Other events still stay in the timeline.
DayPlan plan_day(const std::vector<Json>& events_today, const std::vector<Json>& events_tomorrow, const Json& cfg,
                 const util::Clock& clock, const TravelLookup& travel_lookup, const std::optional<std::string>& for_date,
                 bool custody_known, const calendar::custody_signal::Names& custody_aliases,
                 const LearnedTravel& learned_travel) {
  DayPlan plan;
  plan.zone = util::configured_zone(cfg);
  const Instant now = clock.now();
  // for_date picks the day being planned, but `now` remains the real time, and it is what later
  // filters the nudge times.
  plan.date_local = for_date ? *for_date : local_date_of(now, plan.zone);
  plan.events = events_today;
  mb_sort_by_ts(plan.events);
  plan.tomorrow = events_tomorrow;
  mb_sort_by_ts(plan.tomorrow);
  // Without custody history an empty day says nothing about the children, so kid_day keeps its
  // initial value instead of being read from missing events.
  if (custody_known) {
    std::vector<Json> payloads;
    for (const auto& e : events_today) payloads.push_back(mb_payload_of(e));
    const auto day = calendar::custody_signal::read_day(payloads, mb_custody_calendar(cfg), custody_aliases.owner,
                                                        custody_aliases.coparent);
    plan.kid_day = calendar::custody_signal::kid_day(day);
  }
  std::vector<int> offsets = nudge_offsets(cfg);
  // Largest offset first makes nudge_times run forward in time: for a departure at 08:30, offsets
  // 15 and 5 give 08:15 and then 08:25.
  std::stable_sort(offsets.begin(), offsets.end(), std::greater<>());
  for (const auto& e : plan.events) {
    if (mb_all_day(e)) continue;
    const auto start = mb_start_of(e);
    if (!start) continue;
    const Json& p = mb_payload_of(e);
    const std::string location = util::text_of(p, "location");
    std::optional<int> minutes;
    // This lookup has priority; the learned journey is asked when it has no answer. Refs are
    // filled in the learned case alone, and _schedule_nudges uses their presence to check them and
    // to add the reason for an owner-reported duration.
    if (travel_lookup) minutes = travel_lookup(location);
    const std::string ref = mb_event_ref(e);
    std::vector<std::string> refs;
    if (!minutes && learned_travel) {
      // A synthetic agenda anchor carries the calendar event behind it here, so the learned
      // journey is looked up under that event and not under the agenda block.
      const std::string journey = util::text_of(e, "journey_event_ref");
      if (const auto est = learned_travel(location, journey.empty() ? ref : journey, util::text_of(e, "ts"))) {
        minutes = est->minutes;
        refs = est->refs;
      }
    }
    if (!minutes) continue;
    LeaveBy lb;
    lb.summary = util::text_of(p, "summary");
    lb.start = *start;
    lb.location = location;
    // A 09:00 start with 20 minutes of travel gives 08:40 less BUFFER_MIN.
    lb.leave_at = *start - std::chrono::minutes(*minutes + BUFFER_MIN);
    for (int off : offsets) {
      const Instant fire = lb.leave_at - std::chrono::minutes(off);
      // Fire times that are now or past are left out. A leave-by may end up with none: the brief
      // still shows it, and _schedule_nudges skips it.
      if (fire > now) lb.nudge_times.push_back(fire);
    }
    lb.source_ref = ref;
    lb.duration_refs = refs;
    plan.leave_bys.push_back(std::move(lb));
  }
  return plan;
}

// Returns events that overlap the half-open span from start to end. One running from 23:00 to
// 01:00 appears on both days, one that ends exactly at `start` is left out, and one without an end
// counts by its start alone.
std::vector<Json> _events_between(store::Db& con, Instant start, Instant end) {
  // The bounds are compared with the stored columns as text, and are bound in the order end,
  // start, start.
  const std::string s = util::iso_utc(start), en = util::iso_utc(end);
  std::vector<Json> out;
  for (const auto& r : con.query(
           "SELECT id, ts, ts_end, source, type, payload, tier, ingested_at FROM events WHERE source = 'calendar' "
           "AND ts < ? AND (((ts_end IS NULL OR ts_end = '') AND ts >= ?) OR (ts_end IS NOT NULL AND ts_end <> '' "
           "AND ts_end > ?)) ORDER BY ts, id",
           {en, s, s})) {
    Json e = mb_event_json(r);
    calendar::occurrences::EventRow row;
    row.id = r.get_int("id");
    row.ts = r.get_text("ts");
    row.ts_end = r.opt_text("ts_end");
    row.source = r.get_text("source");
    row.type = r.get_text("type");
    row.payload = r.opt_text("payload").value_or("");
    // Events for which owner_rejected holds are dropped here, before they can reach the timeline,
    // the leave-bys or the count for tomorrow.
    if (calendar::occurrences::owner_rejected(con, row, e["payload"])) continue;
    out.push_back(std::move(e));
  }
  return out;
}

// If a date has several accepted agendas, the one with the highest id wins. Blocks are returned
// whatever their status; _attach_accepted_agenda does the filtering.
std::optional<Json> _accepted_agenda(store::Db& con, const std::string& local_date) {
  const auto a = con.query_one(
      "SELECT id, source_refs FROM agendas WHERE local_date = ? AND status = 'accepted' ORDER BY id DESC LIMIT 1",
      {local_date});
  if (!a) return std::nullopt;
  Json out = Json::object();
  out["id"] = a->get_int("id");
  Json refs = Json::array();
  for (const auto& s : mb_texts_of(a->opt_text("source_refs").value_or("")))
    if (!s.empty()) refs.push_back(s);
  out["source_refs"] = refs;
  Json blocks = Json::array();
  for (const auto& r : con.query("SELECT id, agenda_id, start_at, end_at, title, kind, source_ref, expected_place, "
                                 "goal_ref, status FROM agenda_blocks WHERE agenda_id = ? ORDER BY start_at, id",
                                 {a->get_int("id")})) {
    Json b = Json::object();
    for (const auto& name : r.names()) {
      // Integers and text are copied with their type; other stored values, null among them, become
      // JSON null.
      const auto& v = r[name];
      if (std::holds_alternative<std::int64_t>(v)) b[name] = std::get<std::int64_t>(v);
      else if (std::holds_alternative<std::string>(v)) b[name] = std::get<std::string>(v);
      else b[name] = nullptr;
    }
    blocks.push_back(b);
  }
  out["blocks"] = blocks;
  return out;
}

// Needs a plan whose leave-bys plan_day has already computed from the calendar, because anchors
// without a place borrow from them. With no accepted agenda the plan comes back unchanged.
DayPlan _attach_accepted_agenda(store::Db& con, const Json& cfg, const util::Clock& clock, DayPlan plan,
                                const TravelLookup& lookup, const LearnedTravel& learned) {
  const auto agenda = _accepted_agenda(con, plan.date_local);
  if (!agenda) return plan;
  std::vector<Json> active, synthetic;
  std::set<std::string> goals;
  for (const auto& b : (*agenda)["blocks"]) {
    // Goals are collected before the status test, so a block that is no longer planned or active
    // still contributes its goal to the stored brief. A block without a status counts as planned.
    const std::string goal = util::text_of(b, "goal_ref");
    if (!goal.empty()) goals.insert(goal);
    const std::string status = b.contains("status") && b["status"].is_string() ? b["status"].get<std::string>() : "planned";
    if (status != "planned" && status != "active") continue;
    active.push_back(b);
  }
  std::vector<LeaveBy> leave_bys;
  std::vector<std::pair<std::size_t, std::string>> without_place;   // (position, source_ref)
  for (const auto& b : active) {
    if (util::text_of(b, "kind") != "anchor") continue;
    const std::string place = util::text_of(b, "expected_place");
    if (!util::text_of(b, "start_at").empty() && !place.empty()) {
      Json e = Json::object();
      // Naming the block as source_ref ties the leave-by and its nudges to the block, while
      // journey_event_ref keeps the calendar event for the learned travel lookup.
      e["source_ref"] = "agenda_block:" + std::to_string(b["id"].get<std::int64_t>());
      e["journey_event_ref"] = util::text_of(b, "source_ref");
      e["ts"] = util::text_of(b, "start_at");
      e["payload"] = {{"summary", util::text_of(b, "title")}, {"location", place}, {"all_day", false}};
      synthetic.push_back(e);
    } else {
      without_place.emplace_back(synthetic.size(), util::text_of(b, "source_ref"));
    }
  }
  // The anchors run through plan_day again to get the same buffer and nudge rules. Custody is
  // passed as unknown because just the leave-bys of this second plan are used.
  DayPlan anchors = plan_day(synthetic, {}, cfg, clock, lookup, plan.date_local, false, {}, learned);
  leave_bys = anchors.leave_bys;
  // An anchor with no place or start takes over the leave-by already computed for its calendar
  // event, which keeps the event's ref rather than the block's. If the event has none, neither
  // does the anchor.
  for (const auto& [pos, ref] : without_place) {
    (void)pos;
    if (ref.empty()) continue;
    for (const auto& lb : plan.leave_bys)
      if (lb.source_ref == ref) {
        leave_bys.push_back(lb);
        break;
      }
  }
  plan.accepted_agenda_id = (*agenda)["id"].get<std::int64_t>();
  plan.accepted_blocks = active;
  plan.accepted_source_refs.clear();
  for (const auto& r : (*agenda)["source_refs"]) plan.accepted_source_refs.push_back(r.get<std::string>());
  plan.accepted_goal_refs.assign(goals.begin(), goals.end());
  // This replaces the calendar's leave-bys: an event that no active anchor of the accepted agenda
  // stands for loses its departure time and its nudges, though it stays in plan.events.
  plan.leave_bys = leave_bys;
  return plan;
}

// Returns the plan and the end of the day after target. A target that is not a valid local date
// throws std::invalid_argument.
std::pair<DayPlan, Instant> _read_day_plan(store::Db& con, const Json& cfg, const util::Clock& clock,
                                           const std::string& target) {
  const std::string zone = util::configured_zone(cfg);
  const auto date = parse_local_date(target);
  if (!date) throw std::invalid_argument("not a local date");
  // Both days get their bounds from the zone instead of adding 24 hours, so a day with a clock
  // change has its true length. Tomorrow's events are read from this day's end.
  const auto [start, end] = util::local_day_bounds(*date, zone);
  const auto next = util::local_day_bounds(year_month_day{sys_days{*date} + days{1}}, zone);
  const auto today = _events_between(con, start, end);
  const auto tomorrow = _events_between(con, end, next.second);
  const std::string custody = mb_custody_calendar(cfg);
  const bool known = custody_has_history(con, custody);
  const auto names = calendar::custody_signal::aliases(con);
  const TravelLookup lookup = make_travel_lookup(con, cfg);
  // Learned journey times: the owner's own reports of a saved route.
  const auto checks = agenda::day_close::ground_checks(
      [&con, &clock](const std::vector<std::string>& refs) { return mb_refs_allowed(con, clock, refs); });
  // This lambda and the one in the checks hold con, cfg and clock by reference, so they are good
  // for the calls below and must not be stored beyond them.
  const LearnedTravel learned = [&con, &cfg, &clock, checks](const std::string& destination, const std::string& ref,
                                                             const std::string& start) -> std::optional<Estimate> {
    const auto est = calendar::travel::ground_duration(con, cfg, clock, destination, ref, start, checks);
    if (!est) return std::nullopt;
    return Estimate{est->minutes, est->refs};
  };
  DayPlan plan = plan_day(today, tomorrow, cfg, clock, lookup, target, known, names, learned);
  plan = _attach_accepted_agenda(con, cfg, clock, std::move(plan), lookup, learned);
  return {plan, next.second};
}

namespace {

// An empty ref matches nothing, so a block with no event is not paired with a leave-by that has no
// ref either. The pointer is into plan.leave_bys and lasts as long as that vector is unchanged.
const LeaveBy* mb_leave_by_for(const DayPlan& plan, const std::string& ref) {
  if (ref.empty()) return nullptr;
  for (const auto& lb : plan.leave_bys)
    if (lb.source_ref == ref) return &lb;
  return nullptr;
}

}  // namespace

// A line looks like "- 09:00–10:30 Dentist — leave by 08:20", with "?" for a time that can't be
// read. Free blocks show as "open" whatever their title, and guesses are marked as such.
std::vector<std::string> _agenda_block_lines(const DayPlan& plan) {
  std::vector<std::string> out;
  for (const auto& b : plan.accepted_blocks) {
    const std::string kind = util::text_of(b, "kind");
    std::string title = kind == "free" ? "open" : util::text_of(b, "title");
    if (kind == "guess") title += " (my guess)";
    const auto s = util::parse_iso_utc(util::text_of(b, "start_at"));
    const auto e = util::parse_iso_utc(util::text_of(b, "end_at"));
    std::string line = "- " + (s ? hh_mm(*s, plan.zone) : std::string("?")) + "\xe2\x80\x93" +
                       (e ? hh_mm(*e, plan.zone) : std::string("?")) + " " + title;
    const LeaveBy* lb = nullptr;
    // The block's own ref is tried first and its calendar event's second, which covers both kinds
    // of leave-by that _attach_accepted_agenda produces: computed for the block or borrowed from
    // the event.
    if (b.contains("id") && b["id"].is_number_integer())
      lb = mb_leave_by_for(plan, "agenda_block:" + std::to_string(b["id"].get<std::int64_t>()));
    if (!lb) lb = mb_leave_by_for(plan, util::text_of(b, "source_ref"));
    if (lb) line += " \xe2\x80\x94 leave by " + hh_mm(lb->leave_at, plan.zone) + lb->basis_note();
    out.push_back(line);
  }
  return out;
}

// Builds the user prompt for the narration. Departure times are given as finished clock times, so
// the model has none to work out. An accepted agenda changes the layout: its blocks lead, the
// calendar follows for comparison, and the catch-up task is left out.
std::string _build_context(const DayPlan& plan, const Json& cfg, const std::vector<Json>& promises,
                           const std::optional<std::string>& state_line) {
  std::vector<std::string> lines;
  lines.push_back("Date: " + plan.date_local);
  lines.push_back(std::string("Kid day: ") + KID_DAY_TEXT(plan.kid_day));
  if (state_line && !state_line->empty()) lines.push_back(*state_line);
  lines.push_back("");
  const auto timeline = [&] {
    for (const auto& e : plan.events) {
      const Json& p = mb_payload_of(e);
      if (mb_all_day(e)) {
        lines.push_back("- all day: " + util::text_of(p, "summary"));
        continue;
      }
      const auto s = mb_start_of(e);
      std::string line = "- " + (s ? hh_mm(*s, plan.zone) : std::string("?")) + " " + util::text_of(p, "summary");
      if (!util::text_of(p, "location").empty()) line += " @ " + util::text_of(p, "location");
      lines.push_back(line);
    }
  };
  if (plan.accepted_agenda_id) {
    lines.push_back("Accepted plan (the owner's chosen day):");
    for (auto& l : _agenda_block_lines(plan)) lines.push_back(l);
    // The calendar as it stands, whatever the plan made of it.
    if (!plan.events.empty()) {
      lines.push_back("");
      lines.push_back("Calendar entries today:");
      timeline();
    }
  } else {
    lines.push_back("Timeline:");
    timeline();
  }
  lines.push_back("");
  lines.push_back("Leave-by anchors (FIXED, computed by code \xe2\x80\x94 never alter):");
  for (const auto& lb : plan.leave_bys)
    lines.push_back("- leave by " + hh_mm(lb.leave_at, plan.zone) + " for " + lb.summary + lb.basis_note());
  lines.push_back("");
  if (!plan.accepted_agenda_id) {
    int catchup = 10;
    const Json& b = mb_section(cfg, "brief");
    if (b.contains("catchup_minutes") && b["catchup_minutes"].is_number_integer()) catchup = b["catchup_minutes"].get<int>();
    lines.push_back("Catch-up task (" + std::to_string(catchup) + " min, already decided): clear one surface, timer on.");
  }
  if (!promises.empty()) {
    const auto [mine, theirs] = promises::split_by_direction(promises);
    if (!mine.empty()) {
      lines.push_back("");
      lines.push_back("You said you'd:");
      for (const auto& p : mine) lines.push_back("- " + util::text_of(p, "what") + " (for " + util::text_of(p, "made_to") + ")");
    }
    if (!theirs.empty()) {
      lines.push_back("");
      lines.push_back("Waiting on other people:");
      for (const auto& p : theirs) lines.push_back("- " + util::text_of(p, "made_to") + " said they'd " + util::text_of(p, "what"));
    }
  }
  lines.push_back("");
  lines.push_back("Tomorrow: " + std::to_string(plan.tomorrow.size()) + " event(s).");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Needs nothing but the plan, so it still works when the persona, the model or the answer check
// fails. Promises are not listed here.
std::string _fallback_brief(const DayPlan& plan) {
  std::vector<std::string> lines;
  lines.push_back("Your morning, plainly (" + plan.date_local + "):");
  lines.push_back(KID_DAY_LINE(plan.kid_day));
  if (plan.accepted_agenda_id) {
    lines.push_back("Accepted plan:");
    for (auto& l : _agenda_block_lines(plan)) lines.push_back(l);
  } else {
    for (const auto& e : plan.events) {
      const Json& p = mb_payload_of(e);
      const std::string summary = util::text_of(p, "summary");
      if (mb_all_day(e)) {
        lines.push_back("all day: " + summary);
        continue;
      }
      const auto s = mb_start_of(e);
      std::string line = (s ? hh_mm(*s, plan.zone) : std::string("?")) + " " + summary;
      const LeaveBy* last = nullptr;
      for (const auto& lb : plan.leave_bys)
        if (lb.summary == summary) last = &lb;
      if (last) line += " \xe2\x80\x94 leave by " + hh_mm(last->leave_at, plan.zone) + last->basis_note();
      lines.push_back(line);
    }
  }
  lines.push_back("Tomorrow: " + std::to_string(plan.tomorrow.size()) + " event(s).");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Lists the refs an answer may rest on, without empties or repeats, in the order first met.
// run_brief gives the same list to the prompt and to _check_narration; the two must agree, or the
// model would be offered refs that the check does not know.
std::vector<std::string> _evidence_refs(const DayPlan& plan, const std::vector<Json>& promises) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  const auto add = [&](const std::string& ref) {
    if (!ref.empty() && seen.insert(ref).second) out.push_back(ref);
  };
  add("day:" + plan.date_local);
  for (const auto* list : {&plan.events, &plan.tomorrow})
    for (const auto& e : *list) add(mb_event_ref(e));
  if (plan.accepted_agenda_id) add("agenda:" + std::to_string(*plan.accepted_agenda_id));
  for (const auto& b : plan.accepted_blocks)
    if (b.contains("id") && b["id"].is_number_integer())
      add("agenda_block:" + std::to_string(b["id"].get<std::int64_t>()));
  for (const auto& lb : plan.leave_bys) add(lb.source_ref);
  for (const auto& p : promises)
    if (p.contains("id") && p["id"].is_number_integer()) add("promise:" + std::to_string(p["id"].get<std::int64_t>()));
  return out;
}

// Returns either text with an empty reason or a reason with empty text; run_brief tests the reason
// to choose. The tests run from policy to disposition to content, and the first failure names the
// reason.
CheckedNarration _check_narration(const std::string& answer, const std::vector<std::string>& evidence_refs) {
  const auto policy = chat::enforce_model_reply(answer, evidence_refs);
  if (!policy.decision.accepted)
    return {"", policy.decision.reason_codes.empty() ? "unverified_answer" : policy.decision.reason_codes.front()};
  // A clarification or an abstention tells the owner nothing of his day.
  if (policy.reasoning.disposition != "answer") return {"", "not_an_answer"};
  // Markers are removed before the emptiness test, so a reply made up of nothing but markers is
  // held as "empty_answer".
  const std::string prose = chat::clean_markers(policy.reply);
  if (privacy::strip(prose).empty()) return {"", "empty_answer"};
  const auto claims = chat::claims_check::check(prose, {});
  // A reply with a replaced claim is refused whole rather than sent with the replacement. The
  // first one names the reason: an effect E gives "unbacked_E_claim".
  if (!claims.replaced.empty()) return {"", "unbacked_" + claims.replaced.front().effect + "_claim"};
  return {prose, ""};
}

// The reason is the raw code from _check_narration; run_brief also stores it in the fallback row,
// so the message and the row can be matched.
std::string held_back_line(const std::string& reason) {
  return "I held back the written brief: it did not pass the answer check (" + reason + "). Here is your day as I "
         "read it.";
}

// The message must already be scrubbed, as it is stored unchanged. The row starts with delivered =
// 0. This commits, so it also ends whatever transaction is open on the connection.
std::int64_t _persist_rec(store::Db& con, const util::Clock& clock, const std::string& domain, const std::string& type,
                          int level, const std::string& message_aliased, const std::vector<std::string>& reason_codes,
                          const std::vector<std::string>& features_used, const std::vector<std::string>& goal_refs,
                          const std::optional<std::string>& outcome) {
  con.exec(
      "INSERT INTO recommendations(ts, domain, type, intervention_level, message, reason_codes, features_used, "
      "goal_refs, delivered, outcome) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?)",
      {util::iso_utc(clock.now()), domain, type, level, message_aliased, mb_json_list(reason_codes),
       mb_json_list(features_used), mb_json_list(goal_refs), outcome});
  // Read at once, since another insert on this connection would change the value.
  const std::int64_t id = con.last_insert_rowid();
  con.commit();
  return id;
}

// If names cannot be restored, the text goes out in its stored form instead of stopping the brief
// or the nudge.
std::string _owner_text(store::Db& con, const std::string& text) {
  try {
    return privacy::rehydrate(con, text);
  } catch (const std::exception&) {
    return text;
  }
}

// Returns the text that was pushed. A failed narration leads to the plain text, but a failed push
// throws, and the recommendation row then stays undelivered.
std::string run_brief(store::Db& con, const Json& cfg, const util::Clock& clock, const deliver::Push& push,
                      const llm::gateway::AskCall& ask, const std::optional<std::string>& for_date,
                      const std::optional<std::int64_t>& brief_delay_unix, bool sync) {
  const std::string zone = util::configured_zone(cfg);
  const std::string target = for_date ? *for_date : local_date_of(clock.now(), zone);
  if (sync) {
    // The brief goes on with the mirror as it stands when a reader fails.
    try {
      calendar::sync_calendars(con, cfg, clock, {}, &std::cerr);
    } catch (const std::exception&) {
      // A reader that throws may leave a transaction open; without the rollback its partial writes
      // would go in with the next commit here.
      if (con.in_transaction()) con.rollback();
      std::cerr << "quendo: calendar read before the brief failed; using the mirror as it stands" << std::endl;
    }
  }
  const auto [plan, next_end] = _read_day_plan(con, cfg, clock, target);
  (void)next_end;
  // Nudges go out before the model is asked, so a slow or failing narration can't delay or lose
  // them.
  _schedule_nudges(con, cfg, plan, push, clock);

  // Promises are looked up to the end of the day after target, the same stretch of days the plan
  // covers.
  const auto day_after = util::local_day_bounds(*parse_local_date(add_days(target, 1)), zone);
  const auto due = promises::due_promises(con, util::iso_utc(day_after.second), 3);
  const std::string title = brief_delay_unix ? "Morning Brief " + target : "Morning Brief";
  std::vector<std::string> reasons = {"morning_brief"};
  std::vector<std::string> features;
  if (plan.accepted_agenda_id) {
    reasons.push_back("accepted_agenda");
    features.push_back("agenda:" + std::to_string(*plan.accepted_agenda_id));
    for (const auto& r : plan.accepted_source_refs) features.push_back(r);
  }

  std::string text;
  std::int64_t rec_id = 0;
  std::string held;
  // A throw anywhere in this block, from loading the persona to storing the row, ends in the plain
  // text below. rec_id is set last, so a nonzero value means the narrated brief is stored.
  try {
    const auto pack = persona::load_persona(persona::configured_name(cfg));
    const auto refs = _evidence_refs(plan, due);
    const std::string system = pack.compose_system("brief_system") + "\n\nKnown entities:\n" +
                               privacy::profile_block(con) + "\n\n" + chat::prompt_block(refs);
    std::optional<std::string> state;
    if (pack.narrate_state) state = pack.narrate_state(con);
    const std::string user = _build_context(plan, cfg, due, state);
    const std::string answer = llm::gateway::ask_user_facing(ask, con, system, user, cfg, "morning_brief");
    const auto checked = _check_narration(answer, refs);
    held = checked.held_reason;
    if (held.empty()) {
      // Two forms are kept apart: `aliased` goes into the table and `text`, with names restored,
      // goes to the owner. If the restored text shows violations it is repaired, and the stored
      // form is made again from the repaired text so that both say the same.
      std::string aliased = checked.text;
      text = privacy::rehydrate(con, aliased);
      if (!privacy::violations(con, text).empty()) {
        text = privacy::repair_generated_prose(con, text);
        aliased = privacy::scrub(con, text, false);
      }
      rec_id = _persist_rec(con, clock, "family", "brief", 1, aliased, reasons, features, plan.accepted_goal_refs,
                            std::nullopt);
    }
  } catch (const std::exception&) {
    // Clears a half-done write before the fallback row is stored on the same connection.
    if (con.in_transaction()) con.rollback();
    held.clear();
    rec_id = 0;
  }
  if (!rec_id) {
    // The plain text stands in for a failed narration; one that failed its
    // check says so first, and why.
    text = _owner_text(con, _fallback_brief(plan));
    if (!held.empty()) text = held_back_line(held) + "\n" + text;
    std::vector<std::string> fb = {"morning_brief", "fallback"};
    if (plan.accepted_agenda_id) fb.push_back("accepted_agenda");
    if (!held.empty()) {
      fb.push_back("answer_held_back");
      fb.push_back(held);
    }
    // The owner gets the text with names restored, while the row holds the scrubbed form, as for a
    // narrated brief.
    rec_id = _persist_rec(con, clock, "family", "brief", 1, privacy::scrub(con, text, false), fb, features,
                          plan.accepted_goal_refs, std::nullopt);
  }

  // The owner's reply in chat binds to the brief through its interaction;
  // a storage failure there loses only the binding, and delivery goes on.
  const auto interaction = intervene::interactions::register_for_delivery(con, cfg, clock, rec_id);
  deliver::PushNotice notice;
  notice.title = title;
  notice.body = text;
  if (brief_delay_unix) notice.delay = std::to_string(*brief_delay_unix);
  notice.priority = 3;
  const Json& fb_cfg = mb_section(cfg, "feedback");
  // Action buttons are added when a control topic that is not blank is configured; the mute flag
  // passed along follows the voice setting.
  if (fb_cfg.contains("control_topic") && fb_cfg["control_topic"].is_string() &&
      !privacy::strip(fb_cfg["control_topic"].get<std::string>()).empty()) {
    const Json& voice = mb_section(cfg, "voice");
    const bool mute = voice.contains("enabled") && util::truthy(voice["enabled"]);
    notice.actions = intervene::feedback_actions(cfg, rec_id, mute);
  }
  // The throw comes before the update, so an undelivered brief keeps delivered = 0 and its
  // interaction is not marked as notified.
  if (!deliver::try_push(push, cfg, notice)) throw std::runtime_error(DELIVERY_FAILED);
  con.exec("UPDATE recommendations SET delivered = 1 WHERE id = ?", {rec_id});
  con.commit();
  intervene::interactions::delivered(con, clock, interaction, "notified");
  return text;
}

// --- leave-by nudges ---

NudgeIdentity _nudge_identity(const LeaveBy& lb, Instant fire) {
  // Ref, departure and fire time together identify one nudge. If the departure moves from 08:30 to
  // 08:45, the identity changes and the nudge counts as new, while planning the same day again
  // gives the same identity and no second push.
  return {lb.source_ref, "leave_by_at:" + util::iso_utc(lb.leave_at), "fire_at:" + util::iso_utc(fire)};
}

// Maps each identity to its latest row of the past 36 hours: rows come in id order, so a later one
// overwrites an earlier one. A retry thus hides the failure it followed.
std::map<NudgeIdentity, NudgeRow> _nudge_history(store::Db& con, const util::Clock& clock) {
  std::map<NudgeIdentity, NudgeRow> out;
  const std::string since = util::iso_utc(clock.now() - hours(36));
  for (const auto& r : con.query(
           "SELECT id, features_used, outcome FROM recommendations WHERE type = 'nudge' AND ts >= ? AND outcome IN "
           "('leave_by_pending', 'leave_by_scheduled', 'leave_by_failed', 'leave_by_exhausted', "
           "'leave_by_suppressed') ORDER BY id",
           {since})) {
    const auto f = mb_texts_of(r.opt_text("features_used").value_or(""));
    // The identity is read from the first three features, so a row with fewer can't be matched and
    // is passed over.
    if (f.size() < 3) continue;
    out[{f[0], f[1], f[2]}] = NudgeRow{r.get_int("id"), r.get_text("outcome")};
  }
  return out;
}

// Fails closed: if the check itself throws, the refs count as not allowed and the nudge or journey
// time resting on them is dropped.
bool mb_refs_allowed(store::Db& con, const util::Clock& clock, const std::vector<std::string>& refs) {
  try {
    return assistant::context::proactive_refs_allowed(con, refs, &clock);
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// Searches the planned day's events alone, by "event:<id>". The pointer lasts as long as
// plan.events is unchanged.
const Json* mb_plan_event(const DayPlan& plan, const std::string& ref) {
  for (const auto& e : plan.events)
    if (e.contains("id") && e["id"].is_number_integer() &&
        "event:" + std::to_string(e["id"].get<std::int64_t>()) == ref)
      return &e;
  return nullptr;
}

}  // namespace

// Confirms, just before a nudge is queued, that what it announces still stands. A block is first
// traced to its calendar event; the event must then keep the same start, not be cancelled, deleted
// or all-day, occupy time, and have an allowed ref.
bool _nudge_source_current(store::Db& con, const util::Clock& clock, const DayPlan& plan, const LeaveBy& lb) {
  std::string ref = lb.source_ref;
  const std::string start = util::iso_utc(lb.start);
  if (ref.rfind("agenda_block:", 0) == 0) {
    const Json* block = nullptr;
    for (const auto& b : plan.accepted_blocks)
      if (b.contains("id") && b["id"].is_number_integer() &&
          "agenda_block:" + std::to_string(b["id"].get<std::int64_t>()) == ref)
        block = &b;
    // A block with no calendar event behind it has nothing further to compare; being among the
    // accepted blocks is enough. A block that is no longer there fails.
    if (!block || util::text_of(*block, "source_ref").empty()) return block != nullptr;
    ref = util::text_of(*block, "source_ref");
    if (!mb_plan_event(plan, ref)) {
      // The anchor's event may have been stored again under another id.
      const std::string want = _owner_text(con, lb.summary);
      std::vector<std::string> found;
      for (const auto& e : plan.events)
        if (util::text_of(e, "ts") == start && _owner_text(con, util::text_of(mb_payload_of(e), "summary")) == want &&
            e.contains("id") && e["id"].is_number_integer())
          found.push_back("event:" + std::to_string(e["id"].get<std::int64_t>()));
      // One match on start and summary is needed. With none the event is gone, and with two it is
      // unclear which is meant, so no nudge is sent.
      if (found.size() != 1) return false;
      ref = found[0];
    }
  }
  const Json* e = mb_plan_event(plan, ref);
  if (!e) return false;
  // An event that has moved no longer fits the departure computed from its old start. The test
  // compares text, so it relies on ts being stored in the form iso_utc writes.
  if (util::text_of(*e, "ts") != start) return false;
  const Json& p = mb_payload_of(*e);
  const std::string status = privacy::to_lower(util::text_of(p, "status"));
  if (status == "deleted" || status == "canceled" || status == "cancelled") return false;
  if (p.contains("deleted") && util::truthy(p["deleted"])) return false;
  if (mb_all_day(*e)) return false;
  const auto roles = agenda::event_roles::stored(con, {ref});
  if (!agenda::event_roles::occupies_time(roles, ref)) return false;
  return mb_refs_allowed(con, clock, {ref});
}

// Minutes are counted from the fire time, not from now, because the push is queued early and read
// at `fire`: for a departure at 08:30 and a fire time of 08:15 it says "15 min".
std::string nudge_text(const DayPlan& plan, const LeaveBy& lb, Instant fire) {
  const auto mins = duration_cast<minutes>(lb.leave_at - fire).count();
  return "Leave by " + hh_mm(lb.leave_at, plan.zone) + " for " + lb.summary + " (" + lb.location + ") \xe2\x80\x94 " +
         std::to_string(mins) + " min" + lb.basis_note();
}

// Takes each remaining fire time through the gate, records it under a lock, then pushes it with a
// delay and stores the outcome. With recover_only, a fire time that has no earlier row is passed
// over, so a retry starts no new nudges.
void _schedule_nudges(store::Db& con, const Json& cfg, const DayPlan& plan, const deliver::Push& push,
                      const util::Clock& clock, bool recover_only) {
  // The gate gets a copy of the configuration in which `interventions` is sure to be an object.
  Json gate_cfg = cfg.is_object() ? cfg : Json::object();
  if (!gate_cfg.contains("interventions") || !gate_cfg["interventions"].is_object())
    gate_cfg["interventions"] = Json::object();
  const bool quiet_set = cfg.is_object() && cfg.contains("quiet_hours") && !cfg["quiet_hours"].is_null();
  const std::string channel = deliver::read_delivery_settings(cfg).channel;
  for (const auto& lb : plan.leave_bys) {
    if (lb.nudge_times.empty()) continue;
    if (!_nudge_source_current(con, clock, plan, lb)) continue;
    if (!lb.duration_refs.empty() && !mb_refs_allowed(con, clock, lb.duration_refs)) continue;
    for (const Instant fire : lb.nudge_times) {
      const NudgeIdentity id = _nudge_identity(lb, fire);
      intervene::Decision d = intervene::decide(con, gate_cfg, clock, "family", "nudge", 3);
      // The gate is asked with the current clock, but the owner gets the nudge at `fire`, so quiet
      // hours are tested against that local time: one queued at noon for 23:00 is held if 23:00 is
      // quiet.
      if (d.level > 0 && quiet_set &&
          intervene::in_quiet_hours(util::to_local(fire, plan.zone).wall, cfg)) {
        d.level = 0;
        d.codes = {"quiet_hours"};
      }
      const bool held = d.level == 0;
      std::int64_t row_id = 0;
      std::optional<std::string> earlier;
      {
        // Reading the history and inserting the row share one immediate transaction, so two runs
        // at the same time can't both find no row and push the same nudge twice.
        store::ImmediateTx tx(con);
        const auto history = _nudge_history(con, clock);
        const auto it = history.find(id);
        if (it != history.end()) earlier = it->second.outcome;
        // Pending, scheduled and exhausted nudges are left alone. A failed one gets another try,
        // and a suppressed one goes out once it is no longer held. A held nudge with an earlier
        // row is skipped, which keeps repeated runs from piling up suppressed rows.
        if ((recover_only && !earlier) ||
            (earlier && (held || *earlier == "leave_by_pending" || *earlier == "leave_by_exhausted" ||
                         *earlier == "leave_by_scheduled"))) {
          tx.rollback();
          continue;
        }
        const std::string text = privacy::scrub(con, nudge_text(plan, lb, fire), false);
        std::vector<std::string> reasons = {"leave_by"};
        for (const auto& c : d.codes) reasons.push_back(c);
        if (!lb.duration_refs.empty()) reasons.push_back("owner_reported_route_duration");
        // The identity has to fill the first three places, since _nudge_history rebuilds its key
        // from them; other features go after it.
        std::vector<std::string> features(id.begin(), id.end());
        features.push_back("route:" + channel);
        for (const auto& r : lb.duration_refs) features.push_back(r);
        con.exec(
            "INSERT INTO recommendations(ts, domain, type, intervention_level, message, reason_codes, features_used, "
            "goal_refs, delivered, outcome) VALUES (?, 'family', 'nudge', ?, ?, ?, ?, '[]', 0, ?)",
            {util::iso_utc(clock.now()), held ? 0 : 3, text, mb_json_list(reasons), mb_json_list(features),
             held ? "leave_by_suppressed" : "leave_by_pending"});
        row_id = con.last_insert_rowid();
        // The pending row is committed before the push. If the process stops in between, the row
        // stays pending and later runs do not push it again.
        tx.commit();
      }
      // The suppressed row stays behind as the mark by which retry_nudges can find this fire time
      // later.
      if (held) continue;
      deliver::PushNotice notice;
      notice.title = "Leave-by";
      // The owner reads the text as written (the stored form is the scrubbed one).
      notice.body = _owner_text(con, nudge_text(plan, lb, fire));
      // The delay is the absolute fire time in Unix seconds, not a number of seconds to wait.
      notice.delay = std::to_string(duration_cast<seconds>(fire.time_since_epoch()).count());
      notice.priority = 4;
      const bool ok = deliver::try_push(push, cfg, notice);
      // A nudge gets two tries: the first failure is stored as failed, and a failure after that as
      // exhausted, which the test above no longer lets through.
      const std::string outcome = ok                                            ? "leave_by_scheduled"
                                  : earlier && *earlier == "leave_by_failed" ? "leave_by_exhausted"
                                                                              : "leave_by_failed";
      con.exec("UPDATE recommendations SET delivered = ?, outcome = ? WHERE id = ?", {ok ? 1 : 0, outcome, row_id});
      con.commit();
    }
  }
}

// Gives failed and suppressed nudges another chance. The history is searched first, and the plans
// are read again just when a fire time is still ahead and outside quiet hours.
void retry_nudges(store::Db& con, const Json& cfg, const util::Clock& clock, const deliver::Push& push) {
  // One reader of the owner's switch for every caller: off unless set.
  if (!intervene::spontaneous_enabled(cfg)) return;
  const std::string zone = util::configured_zone(cfg);
  const bool quiet_set = cfg.is_object() && cfg.contains("quiet_hours") && !cfg["quiet_hours"].is_null();
  const Instant now = clock.now();
  bool any = false;
  for (const auto& [id, row] : _nudge_history(con, clock)) {
    if (row.outcome != "leave_by_failed" && row.outcome != "leave_by_suppressed") continue;
    if (id[2].rfind("fire_at:", 0) != 0) continue;
    // "fire_at:" is 8 characters long; the rest is the time as _nudge_identity wrote it.
    const auto fire = util::parse_iso_utc(id[2].substr(8));
    if (!fire || *fire <= now) continue;
    if (quiet_set && intervene::in_quiet_hours(util::to_local(*fire, zone).wall, cfg)) continue;
    any = true;
    break;
  }
  if (!any) return;
  const std::string today = local_date_of(now, zone);
  // Tomorrow is planned too, because a nudge for an event soon after midnight fires this evening.
  // The plans are built afresh, so if the departure time has changed since, the identity no longer
  // matches and recover_only leaves that nudge out.
  for (const auto& date : {today, add_days(today, 1)}) {
    const auto [plan, end] = _read_day_plan(con, cfg, clock, date);
    (void)end;
    _schedule_nudges(con, cfg, plan, push, clock, true);
  }
}

}  // namespace kavio::briefs::morning
