/*
 * Moves stored cases through their states: it finds the ones that are due, leases one to a worker,
 * parks it with a result, and later reopens, closes or blocks it. due_jobs offers cases, claim_job
 * takes one by matching its updated_at, and park_job writes the end state and next wake time.
 * reconcile follows linked actions, gaps and plan follow-ups; requeue_due handles passed wake
 * times and leases, returning cases to judgement by clearing considered_at in graph_changes. In
 * the responsibilities table next_wakeup doubles as wake time and lease end, and updated_at as
 * claim token and start of the revisit wait. Two process-wide callbacks share one mutex.
 */
#include "responsibility/case_jobs.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "actions/ledger.hpp"
#include "responsibility/responsibility.hpp"
#include "responsibility/responsibility_work.hpp"
#include "store/db.hpp"
#include "work/work_scheme.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

namespace kavio::responsibility {

using nlohmann::ordered_json;

// The states park_job accepts. 'working', 'cancelled' and 'waiting_action' are written elsewhere
// here and are refused as the end of a job.
const std::vector<std::string>& END_STATES() {
  static const std::vector<std::string> v = {"done", "blocked", "pending", "waiting_owner", "waiting_evidence"};
  return v;
}
// Action types whose execution is itself the finish, so finished_outcome needs no time from their
// parameters.
const std::vector<std::string>& FINISHED_AT_ONCE() {
  static const std::vector<std::string> v = {"memory.note"};
  return v;
}
// Action types that are finished once the time they describe has passed, not when the entry was
// written.
const std::vector<std::string>& FINISHED_WHEN_ELAPSED() {
  static const std::vector<std::string> v = {"calendar.create", "calendar.update"};
  return v;
}

namespace {

bool cj_among(const std::vector<std::string>& set, const std::string& v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

std::string cj_join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// One mutex guards both callbacks below. Function-local statics are built on first use, so a
// setter may run during static initialisation without depending on the order of source files.
std::mutex& cj_workable_mutex() {
  static std::mutex m;
  return m;
}
ThreadWorkable& cj_workable() {
  static ThreadWorkable fn;
  return fn;
}
StaleReplyRetirement& cj_retirement() {
  static StaleReplyRetirement fn;
  return fn;
}

// Parses without throwing: malformed text comes back as JSON null, so callers test is_object() or
// compare values instead of catching.
ordered_json cj_decoded(const std::string& text) {
  ordered_json v = ordered_json::parse(text, nullptr, false);
  return v.is_discarded() ? ordered_json() : v;
}

// min(max, base * 2^revisits) without overflow.
long long cj_wait_minutes(const BackgroundSettings& b, long long revisits) {
  // The loop stops once the maximum is reached, so a huge revisit count cannot keep doubling. With
  // base 30 and maximum 200, two revisits give 30, 60, 120; three or more reach 240 and are cut to
  // 200.
  long long wait = std::max(0, b.revisit_base_minutes);
  for (long long i = 0; i < revisits && wait < b.revisit_max_minutes; ++i) wait *= 2;
  return std::min<long long>(wait, b.revisit_max_minutes);
}

// Shared by due_jobs and claim_job so that a claim tests the same conditions the listing did. It
// holds one placeholder, the current time, which must be bound at its position in the full
// statement. next_wakeup is compared as text, so stored times need the layout util::iso_utc
// writes.
constexpr const char* CJ_DUE_WHERE =
    " state IN ('pending', 'waiting_evidence') AND action_id IS NULL AND operation <> 'propose_action'"
    " AND work_key IS NULL AND next_wakeup IS NOT NULL AND next_wakeup <= ?";

}  // namespace

void set_thread_workable(ThreadWorkable fn) {
  std::lock_guard lock(cj_workable_mutex());
  cj_workable() = std::move(fn);
}
KAVIO_SEAM("responsibility.case_jobs.thread_workable", cj_workable());

// Without a registered callback every source counts as workable.
bool thread_workable(store::Db& con, const util::Clock& clock, std::int64_t source_node_id) {
  ThreadWorkable fn;
  {
    // The callback is copied under the lock and called after it is released. Calling it while
    // locked would deadlock if it registered a callback itself, and would make threads wait for
    // its database work.
    std::lock_guard lock(cj_workable_mutex());
    fn = cj_workable();
  }
  return fn ? fn(con, clock, source_node_id) : true;
}

void set_stale_reply_retirement(StaleReplyRetirement fn) {
  std::lock_guard lock(cj_workable_mutex());
  cj_retirement() = std::move(fn);
}
KAVIO_SEAM("responsibility.case_jobs.stale_reply_retirement", cj_retirement());

// Answers "stop", "wait" or "run" for a case that is otherwise due. The limit is tested first, so
// no later exception can run a case that has used up its revisits.
std::string revisit_gate(const ordered_json& record, const util::Clock& clock, const BackgroundSettings& b) {
  const std::int64_t revisits = util::int_of(record, "revisits");
  if (revisits >= b.max_revisits) return "stop";
  const ordered_json result = record.is_object() && record.contains("result") ? record["result"] : ordered_json();
  const std::string updated_at = util::text_of(record, "updated_at");
  // Two exceptions skip the wait, and just for a case not yet revisited: a reply that moved the
  // wait forward, and a retry whose observed_at still equals updated_at, meaning nothing has
  // rewritten updated_at since that observation.
  if (result.is_object() && revisits == 0) {
    if (util::text_of(result, "reason") == "reply_advanced_wait") return "run";
    const std::string observed = util::text_of(record, "observed_at");
    if (util::text_of(result, "outcome") == "retry" && !observed.empty() && observed == updated_at) return "run";
  }
  const auto since = util::parse_iso_utc(updated_at);
  if (!since) return "run";   // no readable time to wait from
  // The wait runs from the last update, not from next_wakeup. With base 30, maximum 240 and one
  // revisit, a case updated at 10:00 opens at 11:00, and exactly 11:00 already counts as open.
  const auto opens = *since + std::chrono::minutes(cj_wait_minutes(b, revisits));
  return clock.now() >= opens ? "run" : "wait";
}

// Returns at most limit cases in working order without changing them. A listed case is not
// reserved: the caller still has to win it through claim_job with the updated_at it read here.
std::vector<ordered_json> due_jobs(store::Db& con, const util::Clock& clock, const BackgroundSettings& background,
                                   int limit) {
  std::vector<ordered_json> kept;
  if (limit <= 0) return kept;
  const std::string now = util::iso_utc(clock.now());
  // Lower priority numbers come first and a missing priority counts as 3. "due_at IS NULL" is 0 or
  // 1, which puts dated cases ahead of undated ones; the id settles ties so the order is stable.
  auto stmt = con.prepare(std::string("SELECT * FROM responsibilities WHERE") + CJ_DUE_WHERE +
                          " ORDER BY COALESCE(priority, 3), due_at IS NULL, due_at,"
                          " COALESCE(next_wakeup, created_at), id");
  stmt.bind(1, now);
  // Rows are read before any callback touches the connection again.
  std::vector<ordered_json> rows;
  while (stmt.step()) rows.push_back(as_dict(stmt.row()));
  // Ends the read on this connection before thread_workable hands the same connection to the
  // callback.
  stmt.reset();
  for (auto& r : rows) {
    // The gate and the callback run outside SQL, so the limit is counted here on cases that passed
    // both. A LIMIT in the query could fill up with cases that must still wait and hide runnable
    // ones behind them.
    if (revisit_gate(r, clock, background) != "run") continue;
    if (!thread_workable(con, clock, util::int_of(r, "source_node_id"))) continue;
    kept.push_back(std::move(r));
    if (static_cast<int>(kept.size()) >= limit) break;
  }
  return kept;
}

// Takes a case for one worker and returns false if it changed since it was read or is no longer
// due. Of two workers holding the same updated_at, the first sets 'working', which the due
// condition excludes, so the second changes no row.
bool claim_job(store::Db& con, const util::Clock& clock, std::int64_t id, const std::string& expected_updated_at,
               int lease_seconds) {
  const std::string now = util::iso_utc(clock.now());
  // The lease end goes into next_wakeup. If the worker never parks the case, requeue_due finds it
  // once that time has passed. A negative lease is treated as zero.
  const std::string lease = util::iso_utc(clock.now() + std::chrono::seconds(std::max(0, lease_seconds)));
  con.begin_immediate();
  try {
    // The closing AND joins CJ_DUE_WHERE, whose placeholder takes the last parameter. That is why
    // the current time is passed twice, first as the new updated_at and last as the due limit.
    const auto changed = con.exec(std::string("UPDATE responsibilities SET state = 'working', next_wakeup = ?,"
                                              " updated_at = ? WHERE id = ? AND updated_at = ? AND") +
                                      CJ_DUE_WHERE,
                                  {lease, now, id, expected_updated_at, now});
    if (changed > 0) {
      con.commit();
      return true;
    }
    con.rollback();
    return false;
  } catch (...) {
    con.rollback();
    throw;
  }
}

// Ends a job: stores state and result, sets or clears the wake time, and logs a job_end step in
// the same transaction. Bad arguments throw before the transaction opens, so a refused call writes
// nothing.
void park_job(store::Db& con, const util::Clock& clock, const BackgroundSettings& background, std::int64_t id,
              const std::string& state, const ordered_json& result, const JobEnd& end) {
  if (!cj_among(END_STATES(), state)) throw util::ValueError("state must be one of " + cj_join(END_STATES()));
  if (end.priority && (*end.priority < 0 || *end.priority > 4))
    throw util::ValueError("priority must be a whole number from 0 to 4");
  if (end.wake_condition && !cj_among(WAKE_CONDITIONS(), *end.wake_condition))
    throw util::ValueError("wake_condition must be one of " + cj_join(WAKE_CONDITIONS()));
  if (!result.is_object()) throw util::ValueError("result must be an object");
  if (end.wake_at && !util::parse_iso_utc(*end.wake_at)) throw util::ValueError("wake_at must be a UTC instant");

  // Just these two states bring a case back by time. For done, blocked and waiting_owner the wake
  // stays empty, so next_wakeup is cleared even when the caller passed a wake_at.
  const bool open = state == "pending" || state == "waiting_evidence";
  std::optional<std::string> wake;
  if (open) {
    // An explicit wake_at wins. Otherwise an open case still gets a wake time, because a null
    // next_wakeup would keep it out of both due_jobs and requeue_due. With max_wait_days 7 it
    // wakes 168 hours from now.
    wake = end.wake_at;
    // The owner's configured longest wait, as the rating reads it.
    if (!wake) wake = util::iso_utc(clock.now() + std::chrono::hours(24) * background.max_wait_days);
  }
  const std::string now = util::iso_utc(clock.now());
  con.begin_immediate();
  try {
    std::string sql = "UPDATE responsibilities SET state = ?, result = ?, updated_at = ?, next_wakeup = ?,"
                      " wake_condition = ?";
    // These values must follow the order of the placeholders, and the optional parts below add
    // text and value together. An absent wake_condition is written as NULL, while an absent
    // priority or due_at keeps the stored value.
    std::vector<store::Param> params = {state, util::readable_json(result), now, wake, end.wake_condition};
    if (end.priority) {
      sql += ", priority = ?";
      params.emplace_back(static_cast<std::int64_t>(*end.priority));
    }
    if (end.due_at) {
      sql += ", due_at = ?";
      params.emplace_back(*end.due_at);
    }
    // Counts each parking that leaves the case open. revisit_gate reads this number both to
    // lengthen the wait and to stop at max_revisits.
    if (open) sql += ", revisits = revisits + 1";
    sql += " WHERE id = ?";
    params.emplace_back(id);
    con.exec(sql, params);
    ordered_json args = ordered_json::object();
    args["state"] = state;
    args["priority"] = end.priority ? ordered_json(*end.priority) : ordered_json();
    args["due_at"] = end.due_at ? ordered_json(*end.due_at) : ordered_json();
    // Logs the wake time actually stored, including the default, not just what the caller asked
    // for.
    args["wake_at"] = wake ? ordered_json(*wake) : ordered_json();
    args["wake_condition"] = end.wake_condition ? ordered_json(*end.wake_condition) : ordered_json();
    record_step(con, clock, id, "job_end", args, result, false);
    con.commit();
  } catch (...) {
    con.rollback();
    throw;
  }
}

// Decides whether an executed action also ends its case. An empty return means not yet, or not
// knowable from the parameters; cj_follow_linked then keeps the case waiting for evidence.
std::optional<ordered_json> finished_outcome(const std::string& action_type, const ordered_json& params,
                                             util::Instant now) {
  if (cj_among(FINISHED_AT_ONCE(), action_type)) return ordered_json{{"outcome", "saved"}};
  if (!cj_among(FINISHED_WHEN_ELAPSED(), action_type)) return std::nullopt;
  ordered_json entry = params;
  // An update carries its new times under "changes", a creation at the top level. An update
  // without "changes" gives null here and so no outcome.
  if (action_type == "calendar.update")
    entry = params.is_object() && params.contains("changes") ? params["changes"] : ordered_json();
  if (!entry.is_object()) return std::nullopt;
  // The end decides when there is one, and the start stands in if it is absent or null. An entry
  // from 14:00 to 15:00 is unfinished at 14:30 and finished from 15:00 on.
  const char* key = entry.contains("end") && !entry["end"].is_null() ? "end" : "start";
  const std::string stamp = util::text_of(entry, key);
  if (stamp.empty()) return std::nullopt;
  // A stamp without an offset must not be read as UTC, or the entry could count as elapsed hours
  // too early or too late.
  const auto at = util::parse_iso_instant(stamp, /*naive_as_utc=*/false);
  if (!at || *at > now) return std::nullopt;
  return ordered_json{{"outcome", "elapsed"}, {"finished_at", util::iso_utc(*at)}};
}

namespace {

// Investigations the judge has since found nothing in are settled, and the
// gaps they leave without open work are closed.
std::int64_t cj_settle_investigations(store::Db& con, const std::string& now) {
  std::int64_t changed = 0;
  // Gaps are collected first and examined after the loop, so that all cases this pass settles are
  // already cancelled when open work is looked for.
  std::vector<std::int64_t> settled_gaps;
  for (const auto& r : con.query(
           "SELECT r.id, r.result, r.updated_at, r.gap_id, g.considered_at FROM responsibilities r"
           " JOIN graph_nodes n ON n.id = r.source_node_id AND n.status = 'active'"
           " JOIN graph_changes g ON g.node_id = r.source_node_id AND g.at = r.source_changed_at"
           "  AND g.revision = r.source_revision AND g.outcome = 'nothing' AND g.considered_at >= r.updated_at"
           " WHERE r.state = 'pending' AND r.operation = 'investigate' AND r.next_wakeup IS NULL"
           " AND r.action_id IS NULL AND r.revision_id IS NULL AND r.followup_id IS NULL"
           " AND NOT EXISTS (SELECT 1 FROM prepared_drafts d WHERE d.responsibility_id = r.id) ORDER BY r.id")) {
    // The raw text is kept beside the decoded value because the update below compares the stored
    // column byte for byte.
    const std::string old_text = r.get_text("result");
    const ordered_json previous = cj_decoded(old_text);
    // Settles just the cases whose whole result is this one reason. A result with a further key or
    // another reason carries something of its own and is left alone.
    if (previous != ordered_json{{"reason", "more evidence is required"}}) continue;
    const ordered_json result = {{"reason", "no_action_needed_after_investigation"},
                                 {"reviewed_at", r.get_text("considered_at")},
                                 {"previous_result", previous},
                                 {"outcome", "no_further_work"}};
    const std::int64_t id = r.get_int("id");
    // Every read condition again: a case that moved meanwhile is skipped.
    const auto n = con.exec(
        "UPDATE responsibilities SET state = 'cancelled', result = ?, updated_at = ? WHERE id = ?"
        " AND state = 'pending' AND updated_at = ? AND result = ? AND next_wakeup IS NULL AND action_id IS NULL"
        " AND revision_id IS NULL AND followup_id IS NULL",
        {util::readable_json(result), now, id, r.get_text("updated_at"), old_text});
    if (n == 0) continue;
    ++changed;
    // Reached only when the update took effect, so a case that was skipped cannot cause its gap to
    // be closed.
    if (auto gap = r.opt_int("gap_id")) settled_gaps.push_back(*gap);
  }
  for (const auto gap : settled_gaps) {
    // Any case of the gap outside done, blocked and cancelled keeps it open. If cases 4 and 5
    // share a gap and only 4 was settled while 5 is pending, the gap stays open.
    if (con.scalar_int("SELECT 1 FROM responsibilities WHERE gap_id = ? AND state NOT IN ('done', 'blocked',"
                       " 'cancelled') LIMIT 1",
                       {gap}))
      continue;
    // A gap listed twice, through two settled cases, is closed and counted once, because the
    // second update no longer finds closed_at empty.
    changed += con.exec("UPDATE gaps SET closed_at = ?, close_reason = 'superseded', changed_at = ?"
                        " WHERE id = ? AND closed_at IS NULL",
                        {now, now, gap});
  }
  return changed;
}

// Retired replies the judge looked at again are over.
std::int64_t cj_close_retired_replies(store::Db& con, const util::Clock& clock, const std::string& now) {
  std::int64_t changed = 0;
  // The judgement must be later than the case's own update. A change considered before the reply
  // options were retired says nothing about the retired state.
  for (const auto& r : con.query(
           "SELECT r.id, r.result FROM responsibilities r JOIN graph_changes g ON g.node_id = r.source_node_id"
           " WHERE r.state = 'waiting_evidence' AND r.operation = 'reply' AND r.action_id IS NULL"
           " AND json_valid(r.result) AND json_extract(r.result, '$.outcome') = 'reply_options_retired'"
           " AND g.considered_at IS NOT NULL AND g.considered_at > r.updated_at ORDER BY r.id")) {
    ordered_json result = cj_decoded(r.get_text("result"));
    if (!result.is_object()) continue;
    const std::int64_t id = r.get_int("id");
    // Points at the graph change behind the closing, for example "graph_changes:42" for source
    // node 42. The rest of the earlier result is kept.
    result["closed_by"] = "graph_changes:" + std::to_string(
                              *con.scalar_int("SELECT source_node_id FROM responsibilities WHERE id = ?", {id}));
    con.exec("UPDATE responsibilities SET state = 'cancelled', result = ?, next_wakeup = NULL, observed_at = ?"
             " WHERE id = ?",
             {util::readable_json(result), now, id});
    record_step(con, clock, id, "job_end", ordered_json{{"state", "cancelled"}, {"closed_by", "judge_moved_on"}},
                result, false);
    ++changed;
  }
  return changed;
}

// A waiting case moved by its linked action, gap or plan follow-up; 1 when it changed.
std::int64_t cj_follow_linked(store::Db& con, const util::Clock& clock, const store::Row& r, util::Instant now_i,
                              const std::string& now) {
  const std::int64_t id = r.get_int("id");
  const std::string state = r.get_text("state");
  // A case without a linked action gets an empty status, matches none of the action branches and
  // is judged by its gap or follow-up. The order of branches is the precedence: a failed, expired
  // or rejected action outweighs a dismissed or resolved gap.
  const std::string status = r.opt_text("a_status").value_or("");
  std::string to;
  ordered_json result;
  if (status == "failed") {
    // The action's own failure text becomes the reason; the general one is used when it is missing
    // or empty.
    const std::string failure = r.opt_text("a_failure").value_or("");
    to = "blocked";
    result = {{"reason", failure.empty() ? "action_failed" : failure}};
  } else if (status == "expired" || status == "rejected") {
    to = "cancelled";
    result = {{"reason", "action_" + status}};
  } else if (!r.is_null("g_id") && !r.is_null("g_dismissed")) {
    to = "cancelled";
    result = {{"reason", "owner_dismissed"}};
  } else if (!r.is_null("g_id") && !r.is_null("g_closed") && r.opt_text("g_reason").value_or("") == "resolved") {
    // Closing alone is not success: a gap closed as 'superseded', for example, fails this test and
    // falls through to the later branches.
    to = "done";
    result = {{"outcome", "resolved"}, {"evidence_ref", "gaps:" + std::to_string(r.get_int("g_id"))}};
  } else if (r.get_text("operation") == "adapt_plan" && !r.is_null("f_id") &&
             r.opt_text("f_status").value_or("") == "completed") {
    // The plan held only when a fresh observation of this plan says so.
    const auto observed = util::parse_iso_utc(r.opt_text("o_observed").value_or(""));
    const auto created = util::parse_iso_utc(r.opt_text("f_created").value_or(""));
    // Fresh means the observation belongs to the follow-up's own agenda, was made no earlier than
    // the follow-up, and is not the one the follow-up was set to come after. For a follow-up
    // created at 10:00, an observation from 09:55 cannot confirm anything.
    const bool fresh = !r.is_null("f_observation") && !r.is_null("o_agenda") &&
                       r.opt_int("o_agenda") == r.opt_int("f_agenda") && observed && created &&
                       *observed >= *created && r.opt_int("f_observation") != r.opt_int("f_after");
    const std::string outcome = r.opt_text("f_outcome").value_or("");
    const std::string ref = "agenda_followups:" + std::to_string(r.get_int("f_id"));
    if (outcome == "on_track" && fresh) {
      to = "done";
      result = {{"outcome", "on_track"}, {"evidence_ref", ref}};
    } else {
      // A completed follow-up that reports another outcome, or rests on an old observation, does
      // not finish the case; it keeps waiting with the reason recorded.
      to = "waiting_evidence";
      result = {{"outcome", r.is_null("f_outcome") ? ordered_json() : ordered_json(outcome)},
                {"evidence_ref", ref},
                {"status", "waiting_evidence"},
                {"reason", "followup_did_not_confirm_completion"}};
      if (auto obs = r.opt_int("f_observation")) result["observation_ref"] = "agenda_observations:" + std::to_string(*obs);
      // The same finding again is no change. Without this test each reconcile would rewrite
      // updated_at, which is the start of the revisit wait, and report a change.
      if (state == "waiting_evidence" && cj_decoded(r.opt_text("result").value_or("")) == result) return 0;
    }
  } else if (status == "executed") {
    const std::string receipt = "action_outbox:" + std::to_string(r.get_int("action_id"));
    const auto finished = finished_outcome(r.get_text("a_type"), cj_decoded(r.opt_text("a_params").value_or("")),
                                           now_i);
    if (finished) {
      result = *finished;
      result["evidence_ref"] = receipt;
      result["status"] = "executed";
      // The case is over when the act was: the earliest known end, never later than now.
      util::Instant over = now_i;
      // The sources are tried from most to least exact: the end given by the outcome, then the
      // action's execution time, then its last update. A saved note has no finished_at and so
      // starts from executed_at.
      std::optional<util::Instant> first;
      if (finished->contains("finished_at")) first = util::parse_iso_utc(util::text_of(*finished, "finished_at"));
      if (!first) first = util::parse_iso_utc(r.opt_text("a_executed_at").value_or(""));
      if (!first) first = util::parse_iso_utc(r.opt_text("a_updated_at").value_or(""));
      if (first && *first < over) over = *first;
      // updated_at records when the act ended and observed_at when that was noticed. An
      // appointment that ended at 15:00 and is reconciled at 18:00 gets 15:00 and 18:00.
      con.exec("UPDATE responsibilities SET state = 'done', result = ?, updated_at = ?, observed_at = ?,"
               " next_wakeup = NULL WHERE id = ?",
               {util::readable_json(result), util::iso_utc(over), now, id});
      record_step(con, clock, id, "job_end", ordered_json{{"state", "done"}, {"closed_by", "finished_act"}},
                  result, false);
      return 1;
    }
    // Executed but not finished: the first pass moves the case to waiting_evidence with its
    // receipt, and later passes leave it untouched until finished_outcome has an answer.
    if (state == "waiting_evidence") return 0;
    to = "waiting_evidence";
    result = {{"receipt", receipt}, {"status", "executed"}};
  } else {
    return 0;
  }
  // Only a done case gets an observed_at; for the other targets it is cleared. next_wakeup is not
  // touched here, so a wake time already set stays in force.
  con.exec("UPDATE responsibilities SET state = ?, result = ?, updated_at = ?, observed_at = ? WHERE id = ?",
           {to, util::readable_json(result), now, to == "done" ? store::Param(now) : store::Param(nullptr), id});
  return 1;
}

}  // namespace

// Brings waiting cases in line with what has happened to their actions, gaps and follow-ups, and
// returns the number of changes, including those of the ledger and the retirement callback.
std::int64_t reconcile(store::Db& con, const util::Clock& clock) {
  const auto now_i = clock.now();
  const std::string now = util::iso_utc(now_i);
  // Invitations whose event ended unanswered expire first, so the cases below
  // see them as expired; the ledger commits its own change.
  std::int64_t changed = actions::ledger::expire_past_calendar_proposals(con, clock);
  // Closes the ledger's work before begin_immediate, since SQLite does not allow a transaction to
  // be started inside another.
  con.commit();
  StaleReplyRetirement retire;
  {
    std::lock_guard lock(cj_workable_mutex());
    retire = cj_retirement();
  }
  con.begin_immediate();
  try {
    // The callback runs inside this transaction and must count what it writes. If it returns 0 and
    // nothing else changed, its writes are rolled back below.
    if (retire) changed += retire(con, clock);
    changed += cj_settle_investigations(con, now);
    changed += cj_close_retired_replies(con, clock, now);
    // Read after the settling steps on the same connection, so cases they cancelled no longer
    // match the state filter. The left joins keep a case whose other links are empty.
    const auto rows = con.query(
        "SELECT r.id, r.state, r.result, r.action_id, a.status AS a_status, a.failure AS a_failure,"
        " a.action_type AS a_type, a.params AS a_params, a.executed_at AS a_executed_at,"
        " a.updated_at AS a_updated_at, g.id AS g_id, g.dismissed_at AS g_dismissed, g.closed_at AS g_closed,"
        " g.close_reason AS g_reason, r.operation, f.id AS f_id, f.status AS f_status, f.outcome AS f_outcome,"
        " f.agenda_id AS f_agenda, f.created_at AS f_created, f.observation_id AS f_observation,"
        " f.after_observation_id AS f_after, o.agenda_id AS o_agenda, o.observed_at AS o_observed"
        " FROM responsibilities r LEFT JOIN action_outbox a ON a.id = r.action_id"
        " LEFT JOIN gaps g ON g.id = r.gap_id"
        " LEFT JOIN agenda_followups f ON f.id = r.followup_id"
        " LEFT JOIN agenda_observations o ON o.id = f.observation_id"
        " WHERE r.state IN ('waiting_owner', 'waiting_action', 'waiting_evidence')"
        // Only a linked action, gap or plan follow-up can move a case here; the others are not read.
        " AND (r.action_id IS NOT NULL OR r.gap_id IS NOT NULL OR r.followup_id IS NOT NULL) ORDER BY r.id");
    for (const auto& r : rows) changed += cj_follow_linked(con, clock, r, now_i, now);
    // With a zero count there is nothing to keep, and the rollback just releases the write lock.
    if (changed > 0) con.commit();
    else con.rollback();
  } catch (...) {
    con.rollback();
    throw;
  }
  return changed;
}

namespace {

// A snapshot of one due case with its linked action, source node and graph change. changed_at and
// revision name the source version the case was made from, while the ch_ fields hold the current
// one and are empty if no graph_changes row exists; requeue_due compares the two.
struct CjDue {
  std::int64_t id = 0, node = 0, revision = 1;
  std::string state, operation, changed_at, updated_at;
  ordered_json record, old_result;
  std::optional<std::int64_t> action_id;
  std::optional<std::string> a_status, a_failure, node_status, ch_at, ch_reason, ch_considered;
  std::optional<std::int64_t> ch_revision;
  bool work_key = false;
};

// Marks the source change as considered with this outcome. Time and revision must match, so a
// newer change of the same node is not marked by an old case.
void cj_stamp(store::Db& con, const CjDue& c, const std::string& outcome, const std::string& now) {
  con.exec("UPDATE graph_changes SET considered_at = ?, outcome = ? WHERE node_id = ? AND at = ? AND revision = ?",
           {now, outcome, c.node, c.changed_at, c.revision});
}

// Sets a state and clears next_wakeup, which takes the case out of the time-driven queries. An
// empty result means the stored one is kept, not erased.
void cj_set(store::Db& con, std::int64_t id, const std::string& state, const std::optional<ordered_json>& result,
            const std::string& now) {
  if (result)
    con.exec("UPDATE responsibilities SET state = ?, result = ?, next_wakeup = NULL, updated_at = ? WHERE id = ?",
             {state, util::readable_json(*result), now, id});
  else
    con.exec("UPDATE responsibilities SET state = ?, next_wakeup = NULL, updated_at = ? WHERE id = ?",
             {state, now, id});
}

// Keeps the replaced result inside the new one, so the case still shows what was known before it
// was closed.
ordered_json cj_with_previous(const char* reason, const ordered_json& previous) {
  return ordered_json{{"reason", reason}, {"previous_result", previous}};
}

// Outbox actions carrying every one of the markers.
std::vector<std::int64_t> cj_marked_actions(store::Db& con, const std::string& a, const std::string& b) {
  // Markers are compared as whole list elements, so "responsibility:1" does not match an action
  // marked "responsibility:12".
  std::vector<std::int64_t> out;
  for (const auto& r : con.query("SELECT id FROM action_outbox WHERE json_valid(source_refs)"
                                 " AND EXISTS (SELECT 1 FROM json_each(source_refs) WHERE value = ?)"
                                 " AND EXISTS (SELECT 1 FROM json_each(source_refs) WHERE value = ?) ORDER BY id",
                                 {a, b}))
    out.push_back(r.get_int("id"));
  return out;
}

}  // namespace

// Blocks a case that has used up its revisits and marks its source change as considered. It opens
// no transaction, so the caller's one has to cover both writes. An unknown id is ignored.
void block_at_limit(store::Db& con, const util::Clock& clock, std::int64_t id) {
  auto r = con.query_one("SELECT source_node_id, source_changed_at, source_revision, revisits FROM responsibilities"
                         " WHERE id = ?", {id});
  if (!r) return;
  const std::string now = util::iso_utc(clock.now());
  // Filled just with the three fields cj_stamp uses as its key; the rest keep their defaults.
  CjDue c;
  c.node = r->get_int("source_node_id");
  c.changed_at = r->get_text("source_changed_at");
  c.revision = r->get_int("source_revision");
  cj_set(con, id, "blocked",
         ordered_json{{"reason", "revisit_limit"}, {"revisits", r->get_int("revisits")}, {"reopens_on", "new_evidence"}},
         now);
  cj_stamp(con, c, "responsibility:blocked", now);
}

// Handles pending and working cases whose wake time or lease has passed, and returns how many went
// back to judgement. Cases it blocks, cancels or links to an action are not in that number.
std::int64_t requeue_due(store::Db& con, const util::Clock& clock, const BackgroundSettings& b) {
  // Cases held for a document retry keep their own wake time.
  const std::set<std::int64_t> held = reconcile_document_repairs(con, clock);
  const std::string now = util::iso_utc(clock.now());
  con.begin_immediate();
  std::int64_t count = 0;
  try {
    // The cases are copied out before the loop because the loop updates the same tables the query
    // reads. Cases whose payload names an approved draft are left out by the query.
    std::vector<CjDue> cases;
    for (const auto& r : con.query(
             "SELECT r.*, a.status AS cj_a_status, a.failure AS cj_a_failure, n.status AS cj_node_status,"
             " g.at AS cj_ch_at, g.revision AS cj_ch_revision, g.reason AS cj_ch_reason,"
             " g.considered_at AS cj_ch_considered"
             " FROM responsibilities r LEFT JOIN action_outbox a ON a.id = r.action_id"
             " LEFT JOIN graph_nodes n ON n.id = r.source_node_id"
             " LEFT JOIN graph_changes g ON g.node_id = r.source_node_id"
             " WHERE r.state IN ('pending', 'working') AND r.next_wakeup IS NOT NULL AND r.next_wakeup <= ?"
             " AND NOT (json_valid(r.operation_payload)"
             "  AND json_type(r.operation_payload, '$.approved_draft_id') IS NOT NULL)"
             " ORDER BY r.id",
             {now})) {
      CjDue c;
      c.record = as_dict(r);
      c.id = r.get_int("id");
      c.node = r.get_int("source_node_id");
      c.revision = r.get_int("source_revision");
      c.state = r.get_text("state");
      c.operation = r.get_text("operation");
      c.changed_at = r.get_text("source_changed_at");
      c.updated_at = r.get_text("updated_at");
      c.old_result = c.record["result"];
      c.action_id = r.opt_int("action_id");
      c.a_status = r.opt_text("cj_a_status");
      c.a_failure = r.opt_text("cj_a_failure");
      c.node_status = r.opt_text("cj_node_status");
      c.ch_at = r.opt_text("cj_ch_at");
      c.ch_revision = r.opt_int("cj_ch_revision");
      c.ch_reason = r.opt_text("cj_ch_reason");
      c.ch_considered = r.opt_text("cj_ch_considered");
      c.work_key = !r.is_null("work_key");
      cases.push_back(std::move(c));
    }
    for (auto& c : cases) {
      if (held.count(c.id)) continue;
      // A worker may have stopped after creating the action but before linking it to the case. The
      // action is looked up by its markers so that the proposal is not made a second time.
      if (c.state == "working" && c.operation == "propose_action" && !c.action_id) {
        const std::string mine = "responsibility:" + std::to_string(c.id);
        const std::string source = "graph_change:" + std::to_string(c.node) + "@" + c.changed_at;
        // For case 12 made from node 7 at revision 2, the action must carry "responsibility:12"
        // and "graph_change:7@<changed_at>#2". At revision 1 the form without "#1" is accepted as
        // well.
        auto found = cj_marked_actions(con, mine, source + "#" + std::to_string(c.revision));
        if (found.empty() && c.revision == 1) found = cj_marked_actions(con, mine, source);
        // Only a single match can be linked. With none or several, guessing could tie the case to
        // the wrong action or repeat it, so the case is blocked with the reason.
        if (found.size() != 1) {
          cj_set(con, c.id, "blocked",
                 cj_with_previous(found.empty() ? "action_link_missing_after_proposal"
                                                : "action_link_ambiguous_after_proposal",
                                  c.old_result),
                 now);
          cj_stamp(con, c, "responsibility:blocked", now);
          continue;
        }
        c.action_id = found.front();
        con.exec("UPDATE responsibilities SET action_id = ? WHERE id = ?", {*c.action_id, c.id});
        // Loads the status of the action just linked, so the block below treats it like a link
        // that was there from the start.
        c.a_status = con.scalar_text("SELECT status FROM action_outbox WHERE id = ?", {*c.action_id});
        c.a_failure = con.scalar_text("SELECT failure FROM action_outbox WHERE id = ?", {*c.action_id});
      }
      if (c.action_id) {
        // The outbox is the authority once an action exists; it is never replayed from here.
        const std::string s = c.a_status.value_or("");
        // Blocked is the default, so a missing action or a status not named below stops the case
        // instead of running it.
        std::string to = "blocked";
        std::optional<ordered_json> result = ordered_json{{"reason", "missing_or_unknown_action_link"}};
        if (s == "draft" || s == "proposed" || s == "approved" || s == "executing") {
          // The action is still under way. The stored result is kept, the wake time is cleared,
          // and reconcile follows the action from waiting_action.
          to = "waiting_action";
          result.reset();
        } else if (s == "executed") {
          to = "waiting_evidence";
          result = ordered_json{{"receipt", "action_outbox:" + std::to_string(*c.action_id)}, {"status", "executed"}};
        } else if (s == "failed") {
          const std::string f = c.a_failure.value_or("");
          result = ordered_json{{"reason", f.empty() ? "action_failed" : f}};
        } else if (s == "expired" || s == "rejected") {
          to = "cancelled";
          result = ordered_json{{"reason", "action_" + s}};
        }
        cj_set(con, c.id, to, result, now);
        cj_stamp(con, c, "responsibility:" + to, now);
        continue;
      }
      // Skipped without a write, so the wake time stays in the past and the next pass looks at the
      // case again.
      if (!thread_workable(con, clock, c.node)) continue;
      if (c.node_status.value_or("") != "active") {
        cj_set(con, c.id, "cancelled", cj_with_previous("source_inactive_or_missing", c.old_result), now);
        continue;
      }
      if (!c.ch_at) {
        cj_set(con, c.id, "cancelled", cj_with_previous("source_change_missing", c.old_result), now);
        continue;
      }
      // The source has a different version from the one this case was made for. What happens next
      // depends on why it changed and whether that change has been considered.
      if (*c.ch_at != c.changed_at || c.ch_revision.value_or(0) != c.revision) {
        if (c.ch_reason.value_or("") == "self_adjustment") {
          // The source changed through a self_adjustment, so its change is reopened as due work.
          // The update goes by node alone, because the stored time and revision differ from those
          // the case holds.
          con.exec("UPDATE graph_changes SET at = ?, reason = 'responsibility_due', considered_at = NULL,"
                   " outcome = NULL WHERE node_id = ?",
                   {now, c.node});
          cj_set(con, c.id, "pending", std::nullopt, now);
          ++count;
        } else if (!c.ch_considered) {
          // The newer change still awaits judgement, so the case just returns to pending without a
          // wake time of its own.
          cj_set(con, c.id, "pending", std::nullopt, now);
          ++count;
        } else {
          // The newer change has already been considered, so this case rests on an outdated
          // version and is cancelled.
          cj_set(con, c.id, "cancelled", cj_with_previous("source_change_stale", c.old_result), now);
        }
        continue;
      }
      // Cases with a work key bypass the revisit wait and limit, as they do in
      // requeue_evidence_wait.
      const std::string gate = c.work_key ? "run" : revisit_gate(c.record, clock, b);
      if (gate == "wait") continue;
      if (gate == "stop") {
        block_at_limit(con, clock, c.id);
        continue;
      }
      // With ordered jobs on, such a case must keep its next_wakeup, because due_jobs and
      // claim_job select on it. A working case whose lease ran out does go on to be requeued.
      if (b.ordered_jobs && c.state == "pending" && !c.work_key) continue;
      // Clearing both columns offers the change for judgement again. If it was already open no row
      // matches and the count stays the same, but the case is still set to pending.
      const auto requeued = con.exec("UPDATE graph_changes SET considered_at = NULL, outcome = NULL"
                                     " WHERE node_id = ? AND at = ? AND revision = ?"
                                     " AND (considered_at IS NOT NULL OR outcome IS NOT NULL)",
                                     {c.node, c.changed_at, c.revision});
      if (requeued > 0) ++count;
      cj_set(con, c.id, "pending", std::nullopt, now);
    }
    // Tests the cases read, not the count: blocking, cancelling and linking change rows without
    // raising the count and would otherwise be lost.
    if (!cases.empty()) con.commit();
    else con.rollback();
  } catch (...) {
    con.rollback();
    throw;
  }
  return count;
}

// Returns one waiting case to judgement if it still matches the source version the caller saw.
// With commit false it joins the caller's transaction and leaves commit and rollback to the
// caller.
bool requeue_evidence_wait(store::Db& con, const util::Clock& clock, std::int64_t case_id,
                           const std::string& source_changed_at, std::int64_t source_revision, bool commit,
                           const BackgroundSettings& background) {
  if (!commit && !con.in_transaction()) throw util::ValueError("A work receipt transaction is required");
  if (commit) con.begin_immediate();
  // Every refusal goes through here, so a transaction opened by this call is ended and one owned
  // by the caller is left alone.
  auto refuse = [&] {
    if (commit) con.rollback();
    return false;
  };
  try {
    const std::string now = util::iso_utc(clock.now());
    auto row = con.query_one("SELECT r.*, n.status AS cj_node_status FROM responsibilities r"
                             " LEFT JOIN graph_nodes n ON n.id = r.source_node_id WHERE r.id = ?",
                             {case_id});
    if (!row) return refuse();
    const ordered_json record = as_dict(*row);
    const std::string wake = row->opt_text("next_wakeup").value_or("");
    // The case may have moved since the caller chose it. It must still be waiting, have no action,
    // be due, and come from the same source time and revision.
    if (row->get_text("state") != "waiting_evidence" || !row->is_null("action_id") ||
        row->get_text("operation") == "propose_action" || wake.empty() || wake > now ||
        row->get_text("source_changed_at") != source_changed_at || row->get_int("source_revision") != source_revision)
      return refuse();
    const std::int64_t node = row->get_int("source_node_id");
    if (!thread_workable(con, clock, node)) return refuse();
    if (!work::current_valid(con, clock)) return refuse();
    const std::string gate = row->is_null("work_key") ? revisit_gate(record, clock, background) : "run";
    if (gate == "stop") {
      // False here does not mean nothing changed: the case has been blocked. With commit false
      // that block lasts only if the caller commits.
      block_at_limit(con, clock, case_id);
      if (commit) con.commit();
      return false;
    }
    if (gate == "wait") return refuse();
    if (row->opt_text("cj_node_status").value_or("") != "active") return refuse();
    const auto requeued = con.exec("UPDATE graph_changes SET considered_at = NULL, outcome = NULL"
                                   " WHERE node_id = ? AND at = ? AND revision = ?",
                                   {node, source_changed_at, source_revision});
    // No matching row means the source has moved to another version. Setting the case to pending
    // then would leave it without a reopened change.
    if (requeued == 0) return refuse();
    // Back to judgement, never marked complete by a clock tick.
    con.exec("UPDATE responsibilities SET state = 'pending', next_wakeup = NULL, updated_at = ? WHERE id = ?",
             {now, case_id});
    if (commit) con.commit();
    return true;
  } catch (...) {
    if (commit) con.rollback();
    throw;
  }
}

// Reopens preparation cases that wait for the owner without a draft to show. Reopened cases leave
// waiting_owner, so a second run does not pick them up again.
std::int64_t requeue_legacy_headline_preparations(store::Db& con, const util::Clock& clock) {
  const std::string now = util::iso_utc(clock.now());
  std::int64_t reopened = 0;
  con.begin_immediate();
  try {
    const auto rows = con.query(
        "SELECT * FROM responsibilities r WHERE r.operation = 'prepare' AND r.state = 'waiting_owner'"
        " AND r.action_id IS NULL"
        " AND NOT EXISTS (SELECT 1 FROM prepared_drafts d WHERE d.responsibility_id = r.id AND d.disposition = 'draft')"
        " ORDER BY r.id");
    for (const auto& row : rows) {
      const ordered_json c = as_dict(row);
      const ordered_json& payload = c["operation_payload"];
      if (util::text_of(payload, "protocol") == "tomorrow-plan-v1") continue;
      const bool deliverable = payload.contains("deliverable") && payload["deliverable"] == true;
      const bool schedule = payload.contains("schedule") && payload["schedule"] == true;
      // Passes only if both flags are true or neither is. A payload with deliverable true and no
      // schedule is skipped.
      if (deliverable != schedule) continue;
      const std::string receipt = util::text_of(c["result"], "receipt");
      // These receipts stand for something already saved or already there, so the case is not
      // prepared again.
      if (receipt == "artifact_saved" || receipt == "internal_plan_saved" || receipt == "existing_internal_plan") continue;
      const std::int64_t id = c["id"].get<std::int64_t>();
      const std::int64_t node = c["source_node_id"].get<std::int64_t>();
      if (!thread_workable(con, clock, node)) continue;
      const std::int64_t revision = c["source_revision"].get<std::int64_t>();
      // Logged before the update, because the next statement overwrites the state and result
      // recorded here.
      record_step(con, clock, id, "legacy_preparation_requeued", ordered_json{{"source_revision", revision}},
                  ordered_json{{"previous_state", c["state"]},
                               {"previous_result", c["result"]},
                               {"reason", "headline_was_not_a_deliverable"}},
                  false);
      // No wake time is set, which keeps the case out of the time-driven queries. Its return
      // depends on the graph change reopened next.
      con.exec("UPDATE responsibilities SET state = 'waiting_evidence', next_wakeup = NULL, updated_at = ?, result = ?"
               " WHERE id = ?",
               {now,
                util::readable_json(ordered_json{{"reason", "legacy_headline_requires_concrete_work"},
                                                 {"outcome", "rejudgement_pending"}}),
                id});
      // The retry fields are reset too, so earlier failed attempts do not count against the new
      // judgement.
      con.exec("UPDATE graph_changes SET considered_at = NULL, outcome = NULL, retry_count = 0, retry_after = NULL,"
               " retry_reason = NULL WHERE node_id = ? AND at = ? AND revision = ?",
               {node, c["source_changed_at"].get<std::string>(), revision});
      ++reopened;
    }
    if (reopened > 0) con.commit();
    else con.rollback();
  } catch (...) {
    con.rollback();
    throw;
  }
  return reopened;
}

}  // namespace kavio::responsibility
