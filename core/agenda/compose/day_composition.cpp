// The owner's own day plan, checked before it is written: typed wall-clock
// blocks read in the owner's zone against the civil day, his fixed entries
// and each other.
#include "agenda/compose/day_composition.hpp"

#include <nlohmann/json.hpp>

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <tuple>

#include "agenda/event_roles.hpp"
#include "agenda/plan_mirror.hpp"
#include "agenda/plan_records.hpp"
#include "agenda/store.hpp"
#include "calendar/occurrences.hpp"
#include "calendar/travel.hpp"
#include "intake/admission.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"

namespace kavio::agenda::day_composition {

namespace {

using util::Instant;

// Accepts exactly five characters, two digits either side of a colon, with hours up to 23 and
// minutes up to 59: "23:59" passes, "9:30" and "12:60" do not. The allow_midnight flag lets
// "24:00" through as an end time; as a start it fails on the hour.
bool pc_hm(const Json& v, bool allow_midnight) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (allow_midnight && s == "24:00") return true;
  // The length is tested first, so the fixed indexes here and below stay inside the string.
  if (s.size() != 5 || s[2] != ':') return false;
  for (int i : {0, 1, 3, 4})
    if (s[i] < '0' || s[i] > '9') return false;
  const int h = (s[0] - '0') * 10 + (s[1] - '0'), m = (s[3] - '0') * 10 + (s[4] - '0');
  return h <= 23 && m <= 59;
}

// A missing or non-string value becomes empty text, so an event without a usable summary still
// counts as an entry.
std::string pc_text(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::string pc_date_text(std::chrono::year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

std::string pc_fold(const std::string& text) { return privacy::to_lower(privacy::collapse_ws(text)); }

// Half-open test: entries that only touch do not overlap, so 09:00-10:00 and 10:00-11:00 may stand
// side by side.
bool pc_overlaps(Instant s1, Instant e1, Instant s2, Instant e2) { return s1 < e2 && e1 > s2; }

// The hours and minutes of a time written as four digits around a separator, read in place.
std::optional<std::pair<int, int>> pc_digits_hm(const std::string& hm) {
  const auto digit = [&hm](std::size_t i) { return hm[i] >= '0' && hm[i] <= '9'; };
  // The length test must come first, since the digit reads are unchecked. Neither the separator
  // nor the range is looked at here; for block times, items_problem has checked both through
  // pc_hm.
  if (hm.size() != 5 || !digit(0) || !digit(1) || !digit(3) || !digit(4)) return std::nullopt;
  return std::make_pair((hm[0] - '0') * 10 + (hm[1] - '0'), (hm[3] - '0') * 10 + (hm[4] - '0'));
}

// wall_time of many "HH:MM" on one civil day: where the zone's offset stays
// the same from a day before a time to a day after it, the time exists once
// at that offset, as wall_time would find; only near a change of the offset
// is the zone asked again.
class DayWalls {
 public:
  DayWalls(std::chrono::year_month_day day, const std::string& zone, Instant day_start) : day_(day), zone_(zone) {
    // Asks for the one period of constant offset that holds the day's start; at() trusts its
    // offset only well inside that period.
    const date::sys_info info =
        util::known_zone(zone)->get_info(std::chrono::time_point_cast<std::chrono::seconds>(day_start));
    begin_ = info.begin;
    end_ = info.end;
    offset_ = info.offset;
  }
  Wall at(const std::string& hm) const {
    if (const auto hours_minutes = hm.size() == 5 && hm[2] == ':' ? pc_digits_hm(hm) : std::nullopt) {
      // Local time minus the offset gives UTC: "09:30" in a zone one hour ahead becomes 08:30 UTC.
      const date::sys_seconds at{std::chrono::sys_days{day_}.time_since_epoch() + std::chrono::hours(hours_minutes->first) +
                                 std::chrono::minutes(hours_minutes->second) - offset_};
      // A skipped or repeated wall time lies close to a change of offset, within the size of the
      // shift. Staying 26 hours clear of both ends of the period therefore means the time exists
      // exactly once, and neither a problem nor an ambiguity needs reporting.
      if (at - MARGIN >= begin_ && at + MARGIN <= end_) {
        Wall w;
        w.at = std::chrono::time_point_cast<std::chrono::microseconds>(at);
        return w;
      }
    }
    return wall_time(hm, day_, zone_);
  }

 private:
  static constexpr std::chrono::hours MARGIN{26};
  std::chrono::year_month_day day_;
  // Held by reference, so the zone string must outlive this object; in compose_spans it is the
  // caller's parameter.
  const std::string& zone_;
  date::sys_seconds begin_, end_;
  std::chrono::seconds offset_{};
};

}  // namespace

// Answers in three ways: an instant, an instant marked ambiguous, or no instant and a problem
// text. Callers must test the instant before using it.
Wall wall_time(const std::string& hm, std::chrono::year_month_day day, const std::string& zone) {
  Wall w;
  // A checked "HH:MM" is read in place; anything else as std::stoi reads it.
  const auto plain = pc_digits_hm(hm);
  // Text that is too short or has no leading number makes substr or stoi throw, so blocks go
  // through items_problem before they get here.
  const int h = plain ? plain->first : std::stoi(hm.substr(0, 2));
  const int m = plain ? plain->second : std::stoi(hm.substr(3, 2));
  const date::time_zone* tz = util::known_zone(zone);
  const auto days = std::chrono::sys_days{day}.time_since_epoch();
  const date::local_seconds wall{std::chrono::duration_cast<std::chrono::seconds>(days) + std::chrono::hours(h) +
                                 std::chrono::minutes(m)};
  const date::local_info info = tz->get_info(wall);
  if (info.result == date::local_info::nonexistent) {
    w.problem = hm + " does not exist on " + pc_date_text(day) + " in " + zone + " (the clocks go forward)";
    return w;
  }
  // For a time that happens twice, the first offset is the one before the change. If clocks go
  // back from UTC+2 to UTC+1 at 03:00, 02:30 is both 00:30 and 01:30 UTC, and 00:30 is taken. For
  // an ordinary time the first offset is the only one.
  w.ambiguous = info.result == date::local_info::ambiguous;
  w.at = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::sys_seconds{wall.time_since_epoch() - info.first.offset});
  return w;
}

std::string hm_text(Instant t, const std::string& zone, const std::optional<std::string>& day) {
  // Must be tested before the conversion, which would show the closing midnight as "00:00" of the
  // next day.
  if (day && t == util::local_day_bounds(agenda::parse_local_date(*day), zone).second) return "24:00";
  const auto local = util::to_local(t, zone);
  const auto minutes = std::chrono::floor<std::chrono::minutes>(local.wall);
  // Minutes since local midnight, with seconds dropped: 14:05:59 gives 845, which prints as 14:05.
  const auto in_day = minutes - std::chrono::floor<std::chrono::days>(minutes);
  const long long total = in_day.count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", total / 60, total % 60);
  return buf;
}

std::string HmReader::text(Instant t) {
  const auto minutes = std::chrono::floor<std::chrono::minutes>(reader_.local(t).wall);
  const long long total = (minutes - std::chrono::floor<std::chrono::days>(minutes)).count();   // 0 to 1439
  const long long h = total / 60, m = total % 60;
  // The range above guarantees two digits for each part, so the characters can be built directly
  // without a format call.
  return {static_cast<char>('0' + h / 10), static_cast<char>('0' + h % 10), ':', static_cast<char>('0' + m / 10),
          static_cast<char>('0' + m % 10)};
}

std::string HmReader::closing_text(Instant t) {
  // Looked up on the first call and kept, so a reader used only through text() never parses its
  // day.
  if (!day_end_) day_end_ = util::local_day_bounds(agenda::parse_local_date(day_), reader_.zone()).second;
  return t == *day_end_ ? "24:00" : text(t);
}

// The result points into the item, which must stay alive and unchanged while the pointers are
// used. An absent member stays null.
ItemMembers item_members(const Json& item) {
  ItemMembers m;
  for (auto it = item.begin(); it != item.end(); ++it) {
    const std::string_view k = it.key();
    const Json* v = &it.value();
    // Told apart by length first: no more than two of the names share one.
    const Json** slot = nullptr;
    switch (k.size()) {
      case 4: slot = k == "note" ? &m.note : nullptr; break;
      case 5: slot = k == "title" ? &m.title : k == "basis" ? &m.basis : nullptr; break;
      case 9: slot = k == "end_local" ? &m.end_local : k == "with_kids" ? &m.with_kids : nullptr; break;
      case 11: slot = k == "start_local" ? &m.start_local : nullptr; break;
      case 16: slot = k == "duration_minutes" ? &m.duration_minutes : nullptr; break;
      default: break;
    }
    // A key of a known length but another name also lands in others: "notes" has five letters, yet
    // is neither title nor basis.
    if (slot) *slot = v;
    else ++m.others;
  }
  return m;
}

// Checks shape only, in an order where each test makes the next one possible, and stops at the
// first problem. compose_spans dereferences members without testing them, so it relies on this
// having returned none.
std::optional<std::string> items_problem(const Json& blocks) {
  if (!blocks.is_array() || blocks.empty() || blocks.size() > MAX_BLOCKS) return "blocks must be a list of 1 to 40 entries";
  int n = 0;
  for (const auto& item : blocks) {
    ++n;
    // "block <n>: <problem>", written only for the problem found.
    const auto at = [n](const char* problem) { return "block " + std::to_string(n) + ": " + problem; };
    // An item that is not an object gets empty members and is refused by the next test, which also
    // proves basis, title and start_local present for the lines below.
    const ItemMembers member = item.is_object() ? item_members(item) : ItemMembers{};
    if (!item.is_object() || member.others || !member.basis || !member.title || !member.start_local)
      return at("give title, start_local and basis, and nothing else but end_local, duration_minutes, note, with_kids");
    const Json& title = *member.title;
    // Blankness is judged on the stripped title, but the limit of 120 counts the title as given,
    // outer spaces included.
    if (!title.is_string() || privacy::strip(title.get_ref<const std::string&>()).empty() ||
        privacy::char_count(title.get_ref<const std::string&>()) > 120)
      return at("title must be 1 to 120 characters");
    if (member.note && (!member.note->is_string() || privacy::char_count(member.note->get_ref<const std::string&>()) > 300))
      return at("note must be at most 300 characters");
    const Json& basis = *member.basis;
    const std::string* b = basis.is_string() ? &basis.get_ref<const std::string&>() : nullptr;
    if (!b || (*b != "stated" && *b != "estimated" && *b != "inferred"))
      return at("basis must be stated, estimated or inferred");
    if (!pc_hm(*member.start_local, false)) return at("start_local must be HH:MM");
    // The two negations are equal when both members are present or both are missing, and either
    // case is refused.
    if (!member.end_local == !member.duration_minutes) return at("give exactly one of end_local or duration_minutes");
    if (member.end_local && !pc_hm(*member.end_local, true)) return at("end_local must be HH:MM");
    if (member.duration_minutes) {
      const Json& d = *member.duration_minutes;
      // The type is tested before the value is read, so 60 passes while 60.0 and "60" are refused.
      if (!d.is_number_integer() || d.get<std::int64_t>() < 15 || d.get<std::int64_t>() > 720)
        return at("duration_minutes must be a whole number from 15 to 720");
    }
    if (member.with_kids && !member.with_kids->is_boolean()) return at("with_kids must be true or false");
  }
  return std::nullopt;
}

// Looks up the day's live agenda itself and hands on its id; without one, the agenda step is
// skipped.
std::vector<FixedEntry> fixed_entries(store::Db& con, const std::string& local_date, const std::string& zone) {
  const auto live = agenda::plan_mirror::live_agenda(con, local_date);
  return fixed_entries(con, local_date, zone, live ? std::optional<std::int64_t>(live->id) : std::nullopt);
}

// Gathers from three sources in turn: calendar events, plan-calendar entries, agenda blocks. The
// order matters, because of two equal entries the first one met survives, and with it the
// reference that gets cited.
std::vector<FixedEntry> fixed_entries(store::Db& con, const std::string& local_date, const std::string& zone,
                                      std::optional<std::int64_t> live_agenda_id) {
  const auto [day_start, day_end] = util::local_day_bounds(agenda::parse_local_date(local_date), zone);
  std::vector<FixedEntry> out;
  // The calendar's planning events of the day
  calendar::occurrences::Hooks hooks;
  hooks.vetted_travel = [](store::Db& c) { return calendar::travel::vetted_events(c, intake::admission::booking_mail_admitted); };
  std::vector<std::string> refs;
  std::vector<FixedEntry> events;
  for (const auto& o : calendar::occurrences::planning_events_overlapping(con, hooks, day_start, day_end)) {
    // An event without an end has no span to compare, so it cannot block anything.
    if (!o.row.ts_end) continue;
    const auto s = util::parse_iso_instant(o.row.ts, false), e = util::parse_iso_instant(*o.row.ts_end, false);
    if (!s || !e || !pc_overlaps(*s, *e, day_start, day_end)) continue;
    const Json& payload = *o.payload;
    // All-day events and those of 24 hours or more are left out; otherwise one of them would
    // collide with every block of the day.
    if (payload.value("all_day", Json()) == true || *e - *s >= std::chrono::hours(24)) continue;
    const std::string ref = "event:" + std::to_string(o.row.id);
    refs.push_back(ref);
    events.push_back({ref, pc_text(payload.value("summary", Json())), *s, *e, {}});
  }
  // The roles are read in one call for all references, which is why the events are collected first
  // and filtered afterwards.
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
  if (live_agenda_id)
    for (const auto& r : con.query("SELECT id, start_at, end_at, title, kind, flexibility, source_ref FROM agenda_blocks "
                                   "WHERE agenda_id = ? AND (status = 'planned' OR status = 'active' OR status = 'done') "
                                   "ORDER BY start_at, id",
                                   {*live_agenda_id})) {
      const std::string kind = r.get_text("kind"), source = r.get_text("source_ref");
      // An anchor counts whatever its flexibility; an intention counts only when fixed.
      if (kind != "anchor" && !(kind == "intention" && r.get_text("flexibility") == "fixed")) continue;
      // Blocks whose source carries the composed prefix are not fixed entries, so they do not
      // stand in the way of the blocks being checked.
      if (source.rfind(agenda::plan_records::COMPOSED_PREFIX, 0) == 0) continue;
      const auto s = util::parse_iso_instant(r.get_text("start_at"), false),
                 e = util::parse_iso_instant(r.get_text("end_at"), false);
      if (!s || !e) continue;
      out.push_back(
          {source.empty() ? "agenda_block:" + std::to_string(r.get_int("id")) : source, r.get_text("title"), *s, *e, {}});
    }
  // The same entry met twice counts once.
  std::vector<FixedEntry> unique;
  // Equal means same start, same end and same title apart from case and outer spaces: "Dentist "
  // and "dentist" at the same hours are one entry, but at different hours they are two.
  std::set<std::tuple<Instant, Instant, std::string>> seen;
  // With no entries the scrubber is not built; the empty function is never called, since the loop
  // below then has nothing to visit.
  const auto scrub = out.empty() ? std::function<std::string(std::string_view)>() : privacy::local_pass_scrubber(con);
  for (auto& e : out) {
    if (!seen.insert({e.start, e.end, privacy::to_lower(privacy::strip(e.title))}).second) continue;
    for (const std::string& form : {e.title, scrub(e.title), privacy::rehydrate(con, e.title)}) {
      const std::string f = privacy::strip(pc_fold(form));
      // Forms are matched as substrings, so very short ones would hit by chance: "Al" sits inside
      // "salad". An entry titled "GP" gets no form and can be cited only by its reference.
      if (privacy::char_count(f) >= 3 && std::find(e.forms.begin(), e.forms.end(), f) == e.forms.end()) e.forms.push_back(f);
    }
    unique.push_back(std::move(e));
  }
  return unique;
}

// Both sides are folded alike, so case and runs of whitespace do not matter.
bool cites(store::Db& con, const std::string& text, const FixedEntry& entry) {
  const std::string folded = pc_fold(text);
  if (folded.find(pc_fold(entry.ref)) != std::string::npos) return true;
  // Prepared forms settle the answer at once. Only an entry with a title but no forms goes on to
  // have them worked out below, by the same rule as in fixed_entries.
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

// Each block becomes a span or leaves a reason, and one over an uncited entry does both. An entry
// in spans is therefore no sign of acceptance; reasons must be empty for that. The spans point
// into blocks, which must outlive them.
Spans compose_spans(store::Db& con, const std::string& zone, const util::Clock& clock, const Json& blocks,
                    const std::string& local_date, const std::vector<FixedEntry>& entries) {
  Spans out;
  const auto day = agenda::parse_local_date(local_date);
  const auto [day_start, day_end] = util::local_day_bounds(day, zone);
  const bool today = local_date == agenda::local_date_of(clock.now(), zone);
  const DayWalls walls(day, zone, day_start);
  out.spans.reserve(blocks.size());
  int n = 0;
  for (const auto& item : blocks) {
    ++n;
    // The typed checks passed: the members are found once, not looked up by name each time.
    const ItemMembers member = item_members(item);
    const std::string& title = member.title->get_ref<const std::string&>();
    const std::string& start_local = member.start_local->get_ref<const std::string&>();
    // Written only for a reason or a warning.
    const auto label = [&] { return "block " + std::to_string(n) + " (" + privacy::cut_chars(privacy::strip(title), 60) + ")"; };
    const auto ambiguous = [&](const std::string& hm) {
      out.warnings.push_back(label() + ": " + hm + " happens twice on " + local_date + "; the first one is used");
    };
    const Wall start = walls.at(start_local);
    if (!start.at) {
      out.reasons.push_back(label() + ": start " + start.problem);
      continue;
    }
    if (start.ambiguous) ambiguous(start_local);
    Instant end;
    if (member.duration_minutes) {
      // A duration is elapsed time, not wall-clock time: 60 minutes from 01:30, on a night when
      // clocks jump from 02:00 to 03:00, end at 03:30.
      end = *start.at + std::chrono::minutes(member.duration_minutes->get<std::int64_t>());
    } else if (*member.end_local == "24:00") {
      // The closing midnight comes from the day's bounds, so it also holds on days of 23 or 25
      // hours.
      end = day_end;
    } else {
      const std::string& hm = member.end_local->get_ref<const std::string&>();
      const Wall w = walls.at(hm);
      if (!w.at) {
        out.reasons.push_back(label() + ": end " + w.problem);
        continue;
      }
      if (w.ambiguous) ambiguous(hm);
      end = *w.at;
    }
    // Both times are read on the same civil day, so 22:00 to 01:00 is refused here rather than
    // taken as running overnight.
    if (end <= *start.at) {
      out.reasons.push_back(label() + ": end " + hm_text(end, zone, local_date) + " is not after start " + start_local);
      continue;
    }
    // Catches durations that cross midnight, such as 23:30 plus 60 minutes.
    if (*start.at < day_start || end > day_end) {
      out.reasons.push_back(label() + ": it runs past the end of " + local_date + "; end it by 24:00");
      continue;
    }
    // Only the end is compared, so at 14:00 a block 13:30-14:30 may still stand while 13:00-14:00
    // is over. Dates other than today are not tested against the clock.
    if (today && end <= clock.now()) {
      out.reasons.push_back(label() + ": it is over already (it is now " + hm_text(clock.now(), zone) + "); start it later");
      continue;
    }
    ComposeSpan span{n, &item, *start.at, end, {}, false};
    static const std::string no_note;
    const std::string& note = member.note ? member.note->get_ref<const std::string&>() : no_note;
    for (const auto& e : entries) {
      if (!pc_overlaps(*start.at, end, e.start, e.end)) continue;
      const bool by_title = cites(con, title, e);
      if (by_title || (!note.empty() && cites(con, note, e))) {
        span.cited.push_back(e.ref);
        // Held needs the title itself to name the entry and the block to lie wholly inside it. A
        // mention in the note, or a block that sticks out, excuses this overlap but leaves the
        // block in the comparison with the others.
        if (by_title && *start.at >= e.start && end <= e.end) span.held = true;
        continue;
      }
      const std::string shown = privacy::strip(e.title).empty() ? "Untitled" : privacy::scrub(con, e.title);
      // No early exit here: the loop goes on, so one block can collect a reason for each uncited
      // entry it overlaps.
      out.reasons.push_back(label() + ": " + start_local + "-" + hm_text(end, zone, local_date) + " overlaps the fixed entry \"" +
                            shown + "\" " + hm_text(e.start, zone) + "-" + hm_text(e.end, zone, local_date) +
                            "; move it, or name that entry in note if it belongs inside it");
    }
    out.spans.push_back(std::move(span));
  }
  // These pointers stay valid because out.spans no longer grows after the loop above. Held blocks
  // are left out, so they may share time with other blocks.
  std::vector<const ComposeSpan*> order;
  for (const auto& s : out.spans)
    if (!s.held) order.push_back(&s);
  // Equal starts are ordered by block number, which keeps the messages the same from run to run.
  std::sort(order.begin(), order.end(), [](const ComposeSpan* a, const ComposeSpan* b) {
    return a->start != b->start ? a->start < b->start : a->number < b->number;
  });
  // With starts sorted, any overlap also shows in some neighbouring pair, so comparing neighbours
  // is enough to detect a conflict. A block starting exactly when the previous one ends passes.
  for (std::size_t i = 1; i < order.size(); ++i)
    if (order[i]->start < order[i - 1]->end)
      out.reasons.push_back("block " + std::to_string(order[i]->number) + " starts at " + hm_text(order[i]->start, zone) +
                            ", before block " + std::to_string(order[i - 1]->number) + " ends at " +
                            hm_text(order[i - 1]->end, zone, local_date) + "; the blocks may not overlap");
  return out;
}

}  // namespace kavio::agenda::day_composition
