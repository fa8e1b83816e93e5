/*
 * Turns a document case the owner has chosen into a durable work item, either parked or ready at
 * once, and carries it through to a checked document. Admission ties the item to the case's
 * version and to a digest of its scope; the later steps compare both again, so a changed case
 * cannot be worked under an old choice. Resuming wakes a parked item, and each round first cancels
 * items that are past their deadline or have lost their basis, then claims at most one. An attempt
 * finishes only with a current artifact; otherwise it goes back for retry. Other queries here
 * report which cases and source nodes such items already occupy.
 */
#include "responsibility/parked_work.hpp"

#include <algorithm>

#include "llm/caretaker_judgement.hpp"
#include "responsibility/responsibility.hpp"
#include "responsibility/responsibility_work.hpp"
#include "responsibility/source_review.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/errors.hpp"
#include "util/json_values.hpp"
#include "work/work_scheme.hpp"

namespace kavio::parked_work {

using nlohmann::ordered_json;
using store::Db;

namespace {

// Parsing runs without exceptions, so missing, malformed or non-object text all give an empty
// object and callers can read keys from it directly.
ordered_json pw_object(const ordered_json& row, const char* key) {
  const ordered_json v = ordered_json::parse(util::text_of(row, key), nullptr, false);
  return v.is_object() ? v : ordered_json::object();
}

// The kind is part of the lookup, so the id of another sort of work item reads as absent.
std::optional<ordered_json> pw_row(Db& con, std::int64_t work_id) {
  const auto r = con.query_one("SELECT * FROM work_items WHERE id = ? AND kind = ?", {work_id, KIND});
  if (!r) return std::nullopt;
  return store::row_json(*r);
}

// Counts only attempts after the mark kept in the contract. With `retry_after_attempt` 40,
// attempts with rowids 41 and 42 count as two; without a mark all of the item's attempts count.
std::int64_t pw_attempts_since_wake(Db& con, const ordered_json& row) {
  const std::int64_t id = util::optional_int(row, "id").value_or(0);
  const std::int64_t after = util::optional_int(pw_object(row, "contract"), "retry_after_attempt").value_or(0);
  return con.scalar_int("SELECT COUNT(*) FROM work_attempts WHERE work_id = ? AND rowid > ?", {id, after}).value_or(0);
}

// Retry-pending reasons whose wake time a timed document retry owns.
bool pw_timed_retry(const ordered_json& c, const std::string& now) {
  const ordered_json result = c.value("result", ordered_json());
  const std::string reason = result.is_object() ? util::text_of(result, "reason") : "";
  const std::string state = util::text_of(c, "state");
  // Held back whatever its wake time, even when none is set.
  if (state == "waiting_evidence" && reason == "invalid_preparation") return true;
  const std::string wake = util::text_of(c, "next_wakeup");
  // Times are compared as text, which works because they share one UTC format. A wake time equal
  // to `now` no longer holds the case back.
  return state == "pending" && !wake.empty() && wake > now &&
         (reason == "preparation_retry_pending" || reason == "preparation_validation_retry_pending");
}

// The case's evidence may be used by proactive work: every reference passes
// the proactive grants (an empty list does).
bool pw_provenance_allowed(Db& con, const util::Clock& clock, const ordered_json& c) {
  return llm::caretaker::proactive_reads_allowed(con, util::text_list(c.value("evidence", ordered_json::array())),
                                                 &clock);
}

// Twenty characters is the length of "2026-06-01T08:00:00Z". Fractions or offsets are refused
// because deadlines are later compared as text, where a different shape would sort wrongly.
bool pw_utc(const std::string& text) { return util::parse_iso_utc(text).has_value() && text.size() == 20; }

}  // namespace

// Gives, for example, "2026-06-01T08:00:00Z#2", with a missing revision counted as 1. The query in
// `reserved_sources` builds the same text in SQL, so the two spellings must change together.
std::string version(const ordered_json& c) {
  return util::text_of(c, "source_changed_at") + "#" + std::to_string(util::optional_int(c, "source_revision").value_or(1));
}

// The prefix is 15 characters long. `case_for` cuts at offset 15 and the SQL in `reserved_sources`
// at position 16, which counts from one.
std::string source_ref(std::int64_t case_id) { return "responsibility:" + std::to_string(case_id); }

// Covers what the case would do and on which evidence, so an item goes stale when any of these
// changes even if the version stays the same.
std::string scope_digest(const ordered_json& c) {
  return responsibility_work::digest(ordered_json::array(
      {util::text_of(c, "operation"), util::object_field(c, "operation_payload"), c.value("evidence", ordered_json::array())}));
}

std::optional<ordered_json> get(Db& con, std::int64_t work_id) { return pw_row(con, work_id); }

std::optional<ordered_json> case_for(Db& con, const ordered_json& row) {
  const std::string ref = util::text_of(row, "source_ref");
  if (ref.rfind("responsibility:", 0) != 0) return std::nullopt;
  // `stoll` raises when no number follows the prefix or the number is too large; both read as no
  // case.
  try {
    return responsibility::get(con, std::stoll(ref.substr(15)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The version and digest tie the item to the case as it was admitted; the remaining tests ask
// whether that case may still be worked now. The deadline is left out, so a repeated admission and
// the retry lookup can recognise an overdue item.
bool basis_current(Db& con, const util::Clock& clock, const ordered_json& row, const ordered_json& c) {
  if (!c.is_object() || !c.contains("id")) return false;
  if (version(c) != util::text_of(row, "source_version")) return false;
  if (scope_digest(c) != util::text_of(pw_object(row, "contract"), "scope_digest")) return false;
  return responsibility_work::_admitted(c) && responsibility_work::source_current(con, clock, c) &&
         pw_provenance_allowed(con, clock, c);
}

// The deadline itself is already too late, matching the `due <= now` test in `run_one`. An item
// without a deadline is not current.
bool current(Db& con, const util::Clock& clock, const ordered_json& row, const ordered_json& c) {
  const std::string due = util::text_of(row, "due_at");
  return basis_current(con, clock, row, c) && !due.empty() && util::iso_utc(clock.now()) < due;
}

bool holds(Db& con, const ordered_json& c, bool active_only) {
  const std::int64_t id = util::optional_int(c, "id").value_or(0);
  std::string sql =
      "SELECT 1 FROM work_items WHERE kind = ? AND source_ref = ? AND source_version = ?"
      " AND (state IN ('ready', 'running', 'blocked')";
  // With `active_only` false, an item cancelled for its deadline or its source still holds this
  // version of the case, and a newer version is free again. `json_valid` stands first because
  // `json_extract` raises on malformed text.
  if (!active_only)
    sql += " OR (state = 'cancelled' AND json_valid(result)"
           " AND json_extract(result, '$.reason') IN ('deadline_passed', 'source_unavailable'))";
  sql += ") LIMIT 1";
  return con.scalar_int(sql, {KIND, source_ref(id), version(c)}).has_value();
}

// The newest open item for this version, or nothing when its basis has changed. An overdue item is
// still returned.
std::optional<ordered_json> selected_retry(Db& con, const util::Clock& clock, const ordered_json& c) {
  const std::int64_t id = util::optional_int(c, "id").value_or(0);
  const auto r = con.query_one("SELECT * FROM work_items WHERE kind = ? AND source_ref = ? AND source_version = ?"
                               " AND state IN ('ready', 'running', 'blocked') ORDER BY id DESC LIMIT 1",
                               {KIND, source_ref(id), version(c)});
  if (!r) return std::nullopt;
  ordered_json row = store::row_json(*r);
  if (!basis_current(con, clock, row, c)) return std::nullopt;
  return row;
}

bool repair_budget_exhausted(Db& con, const util::Clock& clock, const ordered_json& c) {
  const auto row = selected_retry(con, clock, c);
  if (!row) return false;
  // A wake time means another try is still planned, so the budget counts as spent only without
  // one. Attempts are counted since the last wake mark, against a default limit of 3.
  return util::text_of(*row, "state") == "blocked" && util::text_of(*row, "waiting_reason") == "retry_limit" &&
         util::text_of(*row, "wake_at").empty() &&
         pw_attempts_since_wake(con, *row) >= util::optional_int(*row, "max_attempts").value_or(3);
}

std::vector<std::int64_t> reserved_sources(Db& con) {
  std::vector<std::int64_t> out;
  // The reference is compared again after the cast because SQLite reads "7x" as 7; only an exact
  // "responsibility:7" may join. The join to `graph_changes` requires a recorded change of the
  // node with the case's own time and revision. The state conditions repeat those of `holds` with
  // `active_only` false.
  for (const auto& r : con.query(
           // From the parked items by kind: their case by its id, never a scan of the cases.
           "SELECT DISTINCT r.source_node_id FROM work_items w"
           " CROSS JOIN responsibilities r ON r.id = CAST(substr(w.source_ref, 16) AS INTEGER)"
           "  AND w.source_ref = 'responsibility:' || r.id"
           " JOIN graph_changes g ON g.node_id = r.source_node_id AND g.at = r.source_changed_at"
           "  AND g.revision = r.source_revision"
           " WHERE w.kind = ? AND w.source_version = r.source_changed_at || '#' || r.source_revision"
           " AND (w.state IN ('ready', 'running', 'blocked') OR (w.state = 'cancelled' AND json_valid(w.result)"
           "  AND json_extract(w.result, '$.reason') IN ('deadline_passed', 'source_unavailable')))"
           " ORDER BY +w.id",   // the kind index, not a walk of every item in id order
           {KIND})) {
    const std::int64_t node = r.get_int("source_node_id");
    // Keeps each node once, in the order first seen.
    if (std::find(out.begin(), out.end(), node) == out.end()) out.push_back(node);
  }
  return out;
}

ordered_json admit(Db& con, const util::Clock& clock, std::int64_t case_id, const std::string& expected_version,
                   const std::string& request_key, const std::optional<std::string>& wake_at,
                   const std::string& deadline, bool park) {
  // Time formats are checked before the transaction is opened, so a malformed request does not
  // take the write lock.
  if (!pw_utc(deadline) || (wake_at && !pw_utc(*wake_at))) throw util::ValueError(NOT_CURRENT_REVISION);
  // Opened before the case is read, so that no other writer can change the case or add an item
  // between the checks and the insert.
  store::ImmediateTx tx(con);
  const auto c = responsibility::get(con, case_id);
  if (!c || version(*c) != expected_version) throw util::ValueError(NOT_CURRENT_REVISION);
  // Parking and preparing share this key form, for example "owner-park:abc:7", which is why the
  // trigger is compared when the key is found again.
  const std::string key = "owner-park:" + request_key + ":" + std::to_string(case_id);
  const std::string trigger = park ? "owner_park" : "owner_prepare";
  // A repeated request gets its existing item back. This comes before the state tests, since the
  // case may have left "pending" through that very item. The same key with the other trigger, or
  // on a changed basis, is refused.
  if (const auto existing = con.query_one("SELECT * FROM work_items WHERE work_key = ?", {key})) {
    const ordered_json row = store::row_json(*existing);
    if (util::text_of(row, "trigger") != trigger || util::text_of(row, "kind") != KIND || !basis_current(con, clock, row, *c))
      throw util::ValueError(OTHER_WORK);
    tx.commit();
    return row;
  }
  if (util::text_of(*c, "state") != "pending" || !responsibility_work::_admitted(*c) ||
      !pw_provenance_allowed(con, clock, *c) || !responsibility_work::source_current(con, clock, *c))
    throw util::ValueError(NOT_ADMITTED);
  // Blocks on a running preparation of the case or an open item for this version. An item
  // cancelled for its deadline does not block, so the owner can choose the case again.
  if (con.scalar_int("SELECT 1 FROM work_items WHERE kind = ? AND source_ref = ? AND state = 'running' LIMIT 1",
                     {responsibility_work::PREPARE, source_ref(case_id)}) ||
      holds(con, *c, true))
    throw util::ValueError(ALREADY_ACTIVE);
  const std::string now = util::iso_utc(clock.now());
  // `scope_digest` is the field `basis_current` reads back; without it the item would fail that
  // test at once.
  const ordered_json contract = {{"expected_output", "prepared_draft"},
                                 {"verifier", "current_reviewed_document"},
                                 {"scope", "admitted_local_document"},
                                 {"scope_digest", scope_digest(*c)},
                                 {"parked_at", now}};
  work::EnqueueRequest req;
  req.key = key;
  req.kind = KIND;
  req.goal = util::text_of(*c, "judgment");
  req.trigger = trigger;
  req.priority = 0;
  req.source_ref = source_ref(case_id);
  req.source_version = version(*c);
  req.due_at = deadline;
  // Parked without a wake time, the item becomes ready only at its deadline, when `run_one`
  // cancels it; in effect it waits for the owner. An item that is not parked is ready now.
  req.ready_at = park ? wake_at.value_or(deadline) : now;
  req.resource_key = "owner-park:" + source_ref(case_id);
  req.max_attempts = 3;
  req.contract = &contract;
  // Leaves the commit to this function, so the new row and its change to blocked appear together
  // and no other connection sees a parked item as ready.
  req.commit = false;
  const std::int64_t id = work::enqueue(con, clock, req);
  if (park)
    con.exec("UPDATE work_items SET state = 'blocked', waiting_reason = 'parked_by_owner', wake_at = ?,"
             " wake_condition = ? WHERE id = ?",
             {wake_at ? store::Param(*wake_at) : store::Param(nullptr), wake_at ? "retry_at" : "owner_resume", id});
  const ordered_json row = *pw_row(con, id);
  tx.commit();
  return row;
}

ordered_json resume(Db& con, const util::Clock& clock, std::int64_t work_id) {
  store::ImmediateTx tx(con);
  const auto row = pw_row(con, work_id);
  if (!row) throw util::ValueError(UNAVAILABLE);
  // Only an item blocked by the owner's parking is woken; in any other state it is returned as it
  // stands. A passed deadline raises here, and the cancelling is left to the next round.
  if (util::text_of(*row, "state") == "blocked" && util::text_of(*row, "waiting_reason") == "parked_by_owner") {
    const auto c = case_for(con, *row);
    if (!c || !current(con, clock, *row, *c)) throw util::ValueError(SOURCE_OR_DEADLINE_CHANGED);
    work::wake_row(con, clock, work_id, "owner_resume");
  }
  const ordered_json out = *pw_row(con, work_id);
  tx.commit();
  return out;
}

std::optional<ordered_json> run_one(Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const std::string now = util::iso_utc(clock.now());
  std::vector<ordered_json> items;
  {
    store::ImmediateTx tx(con);
    // Earliest deadline first; items without one sort last through '9999'.
    for (const auto& r : con.query("SELECT * FROM work_items WHERE kind = ? AND state IN ('ready', 'running', 'blocked')"
                                   " ORDER BY COALESCE(due_at, '9999'), id",
                                   {KIND}))
      items.push_back(store::row_json(r));
    std::vector<ordered_json> kept;
    for (const auto& row : items) {
      const std::int64_t id = util::optional_int(row, "id").value_or(0);
      const auto c = case_for(con, row);
      // When the case has used up its preparation tries at this same version, the item is neither
      // cancelled nor offered for a claim. It stays blocked, even past its deadline, so `holds`
      // and `repair_budget_exhausted` still find it.
      if (c && util::text_of(*c, "state") == "blocked" && version(*c) == util::text_of(row, "source_version") &&
          util::text_of(row, "waiting_reason") == "retry_limit") {
        const ordered_json result = c->value("result", ordered_json());
        const std::string reason = result.is_object() ? util::text_of(result, "reason") : "";
        if (reason == "preparation_validation_exhausted" || reason == "preparation_retry_exhausted") continue;
      }
      const std::string due = util::text_of(row, "due_at");
      // Tested before `current`, which also fails after the deadline and would record the wrong
      // reason.
      if (!due.empty() && due <= now) {
        work::cancel(con, clock, id, "deadline_passed");
        continue;
      }
      if (!c || !current(con, clock, row, *c)) {
        work::cancel(con, clock, id, "source_unavailable");
        continue;
      }
      kept.push_back(row);
    }
    tx.commit();
    items = std::move(kept);
  }
  std::optional<work::WorkItem> attempt;
  ordered_json chosen;
  for (const auto& row : items) {
    const auto c = case_for(con, row);
    // Tested again because the sweep's transaction has ended and the case may have changed since.
    if (!c || !current(con, clock, row, *c)) continue;
    // A busy source or a pending timed retry skips this item only, and the next one gets its
    // chance.
    if (source_review::busy(con, clock, util::optional_int(*c, "source_node_id").value_or(0))) continue;
    if (pw_timed_retry(*c, now)) continue;
    work::ClaimRequest claim;
    claim.executor = "responsibility";
    claim.work_id = util::optional_int(row, "id");
    claim.kinds = std::vector<std::string>{KIND};
    // May yield no attempt for this item, in which case the loop moves on to the next.
    attempt = work::claim(con, clock, claim);
    if (attempt) {
      chosen = row;
      break;
    }
  }
  if (!attempt) return std::nullopt;
  work::WorkContext scope(con, *attempt);
  const std::int64_t work_id = attempt->id;
  // Reads the row afresh at each use, since claiming and working can change it; the listed copy
  // serves only if the row is gone.
  auto live_row = [&] { return pw_row(con, work_id).value_or(chosen); };
  auto c = case_for(con, chosen);
  // The claim is already taken here, so a case that changed in between must be closed as
  // cancelled, not just skipped.
  if (!c || !current(con, clock, live_row(), *c)) {
    const ordered_json reason = {{"reason", "source_unavailable"}};
    work::FinishOptions fin;
    fin.outcome = "cancelled";
    fin.result = &reason;
    work::finish(con, clock, *attempt, fin);
    return std::nullopt;
  }
  auto artifact = responsibility_work::current_artifact(con, clock, *c);
  const std::string state = util::text_of(*c, "state");
  // An artifact that already exists is accepted without another document step. A case in any other
  // state is not worked and goes on to the retry below.
  if (!artifact && (state == "pending" || state == "working")) {
    responsibility_work::document_step(con, cfg, clock, *c, work_id);
    // The document step may have changed the case, so the artifact is looked up against a fresh
    // copy.
    c = case_for(con, chosen);
    if (c) artifact = responsibility_work::current_artifact(con, clock, *c);
  }
  if (artifact) {
    ordered_json receipt = {{"worked", "preparation"}, {"status", "artifact_verified"}};
    for (auto it = artifact->begin(); it != artifact->end(); ++it) receipt[it.key()] = it.value();
    work::FinishOptions fin;
    fin.result = &receipt;
    // Loads the case again instead of using `c`, so a change since the artifact was found makes
    // the validation fail.
    fin.validator = [&]() {
      const auto now_case = case_for(con, chosen);
      return now_case && current(con, clock, live_row(), *now_case) &&
             responsibility_work::current_artifact(con, clock, *now_case).has_value();
    };
    // A refused finish falls through to the retry, and the receipt is dropped.
    if (work::finish(con, clock, *attempt, fin)) return receipt;
  }
  const ordered_json reason = {{"reason", "no_current_document"}};
  work::retry(con, clock, *attempt, reason);
  // Read after the retry has been recorded, so the count uses the item's present contract. With a
  // limit of 3, the third attempt since the last wake hands the case to document repair.
  const ordered_json after = live_row();
  if (pw_attempts_since_wake(con, after) >= util::optional_int(after, "max_attempts").value_or(3) && c)
    responsibility::reconcile_document_repairs(con, clock, util::optional_int(*c, "id"));
  // Differs from an empty return: an attempt was made here, but no current document came of it.
  return ordered_json{{"worked", nullptr}, {"reason", "no_current_document"}};
}

}  // namespace kavio::parked_work
