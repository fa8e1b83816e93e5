/*
 * Decides whether the saved result of an earlier step may be used again under the current
 * permissions and data. _replay_permitted picks a rule by tool name: compare permission
 * signatures, ask the tool's own module, or run the read again and compare.
 * _finished_replay_permitted goes through rp_finished, which settles some cases itself, hands
 * others to _replay_permitted and follows the step references of a conversation_context result
 * through rp_reference. That recursion shares a path, which stops cycles, and a memo of verdicts,
 * which bounds the work.
 */
#include "chat/agent/replay.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "chat/agent/grounded.hpp"
#include "chat/agent/operator.hpp"
#include "chat/agent/operator_store.hpp"
#include "chat/agent/talk_narration.hpp"
#include "chat/agent_runtime.hpp"
#include "chat/plan/plan_tools.hpp"
#include "chat/tools/general_tools.hpp"
#include "chat/tools/generated_tools.hpp"
#include "chat/tools/memory_tools.hpp"
#include "chat/tools/playbook_tools.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_values.hpp"

namespace kavio::chat::replay {

namespace {

using Json = nlohmann::ordered_json;
using operator_store::OperatorStep;

bool rp_starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string rp_status(const Json& result) {
  if (!result.is_object()) return "";
  return util::optional_text(result, "status").value_or("");
}

// A missing signature reads as empty text, so a result without one fails the comparison with any
// non-empty current signature.
std::string rp_signature_of(const Json& result) {
  if (!result.is_object()) return "";
  return util::optional_text(result, "replay_permission_signature").value_or("");
}

// Malformed or missing references give an empty set, and entries that are not text are dropped.
std::set<std::string> rp_refs(const Json& result) {
  std::set<std::string> out;
  if (!result.is_object()) return out;
  auto it = result.find("evidence_refs");
  if (it == result.end() || !it->is_array()) return out;
  for (const auto& r : *it)
    if (r.is_string()) out.insert(r.get<std::string>());
  return out;
}

// The run holding a step, for re-running a read under its saved authority.
operator_store::OperatorRun rp_run_of(store::Db& con, const OperatorStep& step) {
  if (auto run = operator_store::load(con, step.request_key)) return *run;
  // If the run cannot be loaded, the read gets a bare run holding only the request key, with an
  // empty question and no steps.
  operator_store::OperatorRun none;
  none.request_key = step.request_key;
  return none;
}

// Runs the saved read again with its saved arguments. A given question takes precedence; an empty
// one falls back to the question stored with the run.
Json rp_rerun(store::Db& con, const Json& cfg, const util::Clock& clock, const OperatorStep& step,
              const std::string& question) {
  const auto run = rp_run_of(con, step);
  return chat_operator::read_dispatch(con, cfg, clock, step.name, step.args,
                                      question.empty() ? run.question : question, run);
}

// The permission signature must match for each plan tool; three of them need nothing more, the
// others must also pass the check on their plan reference.
bool rp_plan_rule(store::Db& con, const Json& cfg, const util::Clock& clock, const OperatorStep& step,
                  const Json& result) {
  if (rp_signature_of(result) != chat_operator::permission_signature(con, cfg)) return false;
  if (step.name == "plan_undo" || step.name == "plan_revise" || step.name == "plan_change_read") return true;
  const auto data = util::object_field(result, "data");
  if (!data.contains("plan_reference")) {
    // A result that reports a plan made or changed stands only beside a read
    // of that plan: without a reference there is nothing to read back, and a
    // composed day ("saved") would be shown as planned unread.
    const auto status = rp_status(result);
    // Without a reference a "failed" result may stand, as it claims no plan, but an "ok" one may
    // not.
    return status != "ok" && status != "partial" && status != "executed" && status != "saved";
  }
  // The saved plan, read again now, must still be that exact revision.
  const Json& reference = data["plan_reference"];
  if (!reference.is_object() || !reference.contains("plan_id") || !reference["plan_id"].is_string()) return false;
  const Json read = plan_tools::execute(con, cfg, clock, "plan_read", Json{{"plan_id", reference["plan_id"]}});
  return rp_status(read) == "ok" && util::object_field(read, "data").value("plan_reference", Json()) == reference;
}

}  // namespace

std::string evidence_fingerprint(const Json& result) {
  // All three members start as null, so a missing member and a null one give the same hash. Other
  // members, such as the permission signature, do not enter it.
  Json doc = {{"status", nullptr}, {"data", nullptr}, {"evidence_refs", nullptr}};
  if (result.is_object())
    for (const char* k : {"status", "data", "evidence_refs"})
      if (auto it = result.find(k); it != result.end()) doc[k] = *it;
  return util::sha256_hex(agent_runtime::canonical_text(doc));
}

// The row id finds the step and the digest, the first 16 hex digits over both keys, confirms that
// it is the same one. rp_reference recomputes the digest, so both places must build it alike.
Json short_ref(const OperatorStep& step) {
  const auto digest =
      util::sha256_hex(agent_runtime::canonical_text(Json::array({step.request_key, step.step_key}))).substr(0, 16);
  return Json::array({step.id, digest});
}

// The order of the tests matters: exact names and prefixes with rules of their own come before the
// general rules for writes and reads. A step without a result is refused.
bool _replay_permitted(store::Db& con, const Json& cfg, const util::Clock& clock, const OperatorStep& step,
                       const std::string& question) {
  if (!step.result) return false;
  const Json& result = *step.result;
  const std::string& name = step.name;
  const auto status = rp_status(result);
  if (name == "playbook_read") return playbook_tools::replay_permitted(con, cfg, clock, result);
  if (rp_starts(name, "web_")) {
    auto& web = chat_operator::services().web_replay;
    // With no web check installed, a saved web result is refused.
    return web ? web(con, cfg, clock, step) : false;
  }
  if (name == "work_status") return rp_rerun(con, cfg, clock, step, question) == result;
  if (rp_starts(name, "general_"))
    return general_tools::replay_permitted(con, cfg, clock, name, step.args, result);
  if (name == "day_close_read") {
    const auto fresh = rp_rerun(con, cfg, clock, step, question);
    // The status is part of the fingerprint, so a changed status refuses as well.
    return evidence_fingerprint(fresh) == evidence_fingerprint(result);
  }
  if (name == "memory_brief" || name == "memory_search") return memory_tools::replay_permitted(con, cfg, clock, result);
  if (rp_starts(name, "plan_")) return rp_plan_rule(con, cfg, clock, step, result);
  if (rp_starts(name, "code_") || rp_starts(name, "calendar_")) {
    if (rp_signature_of(result) != chat_operator::permission_signature(con, cfg)) return false;
    if (name == "code_save") {
      // A save that did not go through left no version to look up, so the signature alone decides.
      if (status != "saved") return true;
      const auto data = util::object_field(result, "data");
      return code_tools::check_saved(con, cfg, data.value("tool_id", Json()), data.value("version", Json()));
    }
    if (name == "code_evaluate" || name == "calendar_verify" || name == "calendar_resolve_time") return true;
    if (name == "code_run" || name == "code_list" || name == "code_read") {
      // The saved operation is carried out again, so this check costs as much as the operation
      // itself.
      const auto fresh = chat_operator::code_operation(con, cfg, clock, name, step.args, nullptr, 1);
      return rp_status(fresh) == "ok" && evidence_fingerprint(fresh) == evidence_fingerprint(result);
    }
    // the other calendar tools continue down the table
  }
  // A write is not run again to check it; its saved result stands. Calendar writes have already
  // passed the signature test above.
  if (name == chat_operator::OWNER_PLAN_STEP || name == "owner_plan" || chat_operator::is_write(name)) return true;
  if (name == "interactions_read" || name == "interactions_recent") {
    // Past this line the result is known to be an object, which the contains call below relies on.
    if (status != "ok") return true;
    std::vector<std::int64_t> ids;
    const auto& data = result.contains("data") ? result["data"] : Json();
    auto collect = [&](const Json& item) {
      if (item.is_object() && item.contains("id") && item["id"].is_number_integer()) ids.push_back(item["id"].get<std::int64_t>());
    };
    // The ids may sit in a list, in an object's "items" list, or in a single object.
    if (data.is_array())
      for (const auto& item : data) collect(item);
    else if (data.is_object()) {
      if (data.contains("items") && data["items"].is_array())
        for (const auto& item : data["items"]) collect(item);
      else
        collect(data);
    }
    const auto run = rp_run_of(con, step);
    for (auto id : ids) {
      // Each interaction is read singly, even if the saved step listed several, and one that no
      // longer reads as ok refuses the whole result.
      const auto fresh =
          chat_operator::read_dispatch(con, cfg, clock, "interactions_read", Json{{"interaction_id", id}}, run.question, run);
      if (rp_status(fresh) != "ok") return false;
    }
    return true;
  }
  // Such a result is judged by the steps it refers to, which rp_finished does; this function has
  // no path or memo for that.
  if (name == "conversation_context") return false;
  if (name == "source_read" || name == "source_search") {
    const auto fresh = rp_rerun(con, cfg, clock, step, question);
    return rp_status(fresh) == "ok" && evidence_fingerprint(fresh) == evidence_fingerprint(result);
  }
  if (name == "calendar_search" || name == "calendar_read" || !chat_operator::is_write(name)) {
    const auto fresh = rp_rerun(con, cfg, clock, step, question);
    const auto fs = rp_status(fresh);
    if (fs != "ok" && fs != "stale") return false;
    const auto now = rp_refs(fresh);
    // Each saved reference must still be found, while new ones do no harm: saved {a, b} passes
    // against {a, b, c} but not against {a}.
    for (const auto& r : rp_refs(result))
      if (!now.contains(r)) return false;
    return true;
  }
  return true;
}

namespace {

// Declared ahead because rp_finished and rp_reference call each other.
bool rp_finished(store::Db& con, const Json& cfg, const util::Clock& clock, const OperatorStep& step, Memo& memo,
                 std::vector<std::pair<std::string, std::string>>& path);

// One context step reference of a conversation brief.
bool rp_reference(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& ref, Memo& memo,
                  std::vector<std::pair<std::string, std::string>>& path) {
  // Two forms are accepted: [row id, digest], as short_ref builds it, and [request_key, step_key].
  if (!ref.is_array() || ref.size() != 2) return false;
  std::optional<OperatorStep> target;
  if (ref[0].is_number_integer() && ref[1].is_string()) {
    const auto row = con.query_one("SELECT request_key, step_key FROM chat_operator_steps WHERE id = ?",
                                   {ref[0].get<std::int64_t>()});
    if (!row) return false;
    const auto rk = row->get_text("request_key"), sk = row->get_text("step_key");
    const auto digest = util::sha256_hex(agent_runtime::canonical_text(Json::array({rk, sk}))).substr(0, 16);
    // A row id alone is not enough: if the row's keys do not give the digest, the reference means
    // another step.
    if (digest != ref[1].get<std::string>()) return false;
    if (auto run = operator_store::load(con, rk))
      for (const auto& s : run->steps)
        if (s.step_key == sk) target = s;
  } else if (ref[0].is_string() && ref[1].is_string()) {
    if (auto run = operator_store::load(con, ref[0].get<std::string>()))
      for (const auto& s : run->steps)
        if (s.step_key == ref[1].get<std::string>()) target = s;
  } else {
    return false;
  }
  if (!target || !target->result) return false;
  const auto key = std::make_pair(target->request_key, target->step_key);
  // The path holds the references being followed right now. Meeting one again is a cycle, as when
  // A cites B and B cites A, and is refused, as is a chain that reaches MAX_PATH.
  if (std::find(path.begin(), path.end(), key) != path.end() || path.size() >= MAX_PATH) return false;
  if (auto it = memo.verdicts.find(key); it != memo.verdicts.end()) return it->second;
  // Known verdicts are still answered above; only steps not yet judged are refused once the memo
  // is full.
  if (memo.verdicts.size() >= MAX_MEMO) return false;
  path.push_back(key);
  const bool ok = rp_finished(con, cfg, clock, *target, memo, path);
  path.pop_back();
  // The size is tested again because the nested call may have filled the memo meanwhile.
  if (memo.verdicts.size() < MAX_MEMO) memo.verdicts[key] = ok;
  return ok;
}

bool rp_finished(store::Db& con, const Json& cfg, const util::Clock& clock, const OperatorStep& step, Memo& memo,
                 std::vector<std::pair<std::string, std::string>>& path) {
  if (!step.result) return false;
  const Json& result = *step.result;
  const std::string& name = step.name;
  if (step.step_key == chat_operator::TERMINAL_NARRATION_STEP) {
    // The owner's cited words must still stand under the current permissions.
    const auto run = operator_store::load(con, step.request_key);
    if (!run) return false;
    return !talk_narration::evidence(con, talk_narration::Request{run->request_key, run->question}, result,
                                     chat_operator::permission_signature(con, cfg), false)
                .empty();
  }
  if (step.step_key == chat_operator::GROUNDED_COUNT_STEP) return grounded::count_replay_permitted(con, cfg, clock, step);
  // These come before the status shortcut below, so even a saved failure is checked anew.
  if (name == "web_read" || name == "web_search" || name == "work_status" || name == "day_close_read")
    return _replay_permitted(con, cfg, clock, step);
  if (name == "memory_remember") return false;
  const auto status = rp_status(result);
  // "saved" is neither "ok" nor "stale" and would pass the shortcut below without its version
  // being checked.
  if (name == "code_save" && status == "saved") return _replay_permitted(con, cfg, clock, step);
  if (rp_starts(name, "code_") || rp_starts(name, "calendar_") || rp_starts(name, "plan_")) {
    if (rp_signature_of(result) != chat_operator::permission_signature(con, cfg)) return false;
    // Returns before the shortcut too, since the plan rule also has to judge statuses such as
    // "executed" and "saved".
    if (rp_starts(name, "plan_")) return _replay_permitted(con, cfg, clock, step);
  }
  // Other statuses, "failed" for example, stand without a new read.
  if (status != "ok" && status != "stale") return true;
  if (name == "conversation_context") {
    if (rp_signature_of(result) != chat_operator::permission_signature(con, cfg)) return false;
    const auto refs = result.find("context_step_refs");
    // With no reference list the matching signature is enough; with one, a single refused
    // reference refuses the whole context.
    if (refs == result.end() || !refs->is_array()) return true;
    for (const auto& ref : *refs)
      if (!rp_reference(con, cfg, clock, ref, memo, path)) return false;
    return true;
  }
  return _replay_permitted(con, cfg, clock, step);
}

}  // namespace

// A caller checking several steps can pass one memo to share verdicts. They are keyed by step
// only, so a memo must not outlive a change of permissions or data.
bool _finished_replay_permitted(store::Db& con, const Json& cfg, const util::Clock& clock, const OperatorStep& step,
                                Memo* memo) {
  Memo local;
  std::vector<std::pair<std::string, std::string>> path;
  return rp_finished(con, cfg, clock, step, memo ? *memo : local, path);
}

}  // namespace kavio::chat::replay
