/*
 * Makes a chat turn recoverable by freezing the conditions it stands on into a work item, and
 * finishes an interrupted one in the background. begin_foreground binds the history, enqueues the
 * item and claims it; the live turn then closes it by finishing, interrupting or aborting.
 * abort_foreground leaves the item ready if the saved operator run can be resumed. run_one claims
 * an item while the owner is away, compares its payload with the present state, runs the turn
 * again and saves the reply. The chat turn id kept under the work key marks a reply as saved and
 * prevents a second one.
 */
#include "chat/talk/talk_continuation.hpp"

#include <algorithm>
#include <array>

#include <chrono>

#include "agenda/tomorrow/day_draft.hpp"
#include "agenda/store.hpp"
#include "chat/agent/delegated_talk.hpp"
#include "chat/agent/grounded.hpp"
#include "chat/agent/operator.hpp"
#include "chat/agent/operator_status.hpp"
#include "chat/agent/operator_store.hpp"
#include "chat/chat_turns.hpp"
#include "chat/plan/plan_gate.hpp"
#include "chat/talk/local_answers.hpp"
#include "chat/talk/turn.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::chat::talk_continuation {

namespace {

using nlohmann::ordered_json;

// Tools whose own writers are idempotent: an uncertain step of theirs does
// not stop a recovery.
constexpr std::array<const char*, 6> CANONICAL_RECOVERY_TOOLS = {
    "plan_undo", "plan_revise", "plan_prepare", "task_instruct", "calendar_create", "memory_remember"};

// Encoding the pair as a JSON array keeps the border between the two texts in the digest: "ab"
// with "c" and "a" with "bc" hash differently. bind_history and tc_rebuild both come through here,
// so a change of form would make stored bindings fail to match.
std::string tc_pair_digest(const std::string& question, const std::string& reply) {
  return util::sha256_hex(util::json_text(ordered_json::array({question, reply}), util::JsonForm::Readable,
                                          util::NonAscii::Keep));
}

std::string tc_today(const util::Clock& clock, const std::string& zone) {
  return agenda::local_date_of(clock.now(), zone);
}

// MAX over an empty table is NULL, which becomes 0 here.
std::int64_t tc_last_turn(store::Db& con) { return con.scalar_int("SELECT MAX(id) FROM chat_turns").value_or(0); }

// The snapshot that tc_current later compares field by field. A new condition has to be added in
// both places, or it is stored without being checked. The question itself is kept only as a
// digest, and run_one takes its text from the operator run.
ordered_json tc_payload(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                        const std::string& request_key, const std::string& question, const ordered_json& binding) {
  const std::string zone = util::configured_zone(cfg);
  return ordered_json{{"request_key", request_key},
                      {"question_digest", util::sha256_hex(question)},
                      {"local_date", tc_today(clock, zone)},
                      {"timezone", zone},
                      {"history", binding},
                      {"last_turn", tc_last_turn(con)},
                      {"last_operator", operator_boundary(con, request_key)},
                      {"permission", chat_operator::permission_signature(con, cfg)}};
}

// The options hold a pointer to the caller's result, which therefore has to live until
// work::finish returns. The returned flag tells whether the item was really closed; tc_dated
// relies on it before reporting a saved plan.
bool tc_finish(store::Db& con, const util::Clock& clock, const work::WorkItem& item, const std::string& outcome,
               const ordered_json& result, const std::optional<std::string>& waiting_reason = std::nullopt) {
  work::FinishOptions opts;
  opts.outcome = outcome;
  opts.result = &result;
  opts.waiting_reason = waiting_reason;
  return work::finish(con, clock, item, opts);
}

bool tc_saved(store::Db& con, const util::Clock& clock, const work::WorkItem& item, std::int64_t chat_turn_id) {
  return tc_finish(con, clock, item, "done", ordered_json{{"status", "saved"}, {"chat_turn_id", chat_turn_id}});
}

// Every condition the live turn stood on still holds.
bool tc_current(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json& payload,
                const std::string& request_key) {
  // The operator switch is read again from the configuration, so turning it off also stops turns
  // that were frozen while it was on.
  if (!local_answers::operator_enabled(cfg)) return false;
  const std::string zone = util::configured_zone(cfg);
  if (util::optional_text(payload, "timezone").value_or("") != zone) return false;
  if (util::optional_text(payload, "local_date").value_or("") != tc_today(clock, zone)) return false;
  // A missing value reads as -1, which cannot equal the 0 of an empty table. Any chat turn stored
  // since the freeze changes the highest id and ends the recovery, because the reply would no
  // longer follow the same conversation.
  if (util::optional_int(payload, "last_turn").value_or(-1) != tc_last_turn(con)) return false;
  if (util::optional_text(payload, "last_operator").value_or("") != operator_boundary(con, request_key)) return false;
  // A pending operator entry is accepted if it belongs to this request; one for another request
  // means the owner has moved on.
  if (const auto pointer = operator_store::pending(con);
      pointer && util::optional_text(*pointer, "id").value_or("") != request_key)
    return false;
  if (util::optional_text(payload, "permission").value_or("") != chat_operator::permission_signature(con, cfg))
    return false;
  if (operator_store::cancellation_requested(con, request_key)) return false;
  return work::current_valid(con, clock);
}

// The bound history rebuilt from its rows, or none when a row is gone, no
// longer replayable, out of order or renders to another digest.
std::optional<History> tc_rebuild(store::Db& con, const ordered_json& cfg, const ordered_json& binding) {
  if (!binding.is_array()) return std::nullopt;
  const std::string zone = util::configured_zone(cfg);
  // All ids are checked before the rebuilding loop, which reads item["id"] without a test. One
  // malformed entry rejects the whole binding, as a history with a gap would give the model a
  // different context.
  for (const auto& item : binding)
    if (!util::optional_int(item, "id")) return std::nullopt;
  History out;
  for (const auto& item : binding) {
    const auto row = chat_turns::by_id(con, item["id"].get<std::int64_t>());
    if (!row || !row->model_replayable) return std::nullopt;
    const bool stamped = item.value("stamped", false) == true;
    std::string question = row->question;
    // The live history may have shown the question with a time prefix. The prefix is built again
    // from the row and the zone, so the digest matches only if it renders to the same text as
    // before.
    if (stamped) {
      const std::string stamp = chat_turns::stamp(row->created_at, zone);
      if (stamp.empty()) return std::nullopt;
      question = stamp + question;
    }
    if (tc_pair_digest(question, row->reply_aliased) != util::optional_text(item, "digest").value_or(""))
      return std::nullopt;
    out.emplace_back(question, row->reply_aliased);
  }
  return out;
}

// A strict YYYY-MM-DD calendar date.
bool tc_iso_date(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  // With eight proven digits the std::stoi calls below cannot throw. The final ok() rejects
  // impossible dates, so 2025-02-30 passes the digit test and still fails.
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (text[i] < '0' || text[i] > '9') return false;
  const std::chrono::year_month_day d{std::chrono::year(std::stoi(text.substr(0, 4))),
                                      std::chrono::month(static_cast<unsigned>(std::stoi(text.substr(5, 2)))),
                                      std::chrono::day(static_cast<unsigned>(std::stoi(text.substr(8, 2))))};
  return d.ok();
}

// The plan date of a run whose frozen owner plan asked for nothing but a
// dated plan, and which made no change other than that preparation.
std::optional<std::string> tc_dated_date(const operator_store::OperatorRun& run) {
  // The last completed owner_plan step decides: a later one that does not fit clears a date found
  // earlier. A mutation step other than plan_prepare rules out the run whatever its status. The
  // intents must equal the one-element list, so a plan that also asks for something else does not
  // qualify.
  std::optional<std::string> date;
  for (const auto& step : run.steps) {
    if (step.mutation && step.name != "plan_prepare") return std::nullopt;
    if (step.name != "owner_plan" || step.status != "completed" || !step.result || !step.result->is_object()) continue;
    const ordered_json& p = *step.result;
    const auto tools = util::text_list(p.value("authorized_tools", ordered_json::array()));
    const auto plan_date = p.find("plan_date");
    const auto follow_on = p.find("follow_on");
    if (util::optional_text(p, "authority_source").value_or("") == "source_free_owner_plan" &&
        p.value("owner_intents", ordered_json()) == ordered_json::array({"plan_prepare"}) &&
        std::find(tools.begin(), tools.end(), "plan_prepare") != tools.end() && plan_date != p.end() &&
        plan_date->is_string() && (follow_on == p.end() || follow_on->is_null()))
      date = plan_date->get<std::string>();
    else
      date.reset();
  }
  return date;
}

// The day planner's whole-day retry for the date, citing only what the plan
// tools' gate lets a planner cite.
std::optional<std::int64_t> tc_plan_day(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                        const std::string& local_date, const std::function<bool()>& stopped) {
  agenda::day_draft::PrepareOptions o;
  o.retry = true;
  o.whole_day = true;
  o.for_date = local_date;
  o.is_cancelled = stopped;
  o.evidence_ok = [&con, &clock](const std::string& ref) {
    return plan_gate::planner_refs_allowed(con, std::vector<std::string>{ref}, nullptr, &clock);
  };
  return agenda::day_draft::prepare_tomorrow(con, cfg, clock, o);   // a refusal raises
}

}  // namespace

// The default turn used by run_one. It returns the reply from the history and not the displayed
// one, because the caller stores it as reply_aliased. An empty history gives an empty string.
std::string loop_turn(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& question,
                      const History& history, const std::string& request_key, const llm::gateway::AskCall& ask) {
  turn::AskOptions o;
  o.ask = ask;
  o.channel = "text";
  o.response_mode = "text";
  o.request_key = request_key;
  const auto result = turn::ask_once(con, cfg, clock, question, history, o);
  return result.history.empty() ? std::string() : result.history.back().second;
}

std::optional<std::string> state(store::Db& con, const std::string& request_key) {
  return con.scalar_text("SELECT state FROM work_items WHERE work_key = ?", {work_key(request_key)});
}

// The link alone is not enough: the stored question must equal the given one, so a key reused for
// another question is not taken as answered.
std::optional<CompletedTurn> completed_turn(store::Db& con, const std::string& request_key,
                                            const std::string& question) {
  auto t = linked_turn(con, request_key);
  if (!t || t->question != question) return std::nullopt;
  return t;
}

std::optional<CompletedTurn> linked_turn(store::Db& con, const std::string& request_key) {
  const auto bound = store::kv_get(con, work_key(request_key) + ":turn");
  // The stored text must be 1 to 18 digits before std::stoll sees it. Eighteen nines still fit in
  // 64 bits, so the conversion can neither throw nor overflow.
  if (!bound || bound->empty() || bound->size() > 18 || bound->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const auto row = con.query_one("SELECT id, question, reply_aliased FROM chat_turns WHERE id = ?", {std::stoll(*bound)});
  if (!row) return std::nullopt;
  CompletedTurn t;
  t.id = row->get_int("id");
  t.question = row->get_text("question");
  t.reply_aliased = row->get_text("reply_aliased");
  // Only the presence of the mark counts here; its value is the request key that
  // bind_foreground_turn wrote.
  t.grounded = store::kv_get(con, GROUNDED_PREFIX + std::to_string(t.id)).has_value();
  return t;
}

// Ties the newest pairs of the in-memory history to stored chat turns. An empty history is a valid
// binding and gives an empty array, while none means that some pair could not be matched to its
// row and the turn must not be made recoverable.
std::optional<ordered_json> bind_history(store::Db& con, const ordered_json& cfg, const History& history) {
  const std::size_t n = std::min(history.size(), BOUND_PAIRS);
  ordered_json out = ordered_json::array();
  if (n == 0) return out;
  auto rows = con.query("SELECT id FROM chat_turns WHERE model_replayable = 1 ORDER BY id DESC LIMIT ?",
                        {static_cast<std::int64_t>(n)});
  if (rows.size() < n) return std::nullopt;
  const std::string zone = util::configured_zone(cfg);
  for (std::size_t i = 0; i < n; ++i) {
    // The history runs oldest first and the rows newest first, so the indexes run against each
    // other. With 5 pairs and n = 3, i = 0 takes history[2] and rows[2], and i = 2 takes
    // history[4] and rows[0].
    const auto& [question, reply] = history[history.size() - n + i];
    const auto row = chat_turns::by_id(con, rows[n - 1 - i].get_int("id"));
    if (!row || row->reply_aliased != reply) return std::nullopt;
    bool stamped = false;
    // A question may differ from its row only by the time prefix. Recording which form was used
    // lets tc_rebuild reproduce the exact text.
    if (question != row->question) {
      const std::string stamp = chat_turns::stamp(row->created_at, zone);
      if (stamp.empty() || question != stamp + row->question) return std::nullopt;
      stamped = true;
    }
    out.push_back({{"id", row->id}, {"stamped", stamped}, {"digest", tc_pair_digest(question, reply)}});
  }
  return out;
}

// A fingerprint of the other operator runs: the highest id, the newest 20 without a
// memory_remember step, and the last finished one. A new run, or a changed status or update time
// among those listed, gives another digest. The request's own run is left out, since its progress
// must not invalidate its own recovery.
std::string operator_boundary(store::Db& con, const std::string& request_key) {
  const std::int64_t highest =
      con.scalar_int("SELECT MAX(id) FROM chat_operator_runs WHERE request_key != ?", {request_key}).value_or(0);
  ordered_json newest = ordered_json::array();
  for (const auto& r : con.query("SELECT r.id, r.updated_at, r.status FROM chat_operator_runs r"
                                 " WHERE r.request_key != ? AND NOT EXISTS (SELECT 1 FROM chat_operator_steps s"
                                 " WHERE s.request_key = r.request_key AND s.name = 'memory_remember')"
                                 " ORDER BY r.id DESC LIMIT 20",
                                 {request_key}))
    newest.push_back(ordered_json::array({r.get_int("id"), r.get_text("updated_at"), r.get_text("status")}));
  ordered_json finished = nullptr;
  if (const auto r = con.query_one("SELECT id, updated_at, status FROM chat_operator_runs"
                                   " WHERE request_key != ? AND status = 'finished' ORDER BY id DESC LIMIT 1",
                                   {request_key}))
    finished = ordered_json::array({r->get_int("id"), r->get_text("updated_at"), r->get_text("status")});
  return util::sha256_hex(util::json_text(ordered_json::array({highest, newest, finished})));
}

// Tells whether a run can be resumed: it needs an owner plan with the expected authority source
// and no follow_on key. One uncertain step outside the list of idempotent tools is enough to
// refuse, even after a plan was found, because repeating it could apply a change twice.
bool frozen(const std::optional<operator_store::OperatorRun>& run) {
  if (!run || run->status == "cancelled") return false;
  bool plan = false;
  for (const auto& step : run->steps) {
    if (step.uncertain() && std::find_if(CANONICAL_RECOVERY_TOOLS.begin(), CANONICAL_RECOVERY_TOOLS.end(),
                                         [&](const char* t) { return step.name == t; }) == CANONICAL_RECOVERY_TOOLS.end())
      return false;
    if (step.name == "owner_plan" && step.result && step.result->is_object() &&
        util::optional_text(*step.result, "authority_source").value_or("") == "source_free_owner_plan" &&
        !step.result->contains("follow_on"))
      plan = true;
  }
  return plan;
}

// None means that the turn goes on without a recoverable item: there is no request key, the
// operator is off, the history cannot be bound, or an operator run already exists. InProgress is
// different and tells the caller that this request already belongs to another attempt.
std::optional<Attempt> begin_foreground(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                        const std::optional<std::string>& request_key, const std::string& question,
                                        const History& history) {
  if (!request_key || request_key->empty() || !local_answers::operator_enabled(cfg)) return std::nullopt;
  const std::string key = work_key(*request_key);
  if (con.scalar_int("SELECT 1 FROM work_items WHERE work_key = ?", {key}))
    throw InProgress("This Talk request already has a saved work identity");
  const auto binding = bind_history(con, cfg, history);
  if (!binding || operator_store::load(con, *request_key)) return std::nullopt;
  const ordered_json payload = tc_payload(con, cfg, clock, *request_key, question, *binding);
  work::EnqueueRequest req;
  req.key = key;
  req.kind = KIND;
  req.goal = GOAL;
  req.trigger = "owner_request";
  req.priority = 0;
  req.payload = &payload;
  req.max_attempts = MAX_ATTEMPTS;
  const std::int64_t id = work::enqueue(con, clock, req);
  // The item is read back and must carry exactly this payload before it is claimed, so an item
  // under the same key with other contents is not taken over.
  const auto stored = work::load_item(con, id);
  if (!stored || stored->payload() != payload) throw InProgress("This Talk request belongs to a different frozen turn");
  work::ClaimRequest claim;
  claim.executor = FOREGROUND_EXECUTOR;
  claim.kinds = std::vector<std::string>{KIND};
  // The claim names this item by id; without it, the call could pick up another item of the same
  // kind.
  claim.work_id = id;
  claim.lease_seconds = LEASE_SECONDS;
  claim.scope_file = false;   // the turn runs without a scope; its lease bounds it
  auto item = work::claim(con, clock, claim);
  if (!item) throw InProgress("Another attempt owns this Talk request");
  return Attempt{std::move(*item), *request_key, question};
}

// Writes the link that linked_turn reads. Whoever inserts the chat turn should call this in the
// same transaction, so that a stored reply is never left without its link.
void bind_turn(store::Db& con, const std::string& request_key, std::int64_t chat_turn_id) {
  store::kv_set(con, work_key(request_key) + ":turn", std::to_string(chat_turn_id));
}

void bind_foreground_turn(store::Db& con, const std::optional<Attempt>& attempt, std::int64_t chat_turn_id,
                          bool grounded) {
  if (!attempt) return;
  bind_turn(con, attempt->request_key, chat_turn_id);
  if (grounded) store::kv_set(con, GROUNDED_PREFIX + std::to_string(chat_turn_id), attempt->request_key);
}

// Returns false when there was no attempt, since nothing needed closing.
bool finish_foreground(store::Db& con, const util::Clock& clock, const std::optional<Attempt>& attempt,
                       std::int64_t chat_turn_id) {
  if (!attempt) return false;
  return tc_saved(con, clock, attempt->item, chat_turn_id);
}

bool interrupt_foreground(store::Db& con, const util::Clock& clock, const Attempt& attempt,
                          const std::string& reason) {
  return tc_finish(con, clock, attempt.item, "cancelled", ordered_json{{"status", "interrupted"}, {"reason", reason}});
}

void abort_foreground(store::Db& con, const util::Clock& clock, const Attempt& attempt) {
  // Rolling back first drops half-written work of the failed turn, so the checks below judge
  // committed state only.
  con.rollback();
  // The reply may have been committed before the failure. The item is then closed as saved,
  // because running it again would answer the owner twice.
  if (const auto done = completed_turn(con, attempt.request_key, attempt.question)) {
    tc_saved(con, clock, attempt.item, done->id);
    return;
  }
  const bool safe =
      frozen(operator_store::load(con, attempt.request_key)) && !operator_store::cancellation_requested(con, attempt.request_key);
  if (safe)
    tc_finish(con, clock, attempt.item, "ready", ordered_json{{"status", "recoverable"}});
  else
    tc_finish(con, clock, attempt.item, "cancelled", ordered_json{{"status", "interrupted"}});
}

namespace {

// Step 7's dated outcome: the plan for the frozen plan date, prepared as a
// whole-day retry while the attempt stands; none when it does not apply,
// the planner refused or the attempt was stopped.
std::optional<ordered_json> tc_dated(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                     const work::WorkItem& item, const ordered_json& payload,
                                     const operator_store::OperatorRun& run, const RecoveryOptions& options) {
  const auto date = tc_dated_date(run);
  const std::string zone = util::configured_zone(cfg);
  // In strict YYYY-MM-DD form text order equals date order, so the plain string comparison finds
  // past dates. Today itself is still accepted.
  if (!date || !tc_iso_date(*date) || *date < tc_today(clock, zone)) return std::nullopt;
  const std::string& key = run.request_key;
  // Narrower than tc_current on purpose of use: newer chat turns, other operator runs and a
  // changed local date do not stop a dated plan, while a cancellation, a changed zone or changed
  // permissions do.
  const auto stopped = [&] {
    return operator_store::cancellation_requested(con, key) || !local_answers::operator_enabled(cfg) ||
           util::optional_text(payload, "timezone").value_or("") != zone ||
           util::optional_text(payload, "permission").value_or("") != chat_operator::permission_signature(con, cfg) ||
           !work::current_valid(con, clock);
  };
  // Kept apart from stopped because the results differ: a stopped attempt returns none and the
  // caller cancels the item, while an owner who is present leads to waiting and a later retry.
  const auto owner = [&] { return scheduler::foreground::owner_present(con, clock); };
  if (stopped()) return std::nullopt;
  const DatedPlanner planner = options.dated ? options.dated : DatedPlanner(tc_plan_day);
  std::optional<std::int64_t> agenda;
  try {
    agenda = planner(con, cfg, clock, *date, [&] { return stopped() || owner(); });
  } catch (const util::ValueError&) {
    if (con.in_transaction()) con.rollback();
    return std::nullopt;
  }
  if (con.in_transaction()) con.commit();
  if (stopped()) return std::nullopt;
  // The id returned by the planner is not taken as proof; the agenda is looked up again for this
  // date before it is reported.
  const auto live = agenda ? live_agenda(con, *agenda, *date) : std::nullopt;
  if (!live || owner()) {
    // Waiting for the plan is no failed attempt: the live turn may already
    // have used one of the item's two, and the wait must not end at the limit.
    work::wait(con, clock, item, ordered_json{{"status", "waiting"}, {"reason", "dated_plan_pending"}},
               options.dated_retry_seconds);
    return ordered_json{{"status", "held"}};
  }
  ordered_json result = {{"status", "saved"}, {"reason", "saved_dated_plan"}, {"dated_plan", *live}};
  if (!tc_finish(con, clock, item, "done", result)) return ordered_json{{"status", "held"}};
  result["work_id"] = item.id;
  return result;
}

}  // namespace

// Handles at most one item per call. "held" means try again later, "idle" means there was nothing
// to claim, and the other results describe the item that was worked on.
ordered_json run_one(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                     const RecoveryOptions& options) {
  if (scheduler::foreground::owner_present(con, clock)) return {{"status", "held"}};
  work::ClaimRequest claim;
  claim.executor = RECOVERY_EXECUTOR;
  claim.kinds = std::vector<std::string>{KIND};
  claim.lease_seconds = LEASE_SECONDS;
  const auto item = work::claim(con, clock, claim);
  if (!item) {
    // An exhausted item keeps the owner's task request, once.
    const auto delegated = delegated_talk::reconcile(con, clock);
    if (delegated && util::optional_text(*delegated, "status").value_or("") == "queued")
      return {{"status", "delegated"}, {"reason", "durable_task_handoff"}, {"delegation", *delegated}};
    return {{"status", "idle"}};
  }

  const ordered_json payload = item->payload();
  const std::string request_key = util::optional_text(payload, "request_key").value_or("");
  // Closes the item and builds the answer for an early exit. For the four reasons listed, the
  // request is first handed over as a task, and the delegation is recorded only if it was queued
  // or already existed. Only "blocked" carries a waiting reason.
  const auto receipt = [&](const std::string& outcome, const std::string& reason) {
    ordered_json result = {{"status", outcome}, {"reason", reason}};
    // A lost reply still keeps the owner's task request.
    if (reason == "recovery_failed" || reason == "turn_context_changed" || reason == "verified_reply_unavailable" ||
        reason == "original_history_unavailable") {
      const auto delegation = delegated_talk::handoff(con, clock, request_key, &*item);
      const std::string status = util::optional_text(delegation, "status").value_or("");
      if (status == "queued" || status == "existing") result["delegation"] = delegation;
    }
    tc_finish(con, clock, *item, outcome, result,
              outcome == "blocked" ? std::optional<std::string>(reason) : std::nullopt);
    // Added after the item was closed, so the id appears in the returned answer but not in the
    // stored result.
    result["work_id"] = item->id;
    return result;
  };
  ordered_json out;
  {
    // The scope covers the checks, the turn and the saving, so they all run in the context of the
    // claimed item.
    work::WorkContext scope(con, *item);
    const auto run = operator_store::load(con, request_key);
    const std::string question = run ? run->question : "";
    // Covers an attempt that stored its reply but stopped before closing the item: only the
    // closing is made up for, and the model is not called.
    if (run)
      if (const auto done = completed_turn(con, request_key, question)) {
        tc_saved(con, clock, *item, done->id);
        return {{"status", "saved"}, {"chat_turn_id", done->id}, {"work_id", item->id}};
      }
    if (operator_store::cancellation_requested(con, request_key) ||
        (run && run->status == "cancelled"))
      return receipt("cancelled", "owner_stopped");
    // A narration cut off mid-reply is never re-told.
    if (run && run->status != "finished" && grounded::interrupt_terminal(con, clock, request_key))
      return receipt("cancelled", "terminal_narration_interrupted");
    // This also rejects a missing run, since frozen returns false for it, which is why *run can be
    // dereferenced below. The digest ties the question in the run to the one frozen in the
    // payload.
    if (!frozen(run) || util::optional_text(payload, "question_digest").value_or("") != util::sha256_hex(question))
      return receipt("cancelled", "unbound_or_uncertain_turn");
    // A turn that only prepared a dated plan still delivers the plan.
    if (!tc_current(con, cfg, clock, payload, request_key)) {
      if (auto dated = tc_dated(con, cfg, clock, *item, payload, *run, options)) return *dated;
      return receipt("cancelled", "turn_context_changed");
    }
    const auto history = tc_rebuild(con, cfg, payload.value("history", ordered_json()));
    if (!history) return receipt("cancelled", "original_history_unavailable");
    // Rebuilds the history each time and compares it with the first result, so a row edited or
    // removed during the turn is noticed as well. The owner coming back also counts as a
    // cancellation.
    const auto cancelled = [&] {
      return scheduler::foreground::owner_present(con, clock) || !tc_current(con, cfg, clock, payload, request_key) ||
             tc_rebuild(con, cfg, payload.value("history", ordered_json())) != history;
    };
    const RecoveryTurn turn = options.turn ? options.turn : RecoveryTurn(loop_turn);
    const llm::gateway::AskCall base = options.ask ? options.ask : llm::gateway::gateway_ask(&clock);
    // Wraps each model call of the turn in two checks. The first avoids a call for a turn that is
    // already void; the second discards a reply that arrived after the conditions changed. Both
    // throw, which unwinds the turn into the handler below.
    const llm::gateway::AskCall guarded = [&](store::Db& c, const std::string& system, const std::string& user,
                                              const ordered_json& model_cfg, const std::optional<std::string>& purpose) {
      if (cancelled()) throw util::ValueError(CHANGED_BEFORE);
      auto reply = base(c, system, user, model_cfg, purpose);
      if (cancelled()) throw util::ValueError(CHANGED_DURING);
      return reply;
    };
    std::int64_t turn_id = 0;
    try {
      const std::string aliased = turn(con, cfg, clock, question, *history, request_key, guarded);
      // The state can change after the last model call, so it is tested once more before anything
      // is stored.
      if (cancelled()) {
        con.rollback();
        return receipt("cancelled", "turn_context_changed");
      }
      // A returned text is not enough: the operator run is loaded again and must have reached
      // "finished", otherwise the reply is dropped and the item blocked.
      const auto reloaded = operator_store::load(con, request_key);
      if (!reloaded || reloaded->status != "finished") {
        con.rollback();
        return receipt("blocked", "verified_reply_unavailable");
      }
      // What the turn itself wrote (its call log) stays.
      con.commit();
      // The cancellation test, the insert and the binding share one transaction. A stop recorded
      // before it begins is seen, and the chat turn and its link are committed together or not at
      // all.
      store::ImmediateTx tx(con);
      if (operator_store::cancellation_requested(con, request_key)) {
        tx.rollback();
        return receipt("cancelled", "turn_context_changed");
      }
      chat_turns::ChatTurn row;
      row.created_at = util::iso_utc(clock.now());
      row.question = question;
      row.reply_aliased = aliased;
      // Keeps the recovered reply out of later bindings, as bind_history and tc_rebuild accept
      // only replayable rows. It still raises the highest turn id that tc_last_turn reports.
      row.model_replayable = false;
      turn_id = chat_turns::insert(con, row);
      bind_foreground_turn(con, Attempt{*item, request_key, question}, turn_id,
                           operator_status::grounded_step(con, request_key));
      tx.commit();
    } catch (const std::exception&) {
      // The rollback comes first because the receipt writes to the same connection. The state is
      // then tested again to tell a turn stopped by changed conditions from a real failure.
      con.rollback();
      return cancelled() ? receipt("cancelled", "turn_context_changed") : receipt("blocked", "recovery_failed");
    }
    // Runs after the commit. If the process ends between the two, the next claim finds the linked
    // turn and closes the item then.
    tc_saved(con, clock, *item, turn_id);
    out = {{"status", "saved"}, {"chat_turn_id", turn_id}, {"work_id", item->id}};
  }
  return out;
}

}  // namespace kavio::chat::talk_continuation
