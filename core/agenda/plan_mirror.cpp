/*
 * Keeps the blocks of an agenda in step with calendar events and stated times that the owner
 * holds. An event is matched to its block through calendar_event_id; on the same date that block
 * is changed in place, otherwise it is marked 'moved' and a new one goes into the live agenda of
 * the new date. Once a block is in place, carve clears the free and baseline time beneath it, and
 * fill_vacated covers what a shifted block left behind with free blocks. The shared state is the
 * agenda_blocks table, where a block marked 'moved' no longer counts as occupying time.
 */
#include "agenda/plan_mirror.hpp"

#include <algorithm>
#include <chrono>

#include "agenda/store.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/iso_time.hpp"

namespace kavio::agenda::plan_mirror {

using util::Instant;

namespace {

// A baseline remainder below this length becomes free time; one of exactly five minutes stays
// baseline.
constexpr auto MIN_BASELINE = std::chrono::minutes(5);

// Throws on unreadable text instead of skipping the row, so a block with a bad time is never
// treated as absent.
Instant mirror_instant(const std::string& text) {
  auto t = util::read_iso_instant(text);
  if (!t) throw util::ValueError("stored time is not an instant");
  return *t;
}

// Strict comparisons make touching spans disjoint: 09:00-10:00 and 10:00-11:00 do not overlap.
bool mirror_overlaps(const Span& a, const Span& b) { return a.first < b.second && b.first < a.second; }

}  // namespace

std::optional<LiveAgenda> live_agenda(store::Db& con, const std::string& local_date) {
  // The newest accepted agenda of the date, else its newest draft: one
  // indexed lookup per status, without the temporary tables an IN list and
  // its ordering cost.
  for (const char* status : {"accepted", "draft"})
    if (auto r = con.query_one("SELECT id, local_date, status FROM agendas WHERE local_date = ? AND status = ? "
                               "ORDER BY id DESC LIMIT 1",
                               {local_date, std::string(status)}))
      return LiveAgenda{r->get_int("id"), r->get_text("local_date"), r->get_text("status")};
  return std::nullopt;
}

// Searches every date, not one day, and returns the date found so that _hold_block can tell a
// shift within the day from a move to another. If several blocks match, the highest id wins.
std::optional<std::pair<std::int64_t, std::string>> _block_for_event(store::Db& con, const std::string& event_id) {
  auto r = con.query_one(
      "SELECT b.id, a.local_date FROM agenda_blocks b JOIN agendas a ON a.id = b.agenda_id "
      "WHERE b.calendar_event_id = ? AND a.status IN ('draft', 'accepted') AND b.status IN ('planned', 'active', 'done') "
      "ORDER BY b.id DESC LIMIT 1",
      {event_id});
  if (!r) return std::nullopt;
  return std::make_pair(r->get_int("id"), r->get_text("local_date"));
}

// Leaves zero, one or two parts: 09:00-12:00 cut by 10:00-11:00 gives 09:00-10:00 and 11:00-12:00,
// and a cut that covers the span gives none.
std::vector<Span> _subtract(const Span& span, const Span& cut) {
  // Needed before the two tests below: for 09:00-10:00 and a cut of 11:00-12:00 they would return
  // 09:00-11:00, longer than the span itself.
  if (!mirror_overlaps(span, cut)) return {span};
  std::vector<Span> out;
  if (span.first < cut.first) out.push_back({span.first, cut.first});
  if (cut.second < span.second) out.push_back({cut.second, span.second});
  return out;
}

void free_range(store::Db& con, std::int64_t agenda_id, Instant start, Instant end) {
  // Empty or reversed ranges write nothing, so callers can pass any remainder unchecked.
  if (end <= start) return;
  Block b;
  b.start = util::iso_utc(start);
  b.end = util::iso_utc(end);
  b.title = FREE_TITLE;
  b.kind = "free";
  b.flexibility = "flexible";
  b.priority = 20;
  b.reason = FREE_REASON;
  b.consequence = FREE_CONSEQUENCE;
  insert_block(con, agenda_id, b);
}

// Clears the range for the block keep_id. Planned free and baseline blocks are cut back to what
// lies outside it, and kinds listed in displaced are retired whole. Blocks of other kinds stay as
// they are, even where they overlap the range.
void carve(store::Db& con, std::int64_t agenda_id, Instant start, Instant end, std::int64_t keep_id,
            const std::vector<std::string>& displaced) {
  const Span range{start, end};
  // The time bounds here compare stored text and only narrow the rows; the parsed spans below
  // decide the overlap. keep_id is excluded so that the block just placed is not cut by its own
  // range.
  for (const auto& r : con.query("SELECT * FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' AND id != ? "
                                 "AND end_at > ? AND start_at < ? ORDER BY start_at, id",
                                 {agenda_id, keep_id, util::iso_utc(start), util::iso_utc(end)})) {
    const std::string kind = r.get_text("kind");
    const bool displace = std::find(displaced.begin(), displaced.end(), kind) != displaced.end();
    if (!displace && kind != "free" && kind != "baseline") continue;
    const Span span{mirror_instant(r.get_text("start_at")), mirror_instant(r.get_text("end_at"))};
    if (!mirror_overlaps(span, range)) continue;
    const auto parts = _subtract(span, range);
    const std::int64_t id = r.get_int("id");
    if (displace) {
      // A displaced block keeps its row and its original times under the status 'moved'. Its parts
      // outside the range become free time, not shorter blocks of the same kind.
      con.exec("UPDATE agenda_blocks SET status = 'moved', revision = revision + 1 WHERE id = ?", {id});
      for (const auto& p : parts) free_range(con, agenda_id, p.first, p.second);
      continue;
    }
    // One row may leave two parts, so it is deleted and each part inserted anew, with the fields
    // copied from the row already read. With a range of 09:00-10:02, a baseline block of
    // 09:00-10:05 leaves three minutes, which turn free.
    con.exec("DELETE FROM agenda_blocks WHERE id = ?", {id});
    for (const auto& p : parts) {
      if (kind == "free" || p.second - p.first < MIN_BASELINE) {
        free_range(con, agenda_id, p.first, p.second);
        continue;
      }
      Block b;
      b.start = util::iso_utc(p.first);
      b.end = util::iso_utc(p.second);
      b.title = r.get_text("title");
      b.kind = kind;
      b.flexibility = r.get_text("flexibility");
      b.priority = static_cast<int>(r.opt_int("priority").value_or(20));
      b.reason = r.get_text("reason");
      b.consequence = r.get_text("consequence");
      b.source_ref = r.get_text("source_ref");
      b.expected_place = r.get_text("expected_place");
      b.goal_ref = r.get_text("goal_ref");
      b.atom_kind = r.opt_text("atom_kind");
      b.layer = r.opt_text("layer");
      b.evidence_json = r.opt_text("evidence_json");
      b.satisfies_json = r.opt_text("satisfies_json");
      insert_block(con, agenda_id, b);
    }
  }
}

// Repeating a call is harmless to the plan: a planned block with the same source_ref and kind is
// returned as it stands, without applying the new title or times and without carving again.
std::int64_t hold_stated(store::Db& con, std::int64_t agenda_id, const std::string& title, Instant start, Instant end,
                         const std::string& source_ref, const std::string& kind, const std::string& place) {
  if (auto id = con.scalar_int("SELECT id FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' "
                               "AND source_ref = ? AND kind = ? ORDER BY id LIMIT 1",
                               {agenda_id, source_ref, kind}))
    return *id;
  Block b;
  b.start = util::iso_utc(start);
  b.end = util::iso_utc(end);
  b.title = title;
  b.kind = kind;
  b.flexibility = "fixed";
  b.priority = OWNER_PRIORITY;
  b.reason = OWNER_REASON;
  b.consequence = OWNER_CONSEQUENCE;
  b.source_ref = source_ref;
  b.expected_place = place;
  // The insert comes first because carve needs the new id to spare this block.
  const std::int64_t id = insert_block(con, agenda_id, b);
  carve(con, agenda_id, start, end, id);
  return id;
}

// Turns into free time whatever part of old_span is covered neither by new_span nor by another
// block. Without new_span the whole old span is up for release: 09:00-11:00 moved to 10:00-12:00
// gives back 09:00-10:00 at most.
void fill_vacated(store::Db& con, std::int64_t agenda_id, const Span& old_span, const std::optional<Span>& new_span,
                   std::int64_t moved_id) {
  std::vector<Span> pieces = new_span ? _subtract(old_span, *new_span) : std::vector<Span>{old_span};
  for (const auto& r : con.query("SELECT start_at, end_at FROM agenda_blocks WHERE agenda_id = ? AND id != ? "
                                 "AND status IN ('planned', 'active', 'done')",
                                 {agenda_id, moved_id})) {
    const Span other{mirror_instant(r.get_text("start_at")), mirror_instant(r.get_text("end_at"))};
    // Each piece may split in two, so the list is rebuilt per block and the next block cuts what
    // is left.
    std::vector<Span> next;
    for (const auto& p : pieces)
      for (const auto& q : _subtract(p, other)) next.push_back(q);
    pieces = std::move(next);
  }
  for (const auto& p : pieces) free_range(con, agenda_id, p.first, p.second);
}

// Blank titles become "Untitled", whether they were blank from the start or only after scrubbing.
std::string _owner_title(store::Db& con, const std::string& calendar_title) {
  const auto b = calendar_title.find_first_not_of(" \t\r\n");
  const std::string t =
      b == std::string::npos ? "" : calendar_title.substr(b, calendar_title.find_last_not_of(" \t\r\n") - b + 1);
  const std::string scrubbed = t.empty() ? "" : privacy::scrub(con, t, false);
  return scrubbed.find_first_not_of(" \t\r\n") == std::string::npos ? "Untitled" : scrubbed;
}

std::int64_t _insert_owner_block(store::Db& con, std::int64_t agenda_id, const std::string& event_id,
                                 const std::string& title, Instant start, Instant end, const std::string& plan_kind) {
  Block b;
  b.start = util::iso_utc(start);
  b.end = util::iso_utc(end);
  b.title = title;
  b.kind = "intention";
  b.flexibility = "fixed";
  b.priority = OWNER_PRIORITY;
  b.reason = OWNER_REASON;
  b.consequence = OWNER_CONSEQUENCE;
  if (!plan_kind.empty()) b.atom_kind = plan_kind;
  const std::int64_t id = insert_block(con, agenda_id, b);
  con.exec("UPDATE agenda_blocks SET calendar_event_id = ? WHERE id = ?", {event_id, id});
  carve(con, agenda_id, start, end, id);
  return id;
}

std::optional<std::int64_t> _hold_block(store::Db& con, const std::string& event_id, const std::string& calendar_title,
                                        const std::string& start_text, const std::string& end_text,
                                        const std::string& local_date, const std::string& plan_kind) {
  const std::string title = _owner_title(con, calendar_title);
  // Both times are parsed before any block is changed, so an unreadable one throws while the old
  // block is still in place.
  const Instant start = mirror_instant(start_text), end = mirror_instant(end_text);
  std::string kind = plan_kind;
  if (auto found = _block_for_event(con, event_id)) {
    auto row = con.query_one("SELECT agenda_id, start_at, end_at, atom_kind FROM agenda_blocks WHERE id = ?",
                             {found->first});
    const std::int64_t agenda_id = row->get_int("agenda_id");
    // The old span has to be read before the update overwrites it, since fill_vacated needs it
    // afterwards.
    const Span old_span{mirror_instant(row->get_text("start_at")), mirror_instant(row->get_text("end_at"))};
    if (found->second == local_date) {
      // On the same date the row keeps its id, status and atom_kind; plan_kind plays no part on
      // this path.
      con.exec("UPDATE agenda_blocks SET start_at = ?, end_at = ?, title = ?, kind = 'intention', flexibility = 'fixed', "
               "reason = ?, consequence = ?, revision = revision + 1 WHERE id = ?",
               {util::iso_utc(start), util::iso_utc(end), title, OWNER_REASON, OWNER_CONSEQUENCE, found->first});
      carve(con, agenda_id, start, end, found->first);
      fill_vacated(con, agenda_id, old_span, Span{start, end}, found->first);
      return found->first;
    }
    // When the event changes date, a non-empty atom_kind on the old block takes precedence over
    // the caller's plan_kind.
    if (auto own = row->opt_text("atom_kind"); own && !own->empty()) kind = *own;
    con.exec("UPDATE agenda_blocks SET status = 'moved', revision = revision + 1 WHERE id = ?", {found->first});
    fill_vacated(con, agenda_id, old_span, std::nullopt, found->first);
  }
  auto live = live_agenda(con, local_date);
  // Without an agenda on the new date nothing is placed, but a block found earlier has already
  // been retired and its time released.
  if (!live) return std::nullopt;
  return _insert_owner_block(con, live->id, event_id, title, start, end, kind);
}

// Returns how many events needed a block inserted or adjusted; an unknown agenda id or an absent
// events table gives 0.
int impose_owner_held(store::Db& con, std::int64_t agenda_id) {
  auto date = con.scalar_text("SELECT local_date FROM agendas WHERE id = ?", {agenda_id});
  if (!date || !con.has_table("plan_calendar_events")) return 0;
  int count = 0;
  for (const auto& r : con.query("SELECT event_id, summary, start_at, end_at, atom_kind FROM plan_calendar_events "
                                 "WHERE local_date = ? AND status = 'live' AND (owner_held = 1 OR origin = 'owner') "
                                 "ORDER BY start_at, id",
                                 {*date})) {
    const std::string event_id = r.get_text("event_id");
    auto block = con.query_one("SELECT start_at, end_at, kind FROM agenda_blocks WHERE agenda_id = ? "
                               "AND calendar_event_id = ? AND status IN ('planned', 'active', 'done') "
                               "ORDER BY id DESC LIMIT 1",
                               {agenda_id, event_id});
    // Times are compared as instants, so two spellings of one moment are no change. A block that
    // differs only in title is left alone and not counted.
    if (!block) {
      _insert_owner_block(con, agenda_id, event_id, _owner_title(con, r.get_text("summary")),
                          mirror_instant(r.get_text("start_at")), mirror_instant(r.get_text("end_at")),
                          r.get_text("atom_kind"));
      ++count;
    } else if (mirror_instant(block->get_text("start_at")) != mirror_instant(r.get_text("start_at")) ||
               mirror_instant(block->get_text("end_at")) != mirror_instant(r.get_text("end_at")) ||
               block->get_text("kind") != "intention") {
      _hold_block(con, event_id, r.get_text("summary"), r.get_text("start_at"), r.get_text("end_at"), *date,
                  r.get_text("atom_kind"));
      ++count;
    }
  }
  return count;
}

}  // namespace kavio::agenda::plan_mirror
