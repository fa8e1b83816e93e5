/*
 * Moves overdue blocks of the current day into free time, replans a later day, and reverses either
 * change from a stored snapshot. replan_remaining commits its moves with a revision row, then lets
 * the planner work in a second transaction; replan_date hands today's date to it and otherwise
 * saves the planner's result in one transaction. Both keep the block lists before and after, plus
 * a random receipt if something changed, in agenda_revisions.changes. undo_revision needs that
 * receipt and an agenda still equal to the after list, and records itself in the same JSON so that
 * a repeated undo returns the first result.
 */
#include "agenda/day/replan.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "agenda/planner/day_planner.hpp"
#include "agenda/plan_records.hpp"
#include "agenda/tomorrow/planning_refresh.hpp"
#include "agenda/store.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/iso_time.hpp"
#include "util/json_values.hpp"

namespace kavio::agenda {

using util::Instant;

namespace {

util::DomainError replan_refusal(const std::string& text) { return util::DomainError("replan_refused", text); }
util::DomainError undo_refusal(const std::string& text) { return util::DomainError("undo_refused", text); }

// An unreadable stored time throws instead of getting a default, so a replan under way rolls back
// rather than moving a block to a guessed time.
Instant replan_instant(const Json& b, const char* key) {
  auto t = util::read_iso_instant(b.value(key, ""));
  if (!t) throw util::ValueError("stored time is not an instant");
  return *t;
}

// A missing, null or non-integer priority counts as 0, which sorts it behind the positive ones.
std::int64_t replan_priority(const Json& b) {
  auto it = b.find("priority");
  return it != b.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Builds the replacement for a moved block: the content comes from the old row, the times from the
// caller. The copy is marked flexible whatever the old row said, and fields not set here keep what
// a new Block starts with.
Block replan_copy(const Json& b, Instant start, Instant end) {
  Block c;
  c.start = util::iso_utc(start);
  c.end = util::iso_utc(end);
  c.title = util::text_of(b, "title");
  c.kind = util::text_of(b, "kind");
  c.flexibility = "flexible";
  c.priority = static_cast<int>(replan_priority(b));
  c.reason = util::text_of(b, "reason");
  c.consequence = util::text_of(b, "consequence");
  c.source_ref = util::text_of(b, "source_ref");
  c.expected_place = util::text_of(b, "expected_place");
  c.goal_ref = util::text_of(b, "goal_ref");
  c.atom_kind = util::optional_text(b, "atom_kind");
  c.layer = util::optional_text(b, "layer");
  c.evidence_json = util::optional_text(b, "evidence_json");
  c.satisfies_json = util::optional_text(b, "satisfies_json");
  return c;
}

// Builds the JSON that undo later relies on. A null change_receipt marks a revision that cannot be
// undone, because undo_check compares it with a non-empty string. request_binding is left out when
// absent rather than stored as null.
Json replan_snapshot(const Json& before, const Json& after, const Json& ops, const std::string& status,
                     const std::optional<std::string>& receipt, const std::optional<Json>& binding) {
  Json s = Json::object();
  s["before"] = before;
  s["after"] = after;
  s["operations"] = ops;
  s["agenda_status"] = status;
  s["change_receipt"] = receipt ? Json(*receipt) : Json(nullptr);
  if (binding) s["request_binding"] = *binding;
  return s;
}

}  // namespace

// Works in two phases. The first moves overdue blocks into free time and commits; the second runs
// the planner on the rest of the day and commits its writes together with the final snapshot. A
// conflict in the second phase returns normally with the moves kept, while a refusal in the first
// leaves nothing saved.
Json replan_remaining(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& trigger,
                      std::optional<std::int64_t> observation_id, const PlanAsk& ask, bool draft_ok,
                      const std::function<bool()>& is_cancelled, const std::optional<Json>& request_binding) {
  auto cancelled = [&] { return is_cancelled && is_cancelled(); };
  auto agenda = current_agenda(con, cfg, clock);
  const std::string status = agenda ? (*agenda)["status"].get<std::string>() : std::string();
  if (!agenda || !(status == "accepted" || (draft_ok && status == "draft"))) throw replan_refusal(NO_ACCEPTED_AGENDA);
  const std::int64_t agenda_id = (*agenda)["id"].get<std::int64_t>();
  if (plan_records::composed_day(con, agenda_id)) throw replan_refusal(COMPOSED_REPLAN);
  if (cancelled()) throw replan_refusal(REPLAN_STOPPED);

  // One clock reading serves the whole first phase, so the choice of blocks, the clipping of free
  // time and the new start times agree.
  const Instant now = clock.now();
  const std::string now_text = util::iso_utc(now);
  Json ops = Json::array();
  std::optional<std::string> receipt;
  std::int64_t revision_id = 0;
  Json before, interim;
  // 2-5 under the write lock: the moves are read and written as one.
  if (!con.in_transaction()) con.begin_immediate();
  try {
    // The agenda was read before the lock was taken, so its status is checked again here.
    const auto st = con.query_one("SELECT status FROM agendas WHERE id = ?", {agenda_id});
    if (!st || st->get_text("status") != status) throw replan_refusal(NO_ACCEPTED_AGENDA);
    before = revision_blocks(con, agenda_id);
    std::vector<Json> by_start;
    for (const auto& r : con.query("SELECT * FROM agenda_blocks WHERE agenda_id = ? ORDER BY start_at, id", {agenda_id}))
      by_start.push_back(store::row_json(r));
    std::vector<Json> candidates, free_list;
    // A candidate is a planned, non-fixed intention or suggestion whose start has been reached;
    // its end is not looked at. At 14:00 both 13:00 to 13:45 and 13:30 to 14:30 are candidates.
    // Reclaimable blocks that end after now supply the space.
    for (const auto& b : by_start) {
      const std::string kind = util::text_of(b, "kind");
      if (util::text_of(b, "status") != "planned") continue;
      if ((kind == "intention" || kind == "suggestion") && util::text_of(b, "flexibility") != "fixed" &&
          replan_instant(b, "start_at") <= now)
        candidates.push_back(b);
      else if (reclaimable(b) && replan_instant(b, "end_at") > now)
        free_list.push_back(b);
    }
    // The sort is stable and the rows come ordered by start, so among equal priorities the earlier
    // block picks its space first.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Json& a, const Json& b) { return replan_priority(a) > replan_priority(b); });
    for (const auto& c : candidates) {
      const std::int64_t id = c["id"].get<std::int64_t>();
      const auto duration = replan_instant(c, "end_at") - replan_instant(c, "start_at");
      std::optional<std::size_t> slot;
      // First fit: the earliest free block with enough time left wins, counted from now if it has
      // already begun. At 14:00 a free block from 13:30 to 15:00 offers 60 minutes, so a 45-minute
      // block fits and a 90-minute one looks further.
      for (std::size_t i = 0; i < free_list.size(); ++i) {
        const Instant s = std::max(replan_instant(free_list[i], "start_at"), now);
        if (replan_instant(free_list[i], "end_at") - s >= duration) {
          slot = i;
          break;
        }
      }
      // The old row is kept and marked moved even if no space was found; such a block is reported
      // as deferred and gets no replacement.
      con.exec("UPDATE agenda_blocks SET status = 'moved', revision = revision + 1 WHERE id = ?", {id});
      if (!slot) {
        ops.push_back(Json{{"block_id", id}, {"change", "deferred_no_space"}});
        continue;
      }
      const Json s = free_list[*slot];
      const Instant start = std::max(replan_instant(s, "start_at"), now), slot_end = replan_instant(s, "end_at");
      // The free row gives way to the new block and, if time is left, a smaller free row. A
      // 45-minute block put into 14:00 to 15:00 becomes 14:00 to 14:45, with 14:45 to 15:00 free
      // again.
      con.exec("DELETE FROM agenda_blocks WHERE id = ?", {s["id"].get<std::int64_t>()});
      const std::int64_t new_id = insert_block(con, agenda_id, replan_copy(c, start, start + duration));
      if (start + duration < slot_end) {
        const auto [reason, consequence] = free_remainder_text(s);
        Block f = block_of(util::iso_utc(start + duration), util::iso_utc(slot_end), FREE_TITLE, "free", "flexible",
                           20, reason, consequence);
        const std::int64_t fid = insert_block(con, agenda_id, f);
        // The remainder takes over the same list position, so the list stays in start order and a
        // later candidate can still use the time. It carries the members the next pass reads,
        // including the id needed to delete its row.
        Json rest = Json::object();
        rest["id"] = fid;
        rest["start_at"] = f.start;
        rest["end_at"] = f.end;
        rest["kind"] = "free";
        rest["reason"] = reason;
        rest["consequence"] = consequence;
        free_list[*slot] = rest;
      } else {
        free_list.erase(free_list.begin() + static_cast<std::ptrdiff_t>(*slot));
      }
      ops.push_back(Json{{"block_id", id}, {"change", "moved"}, {"new_block_id", new_id},
                         {"new_start", util::iso_utc(start)}});
    }
    interim = revision_blocks(con, agenda_id);
    // Last chance to stop with nothing saved: the throw rolls back the moves made above.
    if (cancelled()) throw replan_refusal(REPLAN_STOPPED_UNSAVED);
    // A receipt exists only if the blocks differ, so a pass that moved nothing offers no undo at
    // this point.
    if (interim != before) receipt = util::random_hex(32);
    // The row is inserted even when nothing moved, because the second phase fills in its final
    // rationale and snapshot by id. Until there is a receipt the request binding is withheld, so
    // revisions_bound_to does not find a revision that changed nothing.
    con.exec("INSERT INTO agenda_revisions(agenda_id, created_at, trigger, rationale, changes, observation_id) "
             "VALUES (?, ?, ?, ?, ?, ?)",
             {agenda_id, now_text, trigger, REPLAN_INTERIM_RATIONALE,
              replan_snapshot(before, interim, ops, status, receipt, receipt ? request_binding : std::nullopt).dump(),
              observation_id});
    revision_id = con.last_insert_rowid();
    // Committing here ends the write transaction before plan_day starts and lets the moves outlast
    // a conflict in the planner.
    con.commit();
  } catch (...) {
    con.rollback();
    throw;
  }

  // The boundary check, under the planner's write lock.
  bool hook_ran = false, hook_equal = false;
  // Confirms that the agenda is still as the first phase left it. It opens a transaction if there
  // is none, so the comparison and the writes that follow happen under one lock. Its two flags are
  // set before the throw because the conflict handler reads them.
  auto boundary = [&] {
    hook_ran = true;
    if (!con.in_transaction()) con.begin_immediate();
    const auto st = con.query_one("SELECT status FROM agendas WHERE id = ?", {agenda_id});
    hook_equal = revision_blocks(con, agenda_id) == interim;
    if (cancelled() || !hook_equal || !st || st->get_text("status") != status)
      throw day_planner::PlanConflict(REPLAN_BOUNDARY_CONFLICT);
  };
  Json result = Json::object();
  result["agenda_id"] = agenda_id;
  result["revision_id"] = revision_id;
  day_planner::PlanResult planned;
  try {
    day_planner::PlanOptions opts;
    opts.ask = ask;
    // The planner leaves its writes uncommitted, so they are saved together with the updated
    // revision row or not at all.
    opts.commit = false;
    opts.before_write = boundary;
    opts.is_cancelled = is_cancelled;
    planned = day_planner::plan_day(con, cfg, clock, agenda_id, "remaining", opts);
    // A planner that returned without calling the hook still needs the check, which also opens the
    // transaction for the updates below.
    if (!hook_ran) boundary();
  } catch (const day_planner::PlanConflict& e) {
    // The moves stay; the planner's pass does not.
    con.rollback();
    // The first phase's receipt is returned only if the boundary saw the blocks unchanged. After
    // another edit they no longer equal the saved after list, and undo would refuse that receipt.
    result["change_receipt"] = hook_ran && hook_equal && receipt ? Json(*receipt) : Json(nullptr);
    result["rationale"] = e.what();
    result["changes"] = ops;
    return result;
  } catch (...) {
    con.rollback();
    throw;
  }
  try {
    // A planner pass that wrote nothing adds no operation, so an empty list really means that
    // neither phase did anything.
    if (planned.written > 0)
      ops.push_back(Json{{"change", "planned_remaining"}, {"written", planned.written},
                         {"evidence_refs", planned.evidence_refs}, {"intent_status", planned.intent_status},
                         {"capacity_status", planned.capacity_status}});
    const std::string rationale = ops.empty() ? REPLAN_NOTHING_RATIONALE : REPLAN_RATIONALE;
    const Json after = revision_blocks(con, agenda_id);
    // The comparison goes back to the blocks before the first phase. If both phases together
    // restored that state the receipt is dropped; if the first moved nothing but the planner
    // wrote, one is created now. Otherwise the receipt committed earlier stays valid.
    if (after == before) receipt.reset();
    else if (!receipt) receipt = util::random_hex(32);
    // The stored snapshot now runs from before the moves to after the planner, so one undo
    // reverses both phases.
    con.exec("UPDATE agenda_revisions SET rationale = ?, changes = ? WHERE id = ?",
             {rationale, replan_snapshot(before, after, ops, status, receipt, request_binding).dump(), revision_id});
    con.exec("UPDATE agendas SET updated_at = ? WHERE id = ?", {util::iso_utc(clock.now()), agenda_id});
    con.commit();
    result["change_receipt"] = receipt ? Json(*receipt) : Json(nullptr);
    result["rationale"] = rationale;
    result["changes"] = ops;
    return result;
  } catch (...) {
    con.rollback();
    throw;
  }
}

// Replans a whole later day, draft or accepted, in a single saving transaction. Unlike
// replan_remaining it turns a planner conflict into a refusal, because there are no earlier moves
// to keep.
Json replan_date(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& for_date,
                 const PlanAsk& ask, const std::function<bool()>& is_cancelled,
                 const std::optional<Json>& request_binding,
                 const std::function<bool(const std::string&)>& evidence_ok) {
  auto cancelled = [&] { return is_cancelled && is_cancelled(); };
  parse_local_date(for_date);
  const std::string today = local_date_of(clock.now(), configured_zone(cfg));
  // Today goes through replan_remaining with draft_ok false, so a draft for today is refused
  // although a draft for a later day is accepted.
  if (for_date == today)
    return replan_remaining(con, cfg, clock, REVISE_TRIGGER, std::nullopt, ask, false, is_cancelled, request_binding);
  // Dates are compared as text, which follows calendar order for fixed-width year-month-day
  // strings: 2031-02-09 sorts before 2031-02-10.
  if (for_date < today) throw replan_refusal(REVISE_PAST);
  auto agenda = agenda_for_date(con, for_date);
  auto live = [](const std::optional<Json>& a) {
    return a && ((*a)["status"] == "draft" || (*a)["status"] == "accepted");
  };
  if (!live(agenda)) throw replan_refusal(REVISE_NO_PLAN);
  if (cancelled()) throw replan_refusal(REPLAN_STOPPED);
  const std::int64_t agenda_id = (*agenda)["id"].get<std::int64_t>();
  // Reconciliation may change blocks itself. It is finished and committed before the before list
  // is read, so an undo does not reverse it.
  reconcile_timezone(con, cfg, clock, agenda_id);
  planning_refresh::reconcile(con, cfg, clock, for_date);
  if (con.in_transaction()) con.commit();
  // Reconciliation may also have replaced or closed the agenda, so the row is read again and must
  // still be the same one and live.
  agenda = agenda_for_date(con, for_date);
  if (!live(agenda) || (*agenda)["id"].get<std::int64_t>() != agenda_id) throw replan_refusal(REVISE_NO_PLAN);
  const std::string status = (*agenda)["status"].get<std::string>();
  const Json before = revision_blocks(con, agenda_id);
  // Passed to the planner as its check before writing: status and blocks must still equal what was
  // read above. Otherwise the plan rests on outdated blocks and is discarded.
  auto guard = [&] {
    if (!con.in_transaction()) con.begin_immediate();
    const auto st = con.query_one("SELECT status FROM agendas WHERE id = ?", {agenda_id});
    if (cancelled() || !st || st->get_text("status") != status || revision_blocks(con, agenda_id) != before)
      throw day_planner::PlanConflict(REVISE_CONFLICT);
  };
  try {
    day_planner::PlanOptions opts;
    opts.ask = ask;
    opts.commit = false;
    opts.interactive = true;
    opts.whole_day = true;
    opts.before_write = guard;
    opts.evidence_ok = evidence_ok;
    opts.is_cancelled = is_cancelled;
    const auto planned = day_planner::plan_day(con, cfg, clock, agenda_id, "future", opts);
    // If the planner left no transaction open, the guard runs here to open one and check the
    // agenda before the snapshot is taken.
    if (!con.in_transaction()) guard();
    if (cancelled()) throw day_planner::PlanConflict(REPLAN_STOPPED_UNSAVED);
    const auto plan = agenda_for_date(con, for_date);
    // Clashes are worked out on the agenda as the planner left it, and before the after list is
    // read. They are appended to the operations for the caller.
    const std::vector<Json> clashes = plan ? planning_refresh::rearrange_clashes(con, clock, *plan, true)
                                           : std::vector<Json>{};
    const Json after = revision_blocks(con, agenda_id);
    const bool changed = after != before;
    std::optional<std::string> receipt;
    if (changed) receipt = util::random_hex(32);
    Json ops = Json::array();
    // This entry is recorded even with nothing written, so its status and reason codes can explain
    // an unchanged plan.
    ops.push_back(Json{{"change", "planned_future"}, {"written", planned.written}, {"guessed", planned.guessed},
                       {"evidence_refs", planned.evidence_refs}, {"status", planned.effective_status()},
                       {"reason_codes", planned.reason_codes}});
    for (const auto& c : clashes) ops.push_back(c);
    const std::string rationale = changed ? REVISE_RATIONALE : REVISE_NOTHING;
    const std::string now = util::iso_utc(clock.now());
    con.exec("INSERT INTO agenda_revisions(agenda_id, created_at, trigger, rationale, changes) VALUES (?, ?, ?, ?, ?)",
             {agenda_id, now, REVISE_TRIGGER, rationale,
              replan_snapshot(before, after, ops, status, receipt, request_binding).dump()});
    const std::int64_t revision_id = con.last_insert_rowid();
    // The revision row is inserted either way, but the agenda's own timestamp moves only when its
    // blocks did.
    if (changed) con.exec("UPDATE agendas SET updated_at = ? WHERE id = ?", {now, agenda_id});
    con.commit();
    return Json{{"agenda_id", agenda_id}, {"revision_id", revision_id},
                {"change_receipt", receipt ? Json(*receipt) : Json(nullptr)}, {"rationale", rationale},
                {"changes", ops}};
  } catch (const day_planner::PlanConflict& e) {
    con.rollback();
    throw replan_refusal(e.what());
  } catch (...) {
    con.rollback();
    throw;
  }
}

// A non-blank kavio_calendar setting answers true for every agenda without a query. Otherwise a
// calendar action in one of the listed states must name this agenda in its sources. The match is
// on the whole element, so agenda:12 is not found in agenda:123.
bool revision_has_calendar_effect(store::Db& con, const Json& cfg, std::int64_t agenda_id) {
  auto cals = cfg.find("calendars");
  if (cals != cfg.end() && cals->is_object()) {
    auto k = cals->find("kavio_calendar");
    if (k != cals->end() && k->is_string()) {
      const std::string v = k->get<std::string>();
      if (v.find_first_not_of(" \t\r\n") != std::string::npos) return true;
    }
  }
  // A whole JSON element of source_refs, never a part of one.
  return con
      .scalar_int("SELECT 1 FROM action_outbox o WHERE o.action_type LIKE 'calendar.%' "
                  "AND o.status IN ('proposed', 'approved', 'executing', 'executed', 'failed') "
                  "AND json_valid(o.source_refs) AND json_type(o.source_refs) = 'array' "
                  "AND EXISTS (SELECT 1 FROM json_each(o.source_refs) e WHERE e.type = 'text' AND e.value = ?) LIMIT 1",
                  {"agenda:" + std::to_string(agenda_id)})
      .has_value();
}

namespace {

// What undo_check learned, handed on so that undo_revision need not read it twice. The pointers in
// was lead into current and parsed_before, so neither may be changed while they are in use.
struct UndoRead {
  Json changes;
  std::string agenda_status;
  Json current;   // the agenda's blocks as the check read them, inside the undo's transaction
  // Read in pieces (undo_pieces): `changes` then holds every member but
  // "before" and "after", `text` is the stored text, and `was` the blocks of
  // "before" by id (an unchanged one points into `current`).
  bool pieces = false;
  std::string text;
  // Held by pointer so that a block keeps its address when the vector grows or is moved, which the
  // pointers in was depend on.
  std::vector<std::unique_ptr<Json>> parsed_before;
  std::map<std::int64_t, const Json*> was;
};

// The end of the JSON value that starts at `at`, found by its brackets and
// quotes alone (what lies inside is checked by whoever reads it); npos when
// the text ends first.
std::size_t undo_value_end(std::string_view text, std::size_t at) {
  // Counts open brackets; the value ends where the count returns to zero. For [1,{"a":2}], read
  // from position 0 the result is 11, the position of the comma after the list.
  int depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // Brackets and commas inside a string do not count. A backslash skips the next character, so
      // an escaped quote does not end the string.
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      if (i >= text.size()) return std::string_view::npos;
      if (depth == 0) return i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;   // the end of a bare value in a list or object
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ':')) {
      return i;
    }
  }
  return depth == 0 ? text.size() : std::string_view::npos;
}

// The elements of a list's text written without spaces; false for another text.
bool undo_elements(std::string_view list, std::vector<std::string_view>& out) {
  // An empty list succeeds with no elements. An empty element, as in [,1], or text after the
  // closing bracket fails, which sends the caller to the full parse.
  if (list.size() < 2 || list.front() != '[' || list.back() != ']') return false;
  std::size_t at = 1;
  if (list.size() == 2) return true;
  for (;;) {
    const std::size_t end = undo_value_end(list, at);
    if (end == std::string_view::npos || end == at || end >= list.size()) return false;
    out.push_back(list.substr(at, end - at));
    if (list[end] == ']') return end + 1 == list.size();
    if (list[end] != ',') return false;
    at = end + 1;
  }
}

// A stored revision read without parsing its two block lists whole: true when
// the text is exactly what dump() writes for its value and "after" is, byte
// for byte, the blocks as they are now; then only the members beside the lists
// and the blocks of "before" that differ from the current ones are parsed, and
// `read` holds what the whole parse would have given. False, with `read`
// unchanged, for any other text: the caller parses it whole.
bool undo_pieces(const std::string& text, const Json& current, UndoRead& read) {
  const std::string_view t(text);
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return false;
  std::vector<std::pair<std::string_view, std::string_view>> members;
  for (std::size_t at = 1;;) {
    if (t[at] != '"') return false;
    const std::size_t key_end = t.find('"', at + 1);
    if (key_end == std::string_view::npos || key_end + 1 >= t.size() || t[key_end + 1] != ':') return false;
    const std::string_view key = t.substr(at + 1, key_end - at - 1);
    // Keys must be plain printable characters without escapes, so the raw text between the quotes
    // is the key itself and needs no decoding.
    for (const char c : key)
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    // A repeated key would be merged by a full parse, so this text would not match what dump()
    // writes.
    for (const auto& m : members)
      if (m.first == key) return false;
    const std::size_t value_at = key_end + 2;
    const std::size_t end = undo_value_end(t, value_at);
    if (end == std::string_view::npos || end == value_at || end >= t.size()) return false;
    members.emplace_back(key, t.substr(value_at, end - value_at));
    if (end + 1 == t.size()) break;
    if (t[end] != ',') return false;
    at = end + 1;
  }
  std::string_view before, after;
  bool has_before = false, has_after = false;
  Json rest = Json::object();
  for (const auto& [key, value] : members) {
    if (key == "before") {
      before = value;
      has_before = true;
    } else if (key == "after") {
      after = value;
      has_after = true;
    } else {
      Json v = Json::parse(value);
      // Writing the value out again must give the same bytes. Different spacing or another number
      // form sends the text to the full parse.
      if (v.dump() != value) return false;
      rest[std::string(key)] = std::move(v);
    }
  }
  if (!has_before || !has_after) return false;
  // "after" as the current blocks' own text: equal text, equal blocks.
  std::vector<std::string> now_text;
  now_text.reserve(current.size());
  std::size_t now_size = 2;
  for (const auto& b : current) {
    now_text.push_back(b.dump());
    now_size += now_text.back().size() + 1;
  }
  // Compares lengths before contents. Blocks of 10 and 20 characters make now_size 2 + 11 + 21 =
  // 34, and their list is 33 long: two brackets, one comma and 30 characters. An empty list has no
  // comma to correct for, hence the extra 1. This match also keeps the indexing below within the
  // text.
  if (after.size() + 1 != now_size + (current.empty() ? 1 : 0)) return false;
  std::size_t at = 1;
  if (after.front() != '[' || after.back() != ']') return false;
  for (std::size_t i = 0; i < now_text.size(); ++i) {
    if (i && after[at++] != ',') return false;
    if (after.compare(at, now_text[i].size(), now_text[i]) != 0) return false;
    at += now_text[i].size();
  }
  if (at + 1 != after.size()) return false;
  std::vector<std::string_view> elements;
  if (!undo_elements(before, elements)) return false;
  // The keys are views into now_text and the values point into current, so both must stay as they
  // are while the map is used.
  std::map<std::string_view, const Json*> unchanged;
  for (std::size_t i = 0; i < now_text.size(); ++i) unchanged.emplace(now_text[i], &current[i]);
  std::vector<std::unique_ptr<Json>> parsed;
  std::map<std::int64_t, const Json*> was;
  for (const auto& e : elements) {
    // An element with the same bytes as a current block is that block, so it is pointed to instead
    // of parsed.
    if (auto u = unchanged.find(e); u != unchanged.end()) {
      was[(*u->second)["id"].get<std::int64_t>()] = u->second;
      continue;
    }
    auto b = std::make_unique<Json>(Json::parse(e));
    // A changed block needs an integer id to be matched by, and must also reproduce its own text.
    if (!b->is_object() || !b->contains("id") || !(*b)["id"].is_number_integer() || b->dump() != e) return false;
    was[(*b)["id"].get<std::int64_t>()] = b.get();
    parsed.push_back(std::move(b));
  }
  // Everything is built in locals and handed over only now, so a failure or an exception above
  // leaves read as it was.
  read.changes = std::move(rest);
  read.pieces = true;
  read.text = text;
  read.parsed_before = std::move(parsed);
  read.was = std::move(was);
  return true;
}

// The stored text with the undo's record added, as dump() writes it.
std::string undo_recorded(UndoRead& read, const Json& undo) {
  if (!read.pieces) {
    read.changes["undo"] = undo;
    return read.changes.dump();
  }
  // Replaces the closing brace: {"a":1} becomes {"a":1,"undo":{...}}. This equals a full dump
  // because the ordered object puts a new key last, the member list is not empty, and the caller
  // has already returned if an undo is present.
  std::string out = read.text;
  out.pop_back();
  out += ",\"undo\":";
  out += undo.dump();
  out += '}';
  return out;
}

// Steps 2 and 4 to 6 of undo: the revision read, or the refusal.
std::optional<std::string> undo_check(store::Db& con, const Json& cfg, std::int64_t agenda_id,
                                      std::int64_t revision_id, const std::string& receipt, UndoRead& read) {
  // Returns the refusal text, or nothing when the undo may go ahead or was already done; callers
  // tell those two apart by the undo member in read.changes.
  if (receipt.empty()) return std::string(UNDO_NEEDS_RECEIPT);
  auto r = con.query_one("SELECT r.changes, a.status FROM agenda_revisions r JOIN agendas a ON a.id = r.agenda_id "
                         "WHERE r.id = ? AND r.agenda_id = ?",
                         {revision_id, agenda_id});
  if (!r) return std::string(UNDO_RECEIPT_MISMATCH);
  const std::string text = r->get_text("changes");
  read.agenda_status = r->get_text("status");
  // The two block lists are most of the text, and an undo touches only the
  // blocks the replan changed: the pieces are read first, the whole text
  // only when they do not match the agenda as it is now. The current blocks
  // are read first for that, as the whole read reads them after its checks.
  const auto newest = con.scalar_int("SELECT MAX(id) FROM agenda_revisions WHERE agenda_id = ?", {agenda_id});
  read.current = revision_blocks(con, agenda_id);
  bool pieces = false;
  // A parse error in the piecewise read is no refusal, just a reason to parse the whole text.
  try {
    pieces = undo_pieces(text, read.current, read);
  } catch (const std::exception&) {
    pieces = false;
  }
  if (!pieces) {
    try {
      read.changes = Json::parse(text);
    } catch (const std::exception&) {
      read.changes = nullptr;
    }
  }
  // Unparsable changes became null and fail here too. A wrong receipt gets the same answer as a
  // missing revision.
  if (!read.changes.is_object() || !read.changes.contains("change_receipt") ||
      read.changes["change_receipt"] != Json(receipt))
    return std::string(UNDO_RECEIPT_MISMATCH);
  // This comes before the newest and unchanged checks, so repeating a finished undo still succeeds
  // after later replans or edits.
  if (read.changes.contains("undo")) return std::nullopt;
  const Json& current = read.current;
  // Undo is limited to the newest revision of an agenda that is still live, with the status it had
  // then and exactly the blocks the revision left. After a piecewise read the last point is
  // already proved.
  if (newest != revision_id || read.changes.value("agenda_status", Json()) != Json(read.agenda_status) ||
      (read.agenda_status != "draft" && read.agenda_status != "accepted") ||
      (!pieces && (!read.changes.contains("after") || read.changes["after"] != current)))
    return std::string(UNDO_CHANGED);
  if (revision_has_calendar_effect(con, cfg, agenda_id)) return std::string(UNDO_CALENDAR);
  std::map<std::int64_t, const Json*> was, now;
  // A copy of the list when it is one, or none: `was` points into it below.
  const Json before = !pieces && read.changes.contains("before") && read.changes["before"].is_array()
                          ? read.changes["before"]
                          : Json::array();
  if (pieces) was = read.was;
  for (const auto& b : before)
    if (b.contains("id") && b["id"].is_number_integer()) was[b["id"].get<std::int64_t>()] = &b;
  for (const auto& b : current) now[b["id"].get<std::int64_t>()] = &b;
  // Fixed blocks and blocks tied to a calendar event may not be altered by an undo. A null or
  // empty event id counts as no tie.
  auto touched = [](const Json* b) {
    if (!b) return false;
    if (b->value("flexibility", Json("")) == Json("fixed")) return true;
    auto c = b->find("calendar_event_id");
    return c != b->end() && !c->is_null() && !(c->is_string() && c->get<std::string>().empty());
  };
  // The union of both id sets brings in blocks that the replan added or removed as well as those
  // it changed.
  std::map<std::int64_t, bool> ids;
  for (const auto& [id, b] : was) ids[id] = true;
  for (const auto& [id, b] : now) ids[id] = true;
  for (const auto& [id, _] : ids) {
    const Json* a = was.count(id) ? was[id] : nullptr;
    const Json* b = now.count(id) ? now[id] : nullptr;
    // Identical blocks are passed over, so a fixed block that the replan left alone does not stop
    // the undo.
    if (a && b && *a == *b) continue;
    if (touched(a) || touched(b)) return std::string(UNDO_FIXED);
  }
  return std::nullopt;
}

// Integers are tested before general numbers, because is_number is true for both and would bind
// ids and counts as doubles. Lists and objects are stored as their JSON text.
store::Param undo_param(const Json& v) {
  if (v.is_null()) return nullptr;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return static_cast<long long>(v.get<std::int64_t>());
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

// A trial run of the undo check that writes nothing and takes no lock of its own. The answer can
// be outdated by the time of the undo, so undo_revision checks again inside its transaction.
std::optional<std::string> undo_blocker(store::Db& con, const Json& cfg, std::int64_t agenda_id,
                                        std::int64_t revision_id, const std::string& change_receipt) {
  UndoRead read;
  return undo_check(con, cfg, agenda_id, revision_id, change_receipt, read);
}

// json() strips spacing but keeps the order of keys, so a binding has to be passed with its keys
// in the stored order. The limit of two still lets a caller tell a single match from several.
std::vector<std::int64_t> revisions_bound_to(store::Db& con, const Json& request_binding) {
  std::vector<std::int64_t> out;
  // Compared as JSON values, so a binding inside another value never matches.
  for (const auto& r : con.query("SELECT id FROM agenda_revisions WHERE json_valid(changes) AND "
                                 "json_type(changes) = 'object' AND (changes -> '$.request_binding') IS NOT NULL AND "
                                 "json(changes -> '$.request_binding') = json(?) ORDER BY id LIMIT 2",
                                 {request_binding.dump()}))
    out.push_back(r.get_int("id"));
  return out;
}

// Returns what undo_revision needs, or nothing if it would refuse at this moment. A revision
// already undone also gives nothing, although undo_blocker reports no obstacle for it.
std::optional<Json> undo_reference(store::Db& con, const Json& cfg, std::int64_t revision_id) {
  auto r = con.query_one("SELECT agenda_id, changes FROM agenda_revisions WHERE id = ?", {revision_id});
  if (!r) return std::nullopt;
  Json changes;
  try {
    changes = Json::parse(r->get_text("changes"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!changes.is_object() || changes.contains("undo")) return std::nullopt;
  const auto receipt = changes.find("change_receipt");
  if (receipt == changes.end() || !receipt->is_string() || receipt->get<std::string>().empty()) return std::nullopt;
  const std::int64_t agenda_id = r->get_int("agenda_id");
  if (undo_blocker(con, cfg, agenda_id, revision_id, receipt->get<std::string>())) return std::nullopt;
  Json out = Json::object();
  out["agenda_id"] = agenda_id;
  out["revision_id"] = revision_id;
  out["change_receipt"] = *receipt;
  return out;
}

// Puts the agenda's blocks back to the before list, touching only rows that differ. The check, the
// restored rows and the record of the undo share one immediate transaction, so the agenda cannot
// change between the check and the writes.
Json undo_revision(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                   std::int64_t revision_id, const std::string& change_receipt) {
  if (change_receipt.empty() || con.in_transaction()) throw undo_refusal(UNDO_NEEDS_RECEIPT);
  con.begin_immediate();
  try {
    UndoRead read;
    if (auto refusal = undo_check(con, cfg, agenda_id, revision_id, change_receipt, read)) throw undo_refusal(*refusal);
    // Already undone: the stored result is returned and no row is written.
    if (read.changes.contains("undo")) {
      con.commit();
      return read.changes["undo"];
    }
    // The column list comes from the live table, so the statements cover all of its columns. One
    // that the snapshot lacks is bound as null.
    std::vector<std::string> cols;
    for (const auto& c : con.query("SELECT name FROM pragma_table_info('agenda_blocks') ORDER BY cid"))
      cols.push_back(c.get_text("name"));
    std::map<std::int64_t, const Json*> was, now;
    if (read.pieces) was = read.was;
    else
      for (const auto& b : read.changes["before"]) was[b["id"].get<std::int64_t>()] = &b;
    for (const auto& b : read.current) now[b["id"].get<std::int64_t>()] = &b;
    std::map<std::int64_t, bool> ids;
    for (const auto& [id, b] : was) ids[id] = true;
    for (const auto& [id, b] : now) ids[id] = true;
    // The update leaves out id and agenda_id, since the row is found by id. The insert names every
    // column, so a deleted block returns under its old id.
    std::string set_sql, ins_cols, ins_vals;
    for (const auto& c : cols) {
      if (c == "id" || c == "agenda_id") continue;
      set_sql += (set_sql.empty() ? "" : ", ") + ("\"" + c + "\" = ?");
    }
    for (const auto& c : cols) {
      ins_cols += (ins_cols.empty() ? "" : ", ") + ("\"" + c + "\"");
      ins_vals += ins_vals.empty() ? "?" : ", ?";
    }
    // Each statement is prepared once, at its first row: a replan moves many
    // blocks, and preparing the wide update anew for each was most of an undo.
    std::optional<store::Stmt> del, upd, ins;
    // The SQL text matters only on the first call for a given statement; later calls reset it and
    // bind new values. Each holder must therefore be used with one text.
    auto run = [&](std::optional<store::Stmt>& st, const std::string& sql, const std::vector<store::Param>& p) {
      if (!st) st.emplace(con.prepare(sql));
      else st->reset();
      st->bind_all(p);
      st->run();
    };
    std::int64_t restored = 0;
    // Blocks found only now are deleted, changed ones updated, and missing ones inserted. If a
    // replan marked 5 as moved, deleted free block 6 and added 9 and 10, the undo updates 5,
    // inserts 6, deletes 9 and 10, and counts 4 restored.
    for (const auto& [id, _] : ids) {
      const auto a = was.find(id), b = now.find(id);
      const bool in_before = a != was.end(), in_now = b != now.end();
      if (in_before && in_now && *a->second == *b->second) continue;
      ++restored;
      if (!in_before) {
        run(del, "DELETE FROM agenda_blocks WHERE id = ?", {id});
      } else if (in_now) {
        // Values must follow the column order of set_sql, with the id last for the WHERE clause.
        std::vector<store::Param> p;
        for (const auto& c : cols)
          if (c != "id" && c != "agenda_id") p.push_back(undo_param(a->second->value(c, Json())));
        p.push_back(id);
        run(upd, "UPDATE agenda_blocks SET " + set_sql + " WHERE id = ?", p);
      } else {
        std::vector<store::Param> p;
        for (const auto& c : cols) p.push_back(undo_param(a->second->value(c, Json())));
        run(ins, "INSERT INTO agenda_blocks(" + ins_cols + ") VALUES (" + ins_vals + ")", p);
      }
    }
    Json undo = Json::object();
    undo["agenda_id"] = agenda_id;
    undo["undone_revision_id"] = revision_id;
    undo["change_receipt"] = change_receipt;
    undo["restored_blocks"] = restored;
    undo["undone_at"] = util::iso_utc(clock.now());
    undo["external_action_executed"] = false;
    // No new revision is added: the record goes into the undone one, in the same commit as the
    // blocks, so a later call finds both or neither.
    con.exec("UPDATE agenda_revisions SET changes = ? WHERE id = ?", {undo_recorded(read, undo), revision_id});
    con.exec("UPDATE agendas SET updated_at = ? WHERE id = ?", {util::iso_utc(clock.now()), agenda_id});
    con.commit();
    return undo;
  } catch (...) {
    con.rollback();
    throw;
  }
}

// Looks up the newest revision of the current agenda and its stored receipt. An agenda without
// revisions, or a newest one without a receipt, is refused rather than passing to an older
// revision.
Json undo_last_revision(store::Db& con, const Json& cfg, const util::Clock& clock) {
  auto agenda = current_agenda(con, cfg, clock);
  if (!agenda) throw undo_refusal("no agenda available");
  const std::int64_t agenda_id = (*agenda)["id"].get<std::int64_t>();
  auto r = con.query_one("SELECT id, changes FROM agenda_revisions WHERE agenda_id = ? ORDER BY id DESC LIMIT 1",
                         {agenda_id});
  if (!r) throw undo_refusal("no replan to undo");
  Json changes;
  try {
    changes = Json::parse(r->get_text("changes"));
  } catch (const std::exception&) {
  }
  const std::string receipt = changes.is_object() ? util::text_of(changes, "change_receipt") : std::string();
  if (receipt.empty()) throw undo_refusal("latest replan has no verified reversible snapshot");
  // These reads were made outside a transaction. If a newer revision appears in between, the check
  // in undo_revision refuses this one.
  return undo_revision(con, cfg, clock, agenda_id, r->get_int("id"), receipt);
}

}  // namespace kavio::agenda
