// The slice loop of the chat agent loop (see operator.hpp).
#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "chat/agent/conversation_context.hpp"
#include "chat/agent/grounded.hpp"
#include "chat/agent/handover_chat.hpp"
#include "chat/agent/operator.hpp"
#include "chat/agent/operator_status.hpp"
#include "chat/agent/operator_store.hpp"
#include "chat/agent/replay.hpp"
#include "chat/agent/talk_lineage.hpp"
#include "chat/agent/talk_narration.hpp"
#include "chat/agent_runtime.hpp"
#include "chat/plan/plan_tools.hpp"
#include "chat/tools/calendar_tools.hpp"
#include "chat/tools/memory_tools.hpp"
#include "chat/tools/read_tools.hpp"
#include "chat/tools/send.hpp"
#include "chat/tools/work_tools.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_values.hpp"

namespace kavio::chat::chat_operator {

namespace {

using operator_store::OperatorRun;
using operator_store::OperatorStep;

std::string ol_status(const Json& r) { return r.is_object() ? util::optional_text(r, "status").value_or("") : ""; }
bool ol_starts(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

const Json& ol_get(const Json& obj, const char* key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

std::optional<OperatorStep> ol_step(const OperatorRun& run, const std::string& key) {
  for (const auto& s : run.steps)
    if (s.step_key == key) return s;
  return std::nullopt;
}

// The result as stored: stamped, and replaced when too large for the model.
Json ol_stored(store::Db& con, const Json& cfg, const std::string& name, Json result) {
  if (!result.is_object()) result = Json{{"status", "unavailable"}, {"data", result}, {"evidence_refs", Json::array()}};
  if (ol_starts(name, "code_") || ol_starts(name, "calendar_") || ol_starts(name, "plan_"))
    result["replay_permission_signature"] = permission_signature(con, cfg);
  if (privacy::char_count(agent_runtime::canonical_text(result)) > MAX_RESULT_CHARS)
    result = Json{{"status", "too_large"},
                  {"data", nullptr},
                  {"evidence_refs", Json::array()},
                  {"reason", "Narrow the lookup to a specific record; result exceeded context limit."}};
  return result;
}

bool ol_declares_owner_quote(const std::string& name) {
  for (const auto& s : work_tools::catalogue())
    if (s.name == name) return s.parameters.contains("properties") && s.parameters["properties"].contains("owner_quote");
  return false;
}

std::optional<double> ol_slice_seconds(const Json& cfg) {
  const Json& chat = ol_get(cfg, "chat");
  if (!chat.is_object() || !chat.contains("operator_slice_seconds")) return static_cast<double>(OPERATOR_SLICE_SECONDS);
  const Json& v = chat["operator_slice_seconds"];
  if (v.is_number() && !v.is_boolean()) return v.get<double>();
  return std::nullopt;
}

// The authority names no intent but a question, and no web query or subject.
bool narration_question_only(const Json& authority) {
  if (!authority.is_object() || authority.contains("web_query") || authority.contains("web_subject")) return false;
  const Json& intents = ol_get(authority, "owner_intents");
  if (intents.is_null()) return true;
  if (!intents.is_array()) return false;
  return std::all_of(intents.begin(), intents.end(), [](const Json& i) { return i == "question"; });
}

void ol_set(store::Db& con, const util::Clock& clock, const std::string& key, const std::string& status) {
  if (con.in_transaction()) con.rollback();
  operator_store::set_status(con, clock, key, status);
}

}  // namespace

Outcome run(store::Db& con, const Json& cfg, const util::Clock& clock, const Request& request) {
  return agent_runtime::drive([&] { return run_slice(con, cfg, clock, request); });
}

void finish(store::Db& con, const util::Clock& clock, const std::string& request_key, const std::string& draft,
            const ChatReasoningPacket& packet) {
  operator_store::finish(con, clock, request_key, Json{{"draft", draft}, {"packet", packet_json(packet)}});
}

Outcome run_slice(store::Db& con, const Json& cfg, const util::Clock& clock, const Request& rq) {
  const std::string& key = rq.request_key;
  const std::string& question = rq.question;
  const auto cancelled = [&] {
    return (rq.is_cancelled && rq.is_cancelled()) || operator_store::cancellation_requested(con, key);
  };

  // A. start or resume
  if (const auto existing = operator_store::load(con, key);
      existing && existing->status == "cancelled" && existing->question == question)
    throw Stopped(REQUEST_INTERRUPTED);
  auto run = operator_store::begin(con, clock, key, Json(question));
  std::optional<std::int64_t> context;
  if (rq.interaction_context) {
    const Json& c = *rq.interaction_context;
    if (!c.is_number_integer() || c.is_boolean() || c.get<std::int64_t>() < 1) throw Stopped(INVALID_CONTEXT);
    context = c.get<std::int64_t>();
  }
  {
    const Json bound = {{"interaction_id", context ? Json(*context) : Json()}};
    con.exec("INSERT OR IGNORE INTO sys_kv(key, value) VALUES (?, ?)",
             {_interaction_context_key(key), agent_runtime::canonical_text(bound)});
    con.commit();
    const auto saved = Json::parse(store::kv_get(con, _interaction_context_key(key)).value_or("{}"), nullptr, false);
    if (!saved.is_object() || saved.value("interaction_id", Json()) != bound["interaction_id"])
      throw Stopped(OTHER_CONTEXT);
  }
  Json progress = operator_store::checkpoint(con, key);
  {
    const Json pair = rq.selection ? Json::array({rq.selection->ref, rq.selection->revision}) : Json();
    if (progress.contains("selection")) {
      if (progress["selection"] != pair) throw Stopped(OTHER_SELECTION);
    } else if (run.status != "finished") {
      progress["selection"] = pair;
      operator_store::save_checkpoint(con, key, progress);
    }
  }
  if (run.status == "finished") {
    bool memory_executed = false;
    for (const auto& s : run.steps)
      if (s.name == "memory_remember" && operator_store::executed_effect_step(s)) memory_executed = true;
    replay::Memo memo;
    bool ok = run.result && run.result->is_object();
    for (const auto& s : run.steps) {
      if (!ok) break;
      if (memory_executed && s.name == "memory_remember") continue;
      if (!replay::_finished_replay_permitted(con, cfg, clock, s, &memo)) ok = false;
    }
    if (ok)
      return Outcome{util::optional_text(*run.result, "draft").value_or(""),
                     packet_from_json(ol_get(*run.result, "packet")), ""};
    throw Stopped(memory_executed ? MEMORY_SAVED : ACCESS_CHANGED);
  }
  if (!cancelled()) {
    for (const auto& s : run.steps) {
      if (!s.uncertain()) continue;
      const std::string wk = write_key(key, s.step_key);
      std::optional<Json> receipt;
      if (s.name == "calendar_create") receipt = calendar_tools::recover_create(con, cfg, clock, wk, s.args, question);
      else if (s.name == "memory_remember") receipt = memory_tools::recover_receipt(con, wk);
      else if (s.name == "task_instruct") receipt = existing_delegation(con, key, s.args);
      else if (ol_starts(s.name, "plan_")) {
        const auto plan = ol_step(run, OWNER_PLAN_STEP);
        const Json authority = plan && plan->result ? *plan->result : Json::object();
        receipt = plan_tools::recover_receipt(con, cfg, clock, s.name, Json(wk), question, authority);
      }
      if (!receipt) continue;
      Json r = receipt->is_object() ? *receipt : Json::object();
      r["replay_permission_signature"] = permission_signature(con, cfg);
      operator_store::record_step(con, clock, key, s.step_key, std::nullopt, std::nullopt, true, r);
    }
    run = *operator_store::load(con, key);
  }
  if (cancelled()) {
    ol_set(con, clock, key, "cancelled");
    throw Stopped(INTERRUPTED);
  }
  if (std::any_of(run.steps.begin(), run.steps.end(), [](const auto& s) { return s.uncertain(); })) {
    ol_set(con, clock, key, "interrupted");
    throw Stopped(UNCERTAIN_WRITE);
  }
  // A run that chose terminal narration continues on that path only.
  if (const auto terminal = ol_step(run, TERMINAL_NARRATION_STEP)) {
    try {
      return grounded::terminal_reply(con, cfg, clock, rq, terminal->result.value_or(Json()), cancelled);
    } catch (const Stopped&) {
      throw;
    } catch (...) {
      ol_set(con, clock, key, "failed");
      throw;
    }
  }
  const bool has_count = ol_step(run, GROUNDED_COUNT_STEP).has_value();
  if ((rq.grounded_read || has_count) && !rq.selection && !context) {
    try {
      if (auto reply = grounded::calendar_reply(con, cfg, clock, rq, cancelled)) return *reply;
    } catch (const Stopped&) {
      throw;
    } catch (...) {
      ol_set(con, clock, key, "failed");
      throw;
    }
    run = *operator_store::load(con, key);
  }
  {
    const bool code_or_plan = std::any_of(run.steps.begin(), run.steps.end(), [](const auto& s) {
      return ol_starts(s.name, "code_") || ol_starts(s.name, "plan_");
    });
    if (code_or_plan)
      for (const auto& s : run.steps)
        if (s.result && !replay::_replay_permitted(con, cfg, clock, s, question)) {
          ol_set(con, clock, key, "waiting");
          throw Stopped(CALCULATION_CHANGED);
        }
  }

  try {
    // B. material for the model
    const auto chain = talk_lineage::ancestors(con, key);
    const bool steered = !chain.empty();
    const Json awareness =
        steered ? Json{{"available", false}}
                : read_tools::interaction_awareness(con, cfg, clock,
                                                    context ? std::optional<Json>(Json(*context)) : std::nullopt);
    const Json outbound = steered ? Json::array() : send::recent_for_model(con, 5);
    const auto prior = conversation_context::prior_turns(con, key);
    const Json owner_messages = conversation_context::owner_messages(con, clock, key, chain);
    const Json replies = conversation_context::recent_replies(con, cfg, clock, key, chain);
    const Json effects = conversation_context::earlier_effects(con, cfg, clock, key, chain);
    if (steered && !ol_step(run, STEERING_CONTEXT_STEP)) {
      operator_store::record_step(con, clock, key, STEERING_CONTEXT_STEP, std::string("conversation_context"),
                                  Json::object(), false);
      run = *operator_store::load(con, key);
    }
    const auto run_read = [&](const std::string& name, const Json& args, const OperatorRun& current) -> Json {
      if (name == "conversation_context")
        return conversation_context::brief(con, cfg, clock, key, chain, rq.history, rq.selection);
      return read_dispatch(con, cfg, clock, name, args, question, current);
    };

    // C. replay of saved steps
    ChatReasoningPacket packet = initial_packet();
    Json authority = {{"authorized_tools", Json::array()}};
    bool recorded = false;
    std::map<std::string, Json> refreshed;
    for (const auto& s : run.steps) {
      if (s.name == "owner_plan") {
        if (s.result) authority = *s.result;
        continue;
      }
      if (!s.mutation && !s.result) {
        const Json r = ol_stored(con, cfg, s.name, run_read(s.name, s.args, run));
        operator_store::record_step(con, clock, key, s.step_key, std::nullopt, std::nullopt, false, r);
        recorded = true;
        refreshed[s.step_key] = r;
        add_observation(packet, key, s.step_key, r);
        continue;
      }
      if (!s.result) continue;
      Json shown;
      if (ol_status(*s.result) == "navigation_requested") {
        shown = operator_status::navigation_shown(con, s);
      } else if (s.mutation) {
        shown = *s.result;
      } else if (ol_starts(s.name, "web_")) {
        shown = replay::_replay_permitted(con, cfg, clock, s, question)
                    ? *s.result
                    : Json{{"status", "permission_denied"}, {"evidence_refs", Json::array()}};
      } else if (s.step_key == GROUNDED_COUNT_STEP) {
        shown = *s.result;
      } else {
        shown = ol_stored(con, cfg, s.name, run_read(s.name, s.args, run));
      }
      if (!s.mutation) refreshed[s.step_key] = shown;
      add_observation(packet, key, s.step_key, shown);
    }

    // D. the model request
    const auto specs = catalogue(cfg);
    Json catalogue_json = Json::array();
    for (const auto& s : specs) catalogue_json.push_back(s.as_json());
    const auto system_text = [&](bool narration) {
      return rq.system + "\n\n" + (narration ? talk_narration::TERMINAL_CONTRACT : CONTRACT_LINE) + "\n" +
             INSTRUCTION + "\n" + "Tool catalogue:" + "\n" + agent_runtime::canonical_text(catalogue_json);
    };
    const auto compose = [&] {
      UserSections u;
      u.question = question;
      u.owner_messages = owner_messages;
      u.recent_replies = replies;
      u.earlier_effects = effects;
      u.awareness = awareness;
      Json meta = {{"prior_turns", prior},
                   {"plan_reference", authority.contains("plan_reference") ? authority["plan_reference"] : Json()},
                   {"lookup", prior > 0 ? Json("conversation_context") : Json()}};
      if (!outbound.empty()) meta["messages_to_people"] = outbound;
      u.metadata = meta;
      u.packet = packet_json(packet);
      if (authority.contains("authority_source")) u.authority = authority;
      u.repair = progress.value("repair_reminded", Json(false)) == true && progress.value("repair_needed", Json(false)) == true;
      if (progress.contains("correction") && progress["correction"].is_string())
        u.correction = progress["correction"].get<std::string>();
      return compose_user(u);
    };

    // E. the slice loop (the run is read again only after a step was recorded)
    if (recorded) run = *operator_store::load(con, key);
    recorded = false;
    agent_runtime::Slice budget(progress, static_cast<std::int64_t>(run.steps.size()), MAX_CALLS, MAX_TOOLS);
    const auto started = std::chrono::steady_clock::now();
    const bool live = rq.stream_text && !rq.selection && !context;
    std::set<std::string> streamed;
    bool first_words = true;
    const auto stream = [&](const std::string& step_key, const std::string& words) {
      if (!live || streamed.contains(step_key)) return;
      streamed.insert(step_key);
      rq.stream_text(first_words ? words : " " + words);
      first_words = false;
    };
    const auto save = [&] { operator_store::save_checkpoint(con, key, progress); };
    const auto ask = [&](const std::string& system, const std::string& user) {
      const bool first = budget.calls() == 0;
      budget.reserve_call();
      save();
      const std::string answer = rq.ask(con, system, user, cfg, std::string(first ? "chat" : "chat_tool_followup"));
      if (cancelled()) {
        ol_set(con, clock, key, "cancelled");
        throw Stopped(INTERRUPTED);
      }
      return answer;
    };
    const auto follow_up = [&](const std::string& system, const std::string& user) {
      budget.reserve_call();
      save();
      const std::string answer = rq.ask(con, system, user, cfg, std::string("chat_tool_followup"));
      if (cancelled()) {
        ol_set(con, clock, key, "cancelled");
        throw Stopped(INTERRUPTED);
      }
      return answer;
    };
    const auto receipt_wrap_up = [&]() -> Outcome {
      const auto current = *operator_store::load(con, key);
      std::vector<std::string> once;
      std::string last_step;
      for (const auto& s : current.steps)
        if (auto w = operator_status::effect_words(con, cfg, clock, s)) {
          last_step = s.step_key;
          if (std::find(once.begin(), once.end(), *w) == once.end()) once.push_back(*w);
        }
      if (once.empty()) {
        static const std::set<std::string> done = {"ok", "saved", "closed", "queued", "drafted", "partial", "executed"};
        const bool some = std::any_of(current.steps.begin(), current.steps.end(), [](const auto& s) {
          return s.mutation && s.result && done.contains(ol_status(*s.result));
        });
        throw Stopped(some ? SAVED_PART : NOTHING_CHANGED);
      }
      std::string text;
      for (const auto& w : once) text += w + " ";
      text += REST_NOT_DONE;
      return Outcome{receipt_reply(text, key, last_step), packet, ""};
    };
    const auto wrap_up = [&]() -> Outcome {
      if (progress.value("wrap_up_asked", Json(false)) != true) {
        progress["wrap_up_asked"] = true;
        progress.erase("correction");
        const std::string user = compose();
        const std::string answer = follow_up(rq.system + "\n\n" + WRAP_UP_SYSTEM, user);
        if (agent_runtime::inspect(Json(answer), specs).kind == "final") return Outcome{answer, packet, user};
      }
      return receipt_wrap_up();
    };

    for (;;) {
      if (cancelled()) {
        ol_set(con, clock, key, "cancelled");
        throw Stopped(INTERRUPTED);
      }
      if (recorded) run = *operator_store::load(con, key);
      recorded = false;
      // A single resolved outcome replaces the next model round.
      if (live && !authority.contains("follow_on")) {
        const Json& intents = ol_get(authority, "owner_intents");
        const bool single = intents == Json::array({"calendar_create"}) || intents == Json::array({"plan_prepare"});
        std::vector<OperatorStep> writes;
        for (const auto& s : run.steps)
          if (s.mutation) writes.push_back(s);
        if (single && writes.size() == 1 && writes[0].name == intents[0].get<std::string>())
          if (const auto words = operator_status::effect_words(con, cfg, clock, writes[0])) {
            stream(writes[0].step_key, *words);
            if (cancelled()) {
              ol_set(con, clock, key, "cancelled");
              throw Stopped(OUTCOME_INTERRUPTED);
            }
            if (!replay::_finished_replay_permitted(con, cfg, clock, writes[0])) throw Stopped(OUTCOME_INTERRUPTED);
            return Outcome{receipt_reply(*words, key, writes[0].step_key), packet, ""};
          }
      }
      if (!budget.ready(static_cast<std::int64_t>(run.steps.size()))) break;
      // The owner's original words, when this turn may be answered from them alone.
      Json words = Json::object();
      if (rq.grounded_read && !rq.selection && !context && budget.calls() < MAX_CALLS * 3 - 1 &&
          narration_question_only(authority) && std::all_of(run.steps.begin(), run.steps.end(), [](const auto& s) {
            return s.name == "owner_plan" || s.name == "memory_brief" || s.name == "conversation_context";
          }) && grounded::narration_available(con, cfg))
        words = talk_narration::original_words(question);
      const bool offered = !words.empty();
      std::string user = compose();
      if (offered) user += "\nOriginal words:\n" + agent_runtime::canonical_text(words);
      const std::string answer = ask(system_text(offered), user);
      const auto response = agent_runtime::inspect(Json(answer), specs, offered);
      std::string kind = response.kind;
      std::vector<std::string> errors = response.errors;
      if (kind == "narration") {
        const auto bound = talk_narration::bind(con, talk_narration::Request{key, question}, words,
                                                response.payload.value_or(Json()), permission_signature(con, cfg));
        if (bound) {
          grounded::save_terminal_intent(con, clock, rq, *bound);
          return grounded::terminal_reply(con, cfg, clock, rq, *bound, cancelled);
        }
        kind = "invalid";
        errors = {talk_narration::INVALID_CHOICE};
      }
      if (kind == "ordinary_reply") {
        const Json basis = ol_get(response.payload ? *response.payload : Json(), "basis");
        const std::string task = basis == "clarification" ? "Ask only the clarification needed to proceed."
                                                          : "Explain using general knowledge.";
        const std::string reply = follow_up(
            rq.system + "\n\n" + task +
                " Compose the final reply using the response selection contract. You cannot call tools or perform "
                "effects in this step.",
            user);
        if (agent_runtime::inspect(Json(reply), specs).kind != "final") return receipt_wrap_up();
        return Outcome{reply, packet, user};
      }
      if (kind == "invalid") {
        const auto repairs = progress.value("protocol_repairs", Json(0));
        const std::int64_t used = repairs.is_number_integer() ? repairs.get<std::int64_t>() : 0;
        if (used >= 2 || budget.exhausted()) {
          progress.erase("correction");
          save();
          return wrap_up();
        }
        progress["protocol_repairs"] = used + 1;
        progress["correction"] = tool_protocol::correction_prompt(
            errors.empty() ? std::vector<std::string>{tool_protocol::NOT_ONE_OBJECT} : errors);
        save();
        continue;
      }
      if (kind == "final") {
        if (!budget.exhausted() && progress.value("repair_reminded", Json(false)) != true) {
          std::optional<OperatorStep> newest;
          for (const auto& s : run.steps)
            if (s.name == "code_run" || s.name == "code_evaluate") newest = s;
          if (newest && newest->name == "code_evaluate" && newest->result &&
              (ol_status(*newest->result) == "rejected" || ol_status(*newest->result) == "test_failed")) {
            progress["repair_reminded"] = true;
            progress["repair_needed"] = true;
            save();
            continue;
          }
        }
        if (!budget.exhausted() && progress.value("publish_reminded", Json(false)) != true) {
          const bool granted = ol_get(authority, "authorized_tools").is_array() &&
                               std::count(ol_get(authority, "authorized_tools").begin(),
                                          ol_get(authority, "authorized_tools").end(), Json("plan_publish")) > 0;
          const Json& intents = ol_get(authority, "owner_intents");
          const bool asked = !intents.is_array() || std::count(intents.begin(), intents.end(), Json("plan_publish")) > 0;
          bool prepared = false, published = false;
          for (const auto& s : run.steps) {
            if (s.name == "plan_publish") published = true;
            if (s.result && ((s.name == "plan_compose" && ol_status(*s.result) == "saved") ||
                             (s.name == "plan_prepare" && ol_status(*s.result) == "ok")))
              prepared = true;
          }
          if (granted && asked && prepared && !published) {
            progress["publish_reminded"] = true;
            progress["correction"] =
                "Orchestrator recovery: the owner asked for this on their calendar and the plan is prepared but not "
                "published. Call plan_publish with its plan_reference now, then report the receipts.";
            save();
            continue;
          }
        }
        if (const auto plan = ol_step(run, OWNER_PLAN_STEP); plan && !plan->result)
          operator_store::record_step(con, clock, key, OWNER_PLAN_STEP, std::nullopt, std::nullopt, false, authority);
        return Outcome{answer, packet, user};
      }
      // E8. a valid tool batch
      const auto envelope = response.envelope();
      if (progress.contains("correction")) {
        progress.erase("correction");
        save();
      }
      if (!authority.contains("authority_source")) {
        const Json plan = envelope && envelope->owner_plan ? *envelope->owner_plan : Json::object();
        authority = fix_authority(con, cfg, clock, run, plan, awareness, context, chain);
        operator_store::record_step(con, clock, key, OWNER_PLAN_STEP, std::string("owner_plan"), Json::object(), false);
        operator_store::record_step(con, clock, key, OWNER_PLAN_STEP, std::nullopt, std::nullopt, false, authority);
        const Json brief = memory_tools::brief(con, cfg, clock, question);
        if (ol_status(brief) == "ok") {
          operator_store::record_step(con, clock, key, MEMORY_BRIEF_STEP, std::string("memory_brief"), Json::object(),
                                      false);
          operator_store::record_step(con, clock, key, MEMORY_BRIEF_STEP, std::nullopt, std::nullopt, false, brief);
          add_observation(packet, key, MEMORY_BRIEF_STEP, brief);
        }
      }
      recorded = true;
      const Json raw_calls = response.payload ? ol_get(*response.payload, "tool_calls") : Json();
      const std::size_t count = envelope ? envelope->tool_calls.size() : 0;
      for (std::size_t i = 0; i < count; ++i) {
        run = *operator_store::load(con, key);
        const Json raw = raw_calls.is_array() && i < raw_calls.size() ? raw_calls[i] : Json();
        if (!raw.is_object() || raw.size() != 2 || !raw.contains("name") || !raw.contains("arguments") ||
            !raw["name"].is_string() || !raw["arguments"].is_object())
          throw Stopped(CANNOT_CONTINUE);
        const std::string name = raw["name"].get<std::string>();
        Json args = raw["arguments"];
        const bool write = is_write(name);
        Json selection;
        if (write) {
          if (ol_declares_owner_quote(name)) args["owner_quote"] = question;
          std::vector<OperatorStep> view = run.steps;
          for (auto& s : view)
            if (auto it = refreshed.find(s.step_key); it != refreshed.end() && !s.mutation) s.result = it->second;
          selection = target_selection(con, cfg, clock, authority, view, args, rq.selection);
          const bool tainted = shown_outside_text(run.steps);
          if (tainted) selection["tainted"] = true;
          if (name == "memory_remember") {
            selection["memory_tainted"] = tainted;
            if (const auto m = latest_memory_selection(con, cfg, clock, key)) selection["selected_memory_id"] = *m;
          }
          if (name == "task_instruct" && rq.selection)
            for (const char* f : {"node_id", "target_draft_id", "target_draft_version"})
              if (selection.contains(f)) args[f] = selection[f];
        }
        std::string step_key = agent_runtime::step_identity(name, args);
        const std::string selection_signature = util::sha256_hex(agent_runtime::canonical_text(selection));
        if (write)
          if (const auto earlier = ol_step(run, step_key); earlier && earlier->result &&
                                                           ol_status(*earlier->result) == "rejected") {
            const Json& data = ol_get(*earlier->result, "data");
            const bool acted = data.is_object() && data.contains("action_id");
            const Json& saved = ol_get(*earlier->result, "retry_selection_signature");
            if (!acted && saved != Json(selection_signature)) step_key = agent_runtime::step_identity(name, args, selection);
          }
        if (const auto done = ol_step(run, step_key); done && done->result) continue;
        if (!budget.can_add_tool(static_cast<std::int64_t>(run.steps.size()))) return wrap_up();
        if (cancelled()) {
          ol_set(con, clock, key, "cancelled");
          throw Stopped(BEFORE_NEXT_TOOL);
        }
        operator_store::record_step(con, clock, key, step_key, name, args, write);
        if (cancelled()) {
          operator_store::record_step(con, clock, key, step_key, std::nullopt, std::nullopt, write,
                                      Json{{"status", "not_run"}, {"evidence_refs", Json::array()}});
          ol_set(con, clock, key, "cancelled");
          throw Stopped(BEFORE_NEXT_TOOL);
        }
        run = *operator_store::load(con, key);
        Json result;
        if (write) {
          if (name == "code_save") {
            const Json& tools = ol_get(authority, "authorized_tools");
            const bool granted = tools.is_array() && std::count(tools.begin(), tools.end(), Json("code_save")) > 0;
            result = granted ? code_operation(con, cfg, clock, name, args, &run)
                             : Json{{"status", "rejected"},
                                    {"reason", "Saving a tool requires an owner task request"},
                                    {"evidence_refs", Json::array()}};
          } else if (name == "task_instruct" && (result = existing_delegation(con, key, args).value_or(Json())).is_object()) {
            // the turn's saved delegation answers
          } else {
            const bool long_plan = name == "plan_revise" || name == "plan_prepare";
            result = work_tools::execute(con, cfg, clock, name, args, Json(write_key(key, step_key)), Json(question),
                                         selection, long_plan ? std::function<bool()>(cancelled) : std::function<bool()>());
          }
        } else {
          result = run_read(name, args, run);
        }
        result = ol_stored(con, cfg, name, result);
        if (write && result.is_object() && ol_status(result) != "too_large")
          result["retry_selection_signature"] = selection_signature;
        const auto step = operator_store::record_step(con, clock, key, step_key, std::nullopt, std::nullopt, write, result);
        if (!write) refreshed[step_key] = result;
        add_observation(packet, key, step_key, result);
        if (live && write && !cancelled())
          if (const auto words = operator_status::effect_words(con, cfg, clock, step)) stream(step_key, *words);
      }
    }

    // F. end of a slice
    if (budget.exhausted()) return wrap_up();
    const auto limit = ol_slice_seconds(cfg);
    if (limit && std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() > *limit)
      return wrap_up();
    ol_set(con, clock, key, "waiting");
    throw agent_runtime::ContinueSlice();
  } catch (const agent_runtime::ContinueSlice&) {
    throw;
  } catch (const Stopped&) {
    if (con.in_transaction()) con.rollback();
    if (const auto now = operator_store::load(con, key); now && now->status == "running")
      operator_store::set_status(con, clock, key, "waiting");
    throw;
  } catch (...) {
    try {
      ol_set(con, clock, key, "failed");
    } catch (...) {
      // the original failure is the one to report
    }
    throw;
  }
}

}  // namespace kavio::chat::chat_operator
