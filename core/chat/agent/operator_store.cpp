/*
 * Stores owner turns and their tool steps in two tables, and the checkpoint, cancel mark and
 * pending question in sys_kv. A turn goes through begin, then record_step once for a tool's intent
 * and again for its result, then finish, which refuses while an intent is open. set_status parks
 * an unfinished turn and begin resumes it. Writes that depend on current state read and change it
 * within one ImmediateTx. Repeating a write with the same content is accepted, while conflicting
 * content raises util::ValueError.
 */
#include "chat/agent/operator_store.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "chat/agent_runtime.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/json_values.hpp"

namespace kavio::chat::operator_store {

namespace {

// The statuses that never count as an executed effect.
const std::set<std::string>& inert_statuses() {
  // Any status not listed counts as executed, so a new tool status meaning that nothing was
  // changed has to be added here.
  static const std::set<std::string> s = {"failed",  "intent",   "missing",          "no_plan",
                                          "not_run", "working",  "rejected",         "uncertain",
                                          "stale_plan", "invalid_arguments", "permission_denied",
                                          "nothing_to_publish"};
  return s;
}

using nlohmann::ordered_json;

// The limits count code points, not bytes: a key of 200 two-byte characters is 400 bytes long and
// still fits.
constexpr std::size_t MAX_KEY_CHARS = 200;
constexpr std::size_t MAX_PENDING_QUESTION_CHARS = 20000;
constexpr std::size_t MAX_STEER_CHARS = 120;
constexpr std::size_t MAX_REVISION_CHARS = 200;

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx: "é" is C3 A9, where only
// C3 counts, giving 1. Malformed text is counted, not rejected.
std::size_t opstore_code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Empty text is blank too. Only ASCII white space is recognized, so a no-break space counts as
// content.
bool opstore_blank(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) return false;
  return true;
}

// Being noreturn, it lets callers dereference an optional right after the check that refuses an
// empty one.
[[noreturn]] void opstore_refuse(const char* message) { throw util::ValueError(message); }

void opstore_check_request_key(const std::string& key) {
  if (!valid_key(key)) opstore_refuse("A valid request identity is required");
}

// Stored text and comparisons share this form, so a saved value and a new one can be compared as
// strings.
std::string opstore_canonical(const ordered_json& v) { return agent_runtime::canonical_text(v); }

// Damaged text becomes null instead of throwing, so one bad row does not keep the whole run from
// loading.
ordered_json opstore_decode(const std::string& text) {
  auto v = ordered_json::parse(text, nullptr, false);
  return v.is_discarded() ? ordered_json(nullptr) : v;
}

std::string opstore_now(const util::Clock& clock) { return util::iso_utc(clock.now()); }

// Reads columns by name, so the step queries in opstore_load_step and load must both select all of
// these.
OperatorStep opstore_step_of(const store::Row& row) {
  OperatorStep s;
  s.id = row.get_int("id");
  s.request_key = row.get_text("request_key");
  s.step_key = row.get_text("step_key");
  s.name = row.get_text("name");
  s.args = opstore_decode(row.get_text("args"));
  s.mutation = row.get_int("mutation") != 0;
  s.status = row.get_text("status");
  // SQL NULL leaves the result unset, while damaged text gives a result that is present but null.
  // Code that needs members must therefore check is_object as well.
  if (auto r = row.opt_text("result")) s.result = opstore_decode(*r);
  s.created_at = row.get_text("created_at");
  s.updated_at = row.get_text("updated_at");
  return s;
}

std::optional<OperatorStep> opstore_load_step(store::Db& con, const std::string& request_key,
                                              const std::string& step_key) {
  auto row = con.query_one(
      "SELECT id, request_key, step_key, name, args, mutation, status, result, created_at, updated_at "
      "FROM chat_operator_steps WHERE request_key = ? AND step_key = ?",
      {request_key, step_key});
  if (!row) return std::nullopt;
  return opstore_step_of(*row);
}

// An empty optional means that no such run exists; callers use this as their existence test.
std::optional<std::string> opstore_run_status(store::Db& con, const std::string& request_key) {
  return con.scalar_text("SELECT status FROM chat_operator_runs WHERE request_key = ?", {request_key});
}

void opstore_touch(store::Db& con, const std::string& request_key, const std::string& now) {
  con.exec("UPDATE chat_operator_runs SET updated_at = ? WHERE request_key = ?", {now, request_key});
}

// Both true and 1.0 fail, since JSON booleans and floats are not integers here.
bool opstore_is_int(const ordered_json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// The pointer in its stored form; refusals name the first member that fails.
ordered_json opstore_checked_pending(const ordered_json& value) {
  // Three members with these three names leave no room for extras. The context has to be present
  // even when it is null.
  if (!value.is_object() || value.size() != 3 || !value.contains("id") || !value.contains("context") ||
      !value.contains("question"))
    opstore_refuse("Invalid saved conversation");
  if (!valid_key(value["id"])) opstore_refuse("A valid request identity is required");
  const auto& question = value["question"];
  // The type test must come first, because get_ref throws its own error on a value that is not a
  // string.
  if (!question.is_string() || opstore_blank(question.get_ref<const std::string&>()) ||
      opstore_code_points(question.get_ref<const std::string&>()) > MAX_PENDING_QUESTION_CHARS)
    opstore_refuse("Invalid saved question");
  const auto& context = value["context"];
  ordered_json stored_context = nullptr;
  // The context takes one of three shapes or null. steer_from is tried first, then interaction_id,
  // and any other object is held to the thread rules.
  if (context.is_object() && context.contains("steer_from")) {
    const auto& from = context["steer_from"];
    // The size test refuses mixed shapes such as steer_from with node_id, and the last test stops
    // a turn from steering from itself.
    if (context.size() != 1 || !from.is_string() || from.get_ref<const std::string&>().empty() ||
        opstore_code_points(from.get_ref<const std::string&>()) > MAX_STEER_CHARS || from == value["id"])
      opstore_refuse("Invalid steering context");
    stored_context = {{"steer_from", from}};
  } else if (context.is_object() && context.contains("interaction_id")) {
    const auto& id = context["interaction_id"];
    if (context.size() != 1 || !opstore_is_int(id) || id.get<std::int64_t>() < 1)
      opstore_refuse("Invalid saved interaction context");
    stored_context = {{"interaction_id", id}};
  } else if (!context.is_null()) {
    if (!context.is_object()) opstore_refuse("Invalid saved thread context");
    // A title is allowed but not stored: {"title": "T", "node_id": 4, "revision": "r"} is saved
    // with node_id and revision only.
    for (auto it = context.begin(); it != context.end(); ++it)
      if (it.key() != "title" && it.key() != "node_id" && it.key() != "revision")
        opstore_refuse("Invalid saved thread context");
    const auto node = context.find("node_id");
    const auto revision = context.find("revision");
    // Each find result is compared with end() before it is dereferenced, so the order of these
    // tests matters.
    if (node == context.end() || !opstore_is_int(*node) || node->get<std::int64_t>() < 1 ||
        revision == context.end() || !revision->is_string() || revision->get_ref<const std::string&>().empty() ||
        opstore_code_points(revision->get_ref<const std::string&>()) > MAX_REVISION_CHARS)
      opstore_refuse("Invalid saved thread context");
    stored_context = {{"node_id", *node}, {"revision", *revision}};
  }
  return {{"id", value["id"]}, {"question", question}, {"context", stored_context}};
}

}  // namespace

bool valid_key(const std::string& key) {
  return !opstore_blank(key) && opstore_code_points(key) <= MAX_KEY_CHARS;
}

// Takes unchecked JSON and answers false for any value that is not a string, where get_ref alone
// would throw.
bool valid_key(const ordered_json& key) {
  return key.is_string() && valid_key(key.get_ref<const std::string&>());
}

std::optional<OperatorRun> load(store::Db& con, const std::string& request_key) {
  auto row = con.query_one(
      "SELECT id, request_key, question, status, result, created_at, updated_at FROM chat_operator_runs "
      "WHERE request_key = ?",
      {request_key});
  if (!row) return std::nullopt;
  OperatorRun run;
  run.id = row->get_int("id");
  run.request_key = row->get_text("request_key");
  run.question = row->get_text("question");
  run.status = row->get_text("status");
  if (auto r = row->opt_text("result")) run.result = opstore_decode(*r);
  run.created_at = row->get_text("created_at");
  run.updated_at = row->get_text("updated_at");
  // Ordering by id gives the steps in the order they were recorded. Code that looks for the newest
  // step by walking backwards relies on this.
  for (const auto& step : con.query(
           "SELECT id, request_key, step_key, name, args, mutation, status, result, created_at, updated_at "
           "FROM chat_operator_steps WHERE request_key = ? ORDER BY id",
           {request_key}))
    run.steps.push_back(opstore_step_of(step));
  return run;
}

// Starts a turn, or returns to it: the same key with the same question may be sent again after a
// stop or a lost reply.
OperatorRun begin(store::Db& con, const util::Clock& clock, const std::string& request_key,
                  const ordered_json& question) {
  opstore_check_request_key(request_key);
  if (!question.is_string() || question.get_ref<const std::string&>().empty())
    opstore_refuse("An owner question is required");
  const auto& text = question.get_ref<const std::string&>();
  const auto now = opstore_now(clock);
  {
    // The lookup and the insert share a transaction, so two callers with one new key cannot both
    // find it missing and insert it.
    store::ImmediateTx tx(con);
    auto row = con.query_one("SELECT question, status FROM chat_operator_runs WHERE request_key = ?", {request_key});
    if (!row) {
      con.exec(
          "INSERT INTO chat_operator_runs(request_key, question, status, result, created_at, updated_at) "
          "VALUES (?, ?, 'running', NULL, ?, ?)",
          {request_key, text, now, now});
    } else {
      // A key stands for one question for good; reusing it with other text is refused, whatever
      // the run's status.
      if (row->get_text("question") != text) opstore_refuse("Request identity already belongs to a different owner turn");
      const auto& status = row->get_text("status");
      // Parked turns go back to running. A finished or running turn is left as it is, so callers
      // must look at the returned status.
      if (status == "cancelled" || status == "interrupted" || status == "waiting" || status == "failed")
        con.exec("UPDATE chat_operator_runs SET status = 'running', updated_at = ? WHERE request_key = ?",
                 {now, request_key});
    }
    tx.commit();
  }
  return *load(con, request_key);
}

// Works in two calls: the first, with name, args and mutation, inserts an intent; the second, with
// a result, completes it. For example, step "s1" goes from no row to intent to completed.
OperatorStep record_step(store::Db& con, const util::Clock& clock, const std::string& request_key,
                         const std::string& step_key, const std::optional<std::string>& name,
                         const std::optional<ordered_json>& args, const ordered_json& mutation,
                         const std::optional<ordered_json>& result) {
  if (!valid_key(step_key)) opstore_refuse("A valid step identity is required");
  const auto now = opstore_now(clock);
  store::ImmediateTx tx(con);
  // An invalid key is treated like an unknown run and gets the same refusal.
  const auto status = valid_key(request_key) ? opstore_run_status(con, request_key) : std::nullopt;
  if (!status) opstore_refuse("Begin the owner turn before recording steps");
  auto existing = opstore_load_step(con, request_key, step_key);
  if (!existing) {
    // Only a running turn takes new steps; a parked one has to pass through begin first.
    if (*status != "running") opstore_refuse("The owner turn is finished");
    if (!name || !valid_key(*name)) opstore_refuse("A valid tool name is required");
    if (!args || !args->is_object() || !mutation.is_boolean())
      opstore_refuse("Tool arguments and mutation classification are required");
    // Forces the intent to be committed before the result, so a tool cut off halfway leaves a row
    // that shows it was started.
    if (result) opstore_refuse("Commit tool intent before recording its result");
    con.exec(
        "INSERT INTO chat_operator_steps(request_key, step_key, name, args, mutation, status, result, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, 'intent', NULL, ?, ?)",
        {request_key, step_key, *name, opstore_canonical(*args), mutation.get<bool>(), now, now});
  } else {
    // A call that only brings a result may leave the name out. If it is given, name, args and
    // mutation must all match the saved intent; absent args compare as null and are refused.
    if (name) {
      const bool same_mutation = mutation.is_boolean() && mutation.get<bool>() == existing->mutation;
      if (*name != existing->name || opstore_canonical(args.value_or(ordered_json(nullptr))) !=
                                         opstore_canonical(existing->args) ||
          !same_mutation)
        opstore_refuse("Step identity already belongs to a different tool intent");
    }
    if (result) {
      const auto text = opstore_canonical(*result);
      // A completed step accepts the same result again and refuses another. The running test is
      // not reached here, so such a repeat also works after the turn has finished.
      if (existing->status == "completed") {
        if (text != opstore_canonical(existing->result.value_or(ordered_json(nullptr))))
          opstore_refuse("A completed tool receipt cannot be replaced");
      } else {
        // The first result needs a running turn, so one that arrives after cancellation is refused
        // until begin resumes the turn.
        if (*status != "running") opstore_refuse("The owner turn is finished");
        con.exec(
            "UPDATE chat_operator_steps SET status = 'completed', result = ?, updated_at = ? "
            "WHERE request_key = ? AND step_key = ?",
            {text, now, request_key, step_key});
      }
    }
  }
  // Runs for every accepted call, so even an exact repeat moves the run's updated_at.
  opstore_touch(con, request_key, now);
  tx.commit();
  return *opstore_load_step(con, request_key, step_key);
}

OperatorRun finish(store::Db& con, const util::Clock& clock, const std::string& request_key,
                   const ordered_json& result) {
  const auto text = opstore_canonical(result);
  const auto now = opstore_now(clock);
  {
    store::ImmediateTx tx(con);
    auto row = valid_key(request_key)
                   ? con.query_one("SELECT status, result FROM chat_operator_runs WHERE request_key = ?", {request_key})
                   : std::nullopt;
    if (!row) opstore_refuse("Unknown owner turn");
    // Finishing again with the same result returns the saved run with its times unchanged; a
    // different result is refused.
    if (row->get_text("status") == "finished") {
      if (row->opt_text("result").value_or("") != text) opstore_refuse("A finished owner turn cannot be replaced");
      tx.rollback();
      return *load(con, request_key);
    }
    // Counts steps that are not completed. With two completed and one still an intent the count is
    // 1, and the turn cannot finish.
    if (con.scalar_int("SELECT COUNT(*) FROM chat_operator_steps WHERE request_key = ? AND status != 'completed'",
                       {request_key})
            .value_or(0) > 0)
      opstore_refuse("Resolve pending tool intents before finishing the owner turn");
    // The status need not be running: a waiting turn whose steps are all completed can be finished
    // directly.
    con.exec("UPDATE chat_operator_runs SET status = 'finished', result = ?, updated_at = ? WHERE request_key = ?",
             {text, now, request_key});
    tx.commit();
  }
  return *load(con, request_key);
}

OperatorRun set_status(store::Db& con, const util::Clock& clock, const std::string& request_key,
                       const std::string& status) {
  // These are the four statuses that begin turns back into running. The two lists must agree, or a
  // turn could be parked in a state that begin does not resume.
  if (status != "cancelled" && status != "interrupted" && status != "waiting" && status != "failed")
    opstore_refuse("Unsupported chat-loop status");
  const auto now = opstore_now(clock);
  {
    store::ImmediateTx tx(con);
    const auto current = valid_key(request_key) ? opstore_run_status(con, request_key) : std::nullopt;
    // Finished is final: its result may already have been handed out, so it cannot be parked
    // afterwards.
    if (!current || *current == "finished") opstore_refuse("An unfinished owner turn is required");
    con.exec("UPDATE chat_operator_runs SET status = ?, updated_at = ? WHERE request_key = ?",
             {status, now, request_key});
    tx.commit();
  }
  return *load(con, request_key);
}

ordered_json checkpoint(store::Db& con, const std::string& request_key) {
  opstore_check_request_key(request_key);
  auto raw = store::kv_get(con, CHECKPOINT_PREFIX + request_key);
  if (raw) {
    auto v = opstore_decode(*raw);
    if (v.is_object()) return v;
  }
  // Stands in for a missing, damaged or non-object record, so readers can call value() on the
  // return without checking its type.
  return {{"calls", 0}};
}

void save_checkpoint(store::Db& con, const std::string& request_key, const ordered_json& value) {
  opstore_check_request_key(request_key);
  const auto text = opstore_canonical(value);
  // Replaces the whole record without merging, so the caller must pass every field it wants to
  // keep.
  store::kv_set(con, CHECKPOINT_PREFIX + request_key, text);
  con.commit();
}

bool cancellation_requested(store::Db& con, const std::string& request_key) {
  opstore_check_request_key(request_key);
  // Only the presence of the mark counts; its value is the time of the first request.
  return store::kv_get(con, CANCEL_PREFIX + request_key).has_value();
}

// Leaves a mark and does not touch the run's status; the work stops only when something asks
// cancellation_requested. False covers an invalid key, an unknown run and a finished one.
bool request_cancel(store::Db& con, const util::Clock& clock, const std::string& request_key) {
  if (!valid_key(request_key)) return false;
  const auto now = opstore_now(clock);
  store::ImmediateTx tx(con);
  const auto status = opstore_run_status(con, request_key);
  if (!status || *status == "finished") return false;
  // A repeated request keeps the first time and still returns true.
  con.exec("INSERT OR IGNORE INTO sys_kv(key, value) VALUES (?, ?)", {CANCEL_PREFIX + request_key, now});
  tx.commit();
  return true;
}

// There is a single pending entry for the whole database, not one per run. A damaged entry reads
// as none.
std::optional<ordered_json> pending(store::Db& con) {
  auto raw = store::kv_get(con, PENDING_KEY);
  if (!raw) return std::nullopt;
  auto v = opstore_decode(*raw);
  if (!v.is_object()) return std::nullopt;
  return v;
}

// With a value it saves the pointer; without one it clears the pointer of the given request and
// returns whatever is still saved.
std::optional<ordered_json> save_pending(store::Db& con, const std::optional<ordered_json>& value,
                                         const std::optional<std::string>& request_key) {
  if (!value) {
    if (!request_key || !valid_key(*request_key)) opstore_refuse("A valid request identity is required");
    store::ImmediateTx tx(con);
    auto saved = pending(con);
    // Clears only on a matching id, so a late clear from turn A does not remove the pointer that
    // turn B has saved since.
    if (saved && saved->value("id", ordered_json()) == ordered_json(*request_key)) {
      con.exec("DELETE FROM sys_kv WHERE key = ?", {PENDING_KEY});
      tx.commit();
      return std::nullopt;
    }
    return saved;
  }
  // The shape is checked before the transaction opens, so a malformed value is refused without
  // taking the write lock.
  const auto stored = opstore_checked_pending(*value);
  const auto text = opstore_canonical(stored);
  const auto id = stored["id"].get<std::string>();
  store::ImmediateTx tx(con);
  // The run need not exist yet, so a question can be saved before begin. If it exists, the texts
  // must agree, or begin would later refuse the saved question.
  auto question = con.scalar_text("SELECT question FROM chat_operator_runs WHERE request_key = ?", {id});
  if (question && *question != stored["question"].get<std::string>())
    opstore_refuse("Request identity already belongs to another question");
  auto saved = pending(con);
  // The same id may be saved again only with identical content; a pointer with another id is
  // simply replaced.
  if (saved && saved->value("id", ordered_json()) == stored["id"] && opstore_canonical(*saved) != text)
    opstore_refuse("Saved request context cannot be changed");
  con.exec("INSERT OR REPLACE INTO sys_kv(key, value) VALUES (?, ?)", {PENDING_KEY, text});
  tx.commit();
  return stored;
}

bool executed_effect_step(const OperatorStep& step) {
  if (!step.mutation || step.status != "completed" || !step.result || !step.result->is_object()) return false;
  const auto& result = *step.result;
  const auto status = util::optional_text(result, "status").value_or("");
  // A partial result counts as executed unless it states external_action_executed as false. With
  // the flag missing or not a boolean, the effect is assumed to have happened.
  if (status == "partial") {
    const auto data = util::object_field(result, "data");
    auto it = data.find("external_action_executed");
    if (it != data.end() && it->is_boolean() && !it->get<bool>()) return false;
  }
  // A missing status is an empty string, which is not in the set, so a completed write without a
  // status counts as executed.
  return !inert_statuses().contains(status);
}

bool has_executed_effect(const OperatorRun& run) {
  // One executed step is enough; a run without steps gives false.
  return std::any_of(run.steps.begin(), run.steps.end(), [](const auto& s) { return executed_effect_step(s); });
}

}  // namespace kavio::chat::operator_store
