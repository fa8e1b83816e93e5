/*
 * Derives displayable status from the runs that operator_store loads; no state is kept between
 * calls, so each function reloads a run by request key or works on one passed in. A fixed table
 * turns completed writes into sentences, and effect_words lets a sentence out only if the replay
 * check also passes; run_effect_words and saved_effect build on that gate. public_status folds
 * steps, checkpoint and related records into one JSON object. The navigation functions share one
 * sys_kv key per step: acknowledge_navigation writes it, while public_status and navigation_shown
 * read it.
 */
#include "chat/agent/operator_status.hpp"

#include <algorithm>
#include <vector>

#include "chat/agent/continuation_record.hpp"
#include "chat/agent/delegated_talk.hpp"
#include "chat/agent/grounded.hpp"
#include "chat/agent/operator.hpp"
#include "chat/agent/operator_store.hpp"
#include "chat/agent/progress.hpp"
#include "chat/agent/replay.hpp"
#include "chat/agent/talk_lineage.hpp"
#include "chat/agent_runtime.hpp"
#include "chat/plan/plan_tools.hpp"
#include "chat/tools/durable_work_tools.hpp"
#include "chat/tools/memory_tools.hpp"
#include "chat/tools/playbook_tools.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_values.hpp"

namespace kavio::chat::operator_status {

namespace {

using Json = nlohmann::ordered_json;
using operator_store::OperatorRun;
using operator_store::OperatorStep;

// A result that is not an object, or has no status, gives an empty string, which matches none of
// the status literals tested here.
std::string os_status(const Json& r) { return r.is_object() ? util::optional_text(r, "status").value_or("") : ""; }

// Returns null both for a missing result and for a result without data. Callers test is_object
// first, because value() throws on a null.
Json os_data(const OperatorStep& s) {
  if (!s.result || !s.result->is_object()) return Json();
  auto it = s.result->find("data");
  return it == s.result->end() ? Json() : *it;
}

// Needs the nested form: {"verification": {"status": "verified"}} passes, while {"verification":
// "verified"} does not.
bool os_verified(const Json& data) {
  if (!data.is_object()) return false;
  auto it = data.find("verification");
  return it != data.end() && it->is_object() && it->value("status", Json()) == "verified";
}

// Only the integer 1 is singular; 0, 2 and the string "1" all give the plural.
std::string os_entries(const Json& n) {
  return n.is_number_integer() && n.get<std::int64_t>() == 1 ? "entry" : "entries";
}

// A string is taken as it is, because dump() would put quotes around it inside the sentence.
std::string os_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The words by the table, before the replay check.
std::optional<std::string> os_table_words(const OperatorStep& step) {
  // Reads, open intents and steps without a result get no sentence, so the words speak only of
  // completed writes.
  if (!step.mutation || step.status != "completed" || !step.result) return std::nullopt;
  const Json data = os_data(step);
  if (!data.is_object()) return std::nullopt;
  const auto status = os_status(*step.result);
  const auto& n = step.name;
  // The sentence claims a check, so an executed status is not enough: the data must carry the
  // verification as well.
  if (n == "calendar_cancel" && status == "executed" && os_verified(data))
    return "I checked that the calendar entry was removed.";
  if ((n == "calendar_create" || n == "calendar_update") && status == "executed" && os_verified(data))
    return "I checked the saved calendar entry.";
  if (n == "plan_prepare" && status == "ok" && data.value("review_in", Json()) == "Day") return "I drafted your plan.";
  if (n == "plan_revise" && status == "saved" && data.contains("plan_change") && data["plan_change"].is_object() &&
      data["plan_change"].contains("change_receipt"))
    return "I saved the changes to your plan.";
  if (n == "plan_compose" && status == "saved" && data.contains("block_count") && data.contains("first_local") &&
      data.contains("last_local"))
    return "Your day is planned: " + os_text(data["block_count"]) + " " + os_entries(data["block_count"]) + " from " +
           os_text(data["first_local"]) + " to " + os_text(data["last_local"]) + ".";
  // The detailed sentence is tried first. An executed result without the count or the times falls
  // through to the shorter words, which need external_action_executed to be true.
  if (n == "plan_publish") {
    if (status == "executed" && data.contains("calendar_entries") && data.contains("first_local") &&
        data.contains("last_local"))
      return "Your day is on the calendar: " + os_text(data["calendar_entries"]) + " " +
             os_entries(data["calendar_entries"]) + " from " + os_text(data["first_local"]) + " to " +
             os_text(data["last_local"]) + ".";
    // An absent flag reads as null, which is not equal to true, so a partial result without it
    // gives no sentence.
    if (data.value("external_action_executed", Json()) == true) {
      if (status == "executed") return "I put your plan on your calendar.";
      if (status == "partial") return "I put part of your plan on your calendar.";
    }
  }
  return std::nullopt;
}

// The first match in step order wins. The step is returned as a copy, so it stays usable after the
// run is gone.
std::optional<OperatorStep> os_grounded(const OperatorRun& run) {
  for (const auto& s : run.steps)
    if (s.step_key == chat_operator::GROUNDED_COUNT_STEP || s.step_key == chat_operator::TERMINAL_NARRATION_STEP)
      return s;
  return std::nullopt;
}

// Each match overwrites the one before, so the latest matching step decides. Unlike os_table_words
// this asks for neither a mutation nor a completed status, and it passes no replay check; the text
// goes only to progress_words.
std::optional<std::string> os_completed_update(const OperatorRun& run) {
  std::optional<std::string> out;
  for (const auto& s : run.steps) {
    if (!s.result) continue;
    const auto status = os_status(*s.result);
    const Json data = os_data(s);
    // A calendar_verify step may report success in its own status or in the nested verification;
    // the other two names need the nested form.
    if (((s.name == "calendar_create" || s.name == "calendar_update" || s.name == "calendar_verify") && os_verified(data)) ||
        (s.name == "calendar_verify" && status == "verified"))
      out = "Checked the saved calendar entry.";
    else if (s.name == "plan_prepare" && status == "ok" && data.is_object() && data.value("review_in", Json()) == "Day")
      out = "I drafted your plan.";
    else if (s.name == "plan_revise" && status == "saved" && data.is_object() && data.contains("plan_change") &&
             data["plan_change"].is_object() && data["plan_change"].contains("change_receipt"))
      out = "Saved the changes to your plan.";
    else if (s.name == "web_search" && status == "ok")
      out = "Found public sources.";
  }
  return out;
}

}  // namespace

std::optional<std::string> effect_words(store::Db& con, const Json& cfg, const util::Clock& clock,
                                        const OperatorStep& step) {
  // The table comes first, so the replay check runs only for steps that have a sentence to show.
  auto words = os_table_words(step);
  if (!words) return std::nullopt;
  if (!replay::_finished_replay_permitted(con, cfg, clock, step)) return std::nullopt;
  return words;
}

std::optional<std::string> run_effect_words(store::Db& con, const Json& cfg, const util::Clock& clock,
                                            const OperatorRun& run) {
  std::vector<std::string> once;
  // Repeats are dropped by text and the first position is kept: steps giving A, B, A produce "A
  // B".
  for (const auto& s : run.steps)
    if (auto w = effect_words(con, cfg, clock, s); w && std::find(once.begin(), once.end(), *w) == once.end())
      once.push_back(*w);
  if (once.empty()) return std::nullopt;
  std::string out;
  for (const auto& w : once) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::optional<Json> saved_effect(store::Db& con, const Json& cfg, const util::Clock& clock,
                                 const std::string& request_key) {
  const auto run = operator_store::load(con, request_key);
  if (!run) return std::nullopt;
  // A run whose steps all fail the replay check is treated like one without effects, so day_plan
  // is never returned without words.
  const auto words = run_effect_words(con, cfg, clock, *run);
  if (!words) return std::nullopt;
  Json out = {{"request_key", request_key}, {"outcome_id", talk_lineage::outcome_id(con, request_key)}, {"words", *words}};
  // The loop runs to the end, so with several matching steps the last one sets day_plan.
  for (const auto& s : run->steps) {
    if ((s.name != "plan_compose" && s.name != "plan_prepare") || !os_table_words(s)) continue;
    const Json data = os_data(s);
    if (data.is_object() && data.contains("agenda_id") && data.contains("local_date"))
      out["day_plan"] = {{"agenda_id", data["agenda_id"]}, {"local_date", data["local_date"]}};
  }
  return out;
}

std::string navigation_ack_key(const std::string& request_key, const std::string& step_key) {
  // Hashing the pair as a JSON array keeps the boundary between the keys: ("a", "bc") and ("ab",
  // "c") give different text, where plain joining would give the same.
  return NAVIGATION_ACK_PREFIX + util::sha256_hex(agent_runtime::canonical_text(Json::array({request_key, step_key})));
}

Json navigation_shown(store::Db& con, const OperatorStep& step) {
  Json shown = step.result ? *step.result : Json();
  if (const auto ack = store::kv_get(con, navigation_ack_key(step.request_key, step.step_key))) {
    // Parsing without exceptions turns damaged text into a value that is not an object, and the
    // saved result is then shown unchanged.
    const auto v = Json::parse(*ack, nullptr, false);
    if (v.is_object() && shown.is_object()) {
      // Only a literal true counts as opened; a missing or different value shows not_opened.
      shown["status"] = v.value("opened", Json(false)) == true ? "opened" : "not_opened";
      shown["observed_at"] = v.value("at", Json());
    }
  }
  return shown;
}

// A null clock skips delegated work from delegated_talk and the work steps, the playbook receipt
// and protected memories. The last two also need include_protected.
Json public_status(store::Db& con, const std::string& request_key, const Json& cfg, const util::Clock* clock,
                   bool include_protected) {
  const auto run = operator_store::load(con, request_key);
  // A poll can arrive before begin has inserted the run, so an unknown key is answered as
  // starting, with empty lists, and not as an error.
  if (!run)
    return Json{{"request_key", request_key}, {"status", "starting"}, {"steps", Json::array()}, {"navigation", Json::array()}};
  Json out = {{"request_key", request_key}, {"status", run->status}};
  out["outcome_id"] = talk_lineage::outcome_id(con, request_key);
  if (const auto bound = talk_lineage::binding(con, request_key); bound && !bound->ancestors.empty())
    out["steer_from"] = bound->ancestors.front();
  // checkpoint throws on an invalid key. begin validates keys before inserting, so a key that
  // found its run passes here.
  const Json progress = operator_store::checkpoint(con, request_key);
  out["continuation"] = {{"model_calls", progress.value("calls", Json(0))}};
  if (run->status == "finished" && progress.value("terminal_partial", Json(false)) == true) out["reply_status"] = "partial";
  // One uncertain step makes the whole run unsafe to recover; a run without steps stays true.
  bool safe = true;
  for (const auto& s : run->steps)
    if (s.uncertain()) safe = false;
  out["recovery_safe"] = safe;
  // progress_steps carries full results but is only handed to progress_words. The returned steps
  // list exposes just name, status, label and reason.
  Json progress_steps = Json::array();
  Json steps = Json::array();
  Json navigation = Json::array();
  for (const auto& s : run->steps) {
    // This step is left out of the lists below, yet it was counted for recovery_safe above.
    if (s.name == "owner_plan") continue;
    progress_steps.push_back({{"name", s.name}, {"status", s.status}, {"result", s.result ? *s.result : Json()}});
    const Json result = s.result ? *s.result : Json();
    // The status inside the result replaces the step's own: a completed step whose result says
    // "failed" is shown as failed. Without a result the step status is used, such as intent.
    steps.push_back({{"name", s.name},
                     {"status", s.result ? Json(os_status(result)) : Json(s.status)},
                     {"label", progress::tool_label(s.name)},
                     {"reason", result.is_object() && result.contains("reason") ? result["reason"] : Json()}});
    // A navigation request is offered until its acknowledgement exists, so a later poll does not
    // list it again.
    if (s.result && os_status(result) == "navigation_requested" &&
        !store::kv_get(con, navigation_ack_key(request_key, s.step_key))) {
      // Data that is not an object becomes an empty one, so the two keys that
      // acknowledge_navigation needs can still be attached.
      Json nav = result.contains("data") && result["data"].is_object() ? result["data"] : Json::object();
      nav["request_key"] = request_key;
      nav["step_key"] = s.step_key;
      navigation.push_back(nav);
    }
  }
  out["progress_words"] = progress::progress_words(run->status, progress_steps, os_completed_update(*run));
  out["steps"] = steps;
  out["navigation"] = navigation;
  // Scans from the newest step. The break sits inside the inner test, so a plan_prepare result
  // that is not for a day is passed over and an older one can still match.
  for (auto it = run->steps.rbegin(); it != run->steps.rend(); ++it)
    if (it->name == "plan_prepare" && it->result && os_status(*it->result) == "ok") {
      const Json data = os_data(*it);
      if (data.is_object() && data.value("review_in", Json()) == "Day" && data.contains("agenda_id")) {
        out["day_plan"] = {{"agenda_id", data["agenda_id"]}, {"local_date", data.value("local_date", Json())}};
        break;
      }
    }
  {
    // Going newest first, the first calendar receipt and the first receipt of another kind are
    // kept, and older ones are ignored.
    Json receipt, calendar;
    for (auto it = run->steps.rbegin(); it != run->steps.rend(); ++it) {
      // rfind with position 0 is a prefix test: "plan_compose" passes and "owner_plan" does not.
      if (!it->result || it->name.rfind("plan_", 0) != 0) continue;
      if (auto r = plan_tools::window_receipt(con, cfg, it->name, *it->result)) {
        if ((*r)["kind"] == "calendar") {
          if (calendar.is_null()) calendar = *r;
        } else if (receipt.is_null()) {
          receipt = *r;
        }
      }
    }
    // A calendar receipt is only attached to a plan receipt; found alone, it sets nothing in the
    // output.
    if (receipt.is_object()) {
      if (receipt["kind"] == "plan" && calendar.is_object()) receipt["calendar"] = calendar;
      out["plan_receipt"] = receipt;
      if (!out.contains("day_plan") && receipt["kind"] == "plan")
        out["day_plan"] = {{"agenda_id", receipt["agenda_id"]}, {"local_date", receipt["local_date"]}};
    }
  }
  // Last source for day_plan, after a plan_prepare step and then the plan receipt; each is used
  // only if the earlier ones gave nothing.
  if (!out.contains("day_plan"))
    if (auto dated = talk_continuation::dated_result(con, request_key)) out["day_plan"] = *dated;
  if (clock) {
    // The status "missing" means no delegated talk exists for this key, so the field is left out.
    if (auto delegated = delegated_talk::status(con, *clock, request_key); delegated.value("status", "") != "missing")
      out["delegated_work"] = delegated;
    for (auto it = run->steps.rbegin(); it != run->steps.rend(); ++it)
      if (it->name == "playbook_read" && it->result) {
        if (include_protected) {
          const Json shown = playbook_tools::render_local(con, *clock, *it->result);
          if (!shown.is_null()) out["playbook_receipt"] = shown;
        }
        // Only the newest playbook_read with a result counts. The search stops here even if
        // nothing was rendered, so an older receipt is not shown in its place.
        break;
      }
    for (auto it = run->steps.rbegin(); it != run->steps.rend(); ++it) {
      if ((it->name != "work_park" && it->name != "work_resume" && it->name != "work_prepare") || !it->result) continue;
      const Json data = os_data(*it);
      if (data.is_object() && data.contains("work_id") && data["work_id"].is_number_integer()) {
        // The step only supplies the work id; the status is read again now, because the work may
        // have moved on since the step was saved.
        const auto read = durable_work_tools::execute(con, cfg, *clock, "work_status", Json::object(), Json(), "",
                                                      Json{{"durable_work_id", data["work_id"]}});
        if (read.is_object() && read.contains("data") && read["data"].is_object()) {
          Json dw = {{"status", read.value("status", Json())}};
          // Data fields are copied after status, so a status inside data replaces the outer one.
          // The finished object then replaces any delegated_work set above.
          for (const auto& [k, v] : read["data"].items()) dw[k] = v;
          out["delegated_work"] = dw;
        }
      }
      // Stops at the newest work step even when it has no usable work_id.
      break;
    }
    if (include_protected)
      for (auto it = run->steps.rbegin(); it != run->steps.rend(); ++it)
        if (it->name == "memory_search" && it->args.is_object() && it->args.contains("query")) {
          // The query of the newest search is matched again at display time, along with the run's
          // question. No match leaves the field out, and older searches are not tried.
          const auto matches =
              memory_tools::protected_matches(con, cfg, *clock, it->args["query"], Json(run->question));
          if (!matches.empty()) {
            Json list = Json::array();
            for (const auto& m : matches) list.push_back(memory_tools::protected_match_json(m));
            out["protected_memories"] = list;
          }
          break;
        }
  }
  return out;
}

bool grounded_step(store::Db& con, const std::string& request_key) {
  const auto run = operator_store::load(con, request_key);
  return run && os_grounded(*run).has_value();
}

std::string grounded_unavailable(store::Db& con, const std::string& request_key) {
  const auto run = operator_store::load(con, request_key);
  // The count step anywhere in the run selects the count message. Any other case, including an
  // unknown run, gets the narration message.
  if (run)
    for (const auto& s : run->steps)
      if (s.step_key == chat_operator::GROUNDED_COUNT_STEP) return grounded::GROUNDED_UNAVAILABLE;
  return grounded::NARRATION_UNAVAILABLE;
}

std::string stopped_grounded_reply(store::Db& con, const std::string& request_key) {
  const Json progress = operator_store::checkpoint(con, request_key);
  // Without a saved checkpoint the flag reads as false, so the plain stopped line is the default.
  // An invalid key makes checkpoint throw.
  return progress.value("terminal_interrupted", Json(false)) == true ? grounded::NARRATION_INTERRUPTED : STOPPED_LINE;
}

// Decides in stages, each of which can refuse: current outcome if asked for, run and grounded step
// present, then the tests for that kind of step.
bool grounded_replay_permitted(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& request_key,
                               bool check_evidence, bool current_direction) {
  if (current_direction && !talk_lineage::is_current(con, request_key, talk_lineage::outcome_id(con, request_key)))
    return false;
  const auto run = operator_store::load(con, request_key);
  if (!run) return false;
  const auto step = os_grounded(*run);
  if (!step) return false;
  // A narration step depends on the replay check alone; check_evidence has no influence on it.
  if (step->step_key == chat_operator::TERMINAL_NARRATION_STEP) return replay::_finished_replay_permitted(con, cfg, clock, *step);
  if (!step->result) return false;
  // A saved denial may be shown again without the fingerprint and signature tests below.
  if (os_status(*step->result) == "permission_denied") return true;
  if (!step->result->contains("fingerprint")) return false;
  // The signature saved with the result must equal the one computed now, so a permission change in
  // between stops the replay.
  if (util::optional_text(*step->result, "replay_permission_signature").value_or("") !=
      chat_operator::permission_signature(con, cfg))
    return false;
  // With check_evidence false, the fingerprint and the matching signature are enough.
  return !check_evidence || replay::_finished_replay_permitted(con, cfg, clock, *step);
}

Json acknowledge_navigation(store::Db& con, const util::Clock& clock, const std::string& request_key,
                            const std::string& step_key, const Json& opened) {
  // Only a JSON boolean is accepted; the string "true" or the number 1 is refused.
  if (!opened.is_boolean()) throw util::ValueError("A navigation outcome is required");
  // An invalid key, an unknown run and a step that requested no navigation all end in the same
  // error below.
  const auto run = operator_store::valid_key(request_key) ? operator_store::load(con, request_key) : std::nullopt;
  bool found = false;
  if (run)
    for (const auto& s : run->steps)
      if (s.step_key == step_key && s.result && os_status(*s.result) == "navigation_requested") found = true;
  if (!found) throw util::ValueError("Unknown navigation request");
  const auto key = navigation_ack_key(request_key, step_key);
  const Json value = {{"at", util::iso_utc(clock.now())}, {"opened", opened.get<bool>()}};
  // The first answer stays. If true was recorded and false arrives later, the insert does nothing
  // and the reply still says true.
  con.exec("INSERT OR IGNORE INTO sys_kv(key, value) VALUES (?, ?)", {key, agent_runtime::canonical_text(value)});
  con.commit();
  // Reads the row back instead of echoing the argument, so the caller learns the recorded outcome.
  const auto saved = Json::parse(store::kv_get(con, key).value_or("{}"), nullptr, false);
  return Json{{"opened", saved.is_object() ? saved.value("opened", Json(false)) : Json(false)}};
}

// True only if the run exists and its saved context holds the same positive interaction id. Wrong
// types, missing records and damaged JSON give false without throwing.
bool interaction_context_matches(store::Db& con, const Json& request_key, const Json& interaction_id) {
  if (!operator_store::valid_key(request_key)) return false;
  if (!interaction_id.is_number_integer() || interaction_id.is_boolean() || interaction_id.get<std::int64_t>() < 1)
    return false;
  if (!operator_store::load(con, request_key.get<std::string>())) return false;
  const auto text = store::kv_get(con, chat_operator::_interaction_context_key(request_key.get<std::string>()));
  if (!text) return false;
  const auto v = Json::parse(*text, nullptr, false);
  return v.is_object() && v.contains("interaction_id") && v["interaction_id"].is_number_integer() &&
         v["interaction_id"].get<std::int64_t>() == interaction_id.get<std::int64_t>();
}

}  // namespace kavio::chat::operator_status
