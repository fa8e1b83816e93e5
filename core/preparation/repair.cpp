/*
 * Limits how often a document that failed validation is generated again for the same source state.
 * Both gates key their counts on the hash from _version and read them back from recorded
 * agent_steps rows, so there is no separate counter to keep in step. begin_generation reserves an
 * attempt, defers the case or blocks it; admit_one takes a case parked as "invalid_preparation"
 * and moves it to pending or blocked. Each gate commits what is open, takes an immediate
 * transaction, reads the case again and only then writes.
 */
#include "preparation/repair.hpp"

#include <chrono>

#include "preparation/basis.hpp"
#include "responsibility/local_message_context.hpp"
#include "responsibility/responsibility.hpp"
#include "responsibility/responsibility_work.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "work/work_scheme.hpp"

namespace kavio::preparation_repair {

using nlohmann::ordered_json;
using store::Db;
using store::Row;

namespace {

// A value that is not an array gives an empty list, and elements that are not strings are dropped:
// ["messages:1", 7] yields one entry.
std::vector<std::string> pr_strings(const ordered_json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& s : v)
      if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

std::string pr_json(const ordered_json& v) { return util::json_text(v, util::JsonForm::Readable, util::NonAscii::Keep); }

// A row that is gone reads as "source_changed", the same answer begin_generation gives for a
// missing case.
std::string pr_live_state(Db& con, std::int64_t id) {
  return con.scalar_text("SELECT state FROM responsibilities WHERE id = ?", {id}).value_or("source_changed");
}

// Steps of every case of the node whose source_version argument is `version`.
std::vector<ordered_json> pr_steps(Db& con, std::int64_t node, const std::string& tool, const std::string& version) {
  std::vector<ordered_json> out;
  // The join goes through the node, so a second case for the same unchanged source inherits the
  // attempts of the first. Newest comes first, which lets begin_generation take front() as the
  // latest repair.
  for (const Row& r : con.query("SELECT s.arguments, s.result FROM agent_steps s JOIN responsibilities r"
                                " ON r.id = s.responsibility_id WHERE r.source_node_id = ? AND s.tool = ?"
                                " ORDER BY s.created_at DESC, s.responsibility_id DESC, s.seq DESC",
                                {node, tool})) {
    // Parsing runs without exceptions: broken text gives a discarded value, which is not an
    // object, and the step is skipped.
    const ordered_json a = ordered_json::parse(r.opt_text("arguments").value_or(""), nullptr, false);
    if (!a.is_object() || util::text_of(a, "source_version") != version) continue;
    const ordered_json res = ordered_json::parse(r.opt_text("result").value_or(""), nullptr, false);
    // A matching step whose result cannot be read still counts towards the limits, so it is kept
    // as an empty object instead of being dropped.
    out.push_back(res.is_object() ? res : ordered_json::object());
  }
  return out;
}

// Repeats the conditions of the query in admit_one on the loaded case and adds the document test.
// admit_one calls it before and again after taking the lock.
bool pr_eligible(const ordered_json& c) {
  if (!admitted_document(c) || util::text_of(c, "state") != "waiting_evidence") return false;
  if (c.contains("action_id") && !c["action_id"].is_null()) return false;
  if (c.contains("next_wakeup") && !c["next_wakeup"].is_null()) return false;
  const ordered_json result = util::object_field(c, "result");
  return util::text_of(result, "reason") == "invalid_preparation";
}

}  // namespace

const std::map<std::string, std::string>& TERMINAL_REASONS() {
  // Each pending reason leads to the reason a case ends with once its retries are spent.
  static const std::map<std::string, std::string> m = {
      {VALIDATION_PENDING, VALIDATION_EXHAUSTED}, {"preparation_retry_pending", "preparation_retry_exhausted"}};
  return m;
}

bool admitted_document(const ordered_json& c) {
  if (util::text_of(c, "operation") != "prepare") return false;
  const ordered_json payload = util::object_field(c, "operation_payload");
  // The comparison is between JSON values, so 1 or "true" does not count as true. An
  // approved_draft_id key disqualifies the case by its presence, even with a null value.
  return payload.contains("deliverable") && payload["deliverable"] == true && !payload.contains("approved_draft_id");
}

bool source_current(Db& con, const util::Clock&, const ordered_json& c) {
  return responsibility_work::source_pair_current(con, c);
}

ordered_json evidence_wait_basis(Db& con, const ordered_json& c) {
  const std::int64_t node = util::optional_int(c, "source_node_id").value_or(0);
  ordered_json messages = ordered_json::array();
  // The revision and fingerprint of each message go in beside its reference, so an edited message
  // changes the basis although its reference stays the same.
  for (const auto& item : local_message_context::for_refs(con, pr_strings(c.value("evidence", ordered_json()))))
    messages.push_back({item.value("ref", ordered_json()), item.value("source_revision", ordered_json()),
                        item.value("source_fingerprint", ordered_json())});
  return ordered_json::array(
      {preparation::_fingerprint(con.query_one("SELECT * FROM graph_nodes WHERE id = ?", {node})), messages});
}

// Hashes the evidence basis, the newest thread instruction and, for a handed-over case, the
// handoff rows. A change in any of them gives a new version, and because steps are matched by
// version, its attempt and repair counts start again at zero.
std::string _version(Db& con, const ordered_json& c) {
  const std::int64_t node = util::optional_int(c, "source_node_id").value_or(0);
  ordered_json parts = ordered_json::array();
  parts.push_back(evidence_wait_basis(con, c));
  const auto instruction =
      con.has_table("thread_instructions")
          ? con.scalar_int("SELECT id FROM thread_instructions WHERE source_node_id = ? ORDER BY id DESC LIMIT 1", {node})
          : std::nullopt;
  // Null takes the place of a missing instruction or a missing table, so the list keeps its shape
  // and the first instruction alters the hash.
  parts.push_back(instruction ? ordered_json(*instruction) : ordered_json());
  const ordered_json payload = util::object_field(c, "operation_payload");
  if (payload.contains("_assistant_handoff")) {
    ordered_json rows = ordered_json::array();
    const ordered_json& h = payload["_assistant_handoff"];
    if (h.is_object() && h.contains("rows") && h["rows"].is_array())
      for (const auto& r : h["rows"]) {
        const std::string table = r.is_object() ? util::text_of(r, "table") : "";
        // Rows pointing at drafts or cases are left out, so a handoff that differs only in those
        // keeps its version and its spent attempts.
        if (table != "prepared_drafts" && table != "responsibilities") rows.push_back(r);
      }
    parts.push_back(rows);
  }
  return util::sha256_hex(util::json_text(util::sorted_keys(parts)));
}

std::optional<std::string> begin_generation(Db& con, const util::Clock& clock, const ordered_json& c,
                                            const std::function<bool()>& validator) {
  // Other work is not limited here: it may go ahead and no attempt is recorded for it.
  if (!admitted_document(c)) return std::nullopt;
  const std::int64_t id = util::optional_int(c, "id").value_or(0);
  const std::int64_t node = util::optional_int(c, "source_node_id").value_or(0);
  // SQLite does not nest transactions, so whatever the caller has open is committed before the
  // immediate one starts.
  con.commit();
  con.begin_immediate();
  try {
    const auto live = responsibility::get(con, id);
    if (!live || !live->is_object()) {
      con.rollback();
      return std::string("source_changed");
    }
    // The validator runs under the lock, after the cheaper tests. When one of them fails nothing
    // is written and the case's stored state is returned, which can still be "working".
    if (util::text_of(*live, "state") != "working" || !source_current(con, clock, c) || !work::current_valid(con, clock) ||
        (validator && !validator())) {
      con.rollback();
      return pr_live_state(con, id);
    }
    const std::string version = _version(con, *live);
    const std::string now = util::iso_utc(clock.now());
    const auto repairs = pr_steps(con, node, TOOL, version);
    if (!repairs.empty()) {
      const ordered_json& newest = repairs.front();
      const std::string retry_at = util::text_of(newest, "retry_at");
      // Both values come from iso_utc, so text order is time order. With a retry at 10:01 and a
      // clock at 10:00 the case goes back to pending until 10:01. The repair may have been
      // recorded by another case of the same node.
      if (!retry_at.empty() && retry_at > now) {
        ordered_json result = newest;
        result.erase("retry_at");
        con.exec("UPDATE responsibilities SET state = 'pending', next_wakeup = ?, updated_at = ?, result = ?"
                 " WHERE id = ?",
                 {retry_at, now, pr_json(result), id});
        con.commit();
        return std::string("pending");
      }
    }
    // With MAX_ATTEMPTS at 3, three recorded attempts block the case before a fourth generation.
    // next_wakeup is cleared, so no timer brings it back; the next step names a changed source or
    // instruction.
    if (pr_steps(con, node, ATTEMPT_TOOL, version).size() >= static_cast<std::size_t>(MAX_ATTEMPTS)) {
      const ordered_json result = {{"reason", VALIDATION_EXHAUSTED},
                                   {"effect", "none"},
                                   {"next_step", "source_or_owner_instruction_changed"}};
      con.exec("UPDATE responsibilities SET state = 'blocked', next_wakeup = NULL, updated_at = ?, result = ?"
               " WHERE id = ?",
               {now, pr_json(result), id});
      con.commit();
      return std::string("blocked");
    }
    // The attempt is committed before the generation starts, so a generation that crashes or
    // returns nothing has still used one up.
    responsibility::record_step(con, clock, id, ATTEMPT_TOOL, ordered_json{{"source_version", version}},
                                ordered_json{{"status", "generation_reserved"},
                                             {"effect", "unknown_until_artifact_verified"}},
                                false);
    con.commit();
    return std::nullopt;
  } catch (...) {
    con.rollback();
    throw;
  }
}

// True for a parked case that admit_one has yet to schedule and for a pending one whose wake time
// lies ahead. A wake time equal to now gives false, because the retry is then due.
bool awaiting_retry(const ordered_json& c, const std::string& now) {
  if (pr_eligible(c)) return true;
  if (util::text_of(c, "state") != "pending") return false;
  const std::string wake = util::text_of(c, "next_wakeup");
  if (wake.empty() || wake <= now) return false;
  const std::string reason = util::text_of(util::object_field(c, "result"), "reason");
  return reason == VALIDATION_PENDING || reason == "preparation_retry_pending";
}

// Handles one case per call, the one updated longest ago that passes all tests, and returns what
// it wrote for it. Candidates that fail a test are passed over unchanged; nothing is returned when
// none is left.
std::optional<ordered_json> admit_one(Db& con, const util::Clock& clock) {
  const auto candidates = con.query(
      "SELECT id FROM responsibilities WHERE operation = 'prepare' AND state = 'waiting_evidence'"
      " AND action_id IS NULL AND next_wakeup IS NULL AND json_valid(result)"
      " AND json_extract(result, '$.reason') = 'invalid_preparation' ORDER BY updated_at, id");
  for (const Row& row : candidates) {
    const std::int64_t id = row.get_int("id");
    const auto first = responsibility::get(con, id);
    if (!first || !pr_eligible(*first) || !source_current(con, clock, *first)) continue;
    con.commit();
    con.begin_immediate();
    try {
      // Recovery comes before the case is read, so the tests below see whatever it changed.
      if (con.has_table("work_items")) work::recover(con, clock);
      const auto live = responsibility::get(con, id);
      // The tests above ran without the lock, and another connection may have moved the case
      // since, so they are repeated here on a fresh read.
      if (!live || !pr_eligible(*live) || !source_current(con, clock, *live) || !work::current_valid(con, clock)) {
        con.rollback();
        continue;
      }
      const bool has_draft =
          con.scalar_int("SELECT 1 FROM prepared_drafts WHERE responsibility_id = ? LIMIT 1", {id}).has_value();
      const bool running =
          con.has_table("work_items") &&
          con.scalar_int("SELECT 1 FROM work_items WHERE kind = 'responsibility_prepare' AND source_ref = ?"
                         " AND state = 'running' LIMIT 1",
                         {"responsibility:" + std::to_string(id)})
              .has_value();
      // A saved draft or a running work item means the case already has a result or a worker, and
      // scheduling a repair would compete with it.
      if (has_draft || running) {
        con.rollback();
        continue;
      }
      const std::int64_t node = util::optional_int(*live, "source_node_id").value_or(0);
      const std::string version = _version(con, *live);
      // A case without a recorded attempt for this version has still failed once, so that failure
      // is entered as its first attempt. This must precede the counts below.
      if (pr_steps(con, node, ATTEMPT_TOOL, version).empty())
        responsibility::record_step(con, clock, id, ATTEMPT_TOOL, ordered_json{{"source_version", version}},
                                    ordered_json{{"status", "legacy_invalid_output_observed"}, {"effect", "no_artifact"}},
                                    false);
      // 6. / 7.
      const int repairs = static_cast<int>(pr_steps(con, node, TOOL, version).size());
      const int attempts = static_cast<int>(pr_steps(con, node, ATTEMPT_TOOL, version).size());
      // Normally the first failure finds 0 repairs and 1 attempt and schedules a repair in 1
      // minute; the second finds 1 and 2 and waits 5 minutes; the third finds 2 and 3 and is
      // exhausted.
      bool exhausted = repairs >= MAX_REPAIRS || attempts >= MAX_ATTEMPTS;
      if (!exhausted && con.has_table("work_items")) {
        // A document item that spent its own attempts ends the repairs too.
        exhausted = con.scalar_int("SELECT 1 FROM work_items w WHERE w.kind = 'responsibility_prepare' AND w.source_ref = ?"
                                   " AND w.state = 'blocked' AND (SELECT COUNT(*) FROM work_attempts a"
                                   " WHERE a.work_id = w.id) >= w.max_attempts LIMIT 1",
                                   {"responsibility:" + std::to_string(id)})
                        .has_value();
      }
      const util::Instant now = clock.now();
      std::optional<std::string> retry_at;
      // Left empty when exhausted, which stores NULL as the wake time of both the case and its
      // work item.
      if (!exhausted) retry_at = util::iso_utc(now + std::chrono::minutes(repairs == 0 ? 1 : 5));
      const ordered_json failed = util::object_field(*live, "result");
      ordered_json errors = failed.contains("validation_errors") && failed["validation_errors"].is_array() &&
                                    !failed["validation_errors"].empty()
                                ? failed["validation_errors"]
                                : ordered_json::array({"previous_document_failed_validation"});
      // repair_number is the repair being scheduled, or the number already made when no further
      // one follows: 1, then 2, then still 2 on exhaustion.
      ordered_json result = {{"reason", exhausted ? VALIDATION_EXHAUSTED : VALIDATION_PENDING},
                             {"repair_number", exhausted ? repairs : repairs + 1},
                             {"validation_errors", errors},
                             {"effect", "none"},
                             {"next_step", exhausted ? "source_or_owner_instruction_changed" : "repair_document_after_delay"}};
      // Only a scheduled repair is recorded. The step carries retry_at so that begin_generation
      // can hold back other cases of the node until then.
      if (!exhausted) {
        ordered_json step = result;
        step["retry_at"] = *retry_at;
        responsibility::record_step(con, clock, id, TOOL, ordered_json{{"source_version", version}}, step, false);
      }
      con.exec("UPDATE responsibilities SET state = ?, updated_at = ?, next_wakeup = ?, result = ? WHERE id = ?",
               {exhausted ? "blocked" : "pending", util::iso_utc(now), retry_at, pr_json(result), id});
      // The blocked work item gets the same reason and wake time as its case within one
      // transaction, so the two cannot disagree after a failure halfway.
      if (con.has_table("work_items"))
        con.exec("UPDATE work_items SET waiting_reason = ?, wake_at = ?, wake_condition = ? WHERE kind ="
                 " 'responsibility_prepare' AND source_ref = ? AND state = 'blocked' AND waiting_reason ="
                 " 'invalid_preparation'",
                 {util::text_of(result, "reason"), retry_at,
                  exhausted ? "source_or_owner_instruction_changed" : "retry_at",
                  "responsibility:" + std::to_string(id)});
      con.commit();
      ordered_json out = {{"worked", nullptr}, {"responsibility_id", id},
                          {"retry_at", retry_at ? ordered_json(*retry_at) : ordered_json()}};
      // The result fields are copied flat beside the case id and retry time.
      for (auto it = result.begin(); it != result.end(); ++it) out[it.key()] = it.value();
      return out;
    } catch (...) {
      con.rollback();
      throw;
    }
  }
  return std::nullopt;
}

}  // namespace kavio::preparation_repair
