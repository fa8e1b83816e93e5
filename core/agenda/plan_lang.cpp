/*
 * Lays out a day as a gapless run of typed fills and then makes room in it for fixed items. Times
 * are whole minutes on one axis, and zones and phases are offsets from the wake minute after it is
 * snapped to the grid. fill_gap() clips the zones of a day shape to a gap and tiles them, sharing
 * one leisure allowance. place() cuts item spans out of such fills, tries to win the lost minutes
 * back from weaker blocks, and reports what stays lost; week_debt() turns that into weekly
 * minutes. The tables are function-local statics, built on first use.
 */
#include "agenda/plan_lang.hpp"

#include <algorithm>
#include <tuple>

#include "util/errors.hpp"

namespace kavio::agenda::plan_lang {

namespace {

// Floor division, also for negative values.
long long floordiv(long long a, long long b) {
  long long q = a / b;
  // C++ division truncates towards zero, so -7 / 15 is 0 with a remainder; the signs differ and
  // the step down gives -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int grid_floor(int m) { return static_cast<int>(floordiv(m, GRID_MIN) * GRID_MIN); }

// The one source for kinds: KINDS() keeps this row order and KIND_SPECS() indexes the same rows by
// name. The values are positional, so a field added to the middle of KindSpec shifts every row.
std::vector<KindSpec> kind_table() {
  return {
      {"sleep", 420, 1, false, false, "wake_offset", {"regularity"}, 2,
       "7 to 9 hours in one piece; fixes the day's lattice"},
      {"work_deep", 45, 2, true, false, "none", {}, -2, "unbroken focused work; its terrain is the peak phase"},
      {"work_shallow", 15, 3, true, true, "none", {}, -1, "administrative work"},
      {"upkeep", 15, 3, true, true, "none", {}, -1, "household upkeep, not livelihood; remains on a detachment day"},
      {"care", 15, 0, false, false, "external_clock", {}, -1,
       "caring for someone named by a reference; its length is set by an outside clock"},
      {"meal", 15, 2, false, false, "wake_offset", {"social"}, 1, "15 to 60 minutes; social only when shared"},
      {"movement", 0, 3, true, true, "none", {"movement_quota"}, 1, "physical activity; no minimum bout"},
      {"leisure", 15, 4, true, true, "none", {"free_time_dose", "social"}, 2,
       "chosen free time, never a default for empty time"},
      {"craft", 45, 2, true, false, "none", {"free_time_dose"}, 0,
       "serious leisure that spends and then restores, modelled as 0"},
      {"practice", 15, 1, false, false, "external_clock", {}, 1,
       "an observance tied to identity; its clock may be self-set"},
      {"prep", 15, 1, false, false, "rides_target", {}, 0, "preparation bonded to an anchored target; moves with it"},
      {"transition", 15, 0, false, false, "between", {}, -1,
       "the switch between unlike kinds or places; absorbs waiting"},
      {"wind_down", 30, 2, false, false, "precedes_sleep", {}, 1, "the close of the day; nothing work-like follows it"},
  };
}

// The running leisure allowance that every zone of one gap shares.
struct Tiler {
  // Minutes of leisure still to be given out. place_free() is the one place that spends them, so
  // zones visited early have first call.
  int allowance = 0;
  std::vector<Fill> out;

  // Drops empty and reversed spans, so callers can pass on a remainder of zero length without a
  // check.
  void push(std::optional<std::string> kind, int s, int e, std::string title) {
    if (e > s) out.push_back({std::move(kind), s, e, std::move(title)});
  }

  // Gives a span to leisure as far as the allowance goes, then hands the rest to the largest kind
  // that fits. With an allowance of 60, a span of 120 becomes 60 of leisure and 60 of craft, whose
  // minimum is 45; a rest of 30 would become upkeep.
  void place_free(int s, int e) {
    if (e <= s) return;
    const int take = std::min(e - s, allowance);
    // An allowance below the leisure minimum is left unspent, because a shorter leisure block
    // would not be valid.
    if (take >= _min_block("leisure")) {
      push("leisure", s, s + take, "Leisure");
      allowance -= take;
      s += take;
    }
    const int rest = e - s;
    if (rest >= _min_block("craft")) push("craft", s, e, "Craft");
    else if (rest >= _min_block("upkeep")) push("upkeep", s, e, "Upkeep");
    else push(std::nullopt, s, e, "");
  }

  void leftover(const Zone& z, int s, int e) {
    if (e <= s) return;
    // A leisure fallback goes through place_free() so that it counts against the shared allowance;
    // pushing it directly would exceed the day's limit.
    if (z.fallback_kind == std::optional<std::string>("leisure")) return place_free(s, e);
    if (z.fallback_kind && e - s >= _min_block(*z.fallback_kind)) return push(*z.fallback_kind, s, e, z.fallback_title);
    push(std::nullopt, s, e, "");
  }

  void fill_zone(const Zone& z, int s, int e) {
    // The lead is placed whole or not at all. In a zone clipped to less than its length, the
    // zone's own kind starts at once.
    if (z.lead_kind && e - s >= z.lead_minutes) {
      push(*z.lead_kind, s, s + z.lead_minutes, z.lead_title);
      s += z.lead_minutes;
    }
    // Comes before the block handling so that a leisure zone is bounded by the allowance.
    if (z.kind == "leisure") return place_free(s, e);
    const int floor = _min_block(z.kind);
    if (z.block_max) {
      // Cuts the zone into blocks of at most block_max with a transition between them. On a
      // 15-minute grid, 210 minutes of deep work with a maximum of 90 and a minimum of 45 give 90,
      // a transition of 15 and 90 again; the last 15 go to leftover().
      while (e - s >= floor) {
        const int len = std::min(*z.block_max, e - s);
        push(z.kind, s, s + len, z.title);
        s += len;
        // A transition is placed when a full minimum block still fits behind it, so no zone ends
        // on a switch to nothing.
        if (e - s >= GRID_MIN + floor) {
          push("transition", s, s + GRID_MIN, TRANSITION_TITLE);
          s += GRID_MIN;
        } else {
          break;
        }
      }
      return leftover(z, s, e);
    }
    if (e - s >= floor) return push(z.kind, s, e, z.title);
    leftover(z, s, e);
  }

  // Unassigned runs long enough for a block go through the free-time placer.
  std::vector<Fill> reclaim_runs(std::vector<Fill> body) {
    std::vector<Fill> result;
    for (auto& f : body) {
      // Shorter runs stay unassigned. The input is merged beforehand, so small runs from
      // neighbouring zones may reach this length together.
      if (!f.kind && f.end - f.start >= MIN_RESIDUE_MIN) {
        // out serves as scratch space for place_free() here, so it has to be emptied for each run.
        // The allowance is not reset: a run gets what the zones left over.
        out.clear();
        place_free(f.start, f.end);
        result.insert(result.end(), out.begin(), out.end());
      } else {
        result.push_back(std::move(f));
      }
    }
    out.clear();
    return result;
  }
};

}  // namespace

const std::vector<std::string>& KINDS() {
  static const std::vector<std::string> kinds = [] {
    std::vector<std::string> v;
    for (const auto& k : kind_table()) v.push_back(k.kind);
    return v;
  }();
  return kinds;
}

// Iterates by name, unlike KINDS(), so anything that walks this map sees the kinds in alphabetical
// order.
const std::map<std::string, KindSpec>& KIND_SPECS() {
  static const std::map<std::string, KindSpec> specs = [] {
    std::map<std::string, KindSpec> m;
    for (auto& k : kind_table()) m.emplace(k.kind, k);
    return m;
  }();
  return specs;
}

bool is_kind(std::string_view kind) { return KIND_SPECS().count(std::string(kind)) > 0; }

// Throws std::out_of_range for an unknown kind, so names from outside have to pass is_kind()
// first.
const KindSpec& spec(const std::string& kind) { return KIND_SPECS().at(kind); }

const std::map<std::string, std::string>& DISPLAY_FORMS() {
  static const std::map<std::string, std::string> forms = {{"work_deep", "work.deep"},
                                                           {"work_shallow", "work.shallow"}};
  return forms;
}

// Kinds without an entry in DISPLAY_FORMS() are shown under their own name.
std::string display_kind(const std::string& kind) {
  auto it = DISPLAY_FORMS().find(kind);
  return it == DISPLAY_FORMS().end() ? kind : it->second;
}

const std::vector<std::string>& ANCHOR_CLASSES() {
  static const std::vector<std::string> v = {"none",         "between",        "wake_offset",
                                             "rides_target", "external_clock", "precedes_sleep"};
  return v;
}

const std::vector<std::string>& SATISFIES_TAGS() {
  static const std::vector<std::string> v = {"social", "regularity", "free_time_dose", "movement_quota"};
  return v;
}

// Minutes after waking, with the start included and the end excluded, so 90 is already peak. The
// ranges touch and the last has no end, which leaves no offset from 0 up without a phase.
const std::vector<Phase>& PHASES() {
  static const std::vector<Phase> v = {
      {"rise", 0, 90}, {"peak", 90, 300}, {"dip", 300, 480}, {"second_wind", 480, 780}, {"night", 780, std::nullopt}};
  return v;
}

const std::vector<std::pair<std::string, int>>& WEEK_BUDGETS() {
  static const std::vector<std::pair<std::string, int>> v = {
      {"movement_minutes", 150}, {"movement_days", 3}, {"strength_sessions", 2},
      {"outdoors_minutes", 120}, {"social_blocks", 2}, {"detachment_days", 1}};
  return v;
}

// The tags that count towards a weekly budget in minutes. week_debt() adds up through this map,
// and donor_class() spares kinds that carry such a tag.
const std::map<std::string, std::string>& WEEK_MINUTE_TAGS() {
  static const std::map<std::string, std::string> v = {{"movement_quota", "movement_minutes"}};
  return v;
}

// The shortest block worth placing. Movement has a minimum of 0 in the table, so MIN_RESIDUE_MIN
// applies to it; sleep keeps its 420.
int _min_block(const std::string& kind) { return std::max(spec(kind).min_minutes, MIN_RESIDUE_MIN); }

// Zones are offsets from waking, sorted and touching. fill_gap() walks them with a cursor that
// moves forwards, so a zone out of order would be clipped or skipped.
const std::map<std::string, std::vector<Zone>>& DAY_SHAPES() {
  static const std::map<std::string, std::vector<Zone>> shapes = [] {
    auto z = [](int a, int b, const char* kind, const char* title) {
      Zone zone;
      zone.start_off = a;
      zone.end_off = b;
      zone.kind = kind;
      zone.title = title;
      return zone;
    };
    auto blocked = [&](int a, int b, const char* kind, const char* title, const char* fb, const char* fb_title) {
      Zone zone = z(a, b, kind, title);
      zone.block_max = 90;
      zone.fallback_kind = fb;
      zone.fallback_title = fb_title;
      return zone;
    };
    auto led = [&](int a, int b, const char* kind, const char* title) {
      Zone zone = z(a, b, kind, title);
      zone.lead_kind = "movement";
      zone.lead_title = "Movement";
      zone.lead_minutes = 45;
      return zone;
    };
    std::map<std::string, std::vector<Zone>> m;
    // The last zone of each shape runs to 2880, two days after waking, so that a late gap still
    // falls inside a zone.
    m["work-day"] = {z(0, 90, "upkeep", "Upkeep"),
                     blocked(90, 300, "work_deep", "Deep work", "work_shallow", "Admin"),
                     z(300, 360, "meal", "Lunch"),
                     z(360, 480, "work_shallow", "Admin"),
                     z(480, 600, "work_shallow", "Admin"),
                     led(600, 660, "leisure", "Leisure"),
                     z(660, 720, "meal", "Dinner"),
                     z(720, 2880, "leisure", "Leisure")};
    m["rest-day"] = {z(0, 90, "upkeep", "Upkeep"),
                     blocked(90, 300, "craft", "Craft", "leisure", "Leisure"),
                     z(300, 360, "meal", "Lunch"),
                     z(360, 480, "upkeep", "Upkeep"),
                     led(480, 660, "leisure", "Leisure"),
                     z(660, 720, "meal", "Dinner"),
                     z(720, 2880, "leisure", "Leisure")};
    m["care-day"] = {z(0, 90, "upkeep", "Upkeep"),
                     blocked(90, 240, "work_deep", "Deep work", "work_shallow", "Admin"),
                     z(240, 300, "work_shallow", "Admin"),
                     z(300, 360, "meal", "Lunch"),
                     led(360, 480, "work_shallow", "Admin"),
                     z(480, 660, "care", "Kids"),
                     z(660, 720, "meal", "Dinner"),
                     z(720, 840, "care", "Kids"),
                     z(840, 2880, "leisure", "Leisure")};
    return m;
  }();
  return shapes;
}

// Accepts underscores for hyphens, so work_day finds work-day. The error quotes the name as it was
// given.
const std::vector<Zone>& shape_zones(const std::string& shape) {
  std::string name = shape;
  std::replace(name.begin(), name.end(), '_', '-');
  auto it = DAY_SHAPES().find(name);
  if (it == DAY_SHAPES().end()) throw util::ValueError("unknown day-shape: '" + shape + "'");
  return it->second;
}

// Offsets before waking belong to the night, like those past the last bounded phase.
std::string phase_of(int offset_minutes) {
  if (offset_minutes < 0) return "night";
  for (const auto& p : PHASES())
    if (offset_minutes >= p.from && (!p.to || offset_minutes < *p.to)) return p.name;
  return "night";
}

int snap_to_grid(int minutes, std::string_view mode) {
  if (mode == "floor") return grid_floor(minutes);
  // Negating twice turns the floor into a ceiling: on a 15-minute grid 16 becomes -16, floors to
  // -2 steps, and comes back as 30.
  if (mode == "ceil") return static_cast<int>(-floordiv(-static_cast<long long>(minutes), GRID_MIN) * GRID_MIN);
  // Adding 7 before the floor rounds to the nearest step on a 15-minute grid: 7 goes to 0 and 8
  // goes to 15.
  if (mode == "nearest") return grid_floor(minutes + 7);
  throw util::ValueError("unknown snap mode: '" + std::string(mode) + "'");
}

// Counts whole minutes rounded down, so an end 30 seconds before the start gives -1, not 0.
// Instants without an offset are refused, as they cannot be compared.
long long minutes_between(const util::DateTime& start, const util::DateTime& end) {
  if (!start.is_aware() || !end.is_aware()) throw util::ValueError("minutes_between needs aware instants");
  const auto us = (util::to_instant(end) - util::to_instant(start)).count();
  return floordiv(us, 60LL * 1000 * 1000);
}

// Joins neighbours that touch and share kind and title, and expects them in time order. The two
// Admin zones of a work-day, 360 to 480 and 480 to 600, become one fill this way.
std::vector<Fill> _merge_adjacent(std::vector<Fill> fills) {
  std::vector<Fill> out;
  for (auto& f : fills) {
    if (!out.empty() && out.back().kind == f.kind && out.back().title == f.title && out.back().end == f.start)
      out.back().end = f.end;
    else
      out.push_back(std::move(f));
  }
  return out;
}

std::vector<Fill> fill_gap(int gap_start_min, int gap_end_min, int wake_min, const std::string& shape,
                           int leisure_before_min, bool closing) {
  // Looked up before the check for an empty gap, so an unknown shape throws even when there is
  // nothing to fill.
  const auto& zones = shape_zones(shape);
  if (gap_end_min <= gap_start_min) return {};
  const int wake_g = snap_to_grid(wake_min);
  // Time before waking is sleep. The rest is filled by a second call that starts exactly at the
  // snapped wake minute, so the recursion goes one level deep.
  if (gap_start_min < wake_g) {
    const int end = std::min(wake_g, gap_end_min);
    std::vector<Fill> out{{"sleep", gap_start_min, end, SLEEP_TITLE}};
    if (end >= gap_end_min) return out;
    auto rest = fill_gap(end, gap_end_min, wake_min, shape, leisure_before_min, closing);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  // Both ends are rounded inwards so that no block leaves the gap: on a 15-minute grid 485 to 700
  // becomes 495 to 690.
  const int gs = snap_to_grid(gap_start_min, "ceil"), ge = snap_to_grid(gap_end_min, "floor");
  if (ge <= gs) return {{std::nullopt, gap_start_min, gap_end_min, ""}};

  Tiler t;
  // Clamped at 0 when the day already has more leisure than its limit, and floored so that leisure
  // blocks end on the grid.
  t.allowance = grid_floor(std::max(0, LEISURE_DAY_MAX_MIN - leisure_before_min));
  std::optional<int> tail_start;
  if (closing && ge - wake_g >= NIGHT_OFFSET_MIN) {
    // Holds back MIN_RESIDUE_MIN of the gap for other fills. If less than the wind-down minimum is
    // left after that, the gap closes without a wind-down.
    const int tail = std::min(WIND_DOWN_MAX_MIN, ge - gs - MIN_RESIDUE_MIN);
    if (tail >= _min_block("wind_down")) tail_start = ge - tail;
  }
  const int fill_end = tail_start.value_or(ge);
  int cursor = gs;
  for (const auto& z : zones) {
    if (cursor >= fill_end) break;
    // The cursor keeps a zone from reaching back over placed time, and fill_end keeps it out of
    // the wind-down.
    const int s = std::max(cursor, wake_g + z.start_off), e = std::min(fill_end, wake_g + z.end_off);
    if (e <= s) continue;
    t.fill_zone(z, s, e);
    cursor = e;
  }
  // Reached when the gap runs past the end of the last zone.
  if (cursor < fill_end) t.push(std::nullopt, cursor, fill_end, "");
  // Merged first so that unassigned runs are measured at their full length across zone borders.
  std::vector<Fill> body = t.reclaim_runs(_merge_adjacent(std::move(t.out)));

  std::vector<Fill> all;
  // The slivers outside the grid come back as unassigned fills, so the result covers the gap from
  // its first minute to its last.
  if (gs > gap_start_min) all.push_back({std::nullopt, gap_start_min, gs, ""});
  all.insert(all.end(), body.begin(), body.end());
  if (tail_start) all.push_back({"wind_down", *tail_start, ge, WIND_DOWN_TITLE});
  if (gap_end_min > ge) all.push_back({std::nullopt, ge, gap_end_min, ""});
  return _merge_adjacent(std::move(all));
}

bool placement_space(const std::optional<std::string>& kind) {
  return !kind || (*kind != "sleep" && *kind != "transition");
}

// The length below which a remnant left by an item stops being its kind. Any remnant of sleep
// still counts as sleep, while 30 minutes of deep work, whose minimum is 45, do not.
int piece_floor(const std::string& kind) {
  if (kind == "sleep") return 0;
  if (kind == "transition") return GRID_MIN;
  return _min_block(kind);
}

// Turns carried minutes into weekly debt: 30 carried minutes of movement become 30
// movement_minutes. Unknown kinds and tags not counted in minutes add nothing.
std::map<std::string, int> Placement::week_debt() const {
  std::map<std::string, int> out;
  for (const auto& [kind, minutes] : carried) {
    auto it = KIND_SPECS().find(kind);
    if (it == KIND_SPECS().end()) continue;
    for (const auto& tag : it->second.satisfies)
      if (auto b = WEEK_MINUTE_TAGS().find(tag); b != WEEK_MINUTE_TAGS().end()) out[b->second] += minutes;
  }
  return out;
}

namespace {

// What one fill lost to the items. start is the first minute that was covered, and the search for
// a new place measures its distance from there.
struct Loss {
  std::string kind;
  int start = 0, lost = 0;
  std::string title;
};

// Works directly on the pieces and totals of place() through references, so each success changes
// what the next attempt sees. It must not outlive that call.
struct Readder {
  std::vector<Fill>& pieces;
  std::map<std::string, int>& totals;
  const std::map<std::string, int>& need;
  const std::map<std::string, int>& longest;
  int wake_g;
  std::optional<int> not_before;

  // Reads a missing key as 0 without inserting it, which operator[] would do.
  int at(const std::map<std::string, int>& m, const std::string& k) const {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  }

  // 0 unassigned space, 1 a block that may give minutes, -1 no donor.
  int donor_class(const Fill& f, const std::string& debtor) const {
    if (!f.kind) return 0;
    const std::string& k = *f.kind;
    if (k == debtor || !placement_space(f.kind)) return -1;
    const KindSpec& s = spec(k);
    // A donor must be strictly more elastic than the debtor; with equals allowed, two kinds could
    // take the same minutes from each other.
    if (!s.movable || s.elastic <= spec(debtor).elastic) return -1;
    for (const auto& tag : s.satisfies)
      if (WEEK_MINUTE_TAGS().count(tag)) return -1;
    return 1;
  }

  // Makes one insertion of at most want minutes and returns its length, or 0 if no place passes
  // the checks. The new place stays in the phase where the time was lost: with waking at 420 and a
  // loss at 560, the offset 140 is peak and the window is 510 to 720.
  int readd_one(const std::string& kind, int want, int ref, const std::string& title) {
    const std::string phase = phase_of(ref - wake_g);
    int rs = 0, re = 0;
    for (const auto& p : PHASES())
      if (p.name == phase) {
        rs = wake_g + p.from;
        // The night has no end of its own, so 5760 minutes after waking serves as a bound.
        re = wake_g + p.to.value_or(5760);
      }
    if (not_before) rs = std::max(rs, *not_before);

    struct Cand {
      int cls, elastic, distance, us, index, ue;
    };
    std::vector<Cand> cands;
    for (int i = 0; i < static_cast<int>(pieces.size()); ++i) {
      const Fill& p = pieces[i];
      const int cls = donor_class(p, kind);
      if (cls < 0) continue;
      const int us = std::max(p.start, rs), ue = std::min(p.end, re);
      if (ue - us < GRID_MIN) continue;
      const int distance = (ref >= us && ref <= ue) ? 0 : std::min(std::abs(ref - us), std::abs(ref - ue));
      cands.push_back({cls, p.kind ? spec(*p.kind).elastic : 0, distance, us, i, ue});
    }
    // Unassigned space comes first, then the most elastic donor (a and b are swapped there to sort
    // downwards), then the nearest and the earliest.
    std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
      return std::tie(a.cls, b.elastic, a.distance, a.us, a.index) < std::tie(b.cls, a.elastic, b.distance, b.us, b.index);
    });
    const int kind_min = _min_block(kind);
    for (const auto& c : cands) {
      // A copy, because the erase below removes the piece while its values are still needed.
      const Fill donor = pieces[c.index];
      for (int amount = grid_floor(std::min(want, c.ue - c.us)); amount >= GRID_MIN; amount -= GRID_MIN) {
        // Places the block as near the loss as the space allows. For a loss at 600 and space from
        // 500 to 580, 30 minutes go to 550 to 580; space that reaches past the loss is used from
        // its start.
        const int ns = c.ue > ref ? c.us : c.ue - amount, ne = ns + amount;
        int run_s = ns, run_e = ne;
        // Finds the unbroken run the new block would join. The scan repeats until nothing grows,
        // because one joined piece can expose another that was already passed over.
        for (bool grew = true; grew;) {
          grew = false;
          for (int i = 0; i < static_cast<int>(pieces.size()); ++i) {
            if (i == c.index || pieces[i].kind != std::optional<std::string>(kind)) continue;
            if (pieces[i].end == run_s) { run_s = pieces[i].start; grew = true; }
            if (pieces[i].start == run_e) { run_e = pieces[i].end; grew = true; }
          }
        }
        const int run = run_e - run_s;
        // The run may not be longer than the longest fill of this kind before the overlay, so
        // winning time back does not build an oversized block.
        if (run > at(longest, kind)) continue;
        // An amount below the kind's minimum is allowed when it extends a block that is already
        // there, not on its own.
        if (amount < kind_min && run == amount) continue;
        if (donor.kind) {
          const int dmin = _min_block(*donor.kind);
          const int before = ns - donor.start, after = donor.end - ne;
          // What is left of the donor on either side has to be nothing or a valid block.
          if ((before > 0 && before < dmin) || (after > 0 && after < dmin)) continue;
          if (at(totals, *donor.kind) - amount < at(need, *donor.kind)) continue;
        }
        std::vector<Fill> repl;
        if (ns > donor.start) repl.push_back({donor.kind, donor.start, ns, donor.title});
        repl.push_back({kind, ns, ne, title});
        if (donor.end > ne) repl.push_back({donor.kind, ne, donor.end, donor.title});
        pieces.erase(pieces.begin() + c.index);
        pieces.insert(pieces.begin() + c.index, repl.begin(), repl.end());
        if (donor.kind) totals[*donor.kind] -= amount;
        totals[kind] += amount;
        // Return at once: the insertion has shifted the pieces, so the indexes in cands no longer
        // hold.
        return amount;
      }
    }
    return 0;
  }
};

bool fill_order(const Fill& a, const Fill& b) { return std::tie(a.start, a.end) < std::tie(b.start, b.end); }

}  // namespace

// Overlays items on fills and settles the minutes in turn: displaced, then readded, then carried,
// then breaches. The items themselves do not appear in out.fills; their spans stay open there.
Placement place(std::vector<Fill> fills, const std::vector<Item>& items_in, int wake_min, bool readd,
                std::optional<int> not_before, const std::map<std::string, int>& fixed,
                const std::set<std::string>& removed) {
  const int wake_g = snap_to_grid(wake_min);
  std::stable_sort(fills.begin(), fills.end(), fill_order);
  std::vector<Item> items = items_in;
  for (auto& it : items)
    if (it.kind && !is_kind(*it.kind)) it.kind.reset();

  // Taken before the overlay: before measures what is lost later, and longest caps the runs that
  // readd_one() may build.
  std::map<std::string, int> before, longest;
  for (const auto& f : fills)
    if (f.kind) {
      before[*f.kind] += f.end - f.start;
      longest[*f.kind] = std::max(longest[*f.kind], f.end - f.start);
    }

  // Overlay: each fill minus every item's span.
  std::vector<Fill> pieces;
  std::vector<Loss> losses;
  for (const auto& f : fills) {
    std::vector<std::pair<int, int>> parts{{f.start, f.end}};
    std::optional<int> first_cover;
    for (const auto& it : items) {
      // Items of no length or with reversed ends cover nothing and must not split a fill.
      if (it.end <= f.start || it.start >= f.end || it.end <= it.start) continue;
      const int cs = std::max(f.start, it.start);
      first_cover = first_cover ? std::min(*first_cover, cs) : cs;
      std::vector<std::pair<int, int>> next;
      for (const auto& [s, e] : parts) {
        if (it.end <= s || it.start >= e) {
          next.emplace_back(s, e);
          continue;
        }
        if (it.start > s) next.emplace_back(s, it.start);
        if (it.end < e) next.emplace_back(it.end, e);
      }
      parts = std::move(next);
    }
    // A fill that no item touches is kept even when it is shorter than its kind's floor.
    if (!first_cover) {
      pieces.push_back(f);
      continue;
    }
    int kept = 0;
    for (const auto& [s, e] : parts) {
      if (!f.kind || e - s >= piece_floor(*f.kind)) {
        pieces.push_back({f.kind, s, e, f.title});
        kept += e - s;
      } else {
        pieces.push_back({std::nullopt, s, e, ""});
      }
    }
    // The loss includes remnants that were too short to keep. Deep work from 540 to 660 under an
    // item from 570 to 600 keeps 600 to 660; the first 30 minutes become unassigned, so 60 are
    // lost and not 30.
    if (f.kind && kept < f.end - f.start) losses.push_back({*f.kind, *first_cover, f.end - f.start - kept, f.title});
  }
  // Done before the totals are counted, so removed kinds hold nothing here and their time is open
  // to others as unassigned space.
  for (auto& p : pieces)
    if (p.kind && removed.count(*p.kind)) {
      p.kind.reset();
      p.title.clear();
    }

  std::map<std::string, int> held;
  for (const auto& p : pieces)
    if (p.kind) held[*p.kind] += p.end - p.start;
  // An item counts for its own kind. In the example of 120 minutes with 60 kept, an item of 30
  // minutes of deep work leaves 30 displaced and not 60.
  for (const auto& it : items)
    if (it.kind) held[*it.kind] += it.end - it.start;

  Placement out;
  for (const auto& [k, b] : before) {
    if (removed.count(k)) continue;
    const int h = held.count(k) ? held[k] : 0;
    if (b > h) out.displaced[k] = b - h;
  }
  std::map<std::string, int> need;
  auto add_need = [&](const std::string& k) {
    if (removed.count(k) || need.count(k) || !is_kind(k)) return;
    const int b = before.count(k) ? before.at(k) : 0;
    const int fx = fixed.count(k) ? fixed.at(k) : 0;
    // Capped by what the day had to begin with: 30 planned minutes of a kind with a minimum of 45
    // give a need of 30, so a day that started short is no breach.
    need[k] = std::min(spec(k).min_minutes, b + fx);
  };
  for (const auto& [k, _] : before) add_need(k);
  for (const auto& [k, _] : fixed) add_need(k);
  std::map<std::string, int> totals = held;
  for (const auto& [k, m] : fixed) totals[k] += m;

  if (readd) {
    std::vector<Loss> todo;
    for (const auto& l : losses)
      if (out.displaced.count(l.kind) && spec(l.kind).movable) todo.push_back(l);
    // Less elastic kinds choose first, as they have more kinds of donor open to them and the
    // harder claim. Name and start make the order repeatable.
    std::stable_sort(todo.begin(), todo.end(), [](const Loss& a, const Loss& b) {
      return std::make_tuple(spec(a.kind).elastic, a.kind, a.start) < std::make_tuple(spec(b.kind).elastic, b.kind, b.start);
    });
    std::stable_sort(pieces.begin(), pieces.end(), fill_order);
    Readder r{pieces, totals, need, longest, wake_g, not_before};
    for (const auto& l : todo) {
      // Bounded by the kind's open balance as well as by this loss, since an item of the same kind
      // may already have made up for part of it.
      int want = std::min(l.lost, out.displaced[l.kind] - r.at(out.readded, l.kind));
      // One call fills one place, so a large loss may be spread over several. A rest below one
      // grid step is carried.
      while (want >= GRID_MIN) {
        const int moved = r.readd_one(l.kind, want, l.start, l.title);
        if (moved == 0) break;
        out.readded[l.kind] += moved;
        want -= moved;
      }
    }
  }
  for (const auto& [k, d] : out.displaced) {
    const int c = d - (out.readded.count(k) ? out.readded.at(k) : 0);
    if (c > 0) out.carried[k] = c;
  }
  // Checked after the re-adding, since that both restores debtors and drains donors.
  for (const auto& [k, n] : need) {
    const int t = totals.count(k) ? totals.at(k) : 0;
    if (t < n) out.breaches[k] = n - t;
  }
  std::stable_sort(pieces.begin(), pieces.end(), fill_order);
  out.fills = _merge_adjacent(std::move(pieces));
  return out;
}

}  // namespace kavio::agenda::plan_lang
