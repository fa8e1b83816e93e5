/*
 * Finds the usable time in an agenda and writes a chosen item into it. `read_day` loads the open
 * blocks and merges everything that occupies time into sorted spans; `offer` then walks that
 * reading without touching the database, so several slot sizes can share one reading. An offered
 * slot carries its original block plus `available_end_at`, and `_bounded` may pull that end
 * forward. `_strip_after` tests a placement in memory and `_write_suggestion` stores it, both
 * taking the item's end from `_cut`, so they agree when given the same slot, minutes and `exact`
 * flag. A write deletes the slot's block, so other slots offered from that block are out of date
 * afterwards.
 */
#include "agenda/planner/day_planner.hpp"

#include <algorithm>
#include <set>

#include "agenda/baseline.hpp"
#include "agenda/event_roles.hpp"
#include "agenda/plan_records.hpp"
#include "agenda/store.hpp"
#include "calendar/occurrences.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/errors.hpp"
#include "util/iso_time.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::agenda::day_planner {

using util::Instant;

namespace {

// An empty kind and one `plan_lang` does not know both come back as none, so callers treat such a
// block as unassigned.
std::optional<std::string> planner_kind(const Json& block) {
  const std::string k = util::text_of(block, "atom_kind");
  if (plan_lang::is_kind(k)) return k;
  return std::nullopt;
}

// An unreadable block time raises instead of being skipped, since leaving the block out would
// silently change the day's layout.
Instant planner_at(const std::string& text) {
  auto t = util::read_iso_instant(text);
  if (!t) throw util::ValueError("stored time is not an instant");
  return *t;
}

Instant planner_view_at(std::string_view text) {
  auto t = util::read_iso_instant(text);
  if (!t) throw util::ValueError("stored time is not an instant");
  return *t;
}

// Rounds down, also below zero: 90 seconds give 1 and minus 30 seconds give -1.
long long planner_minutes(Instant from, Instant to) {
  return std::chrono::floor<std::chrono::minutes>(to - from).count();
}

// Blocks that did not come through `offer` have no `available_end_at`, so their own end is used.
Instant planner_available_end(const Json& block) {
  const std::string avail = util::text_of(block, "available_end_at");
  return planner_at(avail.empty() ? util::text_of(block, "end_at") : avail);
}

bool planner_all_day(const calendar::occurrences::Occurrence& occ) {
  Json p = Json::object();
  if (occ.payload) p = *occ.payload;
  else {
    // A payload that does not parse leaves the empty object in place, and the event counts as a
    // timed one.
    try {
      p = Json::parse(occ.row.payload);
    } catch (const std::exception&) {
    }
  }
  auto it = p.is_object() ? p.find("all_day") : p.end();
  // Only a JSON true counts; the text "true" or the number 1 does not.
  return p.is_object() && it != p.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Terrain _terrain(store::Db& con, const Json* cfg, std::int64_t agenda_id) {
  const auto date = con.scalar_text("SELECT local_date FROM agendas WHERE id = ?", {agenda_id});
  if (!date) throw util::ValueError("no such agenda");
  const auto a = baseline::wake_anchor(con, cfg, *date, baseline::agenda_zone(con, cfg, agenda_id));
  return {a.day_start, a.wake_min};
}

namespace {

// What the slot search reads of the day: the open blocks it may offer, the
// civil bounds and the busy spans merged.
struct DayReading {
  // Copies of the whole rows, because `_write_suggestion` later rebuilds the remainders from their
  // columns.
  std::vector<Json> candidates;
  Instant civil_start{}, civil_end{};
  // Sorted and disjoint, with a gap between neighbours, so the ends ascend as well as the starts.
  // The binary search in `offer` depends on that.
  std::vector<std::pair<Instant, Instant>> merged;
};

DayReading read_day(store::Db& con, std::int64_t agenda_id, const Json* cfg, bool include_guesses) {
  DayReading day;
  std::vector<Json>& candidates = day.candidates;
  for (auto& b : store::query_json(con, "SELECT * FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' "
                                        "AND kind IN ('free', 'baseline', 'guess') ORDER BY start_at, id",
                                   {agenda_id})) {
    if (!include_guesses && b["kind"] == "guess") continue;
    // A block refused here is not offered, and the busy query below leaves out its kind too, so it
    // does not count as occupied either.
    if (!plan_lang::placement_space(planner_kind(b))) continue;
    candidates.push_back(std::move(b));
  }
  // With nothing to offer, the calendar and wake lookups are skipped. The bounds stay unset, which
  // is why `offer` checks for empty candidates first.
  if (candidates.empty()) return day;

  const auto date = *con.scalar_text("SELECT local_date FROM agendas WHERE id = ?", {agenda_id});
  const std::string zone = baseline::agenda_zone(con, cfg, agenda_id);
  const auto [civil_start, civil_end] = util::local_day_bounds(parse_local_date(date), zone);
  day.civil_start = civil_start;
  day.civil_end = civil_end;
  Instant earliest = planner_at(candidates.front()["start_at"].get<std::string>()), latest = earliest;
  for (const auto& b : candidates) {
    // Both ends are found by comparing instants; the last block by start need not be the one that
    // ends latest.
    earliest = std::min(earliest, planner_at(b["start_at"].get<std::string>()));
    latest = std::max(latest, planner_at(b["end_at"].get<std::string>()));
  }
  const Instant win_start = std::max(civil_start, earliest), win_end = std::min(civil_end, latest);

  std::vector<std::pair<Instant, Instant>> busy;
  {
    const auto occs = calendar::occurrences::planning_events_overlapping(con, {}, win_start, win_end);
    std::vector<std::string> refs;
    for (const auto& o : occs) refs.push_back("event:" + std::to_string(o.row.id));
    const auto roles = event_roles::stored(con, refs);
    for (const auto& o : occs) {
      // An event without an end has no span to block.
      if (!o.row.ts_end) continue;
      auto s = util::read_iso_instant(o.row.ts), e = util::read_iso_instant(*o.row.ts_end);
      // Unlike a block's time, an unreadable event time only drops that event. Empty or reversed
      // events and those outside the window go too; one that ends exactly at the window's start is
      // outside.
      if (!s || !e || *e <= *s || *s >= win_end || *e <= win_start) continue;
      // A span of exactly 24 hours is treated like an all-day event and blocks nothing; one of 23
      // hours 59 minutes still does.
      if (planner_all_day(o) || *e - *s >= std::chrono::hours(24)) continue;
      if (!event_roles::occupies_time(roles, "event:" + std::to_string(o.row.id))) continue;
      busy.emplace_back(*s, *e);
    }
  }
  const auto stale_list = plan_records::stale_suggestions(con, agenda_id, cfg);
  const std::set<std::int64_t> stale(stale_list.begin(), stale_list.end());
  // When guesses are not offered, their kind is missing from this list, so planned and active
  // guess blocks count as busy.
  const std::string open_kinds = include_guesses ? "('free', 'baseline', 'guess')" : "('free', 'baseline')";
  for (const auto& r : con.query("SELECT id, kind, start_at, end_at FROM agenda_blocks WHERE agenda_id = ? "
                                 "AND status IN ('planned', 'active') AND kind NOT IN " + open_kinds,
                                 {agenda_id})) {
    if (r.get_text("kind") == "suggestion" && stale.count(r.get_int("id"))) continue;
    busy.emplace_back(planner_at(r.get_text("start_at")), planner_at(r.get_text("end_at")));
  }
  // Sleep is never space: the night before wake is busy.
  const Terrain t = _terrain(con, cfg, agenda_id);
  busy.emplace_back(t.day_start, t.day_start + std::chrono::minutes(t.wake_min));
  // The merge below compares each span only with the last one kept, so it needs them in start
  // order.
  std::sort(busy.begin(), busy.end());
  // Overlapping or touching busy spans walk the same as their union; the
  // union's ends grow, so each block finds its first span by search.
  for (const auto& span : busy) {
    // Touching spans join as well: 09:00 to 10:00 and 10:00 to 11:00 become 09:00 to 11:00. Taking
    // the later end keeps a short span nested in a longer one from shrinking it.
    if (!day.merged.empty() && span.first <= day.merged.back().second)
      day.merged.back().second = std::max(day.merged.back().second, span.second);
    else
      day.merged.push_back(span);
  }
  return day;
}

// The offers of one reading: free and baseline slots in time order, then
// guess slots in time order.
std::vector<Slot> offer(const DayReading& day, std::optional<Instant> not_before, int smallest) {
  const auto& candidates = day.candidates;
  if (candidates.empty()) return {};
  const Instant civil_start = day.civil_start, civil_end = day.civil_end;
  const auto& merged = day.merged;
  std::vector<Slot> open, guesses;
  const auto least = std::chrono::minutes(smallest);
  for (const auto& b : candidates) {
    const Instant bs = planner_at(b["start_at"].get<std::string>()), be = planner_at(b["end_at"].get<std::string>());
    // The search starts at the latest of the block's start, the civil day's start and
    // `not_before`.
    Instant cur = std::max(bs, civil_start);
    if (not_before) cur = std::max(cur, *not_before);
    const Instant end = std::min(be, civil_end);
    if (end <= cur) continue;
    // Finds the first busy span that ends after the cursor. One that ends exactly at the cursor is
    // already past.
    auto it = std::upper_bound(merged.begin(), merged.end(), cur,
                               [](Instant t, const std::pair<Instant, Instant>& span) { return t < span.second; });
    // Offers at most one slot per block, at the first gap that is long enough. For a block from
    // 09:00 to 12:00, busy from 09:30 to 10:00 and a least size of 45, the first gap has 30
    // minutes, so the cursor moves to 10:00 and the slot runs from there to 12:00.
    for (;; ++it) {
      // Once no busy span starts before the block ends, an empty span at the block's end stands
      // in, so the last gap is measured like the others. A span already running at the cursor
      // gives a negative length and is stepped over.
      const auto [ss, se] = it == merged.end() || it->first >= be ? std::pair<Instant, Instant>{be, be} : *it;
      const Instant usable = std::min(end, ss);
      if (usable - cur >= least) {
        // The copy keeps the block's own `start_at` and `end_at`; the offered range lives only in
        // `available_end_at` and the slot's start.
        Json copy = b;
        copy["available_end_at"] = util::iso_utc(usable);
        (b["kind"] == "guess" ? guesses : open).push_back({std::move(copy), cur});
        break;
      }
      if (it == merged.end() || it->first >= be) break;
      cur = std::max(cur, se);
      if (end - cur < least) break;
    }
  }
  open.insert(open.end(), guesses.begin(), guesses.end());
  return open;
}

}  // namespace

std::vector<Slot> day_slots(store::Db& con, std::int64_t agenda_id, std::optional<Instant> not_before, int smallest,
                         const Json* cfg, bool include_guesses) {
  return offer(read_day(con, agenda_id, cfg, include_guesses), not_before, smallest);
}

std::vector<std::vector<Slot>> _slot_sets(store::Db& con, std::int64_t agenda_id, std::optional<Instant> not_before,
                                          const std::vector<int>& sizes, const Json* cfg, bool include_guesses) {
  // The day is read once, so the sets agree with each other; set i belongs to `sizes[i]`.
  const DayReading day = read_day(con, agenda_id, cfg, include_guesses);
  std::vector<std::vector<Slot>> out;
  for (const int size : sizes) out.push_back(offer(day, not_before, size));
  return out;
}

std::string _slot_meaning(const Json& block, Instant offered, Instant day_start, long long wake_min) {
  // Phases count from waking, not from the start of the day: an offer at minute 600 with waking at
  // 420 is looked up as 180.
  const std::string phase = plan_lang::phase_of(static_cast<int>(planner_minutes(day_start, offered) - wake_min));
  const auto kind = planner_kind(block);
  if (util::text_of(block, "kind") == "baseline" && kind)
    return plan_lang::display_kind(*kind) + " \"" + util::text_of(block, "title") + "\", " + phase + " phase";
  return "unassigned, " + phase + " phase";
}

std::string _debt_line(store::Db& con, const std::string& date) {
  const Json ledger = baseline::debt(con, date);
  std::vector<std::string> parts;
  auto carried = ledger.find("carried");
  if (carried != ledger.end() && carried->is_object()) {
    std::vector<std::pair<std::string, long long>> rows;
    // Entries with an unknown kind, a value that is not an integer or no positive debt are left
    // out; if none remain the line says "none".
    for (auto it = carried->begin(); it != carried->end(); ++it)
      if (plan_lang::is_kind(it.key()) && it.value().is_number_integer() && it.value().get<long long>() > 0)
        rows.emplace_back(it.key(), it.value().get<long long>());
    // The ledger keeps its insertion order, so sorting by kind makes the text independent of it.
    std::sort(rows.begin(), rows.end());
    for (const auto& [k, m] : rows) parts.push_back(plan_lang::display_kind(k) + " " + std::to_string(m) + " min");
  }
  std::string line = "Kind debts today: ";
  if (parts.empty()) return line + "none";
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? ", " : "") + parts[i];
  return line;
}

Instant _cut(const Json& block, Instant offered, std::optional<int> minutes, bool exact) {
  const Instant avail_end = planner_available_end(block);
  const long long available = planner_minutes(offered, avail_end);
  long long take = std::min<long long>(minutes.value_or(MAX_SUGGESTION_MINUTES), available);
  // A leftover under 15 minutes is absorbed into the item. With 100 minutes available and the
  // default 90, the item takes all 100; with 120 it takes 90 and leaves 30. An exact cut keeps the
  // requested length even if only a scrap remains.
  if (!exact && available - take < MIN_REMAINDER_MINUTES) return avail_end;
  // The floor of zero keeps the end from falling before the offered start.
  return offered + std::chrono::minutes(std::max<long long>(take, 0));
}

std::optional<Slot> _bounded(const Slot& slot, const std::vector<Instant>& deadlines, int minimum) {
  // Without deadlines the minimum is not checked either.
  if (deadlines.empty()) return slot;
  const Instant earliest = *std::min_element(deadlines.begin(), deadlines.end());
  const Instant end = std::min(planner_available_end(slot.block), earliest);
  if (end - slot.start < std::chrono::minutes(minimum)) return std::nullopt;
  Slot out = slot;
  // Only the copy's available end moves, which is where `_cut` looks. The block's `end_at` stays,
  // so time after the deadline is written back as a remainder. From 14:00 to 16:00 with deadlines
  // at 15:00 and 15:30, the slot ends at 15:00.
  out.block["available_end_at"] = util::iso_utc(end);
  return out;
}

plan_lang::Placement _strip_after(store::Db& con, std::int64_t agenda_id, const Terrain& terrain, const Slot& slot,
                                  const std::optional<std::string>& kind, std::optional<int> minutes, bool readd,
                                  std::optional<int> not_before_min, bool exact) {
  std::vector<plan_lang::Fill> strip;
  std::map<std::string, int> fixed;
  // Read by position: this runs once per placement of a pass.
  auto st = con.prepare("SELECT kind, status, start_at, end_at, title, atom_kind FROM agenda_blocks "
                        "WHERE agenda_id = ? ORDER BY start_at, id");
  st.bind(1, agenda_id);
  // Columns are read in place: each view is used before the next column's.
  while (st.step()) {
    const std::string k(st.text_view(0)), status(st.text_view(1));
    const bool strip_row = status == "planned" && (k == "baseline" || k == "free");
    // Finished items count too, so their minutes are still credited to their kind. Guess blocks
    // are neither strip nor fixed rows.
    const bool fixed_row =
        (k == "suggestion" || k == "intention") && (status == "planned" || status == "active" || status == "done");
    // Times are parsed before the row is filtered, so an unreadable time raises even in a row that
    // would be ignored.
    const int s = static_cast<int>(planner_minutes(terrain.day_start, planner_view_at(st.text_view(2))));
    const int e = static_cast<int>(planner_minutes(terrain.day_start, planner_view_at(st.text_view(3))));
    const std::optional<std::string> atom =
        st.is_null(5) ? std::nullopt : std::optional<std::string>(std::string(st.text_view(5)));
    if (!strip_row && !fixed_row) continue;
    const bool atom_kind = atom && plan_lang::is_kind(*atom);
    if (status == "planned" && k == "baseline") {
      if (atom_kind) strip.push_back({*atom, s, e, st.get_text(4)});
      else strip.push_back({std::nullopt, s, e, ""});
    } else if (status == "planned" && k == "free") {
      strip.push_back({std::nullopt, s, e, ""});
    } else if (fixed_row && atom_kind) {
      // Minutes add up per kind, so two placed items of 30 and 45 minutes give 75.
      fixed[*atom] += e - s;
    }
  }
  const std::optional<std::string> item_kind = kind && plan_lang::is_kind(*kind) ? kind : std::nullopt;
  const int start = static_cast<int>(planner_minutes(terrain.day_start, slot.start));
  // Must get the same minutes and `exact` as the later `_write_suggestion`, or the range checked
  // is not the range written. With the day starting at 00:00, a 60-minute item at 09:00 with room
  // to spare becomes 540 to 600.
  const int end = static_cast<int>(planner_minutes(terrain.day_start, _cut(slot.block, slot.start, minutes, exact)));
  return plan_lang::place(strip, {{item_kind, start, end}}, static_cast<int>(terrain.wake_min), readd, not_before_min,
                          fixed);
}

std::int64_t _insert_free(store::Db& con, std::int64_t agenda_id, Instant start, Instant end, const std::string& reason,
                          const std::string& consequence) {
  return insert_block(con, agenda_id,
                       block_of(util::iso_utc(start), util::iso_utc(end), _FREE_TITLE, "free", "flexible", 20, reason,
                                consequence));
}

std::int64_t _insert_remainder(store::Db& con, std::int64_t agenda_id, const Json& slot_block, Instant start,
                               Instant end) {
  const std::string kind = util::text_of(slot_block, "kind");
  // What is left of a guess becomes ordinary free time with the standard texts, so the guess's own
  // title and reason are not carried over.
  if (kind == "guess") return _insert_free(con, agenda_id, start, end, _FREE_REASON, _FREE_CONSEQUENCE);
  const auto atom = planner_kind(slot_block);
  // A baseline remainder keeps its kind only if it reaches that kind's smallest piece. With a
  // floor of 30, a 20-minute rest falls through to free time under the block's reason and
  // consequence.
  if (kind == "baseline" && atom && planner_minutes(start, end) >= plan_lang::piece_floor(*atom)) {
    Block b = block_of(util::iso_utc(start), util::iso_utc(end), util::text_of(slot_block, "title"), "baseline",
                       util::text_of(slot_block, "flexibility"),
                       slot_block.contains("priority") && slot_block["priority"].is_number_integer()
                           ? slot_block["priority"].get<int>()
                           : baseline::PRIORITY,
                       util::text_of(slot_block, "reason"), util::text_of(slot_block, "consequence"));
    b.atom_kind = *atom;
    // A missing, null or non-text column stays unset instead of becoming an empty string.
    auto opt = [&](const char* key) -> std::optional<std::string> {
      auto it = slot_block.find(key);
      if (it == slot_block.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    b.layer = opt("layer");
    b.evidence_json = opt("evidence_json");
    b.satisfies_json = opt("satisfies_json");
    return insert_block(con, agenda_id, b);
  }
  return _insert_free(con, agenda_id, start, end, util::text_of(slot_block, "reason"),
                      util::text_of(slot_block, "consequence"));
}

std::int64_t _write_suggestion(store::Db& con, std::int64_t agenda_id, const Slot& slot, const std::string& title,
                               const std::string& why, const std::vector<std::string>& refs,
                               const std::optional<std::string>& kind, std::optional<int> minutes,
                               const std::string& source_ref, bool exact) {
  const Instant cut = _cut(slot.block, slot.start, minutes, exact);
  const Instant bs = planner_at(util::text_of(slot.block, "start_at")), be = planner_at(util::text_of(slot.block, "end_at"));
  // `slot.block` is a copy, so the remainders can still be built from it after the row is gone.
  con.exec("DELETE FROM agenda_blocks WHERE id = ?", {slot.block["id"].get<std::int64_t>()});
  // A block from 09:00 to 12:00 with 60 minutes placed at 10:00 becomes a remainder to 10:00, the
  // suggestion to 11:00 and a remainder to 12:00.
  if (bs < slot.start) _insert_remainder(con, agenda_id, slot.block, bs, slot.start);
  // Without an explicit source ref the first evidence ref is used, or an empty one if there are
  // none.
  Block b = block_of(util::iso_utc(slot.start), util::iso_utc(cut), title, "suggestion", "flexible",
                     SUGGESTION_PRIORITY, why, SUGGESTION_CONSEQUENCE,
                     !source_ref.empty() ? source_ref : (refs.empty() ? "" : refs.front()));
  // An unknown kind is stored as an empty one, and `satisfies_json` is then left unset.
  const std::optional<std::string> k = kind && plan_lang::is_kind(*kind) ? kind : std::nullopt;
  b.atom_kind = k.value_or("");
  b.layer = _LIVE_FACT_LAYER;
  b.evidence_json = util::readable_json(Json(refs));
  if (k) b.satisfies_json = util::readable_json(Json(plan_lang::spec(*k).satisfies));
  const std::int64_t id = insert_block(con, agenda_id, b);
  // The remainder runs to the block's own end, not the available end, so time that was busy or
  // past a deadline is not lost from the agenda.
  if (cut < be) _insert_remainder(con, agenda_id, slot.block, cut, be);
  return id;
}

}  // namespace kavio::agenda::day_planner
