/*
 * Turns the question of an unanswered chat run into a task instruction and reports how far that
 * task has come. handoff makes its checks inside one transaction and then lets threads::instruct
 * write under a key derived from the request, the same key by which existing_instruction finds it
 * again, so repeating a handoff is harmless. reconcile does this for blocked continuations and
 * marks each in sys_kv, while status only reads. status passes over all responsibilities until
 * set_evidence_usable has installed a check.
 */
#include "chat/agent/delegated_talk.hpp"

#include <algorithm>
#include <vector>

#include "chat/agent/continuation_record.hpp"
#include "chat/agent/operator_store.hpp"
#include "chat/agent_runtime.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "responsibility/responsibility.hpp"
#include "responsibility/responsibility_work.hpp"
#include "store/db.hpp"
#include "threads/threads.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"
#include "work/work_scheme.hpp"

namespace kavio::chat::delegated_talk {

namespace {

using nlohmann::ordered_json;

// The identity of a task_instruct step that quotes the whole question. It depends on the question
// alone, so a handoff gets the same key each time without such a step in the run.
std::string dt_step_key(const std::string& question) {
  return agent_runtime::step_identity("task_instruct", ordered_json{{"owner_quote", question}});
}

// An absent key and a null both count as not set; false, 0 or an empty text count as set.
bool dt_set(const ordered_json& plan, const char* key) {
  const auto it = plan.find(key);
  return it != plan.end() && !it->is_null();
}

// The run is an unanswered pure task request the owner plan authorised.
bool dt_delegable(const std::optional<operator_store::OperatorRun>& run) {
  if (!run || run->status == "finished" || run->status == "cancelled") return false;
  const std::size_t chars = privacy::char_count(privacy::strip(run->question));
  if (chars < 1 || chars > 4000) return false;
  bool plan_ok = false;
  for (const auto& step : run->steps) {
    // A single mutation or code_ step rules the run out, whatever its status.
    if (step.mutation || step.name.rfind("code_", 0) == 0) return false;
    if (step.name != "owner_plan" || step.status != "completed" || !step.result || !step.result->is_object()) continue;
    const ordered_json& p = *step.result;
    const auto intents = p.find("owner_intents");
    // The intents may be missing, but if present they must be exactly one task_request; a second
    // intent beside it fails the comparison.
    const bool only_task = intents == p.end() || *intents == ordered_json::array({"task_request"});
    const auto tools = util::text_list(p.value("authorized_tools", ordered_json::array()));
    // Each completed owner_plan overwrites the verdict, so the last one decides. Without one it
    // stays false.
    plan_ok = util::optional_text(p, "authority_source").value_or("") == "source_free_owner_plan" &&
              util::optional_text(p, "owner_intent").value_or("") == "task_request" && only_task &&
              std::find(tools.begin(), tools.end(), "task_instruct") != tools.end() && !dt_set(p, "follow_on") &&
              !dt_set(p, "node_id") && !dt_set(p, "target_draft_id") && !dt_set(p, "target_draft_version") &&
              !dt_set(p, "matter_query");
  }
  return plan_ok;
}

EvidenceUsable& dt_evidence_usable() {
  // A function-local static exists from its first use, so code running during static
  // initialisation can reach it too.
  static EvidenceUsable usable;
  return usable;
}

}  // namespace

void set_evidence_usable(EvidenceUsable usable) { dt_evidence_usable() = std::move(usable); }
KAVIO_SEAM("chat.delegated_talk.evidence_usable", dt_evidence_usable());

std::string instruction_key(const std::string& request_key, const std::string& step_key) {
  return "chat:" + util::sha256_hex(request_key + ":" + step_key);
}

std::optional<ordered_json> existing_instruction(store::Db& con, const std::string& request_key) {
  const auto run = operator_store::load(con, request_key);
  if (!run) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& step : run->steps)
    if (step.name == "task_instruct") keys.push_back(step.step_key);
  // Keys of the run's own task_instruct steps are tried first, then the key handoff uses, so an
  // instruction made either way is found.
  keys.push_back(dt_step_key(run->question));
  // The question is stripped and scrubbed before the comparison with the stored body. An
  // instruction that holds only a part of the question does not count as this request's
  // instruction.
  const std::string body = privacy::scrub(con, privacy::strip(run->question), false);
  for (const auto& key : keys) {
    const auto row = con.query_one("SELECT id, source_node_id, body FROM thread_instructions WHERE request_key = ?",
                                   {instruction_key(request_key, key)});
    if (row && row->get_text("body") == body)
      return ordered_json{{"instruction_id", row->get_int("id")}, {"node_id", row->get_int("source_node_id")}};
  }
  return std::nullopt;
}

ordered_json handoff(store::Db& con, const util::Clock& clock, const std::string& request_key,
                     const work::WorkItem* attempt) {
  std::optional<operator_store::OperatorRun> run;
  {
    // One immediate transaction covers all the checks, so no other writer can change the lease,
    // the cancellation or the instruction between them.
    store::ImmediateTx tx(con);
    // A caller without an attempt, such as reconcile, holds no lease and skips this test.
    if (attempt) {
      const auto row = con.query_one("SELECT kind, state, lease_token, lease_until, payload FROM work_items WHERE id = ?",
                                     {attempt->id});
      const ordered_json payload =
          row ? ordered_json::parse(row->get_text("payload"), nullptr, false) : ordered_json();
      // The item must still be running under this attempt's token, for this request, with time
      // left. UTC texts of one format sort in time order, so comparing strings is enough; a lease
      // that ends exactly now has expired.
      const bool held = row && row->get_text("kind") == talk_continuation::KIND && row->get_text("state") == "running" &&
                        row->opt_text("lease_token").value_or("") == attempt->attempt_id &&
                        row->opt_text("lease_until").value_or("") > util::iso_utc(clock.now()) &&
                        util::optional_text(payload, "request_key").value_or("") == request_key;
      if (!held) {
        tx.rollback();
        return {{"status", "lease_changed"}};
      }
    }
    run = operator_store::load(con, request_key);
    // The owner's stop is tested before the existing instruction, so it wins even if one was
    // already made.
    if (operator_store::cancellation_requested(con, request_key) || (run && run->status == "cancelled")) {
      tx.rollback();
      return {{"status", "owner_stopped"}};
    }
    // This comes before the delegable test because a run that has finished since would fail there,
    // although its instruction exists.
    if (auto existing = existing_instruction(con, request_key)) {
      tx.commit();
      ordered_json out = {{"status", "existing"}};
      out.update(*existing);
      return out;
    }
    // An empty run is refused here too, which is what makes reading run->question after the commit
    // valid.
    if (!dt_delegable(run)) {
      tx.rollback();
      return {{"status", "not_delegated"}};
    }
    tx.commit();
  }
  // The instruction writer commits its own work (its task node is a graph
  // write); its key makes a racing second handoff answer this instruction.
  const auto made = threads::instruct(
      con, clock,
      ordered_json{{"request_key", instruction_key(request_key, dt_step_key(run->question))}, {"text", run->question}},
      true);
  return {{"status", "queued"}, {"instruction_id", made["id"]}, {"node_id", made["node_id"]}};
}

std::optional<ordered_json> reconcile(store::Db& con, const util::Clock& clock) {
  // Takes one item per call, lowest id first, and gives nothing when none is left. The key joined
  // in SQL must equal the one written below, prefix plus id, or the same item would be picked
  // again on each call.
  const auto row = con.query_one(
      "SELECT w.id, w.payload FROM work_items w WHERE w.kind = ? AND w.state = 'blocked'"
      " AND w.waiting_reason = 'retry_limit' AND NOT EXISTS (SELECT 1 FROM sys_kv k WHERE k.key = ? || w.id)"
      " ORDER BY w.id LIMIT 1",
      {talk_continuation::KIND, DELEGATED_PREFIX});
  if (!row) return std::nullopt;
  const std::int64_t id = row->get_int("id");
  const ordered_json payload = ordered_json::parse(row->get_text("payload"), nullptr, false);
  const std::string key = util::optional_text(payload, "request_key").value_or("");
  const ordered_json result = key.empty() ? ordered_json{{"status", "not_delegated"}} : handoff(con, clock, key);
  // The mark is written for every outcome, refusals included, so an item is tried once. If handoff
  // throws, no mark is left and a later call takes the item again; an instruction already made is
  // then answered as existing.
  con.exec("INSERT OR IGNORE INTO sys_kv(key, value) VALUES (?, ?)",
           {DELEGATED_PREFIX + std::to_string(id), util::json_text(result)});
  con.commit();
  return result;
}

ordered_json status(store::Db& con, const util::Clock& clock, const std::string& request_key) {
  const auto found = existing_instruction(con, request_key);
  if (!found) return {{"status", "missing"}};
  const std::int64_t node = (*found)["node_id"].get<std::int64_t>();
  const auto with_ids = [&](ordered_json out) {
    out["instruction_id"] = (*found)["instruction_id"];
    out["node_id"] = node;
    return out;
  };
  // A node that is gone gives no text, which also differs from active and so reads as unavailable.
  if (con.scalar_text("SELECT status FROM graph_nodes WHERE id = ?", {node}) != std::optional<std::string>("active"))
    return with_ids({{"status", "unavailable"}});
  const auto& usable = dt_evidence_usable();
  for (const auto& row : con.query("SELECT id, evidence FROM responsibilities WHERE source_node_id = ? ORDER BY id DESC",
                                   {node})) {
    const ordered_json evidence = ordered_json::parse(row.get_text("evidence"), nullptr, false);
    if (!evidence.is_array()) continue;
    const auto refs = util::text_list(evidence);
    // Differing sizes mean that some evidence entry was not usable as text, so the row is passed
    // over, as it is when no check is installed.
    if (refs.size() != evidence.size() || !usable || !usable(con, refs, clock)) continue;
    const auto record = responsibility::get(con, row.get_int("id"));
    if (!record) continue;
    // The newest responsibility that passes decides the answer. A current artifact outranks its
    // recorded state, and a missing state reads as pending.
    if (const auto artifact = responsibility_work::current_artifact(con, clock, *record))
      return with_ids({{"status", "artifact_verified"},
                       {"artifact_id", (*artifact)["artifact_id"]},
                       {"evidence_refs", ordered_json::array({(*artifact)["artifact_ref"]})}});
    return with_ids({{"status", util::optional_text(*record, "state").value_or("pending")},
                     {"responsibility_id", row.get_int("id")}});
  }
  // Reached only when no responsibility qualified: a task deferred to the owner is told apart from
  // one that is merely waiting.
  if (con.scalar_int("SELECT 1 FROM graph_changes WHERE node_id = ? AND outcome = 'deferred_task_needs_owner' LIMIT 1",
                     {node}))
    return with_ids({{"status", "needs_owner"}});
  return with_ids({{"status", "queued"}});
}

}  // namespace kavio::chat::delegated_talk
