// The slice loop of the chat agent loop (see operator.hpp).
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
#include "net/cancel.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_values.hpp"

namespace kavio::chat::chat_operator {

namespace {

using operator_store::OperatorRun;
using operator_store::OperatorStep;

// A non-object, or an object whose status is not text, reads as the empty string, so callers can
// compare statuses without checking the shape first.
std::string ol_status(const Json& r) { return r.is_object() ? util::optional_text(r, "status").value_or("") : ""; }
// A prefix test: rfind with position 0 can match only at the start, so "plan_" matches
// "plan_publish" but not "owner_plan".
bool ol_starts(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Returns a reference into obj, or to one shared null when obj is not an object or lacks the key.
// The reference lives no longer than obj, so a caller passing a temporary must copy the value in
// the same statement.
const Json& ol_get(const Json& obj, const char* key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// Returns a copy of the step, so the caller may go on using it after the run is loaded again.
std::optional<OperatorStep> ol_step(const OperatorRun& run, const std::string& key) {
  for (const auto& s : run.steps)
    if (s.step_key == key) return s;
  return std::nullopt;
}

// The result as stored: stamped, and replaced when too large for the model.
Json ol_stored(store::Db& con, const Json& cfg, const std::string& name, Json result) {
  // Everything after this line may rely on an object; a bare value, null included, is kept under
  // data with the status unavailable.
  if (!result.is_object()) result = Json{{"status", "unavailable"}, {"data", result}, {"evidence_refs", Json::array()}};
  // The signature ties these results to the permissions in force when they were stored. It is
  // added before the size is measured, so it counts towards the limit too.
  if (ol_starts(name, "code_") || ol_starts(name, "calendar_") || ol_starts(name, "plan_"))
    result["replay_permission_signature"] = permission_signature(con, cfg);
  // The limit is on characters of the canonical text: 18000 still passes and 18001 is replaced.
  // The replacement is a whole new object, so neither the data nor the signature of the oversized
  // result remains in it.
  if (privacy::char_count(agent_runtime::canonical_text(result)) > MAX_RESULT_CHARS)
    result = Json{{"status", "too_large"},
                  {"data", nullptr},
                  {"evidence_refs", Json::array()},
                  {"reason", "Narrow the lookup to a specific record; result exceeded context limit."}};
  return result;
}

// Looks the tool up in the work tools' catalogue by its exact name; a tool that is not listed
// there counts as not declaring the quote.
bool ol_declares_owner_quote(const std::string& name) {
  for (const auto& s : work_tools::catalogue())
    if (s.name == name) return s.parameters.contains("properties") && s.parameters["properties"].contains("owner_quote");
  return false;
}

// Three cases: no chat section or no such key gives the default of 150 seconds; a number is taken
// as it is; any other value, such as null or false, gives none, which end_of_slice takes as no
// time limit.
std::optional<double> ol_slice_seconds(const Json& cfg) {
  const Json& chat = ol_get(cfg, "chat");
  if (!chat.is_object() || !chat.contains("operator_slice_seconds")) return static_cast<double>(OPERATOR_SLICE_SECONDS);
  const Json& v = chat["operator_slice_seconds"];
  if (v.is_number() && !v.is_boolean()) return v.get<double>();
  return std::nullopt;
}

// The authority names no intent but a question, and no web query or subject.
bool narration_question_only(const Json& authority) {
  // A missing owner_intents passes, as does an empty list, because all_of holds on nothing. The
  // placeholder authority used before the first tool batch therefore counts as question only.
  if (!authority.is_object() || authority.contains("web_query") || authority.contains("web_subject")) return false;
  const Json& intents = ol_get(authority, "owner_intents");
  if (intents.is_null()) return true;
  if (!intents.is_array()) return false;
  return std::all_of(intents.begin(), intents.end(), [](const Json& i) { return i == "question"; });
}

// An open transaction is rolled back first, so that recording the status cannot commit the
// half-done work of whatever step was interrupted.
void ol_set(store::Db& con, const util::Clock& clock, const std::string& key, const std::string& status) {
  if (con.in_transaction()) con.rollback();
  operator_store::set_status(con, clock, key, status);
}

// One slice of one turn, as named stages over the slice's state. The stages
// run in the order run_slice calls them; each may end the slice with an
// Outcome, a Stopped line or ContinueSlice.
class SliceRun {
 public:
  // Keeps references and copies nothing from the request, so the connection, configuration, clock
  // and request must all outlive this object.
  SliceRun(store::Db& con, const Json& cfg, const util::Clock& clock, const Request& rq)
      : con(con), cfg(cfg), clock(clock), rq(rq), key(rq.request_key), question(rq.question) {}

  // The order matters. The bindings are checked before a finished run may answer, so a repeated
  // key with another selection is refused even then. Uncertain writes are settled before anything
  // new can run, and saved calculations are checked before the model sees them.
  Outcome run_slice() {
    begin_or_resume();
    bind_interaction_context();
    bind_selection();
    // A finished run ends here, either with its saved answer or with a Stopped line; it never
    // reaches the model again.
    if (run.status == "finished") return finished_outcome();
    recover_uncertain_writes();
    refuse_cancelled_or_uncertain();
    if (auto reply = terminal_narration()) return *reply;
    if (auto reply = grounded_calendar()) return *reply;
    refuse_changed_calculation();
    // Stages above this point set the run's status themselves when they need to; from here on the
    // handlers below do it for all of them.
    try {
      gather_material();
      replay_saved_steps();
      prepare_model_request();
      start_slice_loop();
      for (;;) {
        stop_if_cancelled(INTERRUPTED);
        reload_if_recorded();
        if (auto reply = single_resolved_outcome()) return *reply;
        // Leaving the loop does not by itself mean the turn is over: end_of_slice decides between
        // a wrap-up and another slice.
        if (!budget->ready(static_cast<std::int64_t>(run.steps.size()))) break;
        if (auto reply = model_round()) return *reply;
      }
      return end_of_slice();
    } catch (const agent_runtime::ContinueSlice&) {
      // end_of_slice has already set the status to waiting. Without this handler the catch-all
      // below would mark a healthy run as failed.
      throw;
    } catch (const Stopped&) {
      // Only a run still marked running is moved to waiting. A status set just before the throw,
      // such as cancelled, must survive, or a stopped turn would look resumable.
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

 private:
  // These six members refer to the caller's objects; key and question point into the request
  // itself.
  store::Db& con;
  const Json& cfg;
  const util::Clock& clock;
  const Request& rq;
  const std::string& key;
  const std::string& question;

  // A snapshot of the ledger, not a live view. Any step recorded after it was loaded is absent
  // until the run is loaded again.
  OperatorRun run;
  std::optional<std::int64_t> context;
  // The run's checkpoint, which outlasts the slice: the bound selection, the pending correction,
  // the repair count and the once-per-run flags. A change counts for a later slice only after
  // save().
  Json progress;
  // The material for the model.
  std::vector<std::string> chain;
  // True when the turn has steering ancestors; gather_material then leaves out the interaction
  // awareness and the recent outbound messages.
  bool steered = false;
  Json awareness;
  Json outbound;
  std::int64_t prior = 0;
  Json owner_messages;
  Json replies;
  Json effects;
  // What the replayed and new steps showed.
  ChatReasoningPacket packet;
  // Starts as a placeholder with no authorized tools. The member authority_source marks it as
  // fixed: compose shows it to the model only then, and fix_owner_authority leaves it alone from
  // then on.
  Json authority;
  // Set when steps were written to the ledger but run was not reloaded yet; reload_if_recorded
  // clears it.
  bool recorded = false;
  // Results of reads as this slice obtained them, by step key. They may differ from the ledger,
  // because a saved read is read again without overwriting its stored result; write_selection lays
  // them over the steps when it picks a target.
  std::map<std::string, Json> refreshed;
  std::vector<tool_protocol::ToolSpec> specs;
  Json catalogue_json;
  // The slice loop.
  std::optional<agent_runtime::Slice> budget;
  std::chrono::steady_clock::time_point started;
  // Whether finished writes may be told to the owner at once. It needs a stream callback and a
  // turn bound to neither a selection nor an interaction.
  bool live = false;
  std::set<std::string> streamed;
  bool first_words = true;

  // The caller's callback may be unset. When it does not report a stop, the durable request in the
  // ledger is asked, which is how a stop from another process is seen.
  bool cancelled() const {
    return (rq.is_cancelled && rq.is_cancelled()) || operator_store::cancellation_requested(con, key);
  }

  // The status is written before the throw, so the Stopped handler in run_slice finds the run
  // cancelled and leaves it so.
  void stop_if_cancelled(const char* line) {
    if (!cancelled()) return;
    ol_set(con, clock, key, "cancelled");
    throw Stopped(line);
  }

  void reload_if_recorded() {
    // The run must exist here, since begin_or_resume has created or resumed it; the result is
    // dereferenced without a check.
    if (recorded) run = *operator_store::load(con, key);
    recorded = false;
  }

  // ---- before the model: the run, its bindings and what it already holds

  void begin_or_resume() {
    // The same question under the key of a cancelled run is refused before begin is called, so a
    // resend does not revive the run. A different question under that key is left for begin to
    // decide.
    if (const auto existing = operator_store::load(con, key);
        existing && existing->status == "cancelled" && existing->question == question)
      throw Stopped(REQUEST_INTERRUPTED);
    run = operator_store::begin(con, clock, key, Json(question));
  }

  // A turn stays bound to the interaction it was first asked in.
  void bind_interaction_context() {
    // An absent context means an unbound turn. A context that is present must be a whole number of
    // at least 1, so an explicit null, 0 or true is invalid rather than unbound.
    if (rq.interaction_context) {
      const Json& c = *rq.interaction_context;
      if (!c.is_number_integer() || c.is_boolean() || c.get<std::int64_t>() < 1) throw Stopped(INVALID_CONTEXT);
      context = c.get<std::int64_t>();
    }
    const Json bound = {{"interaction_id", context ? Json(*context) : Json()}};
    // The first writer wins: a later request with the same key inserts nothing and is compared
    // with what was saved. If the turn began with 7, the row holds {"interaction_id":7}, and a
    // resend with 8, or with no context, stops with OTHER_CONTEXT.
    con.exec("INSERT OR IGNORE INTO sys_kv(key, value) VALUES (?, ?)",
             {_interaction_context_key(key), agent_runtime::canonical_text(bound)});
    con.commit();
    // Parsing without exceptions turns a damaged value into a non-object, which the next check
    // refuses just like a mismatch.
    const auto saved = Json::parse(store::kv_get(con, _interaction_context_key(key)).value_or("{}"), nullptr, false);
    if (!saved.is_object() || saved.value("interaction_id", Json()) != bound["interaction_id"])
      throw Stopped(OTHER_CONTEXT);
  }

  // And to the selection it was first asked with.
  void bind_selection() {
    progress = operator_store::checkpoint(con, key);
    // The revision is part of the binding, so the same reference at a newer revision counts as
    // another selection. No selection is bound as null, so one cannot be added on a resend either.
    const Json pair = rq.selection ? Json::array({rq.selection->ref, rq.selection->revision}) : Json();
    if (progress.contains("selection")) {
      if (progress["selection"] != pair) throw Stopped(OTHER_SELECTION);
    } else if (run.status != "finished") {
      // Reached on the first slice only, as the saved pair is found from then on. A finished run
      // without a pair is left as it is.
      progress["selection"] = pair;
      operator_store::save_checkpoint(con, key, progress);
    }
  }

  // A finished run answers again only while every step it rests on may still stand.
  Outcome finished_outcome() {
    // An executed memory change alters the refusal below: the owner is told that it was saved, not
    // merely that access changed, so he does not take it as undone.
    bool memory_executed = false;
    for (const auto& s : run.steps)
      if (s.name == "memory_remember" && operator_store::executed_effect_step(s)) memory_executed = true;
    replay::Memo memo;
    // Without a saved result object there is no answer to repeat, whatever the steps say.
    bool ok = run.result && run.result->is_object();
    for (const auto& s : run.steps) {
      if (!ok) break;
      // Once a memory change was carried out, the memory steps are not put to the replay check;
      // the other steps still are.
      if (memory_executed && s.name == "memory_remember") continue;
      if (!replay::_finished_replay_permitted(con, cfg, clock, s, &memo)) ok = false;
    }
    if (ok)
      return Outcome{util::optional_text(*run.result, "draft").value_or(""),
                     packet_from_json(ol_get(*run.result, "packet")), ""};
    throw Stopped(memory_executed ? MEMORY_SAVED : ACCESS_CHANGED);
  }

  // A write left at intent by an interrupted slice is settled from its own receipt.
  void recover_uncertain_writes() {
    // A cancelled run settles nothing; the next stage stops it.
    if (cancelled()) return;
    for (const auto& s : run.steps) {
      if (!s.uncertain()) continue;
      // The key is derived exactly as run_write derived it before the interruption. If the two
      // ever differed, the receipt of a write that did happen would not be found.
      const std::string wk = write_key(key, s.step_key);
      std::optional<Json> receipt;
      // Each family finds its receipt in its own way: calendar, memory and plan writes by the
      // write key, a delegation by the request key. A write of any other kind, code_save for one,
      // gets no receipt here and stays uncertain.
      if (s.name == "calendar_create") receipt = calendar_tools::recover_create(con, cfg, clock, wk, s.args, question);
      else if (s.name == "memory_remember") receipt = memory_tools::recover_receipt(con, wk);
      else if (s.name == "task_instruct") receipt = existing_delegation(con, key, s.args);
      else if (ol_starts(s.name, "plan_")) {
        const auto plan = ol_step(run, OWNER_PLAN_STEP);
        const Json plan_authority = plan && plan->result ? *plan->result : Json::object();
        receipt = plan_tools::recover_receipt(con, cfg, clock, s.name, Json(wk), question, plan_authority);
      }
      // Without a receipt the outcome is unknown, and the step stays at intent for
      // refuse_cancelled_or_uncertain to stop on.
      if (!receipt) continue;
      Json r = receipt->is_object() ? *receipt : Json::object();
      r["replay_permission_signature"] = permission_signature(con, cfg);
      // Passing no name and no arguments completes the existing intent; only the result is new.
      operator_store::record_step(con, clock, key, s.step_key, std::nullopt, std::nullopt, true, r);
    }
    run = *operator_store::load(con, key);
  }

  // One uncertain write stops the whole run, not just that step, because going on could repeat the
  // change. Cancellation is checked first, so a stopped run ends as cancelled, not interrupted.
  void refuse_cancelled_or_uncertain() {
    stop_if_cancelled(INTERRUPTED);
    if (std::any_of(run.steps.begin(), run.steps.end(), [](const auto& s) { return s.uncertain(); })) {
      ol_set(con, clock, key, "interrupted");
      throw Stopped(UNCERTAIN_WRITE);
    }
  }

  // A run that chose terminal narration continues on that path only.
  std::optional<Outcome> terminal_narration() {
    // The step is saved before the reply is made, so a slice interrupted in between comes back
    // here instead of asking the model again. A step without a result passes null on.
    const auto terminal = ol_step(run, TERMINAL_NARRATION_STEP);
    if (!terminal) return std::nullopt;
    try {
      return grounded::terminal_reply(con, cfg, clock, rq, terminal->result.value_or(Json()), cancelled_call());
    } catch (const Stopped&) {
      // This stage runs outside the try block of run_slice, so it must mark its own failures; a
      // Stopped line is no failure and passes through untouched.
      throw;
    } catch (...) {
      ol_set(con, clock, key, "failed");
      throw;
    }
  }

  std::optional<Outcome> grounded_calendar() {
    // A saved count keeps a resumed turn on this path even if the caller no longer asks for a
    // grounded read. A selection or a bound interaction rules the path out in both cases.
    const bool has_count = ol_step(run, GROUNDED_COUNT_STEP).has_value();
    if (!(rq.grounded_read || has_count) || rq.selection || context) return std::nullopt;
    try {
      if (auto reply = grounded::calendar_reply(con, cfg, clock, rq, cancelled_call())) return reply;
    } catch (const Stopped&) {
      throw;
    } catch (...) {
      ol_set(con, clock, key, "failed");
      throw;
    }
    // No reply came, so the turn goes on to the model loop. The run is loaded again to take in any
    // step recorded on the way.
    run = *operator_store::load(con, key);
    return std::nullopt;
  }

  // A run that calculated or planned stops when a saved result no longer stands.
  void refuse_changed_calculation() {
    // One code_ or plan_ step is enough to have all steps with a result checked, the plain reads
    // among them, since a calculation may rest on any of them. A run without such steps passes,
    // and its reads are simply read again.
    const bool code_or_plan = std::any_of(run.steps.begin(), run.steps.end(), [](const auto& s) {
      return ol_starts(s.name, "code_") || ol_starts(s.name, "plan_");
    });
    if (!code_or_plan) return;
    for (const auto& s : run.steps)
      if (s.result && !replay::_replay_permitted(con, cfg, clock, s, question)) {
        ol_set(con, clock, key, "waiting");
        throw Stopped(CALCULATION_CHANGED);
      }
  }

  // ---- the model's material and request

  void gather_material() {
    chain = talk_lineage::ancestors(con, key);
    steered = !chain.empty();
    // A steered turn gets a fixed "not available" instead of a lookup, and the list of sent
    // messages below is left empty in the same way.
    awareness = steered ? Json{{"available", false}}
                        : read_tools::interaction_awareness(con, cfg, clock,
                                                            context ? std::optional<Json>(Json(*context)) : std::nullopt);
    outbound = steered ? Json::array() : send::recent_for_model(con, 5);
    prior = conversation_context::prior_turns(con, key);
    owner_messages = conversation_context::owner_messages(con, clock, key, chain);
    replies = conversation_context::recent_replies(con, cfg, clock, key, chain);
    effects = conversation_context::earlier_effects(con, cfg, clock, key, chain);
    // Records only the intent of a conversation_context read. replay_saved_steps then meets a read
    // without a result and runs it, so the brief is in front of the model from the first round.
    // The step key is fixed, so a resumed run adds no second one.
    if (steered && !ol_step(run, STEERING_CONTEXT_STEP)) {
      operator_store::record_step(con, clock, key, STEERING_CONTEXT_STEP, std::string("conversation_context"),
                                  Json::object(), false);
      run = *operator_store::load(con, key);
    }
  }

  // The conversation brief is made here because it needs the chain, history and selection that
  // this object holds; other reads go through the dispatch, with the given run as their scope.
  Json run_read(const std::string& name, const Json& args, const OperatorRun& current) {
    if (name == "conversation_context")
      return conversation_context::brief(con, cfg, clock, key, chain, rq.history, rq.selection);
    return read_dispatch(con, cfg, clock, name, args, question, current);
  }

  // Saved steps are shown again: reads are read afresh, writes as they ended.
  void replay_saved_steps() {
    packet = initial_packet();
    authority = {{"authorized_tools", Json::array()}};
    for (const auto& s : run.steps) {
      // The plan step restores the authority and is not shown as evidence. Until a plan with a
      // result is met, the placeholder set above stands.
      if (s.name == "owner_plan") {
        if (s.result) authority = *s.result;
        continue;
      }
      // A read that was interrupted, or only noted as an intent, changes nothing by running again,
      // so it is run now and its result recorded. A write in that state must never be handled this
      // way.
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
        // A write's recorded result is shown as it is; running it again would repeat the change.
        shown = *s.result;
      } else if (ol_starts(s.name, "web_")) {
        // Web results are not fetched again. The saved one is shown while its replay is still
        // permitted; otherwise the model sees only a permission_denied status without evidence.
        shown = replay::_replay_permitted(con, cfg, clock, s, question)
                    ? *s.result
                    : Json{{"status", "permission_denied"}, {"evidence_refs", Json::array()}};
      } else if (s.step_key == GROUNDED_COUNT_STEP) {
        shown = *s.result;
      } else {
        // The new reading goes to the model and into refreshed, while the ledger keeps the result
        // first recorded.
        shown = ol_stored(con, cfg, s.name, run_read(s.name, s.args, run));
      }
      if (!s.mutation) refreshed[s.step_key] = shown;
      add_observation(packet, key, s.step_key, shown);
    }
  }

  // One list serves both ends: its text goes into the system prompt and the same specs check the
  // answers, so what the model is told and what is accepted cannot drift apart.
  void prepare_model_request() {
    specs = catalogue(cfg);
    catalogue_json = Json::array();
    for (const auto& s : specs) catalogue_json.push_back(s.as_json());
  }

  // Only the contract line changes when narration is offered; the instruction and the catalogue
  // stay the same.
  std::string system_text(bool narration) const {
    return rq.system + "\n\n" + (narration ? talk_narration::TERMINAL_CONTRACT : CONTRACT_LINE) + "\n" +
           INSTRUCTION + "\n" + "Tool catalogue:" + "\n" + agent_runtime::canonical_text(catalogue_json);
  }

  // Built afresh from the current state for each request, so new observations, a fixed authority
  // or a pending correction reach the next round without further work.
  std::string compose() {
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
    // Both flags must be exactly true; a value of another type in the checkpoint counts as false.
    u.repair = progress.value("repair_reminded", Json(false)) == true && progress.value("repair_needed", Json(false)) == true;
    if (progress.contains("correction") && progress["correction"].is_string())
      u.correction = progress["correction"].get<std::string>();
    return compose_user(u);
  }

  // ---- the slice loop (the run is read again only after a step was recorded)

  void start_slice_loop() {
    reload_if_recorded();
    // The checkpoint and the number of recorded steps go in, so a resumed turn does not start with
    // a clean allowance. The count covers the loop's own steps too, such as the owner plan and the
    // memory brief.
    budget.emplace(progress, static_cast<std::int64_t>(run.steps.size()), MAX_CALLS, MAX_TOOLS);
    started = std::chrono::steady_clock::now();
    live = rq.stream_text && !rq.selection && !context;
  }

  // Captures this object, so the callback must not be kept beyond the slice.
  std::function<bool()> cancelled_call() const {
    return [this] { return cancelled(); };
  }

  void stream(const std::string& step_key, const std::string& words) {
    // Words for a step go out at most once per slice: run_tool_call may already have sent them
    // when single_resolved_outcome comes to the same write.
    if (!live || streamed.contains(step_key)) return;
    streamed.insert(step_key);
    rq.stream_text(first_words ? words : " " + words);
    first_words = false;
  }

  void save() { operator_store::save_checkpoint(con, key, progress); }

  std::string ask(const std::string& system, const std::string& user) {
    // Must be read before the reservation. After it the count could no longer tell the first
    // request of the turn from a follow-up.
    const bool first = budget->calls() == 0;
    budget->reserve_call();
    // Saved before the request goes out, so that a crash while waiting for the model does not hand
    // the call back to the turn.
    save();
    const std::string answer = stoppable_ask(system, user, first ? "chat" : "chat_tool_followup");
    stop_if_cancelled(INTERRUPTED);
    return answer;
  }

  // For requests that only word the reply: they carry the follow-up purpose even if no other call
  // came before them.
  std::string follow_up(const std::string& system, const std::string& user) {
    budget->reserve_call();
    save();
    const std::string answer = stoppable_ask(system, user, "chat_tool_followup");
    stop_if_cancelled(INTERRUPTED);
    return answer;
  }

  // A model request the turn's stop closed ends the run as stopped, not failed.
  std::string stoppable_ask(const std::string& system, const std::string& user, const char* purpose) {
    try {
      return rq.ask(con, system, user, cfg, std::string(purpose));
    } catch (const net::HttpCancelled&) {
      // A closed connection alone does not prove that the owner stopped the turn. If no stop is
      // recorded, the exception goes on and the run fails like any other.
      stop_if_cancelled(INTERRUPTED);
      throw;
    }
  }

  // The reply from the receipts of the writes carried out, when no model reply is left.
  Outcome receipt_wrap_up() {
    // Loaded anew, because steps may have been recorded since the snapshot in run, as when a tool
    // batch runs out of budget halfway.
    const auto current = *operator_store::load(con, key);
    std::vector<std::string> once;
    std::string last_step;
    for (const auto& s : current.steps)
      if (auto w = operator_status::effect_words(con, cfg, clock, s)) {
        // Equal sentences are told once, but the reply cites the last step that had words, even
        // when its sentence was a repeat.
        last_step = s.step_key;
        if (std::find(once.begin(), once.end(), *w) == once.end()) once.push_back(*w);
      }
    // No write can be put into words. The statuses still show whether something was saved, and
    // that decides which of the two lines the owner gets; claiming that nothing changed after a
    // saved write would be false.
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
  }

  // The model is asked for a closing reply once per run. The flag is set before follow_up saves
  // the checkpoint, so a slice interrupted during that request falls back to the receipts next
  // time instead of asking again.
  Outcome wrap_up() {
    if (progress.value("wrap_up_asked", Json(false)) != true) {
      progress["wrap_up_asked"] = true;
      // A pending correction would ask for another tool answer, which contradicts a request to
      // close the turn.
      progress.erase("correction");
      const std::string user = compose();
      const std::string answer = follow_up(rq.system + "\n\n" + WRAP_UP_SYSTEM, user);
      // Anything but a plain final reply, a further tool request included, is dropped in favour of
      // the receipts.
      if (agent_runtime::inspect(Json(answer), specs).kind == "final") return Outcome{answer, packet, user};
    }
    return receipt_wrap_up();
  }

  // A single resolved outcome replaces the next model round.
  std::optional<Outcome> single_resolved_outcome() {
    if (!live || authority.contains("follow_on")) return std::nullopt;
    const Json& intents = ol_get(authority, "owner_intents");
    // The whole list must match, so ["calendar_create"] qualifies but ["calendar_create",
    // "question"] does not, as the question still needs the model.
    const bool single = intents == Json::array({"calendar_create"}) || intents == Json::array({"plan_prepare"});
    std::vector<OperatorStep> writes;
    for (const auto& s : run.steps)
      if (s.mutation) writes.push_back(s);
    // The test of single comes first and protects intents[0], which may not exist otherwise. The
    // one write must also be the one intended: a lone memory_remember under a calendar_create
    // intent goes on to the model.
    if (!single || writes.size() != 1 || writes[0].name != intents[0].get<std::string>()) return std::nullopt;
    const auto words = operator_status::effect_words(con, cfg, clock, writes[0]);
    if (!words) return std::nullopt;
    stream(writes[0].step_key, *words);
    stop_if_cancelled(OUTCOME_INTERRUPTED);
    // Checked last, after the words may have gone out, so the outcome is returned as the answer
    // only if the write may still be replayed at that moment.
    if (!replay::_finished_replay_permitted(con, cfg, clock, writes[0])) throw Stopped(OUTCOME_INTERRUPTED);
    return Outcome{receipt_reply(*words, key, writes[0].step_key), packet, ""};
  }

  // The owner's original words, when this turn may be answered from them alone.
  Json narration_words() {
    // The bound works out as 16 * 3 - 1 = 47, so narration is offered while fewer than 47 calls
    // are spent. One tool step beyond the plan and the two briefs rules it out, since the answer
    // would then rest on more than the owner's words. An empty object means not offered.
    if (rq.grounded_read && !rq.selection && !context && budget->calls() < MAX_CALLS * 3 - 1 &&
        narration_question_only(authority) && std::all_of(run.steps.begin(), run.steps.end(), [](const auto& s) {
          return s.name == "owner_plan" || s.name == "memory_brief" || s.name == "conversation_context";
        }) && grounded::narration_available(con, cfg))
      return talk_narration::original_words(question);
    return Json::object();
  }

  // One model answer and what it asks for; none: another round.
  std::optional<Outcome> model_round() {
    const Json words = narration_words();
    const bool offered = !words.empty();
    std::string user = compose();
    // The words are added to the user text only when narration is offered, in step with the
    // contract line chosen by system_text.
    if (offered) user += "\nOriginal words:\n" + agent_runtime::canonical_text(words);
    const std::string answer = ask(system_text(offered), user);
    const auto response = agent_runtime::inspect(Json(answer), specs, offered);
    std::string kind = response.kind;
    std::vector<std::string> errors = response.errors;
    if (kind == "narration") {
      // The model's choice is checked against the words it was offered. If it cannot be bound, it
      // is handled as a malformed answer and uses up a protocol repair.
      const auto bound = talk_narration::bind(con, talk_narration::Request{key, question}, words,
                                              response.payload.value_or(Json()), permission_signature(con, cfg));
      if (bound) {
        // The intent must be saved before the reply is made: a resumed run recognises its path by
        // that step in terminal_narration.
        grounded::save_terminal_intent(con, clock, rq, *bound);
        return grounded::terminal_reply(con, cfg, clock, rq, *bound, cancelled_call());
      }
      kind = "invalid";
      errors = {talk_narration::INVALID_CHOICE};
    }
    if (kind == "ordinary_reply") return ordinary_reply(response, user);
    if (kind == "invalid") return repair_protocol(errors);
    if (kind == "final") return final_answer(answer, user);
    // The other kinds have returned by now; whatever is left is handled as a tool batch.
    return run_tool_batch(response);
  }

  // The first answer only declared a reply without tools; its text comes from this second request.
  // If that is not a final reply either, there is no repair round and the receipts answer instead.
  Outcome ordinary_reply(const tool_protocol::ToolResponse& response, const std::string& user) {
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

  // Two repairs of a malformed answer, then the wrap-up.
  std::optional<Outcome> repair_protocol(const std::vector<std::string>& errors) {
    // The count lives in the checkpoint and a good answer does not reset it, so two repairs are
    // the allowance for the whole run. With 0 or 1 used another round follows; with 2 used the
    // turn wraps up. A count that is not a whole number reads as 0.
    const auto repairs = progress.value("protocol_repairs", Json(0));
    const std::int64_t used = repairs.is_number_integer() ? repairs.get<std::int64_t>() : 0;
    if (used >= 2 || budget->exhausted()) {
      progress.erase("correction");
      save();
      return wrap_up();
    }
    progress["protocol_repairs"] = used + 1;
    // The correction stays in each composed user text until a valid tool batch or the wrap-up
    // removes it.
    progress["correction"] = tool_protocol::correction_prompt(
        errors.empty() ? std::vector<std::string>{tool_protocol::NOT_ONE_OBJECT} : errors);
    save();
    return std::nullopt;
  }

  // Once per run: a rejected or failing evaluation is named before a final reply.
  bool remind_code_repair() {
    if (budget->exhausted() || progress.value("repair_reminded", Json(false)) == true) return false;
    std::optional<OperatorStep> newest;
    // Only the newest of the two kinds of step counts: a code_run after a failed evaluation means
    // work has gone on, and no reminder is given.
    for (const auto& s : run.steps)
      if (s.name == "code_run" || s.name == "code_evaluate") newest = s;
    if (!newest || newest->name != "code_evaluate" || !newest->result ||
        (ol_status(*newest->result) != "rejected" && ol_status(*newest->result) != "test_failed"))
      return false;
    progress["repair_reminded"] = true;
    progress["repair_needed"] = true;
    save();
    return true;
  }

  // Once per run: a prepared plan the owner asked to publish is published first.
  bool remind_publish() {
    if (budget->exhausted() || progress.value("publish_reminded", Json(false)) == true) return false;
    const bool granted = ol_get(authority, "authorized_tools").is_array() &&
                         std::count(ol_get(authority, "authorized_tools").begin(),
                                    ol_get(authority, "authorized_tools").end(), Json("plan_publish")) > 0;
    const Json& intents = ol_get(authority, "owner_intents");
    // With no list of intents the grant alone counts as asking; with a list, plan_publish must be
    // in it.
    const bool asked = !intents.is_array() || std::count(intents.begin(), intents.end(), Json("plan_publish")) > 0;
    bool prepared = false, published = false;
    for (const auto& s : run.steps) {
      // Any plan_publish step counts, whatever its result, so a publication that was tried and
      // rejected is not urged again.
      if (s.name == "plan_publish") published = true;
      if (s.result && ((s.name == "plan_compose" && ol_status(*s.result) == "saved") ||
                       (s.name == "plan_prepare" && ol_status(*s.result) == "ok")))
        prepared = true;
    }
    if (!granted || !asked || !prepared || published) return false;
    progress["publish_reminded"] = true;
    progress["correction"] =
        "Orchestrator recovery: the owner asked for this on their calendar and the plan is prepared but not "
        "published. Call plan_publish with its plan_reference now, then report the receipts.";
    save();
    return true;
  }

  std::optional<Outcome> final_answer(const std::string& answer, const std::string& user) {
    // Either reminder discards the final answer and asks for another round. The flags make each
    // happen at most once per run, so the two cannot hold a turn open for ever.
    if (remind_code_repair() || remind_publish()) return std::nullopt;
    // Completes a plan step left at intent, so the finished run does not keep an owner plan
    // without a result.
    if (const auto plan = ol_step(run, OWNER_PLAN_STEP); plan && !plan->result)
      operator_store::record_step(con, clock, key, OWNER_PLAN_STEP, std::nullopt, std::nullopt, false, authority);
    return Outcome{answer, packet, user};
  }

  // The first tool batch fixes the owner's authority for the run, with his memory brief.
  void fix_owner_authority(const std::optional<tool_protocol::ToolEnvelope>& envelope) {
    // Fixed once: a later batch may carry another owner_plan, but it is not read, so nothing the
    // model has seen since can widen what the turn may do.
    if (authority.contains("authority_source")) return;
    const Json plan = envelope && envelope->owner_plan ? *envelope->owner_plan : Json::object();
    authority = fix_authority(con, cfg, clock, run, plan, awareness, context, chain);
    // Intent and result are recorded apart, as for any step. It is not a mutation, so an
    // interruption between the two does not leave the run uncertain.
    operator_store::record_step(con, clock, key, OWNER_PLAN_STEP, std::string("owner_plan"), Json::object(), false);
    operator_store::record_step(con, clock, key, OWNER_PLAN_STEP, std::nullopt, std::nullopt, false, authority);
    const Json brief = memory_tools::brief(con, cfg, clock, question);
    // A brief with any other status is neither recorded nor shown, and the turn goes on without
    // it.
    if (ol_status(brief) == "ok") {
      operator_store::record_step(con, clock, key, MEMORY_BRIEF_STEP, std::string("memory_brief"), Json::object(),
                                  false);
      operator_store::record_step(con, clock, key, MEMORY_BRIEF_STEP, std::nullopt, std::nullopt, false, brief);
      add_observation(packet, key, MEMORY_BRIEF_STEP, brief);
    }
  }

  std::optional<Outcome> run_tool_batch(const tool_protocol::ToolResponse& response) {
    const auto envelope = response.envelope();
    if (progress.contains("correction")) {
      progress.erase("correction");
      save();
    }
    fix_owner_authority(envelope);
    // Set before the calls run, so that the next round reloads the run whichever way the calls
    // end.
    recorded = true;
    const Json raw_calls = response.payload ? ol_get(*response.payload, "tool_calls") : Json();
    const std::size_t count = envelope ? envelope->tool_calls.size() : 0;
    // The envelope gives the number of calls, while the objects come from the raw payload. A call
    // without a raw counterpart is passed as null, which run_tool_call refuses. The first call
    // that yields an outcome ends the batch, and the rest do not run.
    for (std::size_t i = 0; i < count; ++i)
      if (auto reply = run_tool_call(raw_calls.is_array() && i < raw_calls.size() ? raw_calls[i] : Json()))
        return reply;
    return std::nullopt;
  }

  // What a write is aimed at, from the steps as this slice showed them.
  Json write_selection(const std::string& name, Json& args) {
    // The owner's real message replaces whatever quote the model supplied, so a write cannot rest
    // on words he did not say.
    if (ol_declares_owner_quote(name)) args["owner_quote"] = question;
    // A copy is altered, so run keeps the recorded results while the target is chosen from what
    // the model was actually shown. Writes keep their recorded result.
    std::vector<OperatorStep> view = run.steps;
    for (auto& s : view)
      if (auto it = refreshed.find(s.step_key); it != refreshed.end() && !s.mutation) s.result = it->second;
    Json selection = target_selection(con, cfg, clock, authority, view, args, rq.selection);
    const bool tainted = shown_outside_text(run.steps);
    if (tainted) selection["tainted"] = true;
    if (name == "memory_remember") {
      selection["memory_tainted"] = tainted;
      if (const auto m = latest_memory_selection(con, cfg, clock, key)) selection["selected_memory_id"] = *m;
    }
    // The identifiers come from the chosen target and replace the model's own. As args is changed
    // here, before the step key is computed, they are part of the step's identity.
    if (name == "task_instruct" && rq.selection)
      for (const char* f : {"node_id", "target_draft_id", "target_draft_version"})
        if (selection.contains(f)) args[f] = selection[f];
    return selection;
  }

  Json run_write(const std::string& name, const Json& args, const std::string& step_key, const Json& selection) {
    Json result;
    if (name == "code_save") {
      const Json& tools = ol_get(authority, "authorized_tools");
      // Being in the catalogue is not enough: the fixed authority must list code_save, or the call
      // ends as rejected without running.
      const bool granted = tools.is_array() && std::count(tools.begin(), tools.end(), Json("code_save")) > 0;
      result = granted ? code_operation(con, cfg, clock, name, args, &run)
                       : Json{{"status", "rejected"},
                              {"reason", "Saving a tool requires an owner task request"},
                              {"evidence_refs", Json::array()}};
    } else if (name == "task_instruct" && (result = existing_delegation(con, key, args).value_or(Json())).is_object()) {
      // the turn's saved delegation answers
    } else {
      // Only these two plan tools are handed the cancellation callback; the other writes get an
      // empty one.
      const bool long_plan = name == "plan_revise" || name == "plan_prepare";
      result = work_tools::execute(con, cfg, clock, name, args, Json(write_key(key, step_key)), Json(question),
                                   selection, long_plan ? cancelled_call() : std::function<bool()>());
    }
    return result;
  }

  // One requested call: recorded at intent, run, and recorded with its result.
  std::optional<Outcome> run_tool_call(const Json& raw) {
    // An earlier call in the same batch may have recorded steps, and the checks for repeats below
    // need to see them.
    run = *operator_store::load(con, key);
    if (!raw.is_object() || raw.size() != 2 || !raw.contains("name") || !raw.contains("arguments") ||
        !raw["name"].is_string() || !raw["arguments"].is_object())
      throw Stopped(CANNOT_CONTINUE);
    const std::string name = raw["name"].get<std::string>();
    Json args = raw["arguments"];
    const bool write = is_write(name);
    const Json selection = write ? write_selection(name, args) : Json();
    // The same tool with the same arguments gives the same key, which is how a repeated request is
    // recognised. For a write it must follow write_selection, which may change args.
    std::string step_key = agent_runtime::step_identity(name, args);
    const std::string selection_signature = util::sha256_hex(agent_runtime::canonical_text(selection));
    // A rejected write is tried again under a new key once its target changed.
    if (write)
      if (const auto earlier = ol_step(run, step_key); earlier && earlier->result &&
                                                       ol_status(*earlier->result) == "rejected") {
        const Json& data = ol_get(*earlier->result, "data");
        const bool acted = data.is_object() && data.contains("action_id");
        const Json& saved = ol_get(*earlier->result, "retry_selection_signature");
        // Say a write was rejected while its target had signature A. Asked again with A, it keeps
        // its key and is skipped below. Asked again after the target became B, it gets a key that
        // includes the selection and runs. A rejection that carries an action_id is never tried
        // again this way.
        if (!acted && saved != Json(selection_signature)) step_key = agent_runtime::step_identity(name, args, selection);
      }
    // The result is already in the ledger and among the observations, so the repeat neither runs
    // nor uses up a tool step.
    if (const auto done = ol_step(run, step_key); done && done->result) return std::nullopt;
    if (!budget->can_add_tool(static_cast<std::int64_t>(run.steps.size()))) return wrap_up();
    stop_if_cancelled(BEFORE_NEXT_TOOL);
    // The intent is committed before the tool runs. If the process dies in between,
    // recover_uncertain_writes finds the step and no later slice repeats the write blindly.
    operator_store::record_step(con, clock, key, step_key, name, args, write);
    // A stop may arrive while the intent is being recorded. The not_run result closes the step, so
    // it is not mistaken later for a write of unknown outcome.
    if (cancelled()) {
      operator_store::record_step(con, clock, key, step_key, std::nullopt, std::nullopt, write,
                                  Json{{"status", "not_run"}, {"evidence_refs", Json::array()}});
      ol_set(con, clock, key, "cancelled");
      throw Stopped(BEFORE_NEXT_TOOL);
    }
    // Loaded again so that the tool works with a run that includes the intent just recorded.
    run = *operator_store::load(con, key);
    Json result = write ? run_write(name, args, step_key, selection) : run_read(name, args, run);
    result = ol_stored(con, cfg, name, result);
    // Kept with the result so that a later request for the same write can tell whether its target
    // has changed since. An oversized result goes without it.
    if (write && result.is_object() && ol_status(result) != "too_large")
      result["retry_selection_signature"] = selection_signature;
    const auto step = operator_store::record_step(con, clock, key, step_key, std::nullopt, std::nullopt, write, result);
    if (!write) refreshed[step_key] = result;
    add_observation(packet, key, step_key, result);
    // A stopped turn says nothing more, although the write and its result stay recorded.
    if (live && write && !cancelled())
      if (const auto words = operator_status::effect_words(con, cfg, clock, step)) stream(step_key, *words);
    return std::nullopt;
  }

  // The budget or the slice's time spent ends the turn; otherwise the next slice continues it.
  Outcome end_of_slice() {
    // A spent budget is tested first, as another slice could not help. The time is measured on a
    // steady clock from the start of this slice's loop, so changes to the system clock do not
    // affect it.
    if (budget->exhausted()) return wrap_up();
    const auto limit = ol_slice_seconds(cfg);
    if (limit && std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() > *limit)
      return wrap_up();
    // Neither limit is reached, so the run is left resumable before the exception hands control
    // back to the driver.
    ol_set(con, clock, key, "waiting");
    throw agent_runtime::ContinueSlice();
  }
};

}  // namespace

// Each slice builds a new SliceRun, so nothing in memory carries over; the next slice knows only
// what the ledger and the checkpoint hold.
Outcome run(store::Db& con, const Json& cfg, const util::Clock& clock, const Request& request) {
  return agent_runtime::drive([&] { return run_slice(con, cfg, clock, request); });
}

// The members draft and packet are the ones finished_outcome reads back when the same request
// comes again, so a change of name here must be made there too.
void finish(store::Db& con, const util::Clock& clock, const std::string& request_key, const std::string& draft,
            const ChatReasoningPacket& packet) {
  operator_store::finish(con, clock, request_key, Json{{"draft", draft}, {"packet", packet_json(packet)}});
}

Outcome run_slice(store::Db& con, const Json& cfg, const util::Clock& clock, const Request& rq) {
  return SliceRun(con, cfg, clock, rq).run_slice();
}

}  // namespace kavio::chat::chat_operator
