/*
 * Fills the time of a draft day plan that nothing else claims with default blocks. run chooses the
 * days and calls materialize, which commits what retile does: delete the old filler, lay new
 * filler around the suggestions and intentions, and store a debt record and a summary of minutes
 * for the date. Wake time and work days come from confirmed profile entries, then the
 * configuration, then built-in values, and a custody day overrides the weekday's shape. Inside the
 * calculations times are minutes from the start of the local day; in the database they are UTC
 * text.
 */
#include "agenda/baseline.hpp"

#include <date/tz.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "agenda/plan_records.hpp"
#include "agenda/plan_removals.hpp"
#include "agenda/store.hpp"
#include "calendar/custody_signal.hpp"
#include "graph/learning.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/iso_time.hpp"
#include "util/json_text.hpp"

namespace kavio::agenda::baseline {

using util::Instant;

namespace {

// "H:MM" or "HH:MM" to a minute of the day; none for anything else.
std::optional<int> baseline_clock(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string t = v.get<std::string>();
  const auto colon = t.find(':');
  // Exactly two digits must follow the colon: "7:30" has its colon at 1 and length 4 and passes,
  // while "07:5" has its colon at 2 and length 4 and is refused.
  if (colon == std::string::npos || colon == 0 || colon > 2 || t.size() != colon + 3) return std::nullopt;
  // Checking the characters first means stoi below cannot throw and cannot accept a sign or a
  // blank, so "-7:30" is refused here.
  for (std::size_t i = 0; i < t.size(); ++i)
    if (i != colon && (t[i] < '0' || t[i] > '9')) return std::nullopt;
  const int h = std::stoi(t.substr(0, colon)), m = std::stoi(t.substr(colon + 1));
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

// A non-empty list of whole numbers 0 to 6, sorted and without repeats.
std::optional<std::vector<int>> baseline_days(const Json& v) {
  // One bad entry voids the whole list. The caller then falls back to its next source instead of
  // planning with part of a week.
  if (!v.is_array() || v.empty()) return std::nullopt;
  // The set does the sorting and removes repeats: [4, 0, 0] becomes {0, 4}.
  std::set<int> days;
  for (const auto& d : v) {
    if (!d.is_number_integer()) return std::nullopt;
    const auto n = d.get<long long>();
    if (n < 0 || n > 6) return std::nullopt;
    days.insert(static_cast<int>(n));
  }
  return std::vector<int>(days.begin(), days.end());
}

// A profile entry the user has not confirmed reads as absent, so it can never outrank the
// configuration.
std::optional<std::string> baseline_belief(store::Db& con, const char* key) {
  return con.scalar_text("SELECT value FROM person_profile WHERE key = ? AND user_confirmed = 1", {key});
}

// Returns a reference either into cfg or to a static empty object, so callers can search it
// without a check but must keep cfg alive while they use it.
const Json& baseline_section(const Json& cfg) {
  static const Json empty = Json::object();
  if (!cfg.is_object()) return empty;
  auto it = cfg.find("baseline");
  return it != cfg.end() && it->is_object() ? *it : empty;
}

// A missing, null or non-text setting gives the default name. An empty name is passed through, and
// baseline_custody takes it as no calendar to look at.
std::string baseline_custody_calendar(const Json& cfg) {
  if (!cfg.is_object()) return "Custody";
  auto c = cfg.find("calendars");
  if (c == cfg.end() || !c->is_object()) return "Custody";
  auto it = c->find("custody_calendar");
  if (it == c->end() || it->is_null()) return "Custody";
  return it->is_string() ? it->get<std::string>() : "Custody";
}

std::optional<calendar::custody_signal::CustodyDay> baseline_custody(store::Db& con, const Json& cfg,
                                                                     const std::string& date) {
  const std::string cal = baseline_custody_calendar(cfg);
  if (cal.empty()) return std::nullopt;
  // Events are chosen by overlap with the local day: one that ends exactly when the day starts
  // belongs to the day before. Both bounds are passed as UTC text, so the stored times have to be
  // in the same form to compare correctly.
  const auto [ds, de] = util::local_day_bounds(parse_local_date(date), configured_zone(cfg));
  std::vector<Json> payloads;
  // The walk starts at the entries that end after the day starts (the
  // unary plus keeps the planner off the start index): a planned day is today
  // or later, and nearly every entry of the calendar starts before it.
  for (const auto& r : con.query("SELECT payload FROM events WHERE source = 'calendar' AND +ts < ? "
                                 "AND COALESCE(ts_end, ts) > ? ORDER BY ts, id",
                                 {util::iso_utc(de), util::iso_utc(ds)})) {
    // A payload that cannot be parsed is skipped, so one broken event does not cost the day its
    // other custody entries.
    try {
      auto p = Json::parse(r.get_text("payload"));
      if (p.is_object()) payloads.push_back(std::move(p));
    } catch (const std::exception&) {
    }
  }
  const auto names = calendar::custody_signal::aliases(con);
  return calendar::custody_signal::read_day(payloads, cal, names.owner, names.coparent);
}

// floor rounds towards the past, also below zero: 30 seconds before the day starts is minute -1,
// not 0. An unreadable time throws, which makes retile undo its work.
long long baseline_minutes(Instant day_start, const std::string& text) {
  auto t = util::read_iso_instant(text);
  if (!t) throw util::ValueError("stored time is not an instant");
  return std::chrono::floor<std::chrono::minutes>(*t - day_start).count();
}

// Adds elapsed minutes to the start of the day, so on a day with a clock change minute 420 is not
// 07:00 on the wall.
std::string baseline_at(Instant day_start, long long minutes) {
  return util::iso_utc(day_start + std::chrono::minutes(minutes));
}

Json baseline_map(const std::map<std::string, int>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;   // std::map: keys sorted
  return o;
}

// These names must stay equal to the keys baseline_payload writes, because record_debt looks them
// up in a const payload, where a missing key may not be asked for.
const char* const LEDGER_FIELDS[] = {"displaced", "readded", "carried", "week", "breaches"};

Json baseline_payload(const std::string& date, const plan_lang::Placement& p) {
  Json o = Json::object();
  o["local_date"] = date;
  o["displaced"] = baseline_map(p.displaced);
  o["readded"] = baseline_map(p.readded);
  o["carried"] = baseline_map(p.carried);
  o["week"] = baseline_map(p.week_debt());
  o["breaches"] = baseline_map(p.breaches);
  return o;
}

// (owner + layer1) / total to 3 decimals, as the float's correctly rounded
// decimal form reads.
double baseline_ratio(long long part, long long total) {
  // A plan without countable minutes gives 0 instead of a division by zero.
  if (total == 0) return 0.0;
  char buf[32];
  // Printing and reading back yields the double closest to the three-decimal number, so 1/3 is
  // stored as 0.333 without trailing digits.
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(part) / static_cast<double>(total));
  return std::strtod(buf, nullptr);
}

// Adds up the minutes of the planned blocks by where they came from and stores them with the share
// that reflects this owner and not a default. It reads the rows back, so it has to run after the
// new blocks are in place.
void baseline_specificity(store::Db& con, std::int64_t agenda_id, const std::string& date) {
  long long layer0 = 0, layer1 = 0, owner = 0, unassigned = 0;
  for (const auto& r : con.query("SELECT start_at, end_at, kind, layer FROM agenda_blocks "
                                 "WHERE agenda_id = ? AND status = 'planned'",
                                 {agenda_id})) {
    auto s = util::read_iso_instant(r.get_text("start_at")), e = util::read_iso_instant(r.get_text("end_at"));
    if (!s || !e) continue;
    const long long m = std::chrono::floor<std::chrono::minutes>(*e - *s).count();
    const std::string kind = r.get_text("kind");
    // Only the exact text "layer1" counts as confirmed; a block with no layer falls to layer0.
    // Kinds not named in this chain are left out of the total as well.
    if (kind == "baseline") (r.opt_text("layer") == std::optional<std::string>("layer1") ? layer1 : layer0) += m;
    else if (kind == "anchor" || kind == "suggestion" || kind == "intention") owner += m;
    else if (kind == "free") unassigned += m;
  }
  Json o = Json::object();
  o["local_date"] = date;
  o["layer0"] = layer0;
  o["layer1"] = layer1;
  o["owner"] = owner;
  o["unassigned"] = unassigned;
  const long long total = layer0 + layer1 + owner + unassigned;
  o["total"] = total;
  // With 600 minutes in layer0, 240 in layer1, 120 of the owner's and 480 unassigned, this is 360
  // / 1440 = 0.25.
  o["ratio"] = baseline_ratio(owner + layer1, total);
  store::kv_set(con, SPECIFICITY_KEY + date, util::readable_json(o));
}

}  // namespace

// The configured zone wins over the one stored with the agenda, and UTC is the last resort. An
// empty name at either level counts as absent, and cfg may be null.
std::string agenda_zone(store::Db& con, const Json* cfg, std::int64_t agenda_id) {
  if (cfg && cfg->is_object()) {
    auto it = cfg->find("timezone");
    if (it != cfg->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  auto z = con.scalar_text("SELECT timezone FROM agendas WHERE id = ?", {agenda_id});
  return z && !z->empty() ? *z : "UTC";
}

// Monday is 0, the same numbering select_shape computes for a date.
const std::vector<int>& DEFAULT_WORK_DAYS() {
  static const std::vector<int> days = {0, 1, 2, 3, 4};
  return days;
}

// Wake time and work days are settled separately, so one can be confirmed while the other is a
// default. A confirmed entry that cannot be read is treated as absent and leaves its confirmed
// flag unset.
Params resolve_params(store::Db& con, const Json& cfg) {
  Params p;
  const Json& section = baseline_section(cfg);
  std::optional<int> wake;
  if (auto b = baseline_belief(con, "plan.wake_time")) wake = baseline_clock(Json(*b));
  if (wake) {
    p.wake_min = *wake;
    p.wake_source = WAKE_BELIEF_SOURCE;
    p.wake_confirmed = true;
  } else {
    auto it = section.find("wake_time");
    // 420 minutes is 07:00, used when the setting is missing or malformed.
    p.wake_min = (it != section.end() ? baseline_clock(*it) : std::nullopt).value_or(420);
  }
  std::optional<std::vector<int>> days;
  if (auto b = baseline_belief(con, "plan.work_days")) {
    try {
      // The profile keeps the list as JSON text such as [0, 1, 2]. A parse failure leaves `days`
      // empty and leads to the configuration.
      days = baseline_days(Json::parse(*b));
    } catch (const std::exception&) {
    }
  }
  if (days) {
    p.work_days = *days;
    p.work_source = WORK_BELIEF_SOURCE;
    p.work_confirmed = true;
  } else {
    auto it = section.find("work_days");
    p.work_days = (it != section.end() ? baseline_days(*it) : std::nullopt).value_or(DEFAULT_WORK_DAYS());
  }
  return p;
}

// Custody is asked first and beats the weekday, but only on a definite yes: an unknown or negative
// answer falls through to the work-day list.
Shape select_shape(store::Db& con, const Json& cfg, const std::string& date, const Params& params) {
  if (auto custody = baseline_custody(con, cfg, date);
      custody && calendar::custody_signal::kid_day(*custody) == std::optional<bool>(true)) {
    Json ev = Json::object();
    ev["param"] = "day_shape";
    ev["value"] = "care-day";
    ev["source"] = CUSTODY_SOURCE;
    ev["custody"] = Json::object();
    ev["custody"]["value"] = custody->value;
    ev["custody"]["tentative"] = custody->tentative;
    return {"care-day", ev};
  }
  // ISO numbering runs from 1 for Monday to 7 for Sunday, so one is subtracted to match work_days.
  // Tuesday 10 March 2026 is 2 in ISO and becomes 1.
  const int weekday = static_cast<int>(std::chrono::weekday(std::chrono::sys_days(parse_local_date(date))).iso_encoding()) - 1;
  const bool work = std::find(params.work_days.begin(), params.work_days.end(), weekday) != params.work_days.end();
  Json ev = Json::object();
  ev["param"] = "day_shape";
  ev["value"] = work ? "work-day" : "rest-day";
  ev["source"] = params.work_source;
  return {ev["value"].get<std::string>(), ev};
}

// Turns a wall-clock wake time into elapsed minutes from the start of the day, which differ when
// the clocks change. In Berlin on 29 March 2026 the day starts at 23:00 UTC and 07:00 is 05:00
// UTC, so 420 becomes 360.
long long _wake_coordinate(int wake_min, const std::string& date, const std::string& zone, Instant day_start) {
  // An unknown zone name throws here.
  const date::time_zone* tz = date::locate_zone(zone);
  const auto days = std::chrono::sys_days{parse_local_date(date)}.time_since_epoch();
  const date::local_seconds wall{std::chrono::duration_cast<std::chrono::seconds>(days) + std::chrono::minutes(wake_min)};
  // Inside a forward change the offset before it; a repeated time its first
  // occurrence: both are the first offset the zone reports.
  const date::local_info info = tz->get_info(wall);
  // A zone's offset is local time minus UTC, so subtracting it from the wall time gives the
  // instant.
  const Instant at = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::sys_seconds{wall.time_since_epoch() - info.first.offset});
  return plan_lang::minutes_between(util::DateTime::aware(day_start), util::DateTime::aware(at));
}

// Without a configuration the confirmed profile entries still apply, and only the remaining values
// fall back to the built-in ones.
Anchor wake_anchor(store::Db& con, const Json* cfg, const std::string& date, const std::string& zone) {
  const Params p = resolve_params(con, cfg ? *cfg : Json::object());
  const auto day_start = util::local_day_bounds(parse_local_date(date), zone).first;
  return {day_start, _wake_coordinate(p.wake_min, date, zone, day_start)};
}

// The waking span is a full 1440 minutes less the shortest allowed sleep. Were that 480, a 07:00
// wake on an ordinary day would end the window at 23:00. Both ends are capped at the end of the
// day, so a late wake shortens the window and cannot push it into the next date.
DayWindow waking_window(store::Db& con, const Json& cfg, const std::string& date, const std::string& zone) {
  const Anchor a = wake_anchor(con, &cfg, date, zone);
  const auto day_end = util::local_day_bounds(parse_local_date(date), zone).second;
  const util::Instant wake = std::max(a.day_start, a.day_start + std::chrono::minutes(a.wake_min));
  const auto awake = std::chrono::minutes(24 * 60 - plan_lang::spec("sleep").min_minutes);
  return {std::min(wake, day_end), std::min(day_end, wake + awake)};
}

// Empty and reversed spans are dropped, and spans that touch are joined like those that overlap:
// (0, 60), (60, 90), (120, 150) becomes (0, 90), (120, 150). Taking the larger end keeps (0, 100)
// whole when (20, 50) lies inside it.
std::vector<std::pair<int, int>> _coalesce(std::vector<std::pair<int, int>> spans) {
  spans.erase(std::remove_if(spans.begin(), spans.end(), [](const auto& s) { return s.second <= s.first; }),
              spans.end());
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<int, int>> out;
  for (const auto& s : spans) {
    if (!out.empty() && s.first <= out.back().second) out.back().second = std::max(out.back().second, s.second);
    else out.push_back(s);
  }
  return out;
}

// Rebuilds the filler of the newest draft for the date and returns how many baseline blocks it
// wrote, or nothing when there is no draft. It never commits: a transaction it opens is still open
// on return, also on the early return, and the caller has to end it.
std::optional<int> retile(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& date) {
  // Read-then-write: a writer of its own takes the write lock before it
  // reads, so two re-tiles of one day run one after the other.
  if (!con.in_transaction()) con.begin_immediate();
  const auto agenda_id =
      con.scalar_int("SELECT id FROM agendas WHERE local_date = ? AND status = 'draft' ORDER BY id DESC LIMIT 1", {date});
  if (!agenda_id) return std::nullopt;
  const std::string zone = agenda_zone(con, &cfg, *agenda_id);
  const Params params = resolve_params(con, cfg);
  const auto day_start = util::local_day_bounds(parse_local_date(date), zone).first;
  const int wake = static_cast<int>(_wake_coordinate(params.wake_min, date, zone, day_start));
  const Shape shape = select_shape(con, cfg, date, params);
  // Custody counts as confirmed knowledge. Blocks reach layer1 only if the wake time is confirmed
  // too, since either one being a default makes the placement partly a guess.
  const bool shape_confirmed = shape.evidence["source"] == CUSTODY_SOURCE || params.work_confirmed;
  const std::string layer = params.wake_confirmed && shape_confirmed ? "layer1" : "layer0";
  Json wake_ev = Json::object();
  wake_ev["param"] = "wake_time";
  wake_ev["value"] = params.wake_min;
  wake_ev["source"] = params.wake_source;
  const std::string evidence = util::readable_json(Json::array({wake_ev, shape.evidence}));
  const std::set<std::string> removed = plan_removals::excluded(con, date).atom_kinds;

  // Makes the deletes, the inserts and the debt record succeed or vanish together, without
  // touching what the caller already did in the same transaction.
  con.exec("SAVEPOINT baseline");
  int count = 0;
  try {
    std::vector<std::pair<int, int>> spans;
    for (const auto& r : con.query("SELECT id, start_at, end_at, kind, reason FROM agenda_blocks WHERE agenda_id = ? "
                                   "AND status = 'planned' AND kind IN ('baseline', 'free') ORDER BY start_at, id",
                                   {*agenda_id})) {
      // A free block held for pacing stays where it is, and its time is not offered for filling.
      if (r.get_text("kind") == "free" && r.get_text("reason") == PACING_REASON) continue;
      spans.emplace_back(static_cast<int>(baseline_minutes(day_start, r.get_text("start_at"))),
                         static_cast<int>(baseline_minutes(day_start, r.get_text("end_at"))));
      con.exec("DELETE FROM agenda_blocks WHERE id = ?", {r.get_int("id")});
    }
    std::vector<plan_lang::Item> items;
    for (const auto& r : con.query("SELECT start_at, end_at, atom_kind FROM agenda_blocks WHERE agenda_id = ? "
                                   "AND kind IN ('suggestion', 'intention') AND status IN ('planned', 'active', 'done') "
                                   "ORDER BY start_at, id",
                                   {*agenda_id})) {
      plan_lang::Item it;
      // An unknown atom kind is left unset, so the item still takes up its time but does not stand
      // for any kind.
      if (auto k = r.opt_text("atom_kind"); k && plan_lang::is_kind(*k)) it.kind = *k;
      it.start = static_cast<int>(baseline_minutes(day_start, r.get_text("start_at")));
      it.end = static_cast<int>(baseline_minutes(day_start, r.get_text("end_at")));
      items.push_back(it);
      // The items' own time joins the space, so the gaps on both sides merge with it and the
      // target is laid out as if the items were not there. place then receives that target
      // together with the items.
      spans.emplace_back(it.start, it.end);
    }
    const auto space = _coalesce(spans);
    std::vector<plan_lang::Fill> target;
    int leisure = 0;
    for (std::size_t i = 0; i < space.size(); ++i) {
      // Gaps are filled in time order because the leisure given so far is carried into the next
      // one. The last argument tells fill_gap that it has reached the final span.
      for (auto& f : plan_lang::fill_gap(space[i].first, space[i].second, wake, shape.name, leisure,
                                         i + 1 == space.size())) {
        // Leisure the owner removed for this date becomes free time below, so it must not use up
        // the amount passed to later gaps.
        if (f.kind == std::optional<std::string>("leisure") && !removed.count("leisure")) leisure += f.end - f.start;
        target.push_back(std::move(f));
      }
    }
    // For a day under way this is the minute reached so far, 570 at 09:30 on an ordinary day. For
    // tomorrow it is negative, and no lower limit is passed.
    const long long elapsed = std::chrono::floor<std::chrono::minutes>(clock.now() - day_start).count();
    const std::optional<int> not_before = elapsed > 0 ? std::optional<int>(static_cast<int>(elapsed)) : std::nullopt;
    const plan_lang::Placement placed = plan_lang::place(target, items, wake, true, not_before, {}, removed);

    for (const auto& f : placed.fills) {
      // Time without a kind, or of a kind removed for this date, is written as a free block so the
      // plan has no hole. It is not included in the returned count.
      if (!f.kind || removed.count(*f.kind)) {
        insert_block(con, *agenda_id,
                      block_of(baseline_at(day_start, f.start), baseline_at(day_start, f.end), FREE_TITLE, "free",
                               "flexible", FREE_PRIORITY, FREE_REASON, FREE_CONSEQUENCE));
        continue;
      }
      Block b = block_of(baseline_at(day_start, f.start), baseline_at(day_start, f.end), f.title, "baseline",
                         "flexible", PRIORITY, REASON, CONSEQUENCE);
      b.atom_kind = *f.kind;
      b.layer = layer;
      b.evidence_json = evidence;
      b.satisfies_json = util::readable_json(Json(plan_lang::spec(*f.kind).satisfies));
      insert_block(con, *agenda_id, b);
      ++count;
    }
    // Replaces the date's earlier record, because this layout starts afresh. Amounts that
    // record_debt added since the last re-tile go with it.
    store::kv_set(con, DEBT_KEY + date, util::readable_json(baseline_payload(date, placed)));
    con.exec("RELEASE SAVEPOINT baseline");
  } catch (...) {
    try {
      // Rolling back to a savepoint leaves it open, so it has to be released as well. A failure in
      // this cleanup is swallowed so that the original error is the one that travels on.
      con.exec("ROLLBACK TO SAVEPOINT baseline");
      con.exec("RELEASE SAVEPOINT baseline");
    } catch (const std::exception&) {
    }
    throw;
  }
  con.exec("UPDATE agendas SET updated_at = ? WHERE id = ?", {util::iso_utc(clock.now()), *agenda_id});
  baseline_specificity(con, *agenda_id, date);
  return count;
}

int materialize(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& date) {
  // Has to be read before retile, which opens a transaction when there is none. On failure only a
  // transaction begun here is rolled back; a caller's own is left for the caller to handle.
  const bool own = !con.in_transaction();
  try {
    const auto n = retile(con, cfg, clock, date);
    con.commit();
    return n.value_or(0);
  } catch (...) {
    if (own) con.rollback();
    throw;
  }
}

Json debt(store::Db& con, const std::string& date) { return plan_records::kv_object(con, DEBT_KEY + date); }

// Adds later placements to the date's stored record field by field: 30 stored under a kind plus 15
// from a placement gives 45. Nothing is written unless at least one placement displaced something
// or caused a breach.
void record_debt(store::Db& con, const std::string& date, const std::vector<plan_lang::Placement>& placements) {
  bool any = false;
  for (const auto& p : placements) any = any || !p.displaced.empty() || !p.breaches.empty();
  if (!any) return;
  Json ledger = debt(con, date);
  std::map<std::string, std::map<std::string, long long>> sums;
  for (const char* field : LEDGER_FIELDS) {
    auto& into = sums[field];
    // Stored values are taken over only if they have the expected form, so a damaged entry counts
    // as zero instead of stopping the update.
    if (auto it = ledger.find(field); it != ledger.end() && it->is_object())
      for (auto e = it->begin(); e != it->end(); ++e)
        if (e.value().is_number_integer()) into[e.key()] = e.value().get<long long>();
  }
  for (const auto& p : placements) {
    const Json payload = baseline_payload(date, p);
    for (const char* field : LEDGER_FIELDS)
      for (auto e = payload[field].begin(); e != payload[field].end(); ++e)
        sums[field][e.key()] += e.value().get<long long>();
  }
  Json out = Json::object();
  out["local_date"] = date;
  for (const char* field : LEDGER_FIELDS) {
    Json m = Json::object();
    for (const auto& [k, v] : sums[field]) m[k] = v;
    out[field] = m;
  }
  store::kv_set(con, DEBT_KEY + date, util::readable_json(out));
}

void _elicit(store::Db& con, const util::Clock& clock, const Params& params) {
  struct Ask {
    const char* name;
    bool confirmed;
    const char* question;
    const char* why;
    const char* evidence;
  };
  const Ask asks[] = {
      {"wake_time", params.wake_confirmed, "When do you actually wake up, on work days and on rest days?",
       "The whole morning is placed from a default 07:00 wake, not your own.", WAKE_CONFIG_SOURCE},
      {"work_days", params.work_confirmed, "Which days of the week are work days for you?",
       "Deep work and admin land on a default Monday-to-Friday week, not your own.", WORK_CONFIG_SOURCE},
  };
  // Questions whose answer is now confirmed are closed before the open ones are counted, so their
  // places are free for the second pass.
  for (const auto& a : asks) {
    if (!a.confirmed) continue;
    for (const auto& r : con.query("SELECT id FROM learning_questions WHERE status = 'open' AND source_ref = ?",
                                   {std::string(PARAM_PREFIX) + a.name}))
      graph::learning::dismiss_question(con, r.get_int("id"));
  }
  // Counts every open question matching the pattern, including those from earlier runs, so the
  // limit holds across runs.
  long long open = con.scalar_int("SELECT COUNT(*) FROM learning_questions WHERE status = 'open' "
                                  "AND source_ref LIKE ?",
                                  {QUESTION_LIKE})
                       .value_or(0);
  for (const auto& a : asks) {
    if (a.confirmed || open >= MAX_OPEN_PLAN_QUESTIONS) continue;
    // Only a question that was really added takes up a place, so a refused one does not block the
    // next.
    if (graph::learning::add_question(con, clock, std::string(PARAM_PREFIX) + a.name, "plan", a.question, a.why,
                                      {"plan_param", "layer0_default"}, 0.6, {a.evidence}) > 0)
      ++open;
  }
}

// Works through today, then tomorrow, then the questions, and returns the number of baseline
// blocks written. Standard exceptions are logged and not passed on.
long long run(store::Db& con, const Json& cfg, const util::Clock& clock) {
  long long written = 0;
  try {
    const Json& section = baseline_section(cfg);
    auto enabled = section.find("enabled");
    // Only a literal true switches this on; a missing value or one of another type leaves it off.
    if (enabled == section.end() || !enabled->is_boolean() || !enabled->get<bool>()) return 0;
    auto tz = cfg.find("timezone");
    if (tz == cfg.end() || !tz->is_string() || tz->get<std::string>().empty()) return 0;
    const std::string zone = tz->get<std::string>();
    const std::string today = local_date_of(clock.now(), zone);
    // An accepted plan also counts as present, so no second one is composed beside it.
    if (!con.scalar_int("SELECT 1 FROM agendas WHERE local_date = ? AND status IN ('draft', 'accepted') LIMIT 1",
                        {today}))
      compose_today(con, cfg, clock);
    written += materialize(con, cfg, clock, today);
    const auto ymd = parse_local_date(today);
    // One hour past the end of today falls inside tomorrow whatever the length of today, which
    // adding 24 hours would not ensure on a day of 25 hours.
    const std::string tomorrow =
        local_date_of(util::local_day_bounds(ymd, zone).second + std::chrono::hours(1), zone);
    // Tomorrow is filled only if its draft already exists; it is not composed here.
    if (con.scalar_int("SELECT 1 FROM agendas WHERE local_date = ? AND status = 'draft' LIMIT 1", {tomorrow}))
      written += materialize(con, cfg, clock, tomorrow);
    _elicit(con, clock, resolve_params(con, cfg));
  } catch (const std::exception& e) {
    // Drops whatever is uncommitted. Days that materialize has committed remain, and the returned
    // count still includes them.
    con.rollback();
    std::cerr << "quendo: baseline materializer failed: " << e.what() << std::endl;
  }
  return written;
}

}  // namespace kavio::agenda::baseline
