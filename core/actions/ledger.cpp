/*
 * Keeps the outbox of actions and moves rows from proposal through approval to execution.
 * propose_action validates a request and writes a row whose first status follows from its policy
 * mode; the approve and reject functions change it with updates guarded on the current status, so
 * of two racing callers only one changes the row. execute_action claims an approved row, runs the
 * executor for its type and stores the outcome. A claim records the holding process, which lets
 * the functions for interrupted rows tell dead work from live. Installed callbacks and the send
 * command sit in process-wide slots behind mutexes.
 */
#include "actions/ledger.hpp"
#include "actions/ledger_claims.hpp"
#include "actions/ledger_needs.hpp"

#include <algorithm>
#include <mutex>

#include "actions/calendar_source_check.hpp"
#include "actions/executors/calendar.hpp"
#include "actions/executors/code.hpp"
#include "actions/executors/email.hpp"
#include "actions/executors/internal.hpp"
#include "actions/executors/mcp.hpp"
#include "actions/executors/native_mcp.hpp"
#include "actions/executors/unsubscribe.hpp"
#include "actions/executors/whatsapp.hpp"
#include "actions/policy.hpp"
#include "actions/registry.hpp"
#include "mcp/client.hpp"
#include "store/db.hpp"
#include "store/deferred_sync.hpp"
#include "store/row_json.hpp"
#include "util/process.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/process_identity.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

using nlohmann::ordered_json;

namespace kavio::actions::ledger {

namespace {

// Shared by the queries that return whole rows, so get_action and the list functions yield objects
// with the same keys.
const char* COLUMNS =
    "id, created_at, updated_at, action_type, target, params, status, disposition, reason_codes, features_used,"
    " goal_refs, source_refs, tainted, requires_confirmation, proposed_by, approved_by, not_before, approved_at,"
    " executed_at, result, failure";

using store::row_json;

ordered_json list_json(const std::vector<std::string>& v) {
  ordered_json out = ordered_json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// Returns nothing for text that is not a JSON array, which lets callers tell an unreadable list
// from an empty one. Items that are not strings are turned into text rather than refused.
std::optional<std::vector<std::string>> strict_list(const std::string& text) {
  auto parsed = ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : parsed) out.push_back(registry::as_text(item));
  return out;
}

// The first 500 code points.
std::string cut(const std::string& s, std::size_t limit = 500) {
  std::size_t points = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so only lead bytes are counted and a
    // cut never splits a character. With a limit of 2, the four bytes of "aéb" reach the third
    // lead byte at index 3 and the first three bytes, "aé", are kept.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (points == limit) return s.substr(0, i);
      ++points;
    }
  }
  return s;
}

// The types named here get the second policy check and the native receipt in execute_action. A new
// type that sends something out must be added, or it skips both.
bool is_external(const std::string& t) {
  return t == "email.send" || t == "whatsapp.send" || t == "calendar.create" || t == "calendar.update" ||
         t == "calendar.cancel" || t == "email.unsubscribe";
}

std::string now_text(const util::Clock& clock) { return util::iso_utc(clock.now()); }

// Calendar gates of the proposal: whether an update or cancel aims at a real
// calendar event, and whether the assistant's create is already held.
struct GateAnswer {
  std::string verdict = "ok";   // ok | retarget | refuse
  std::string code;
  std::string reference;
};
// Flattens the optional fields, so an empty code or reference stands for an absent one in
// propose_action.
GateAnswer gate_answer(const executors::calendar::GateVerdict& v) {
  return {v.verdict, v.code.value_or(""), v.reference.value_or("")};
}
GateAnswer calendar_target_gate(store::Db& con, const std::string& type, const ordered_json& params) {
  return gate_answer(executors::calendar::proposal_target(con, type, params));
}
GateAnswer calendar_create_gate(store::Db& con, const util::Clock& clock, const ordered_json& params,
                                const std::vector<std::string>& refs) {
  return gate_answer(executors::calendar::create_gate(con, clock.now(), params, refs));
}

// The reviewed binding of an owner-connected tool, before anything is written.
void check_mcp_binding(store::Db& con, const ordered_json& params) {
  // Only a connection failure is translated, keeping its code; other exceptions pass through
  // unchanged. The call comes before the insert in propose_action, so a refused binding leaves no
  // row.
  try {
    executors::mcp::validate_proposal(con, params);
  } catch (const kavio::mcp::ConnectionFailure& e) {
    throw McpAuthorityError(e.code());
  }
}

// Writes one receipt for each policy code that concerns the module and skips the rest. It does not
// commit, so the receipts stand or fall with the proposed row.
void write_module_receipts(store::Db& con, const std::string& now, const std::string& module, const std::string& type,
                           const std::vector<std::string>& codes, const std::string& mode, std::int64_t id) {
  for (const auto& code : codes) {
    std::string kind;
    if (code == policy::MODULE_OVERRIDE) kind = "policy_override";
    else if (code == policy::MODULE_UNMEASURED || code == policy::MODULE_ABOVE_THRESHOLD) kind = "auto_withheld";
    else continue;
    con.exec("INSERT INTO module_receipts (created_at, updated_at, module, kind, subject, reason_code, detail, action_id,"
             " count) VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, 1)",
             {now, module, kind, type, code, util::canonical_json(ordered_json{{"disposition", mode}}), id});
  }
}

// The claim names this process as its holder, in the claim's own
// transaction, so a later start can tell a crash's leftover from live work.
std::int64_t claim(store::Db& con, const std::string& now, std::int64_t id) {
  // Compare and set: the row moves only if it is still approved and its window has passed at the
  // given time. The result is 1 for the winner and 0 for a caller that came late. Times are
  // compared as text, which works because they share one sortable format.
  const auto changed =
      con.exec("UPDATE action_outbox SET status = 'executing', updated_at = ?1 WHERE id = ?2 AND status = 'approved'"
               " AND (not_before IS NULL OR not_before <= ?1)",
               {now, id});
  // A row that failed and was approved again still has the claim of its earlier attempt, hence the
  // upsert. Setting reruns back to 0 gives the new attempt its own single re-run after a crash.
  if (changed == 1)
    con.exec("INSERT INTO action_claims (action_id, holder, claimed_at, reruns) VALUES (?1, ?2, ?3, 0)"
             " ON CONFLICT(action_id) DO UPDATE SET holder = excluded.holder, claimed_at = excluded.claimed_at,"
             " reruns = 0",
             {id, util::own_process_identity(), now});
  return changed;
}

// Status change of a claimed row; does not commit.
void mark(store::Db& con, const util::Clock& clock, std::int64_t id, const std::string& status,
          const std::string& failure = "", const std::optional<std::string>& result = std::nullopt) {
  const std::string now = now_text(clock);
  // Only an executing row is touched, so an outcome already recorded is not overwritten. A null
  // result keeps the stored one, and executed_at is set only for the executed status.
  con.exec("UPDATE action_outbox SET status = ?1, updated_at = ?2,"
           " executed_at = CASE WHEN ?1 = 'executed' THEN ?2 ELSE executed_at END, failure = ?3,"
           " result = CASE WHEN ?4 IS NULL THEN result ELSE ?4 END WHERE id = ?5 AND status = 'executing'",
           {status, now, cut(failure), result, id});
}

void mark_failed_and_commit(store::Db& con, const util::Clock& clock, std::int64_t id, const std::string& failure) {
  // Drops whatever the executor left half written before the failure is recorded. The claim was
  // committed earlier, so the row is still executing and mark can match it.
  if (con.in_transaction()) con.rollback();
  mark(con, clock, id, "failed", failure);
  con.commit();
}

const char* NATIVE_ID = "native-actions";

// Counts a failed native call against the connection and its heartbeat. Both are upserts, since
// the first failure may come before any success has created the rows; failures then starts at 1
// and grows by one each time.
void record_native_health(store::Db& con, const util::Clock& clock, const std::string& failure) {
  const std::string now = now_text(clock);
  // Only the uncertain outcome keeps its own name. Other messages become one fixed word, so the
  // text of an executor error does not reach the health tables.
  const std::string error = failure == UNCERTAIN ? UNCERTAIN : "action_failed";
  const std::string manifest =
      util::compact_json(ordered_json{{"transport", "stdio"}, {"location", "local"}, {"adapter", NATIVE_ID}});
  con.exec("INSERT INTO mcp_connections (id, manifest, enabled, state, inventory, failures, last_error, updated_at)"
           " VALUES (?1, ?2, 1, 'degraded', '{}', 1, ?3, ?4) ON CONFLICT(id) DO UPDATE SET state = 'degraded',"
           " failures = failures + 1, last_error = excluded.last_error, updated_at = excluded.updated_at",
           {NATIVE_ID, manifest, error, now});
  // A new row gets an empty last_ok; an existing row keeps the time of its last success.
  con.exec("INSERT INTO heartbeats (connector, last_ok, last_error) VALUES ('mcp:native-actions', '', ?1)"
           " ON CONFLICT(connector) DO UPDATE SET last_error = excluded.last_error",
           {error});
  con.commit();
}

void record_native_receipt(store::Db& con, const ordered_json& cfg, const util::Clock& clock, std::int64_t id) {
  const auto& last = executors::native_mcp::last_call();
  // execute_action cleared the last call before running, so an absent inventory means this action
  // left none to record. Nothing is written or committed then, and work the action has pending
  // stays open for the caller's final commit.
  if (!last.inventory) return;
  const std::string now = now_text(clock);
  ordered_json inventory = last.inventory->is_object() ? *last.inventory : ordered_json::object();
  ordered_json configured = ordered_json::array();
  for (const auto& tool : executors::native_mcp::configured_tools(cfg)) configured.push_back(tool);
  // The tools named by the configuration are stored beside the inventory the server gave, so the
  // two can be compared later from the one row.
  inventory["configured_tools"] = configured;
  const std::string manifest =
      util::compact_json(ordered_json{{"transport", "stdio"}, {"location", "local"}, {"adapter", NATIVE_ID}});
  // One success resets the failure count and clears both the retry time and the last error.
  con.exec("INSERT INTO mcp_connections (id, manifest, enabled, state, inventory, failures, last_ok, updated_at)"
           " VALUES (?1, ?2, 1, 'connected', ?3, 0, ?4, ?4) ON CONFLICT(id) DO UPDATE SET state = 'connected',"
           " failures = 0, last_ok = excluded.last_ok, retry_at = NULL, last_error = NULL,"
           " inventory = excluded.inventory, updated_at = excluded.updated_at",
           {NATIVE_ID, manifest, util::canonical_json(inventory), now});
  const ordered_json result = last.result && last.result->is_object() ? *last.result : ordered_json::object();
  // The revision is a digest of the result, so the receipt identifies the answer without holding
  // its contents. A receipt that collides with a stored one is ignored and the first stays.
  con.exec("INSERT OR IGNORE INTO mcp_receipts (connection_id, source, record_id, revision, received_at)"
           " VALUES (?1, 'action', ?2, ?3, ?4)",
           {NATIVE_ID, std::to_string(id), util::canonical_digest(result), now});
  con.exec("INSERT INTO heartbeats (connector, last_ok, last_error) VALUES ('mcp:native-actions', ?1, NULL)"
           " ON CONFLICT(connector) DO UPDATE SET last_ok = excluded.last_ok, last_error = NULL",
           {now});
  con.commit();
}

std::optional<std::int64_t> responsibility_ref(const std::string& ref) {
  const std::string prefix = "responsibility:";
  // At most 18 digits are accepted: 999999999999999999 is below the 64-bit maximum of about 9.2 ×
  // 10^18, so stoll cannot overflow. "responsibility:42" gives 42, while "responsibility:" and
  // "responsibility:-4" give nothing.
  if (ref.rfind(prefix, 0) != 0 || ref.size() == prefix.size() || ref.size() > prefix.size() + 18) return std::nullopt;
  const std::string digits = ref.substr(prefix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::stoll(digits);
}

// A function-local static is built on first use, so a callback may be installed during static
// initialisation whatever the order of the source units. The slots below rely on the same thing.
std::mutex& calendar_source_check_mutex() {
  static std::mutex m;
  return m;
}

std::function<bool(store::Db&, const std::vector<std::string>&)>& calendar_source_check_slot() {
  static std::function<bool(store::Db&, const std::vector<std::string>&)> slot;
  return slot;
}

std::mutex& reply_check_mutex() {
  static std::mutex m;
  return m;
}
ReplyCheck& reply_check_slot() {
  static ReplyCheck check;
  return check;
}
// Returns a copy, so the callbacks run without the mutex held and one attempt keeps the same pair
// even if another is installed meanwhile.
ReplyCheck installed_reply_check() {
  std::lock_guard lock(reply_check_mutex());
  return reply_check_slot();
}

// The one case a reply row names, or none.
std::optional<std::int64_t> reply_case_of(const ordered_json& row) {
  std::vector<std::int64_t> cases;
  for (const auto& ref : json_list(util::text_of(row, "source_refs")))
    if (auto c = responsibility_ref(ref)) cases.push_back(*c);
  // Anything but exactly one case reference is treated as none, and the same case listed twice
  // also counts as two.
  if (cases.size() != 1) return std::nullopt;
  return cases[0];
}

std::optional<ordered_json> reply_case_record(store::Db& con, std::int64_t case_id) {
  auto rc = con.query_one("SELECT * FROM responsibilities WHERE id = ?", {case_id});
  if (!rc) return std::nullopt;
  ordered_json record = store::row_json(*rc);
  for (const char* key : {"result", "operation_payload", "evidence", "goal_refs", "correction"}) {
    if (!record.contains(key) || !record[key].is_string()) continue;
    auto parsed = ordered_json::parse(record[key].get<std::string>(), nullptr, false);
    // Text that does not parse stays a string, so the object tests in reply_reason fail on it and
    // no exception is raised here.
    if (!parsed.is_discarded()) record[key] = parsed;
  }
  return record;
}

// The first failing check of an owner-selected reply, or none. The reply's
// current context, binding and send gate are the reply room's (ReplyCheck).
std::optional<std::string> reply_reason(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                        const ordered_json& row, std::optional<std::int64_t>& case_id,
                                        const ReplyCheck& check, const ordered_json& prepared) {
  // Runs from the cheapest link to the dearest: the case named by the row, the case's link back to
  // this action, the owner's selection, the chosen option, and last the installed check. The
  // returned text becomes the row's failure.
  const std::int64_t id = row["id"].get<std::int64_t>();
  const auto named = reply_case_of(row);
  if (!named) return std::string("reply_responsibility_missing");
  auto record = reply_case_record(con, *named);
  // The link must hold in both directions. The row names the case, and the case must be a reply
  // that names this action, so a case since given to another action does not vouch for this one.
  if (!record || util::text_of(*record, "operation") != "reply" || !(*record)["action_id"].is_number_integer() ||
      (*record)["action_id"].get<std::int64_t>() != id)
    return std::string("reply_responsibility_mismatch");
  // Set only once the case is known to belong to this action. After an earlier failure the caller
  // sees no case and leaves the responsibility alone.
  case_id = *named;
  const ordered_json& result = (*record)["result"];
  const ordered_json reply = result.is_object() && result.contains("reply") ? result["reply"] : ordered_json();
  const ordered_json selection = reply.is_object() && reply.contains("selection") ? reply["selection"] : ordered_json();
  // The selection must name this very action; an absent action_id defaults to null, which never
  // equals the id.
  if (!selection.is_object() || selection.value("action_id", ordered_json()) != ordered_json(id))
    return std::string("reply_selection_missing");
  ordered_json option;
  if (reply.contains("options") && reply["options"].is_array())
    for (const auto& o : reply["options"])
      if (o.is_object() && o.contains("id") && o["id"] == selection.value("option_id", ordered_json())) option = o;
  if (option.is_null()) return std::string("reply_option_missing");
  // With no check installed the reply is refused, not sent unchecked.
  if (!check.check) return std::string("reply_channel_unsupported");
  return check.check(con, cfg, clock, *record, option, row, prepared);
}

// Validates an owner-selected reply and claims it under one write lock, so nothing can change
// between the last check and the claim. On normal return the claim is committed; otherwise it
// throws, and the row is either rejected or as it was before.
void execute_reply_claim(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& now,
                         std::int64_t id) {
  const ReplyCheck check = installed_reply_check();
  // Outside the lock: the fresh binding's source refuses to run inside a write.
  ordered_json prepared;
  if (check.prepare) {
    auto row = get_action(con, id);
    const auto named = row ? reply_case_of(*row) : std::nullopt;
    const auto record = named ? reply_case_record(con, *named) : std::nullopt;
    if (record) prepared = check.prepare(con, cfg, clock, *record);
    // Ends any transaction that prepare left open, because SQLite cannot begin another inside it.
    if (con.in_transaction()) con.commit();
  }
  con.begin_immediate();
  try {
    // Read again, since no lock was held during prepare and the owner may have rejected the row or
    // another process may have claimed it.
    auto fresh = get_action(con, id);
    if (!fresh || util::text_of(*fresh, "status") != "approved")
      throw ActionError("action #" + std::to_string(id) + " changed before reply validation");
    std::optional<std::int64_t> case_id;
    // A failed check rejects the row instead of failing it. approve_action accepts failed rows but
    // not rejected ones, so a stale reply cannot be approved again and sent.
    if (auto reason = reply_reason(con, cfg, clock, *fresh, case_id, check, prepared)) {
      // Takes a new time in place of the parameter, which was read before prepare ran.
      const std::string now = now_text(clock);
      con.exec("UPDATE action_outbox SET status = 'rejected', failure = ?1, updated_at = ?2 WHERE id = ?3"
               " AND status = 'approved'",
               {*reason, now, id});
      if (case_id) {
        // Matching on action_id as well keeps the update to a case that still belongs to this
        // action.
        auto rc = con.query_one("SELECT result FROM responsibilities WHERE id = ? AND action_id = ?", {*case_id, id});
        if (rc) {
          auto result = ordered_json::parse(rc->get_text("result"), nullptr, false);
          // An unreadable result is replaced by a new object, so the reason can still be stored.
          if (!result.is_object()) result = ordered_json::object();
          result["reason"] = *reason;
          result["receipt"] = "reply_not_sent_stale_or_unavailable";
          con.exec("UPDATE responsibilities SET state = 'waiting_evidence', updated_at = ?1, result = ?2"
                   " WHERE id = ?3 AND action_id = ?4",
                   {now, util::compact_json(result), *case_id, id});
        }
      }
      // The rejection must be committed before the throw. The handler below then finds no open
      // transaction and has nothing to roll back.
      con.commit();
      throw ActionError("selected reply is stale or its sender is unavailable");
    }
    // The claim uses the caller's earlier time, so a window that was set later and has not passed
    // by that time still stops it.
    if (claim(con, now, id) != 1) throw ActionError("action #" + std::to_string(id) + " was already claimed or changed");
    con.commit();
  } catch (...) {
    if (con.in_transaction()) con.rollback();
    throw;
  }
}

// Runs a memory note without committing between the claim and the receipt. A crash on the way
// therefore rolls back to an approved row, unlike the other types, whose claim is committed first.
void execute_memory_note(store::Db& con, const util::Clock& clock, const std::string& now, const ordered_json& row) {
  const std::int64_t id = row["id"].get<std::int64_t>();
  con.begin_immediate();
  try {
    // Throwing inside the try rolls back the transaction just opened, so the connection is left
    // clean for the caller's next action.
    if (claim(con, now, id) != 1) throw ActionError("action #" + std::to_string(id) + " was already claimed or changed");
  } catch (...) {
    con.rollback();
    throw;
  }
  std::string result;
  auto params = ordered_json::parse(util::text_of(row, "params"), nullptr, false);
  try {
    result = executors::internal::note_memory(con, clock, params, id);
  } catch (const std::exception& e) {
    // The writer undid its own part; the claim and the failure commit together.
    mark(con, clock, id, "failed", e.what());
    con.commit();
    throw;
  }
  try {
    // If storing the receipt fails, the rollback also takes back the note and the claim, so no
    // note remains without its record.
    mark(con, clock, id, "executed", "", result);
    con.commit();
  } catch (...) {
    con.rollback();
    throw;
  }
}

}  // namespace

// Unreadable text reads as an empty list. Callers that go on to rewrite the list use strict_list,
// so they do not replace damaged text with a short list.
std::vector<std::string> json_list(const std::string& text) { return strict_list(text).value_or(std::vector<std::string>{}); }

void set_calendar_source_check(std::function<bool(store::Db&, const std::vector<std::string>&)> check) {
  std::lock_guard lock(calendar_source_check_mutex());
  calendar_source_check_slot() = std::move(check);
}
KAVIO_SEAM("actions.ledger.calendar_source_check", calendar_source_check_slot());

void set_reply_check(ReplyCheck check) {
  // Both callbacks are replaced under one lock, so a reader never pairs the prepare of one
  // installation with the check of another.
  std::lock_guard lock(reply_check_mutex());
  reply_check_slot() = std::move(check);
}
KAVIO_SEAM("actions.ledger.reply_check.prepare", reply_check_slot().prepare);
KAVIO_SEAM("actions.ledger.reply_check.check", reply_check_slot().check);

// Writes one outbox row and returns its id. A forbidden proposal is written too, as rejected with
// its reason codes, so an id does not mean that the action may run. Invalid input throws before
// anything is inserted.
std::int64_t propose_action(store::Db& con, const util::Clock& clock, const Proposal& p) {
  const std::string type = registry::normalize_action_type(p.action_type);
  // Only the lane itself proposes a merge, with the diff it tested.
  if (type == "code.merge" && !executors::code::lane_is_proposing())
    throw registry::ActionValidationError("code_merge_internal");
  ordered_json params = registry::validate_params(type, p.params);
  // Overwrites whatever the proposer supplied, so a proposal cannot declare itself confirmed.
  if (type == "memory.note") params["user_confirmed"] = false;
  if (type == "mcp.call") check_mcp_binding(con, params);
  if (p.disposition && !policy::valid_mode(*p.disposition))
    throw util::ValueError("invalid action policy mode: " + *p.disposition);

  std::vector<std::string> codes = p.reason_codes;
  std::optional<std::string> forced;
  // An update or cancel may be pointed at another event or refused. A refusal sets forced, which
  // outranks both the caller's disposition and the policy.
  if (type == "calendar.update" || type == "calendar.cancel") {
    const GateAnswer gate = calendar_target_gate(con, type, params);
    if (gate.verdict == "retarget") {
      // The old reference must be saved before it is replaced. If the proposal names A and the
      // gate answers B, the row ends with event_ref B and retargeted_from A.
      params["retargeted_from"] = params["event_ref"];
      params["event_ref"] = gate.reference;
      codes.push_back(gate.code);
    } else if (gate.verdict == "refuse") {
      codes.push_back("calendar_target_refused");
      codes.push_back(gate.code);
      forced = "forbidden";
    }
  }
  // The owner's own creates skip this gate; it applies to the other proposers.
  if (type == "calendar.create" && p.proposed_by != "user") {
    const GateAnswer gate = calendar_create_gate(con, clock, params, p.source_refs);
    if (gate.verdict == "refuse") {
      codes.push_back("calendar_create_refused");
      codes.push_back(gate.code);
      if (!gate.reference.empty()) params["held_by"] = gate.reference;
      forced = "forbidden";
    }
  }
  std::string mode;
  std::vector<std::string> policy_codes;
  // The mode comes from the first source that has one: a gate's refusal, the caller's explicit
  // disposition, then the policy. Only the policy branch fills policy_codes.
  if (forced) {
    mode = *forced;
  } else if (p.disposition) {
    mode = *p.disposition;
  } else {
    policy::DispositionInput in;
    in.action_type = type;
    in.tainted = p.tainted;
    in.proposed_by = p.proposed_by;
    in.clock = &clock;
    in.grace_granted_scopes = p.grace_granted_scopes;
    in.taint_auto_scopes = p.taint_auto_scopes;
    in.params = params;
    in.module = p.module;
    in.module_auto_threshold = p.module_auto_threshold;
    std::tie(mode, policy_codes) = policy::disposition(con, in);
  }
  codes.insert(codes.end(), policy_codes.begin(), policy_codes.end());
  // Modes other than forbidden and auto, notify_grace among them, start as proposed and wait for a
  // decision.
  const std::string status = mode == "forbidden" ? "rejected" : mode == "auto" ? "approved" : "proposed";
  const std::string now = now_text(clock);
  // A window is stored only for notify_grace. A grace_until passed with another mode is dropped,
  // so it cannot hold back an auto row or let a confirm-first row be approved by time.
  const std::optional<std::string> not_before =
      mode == "notify_grace" && p.grace_until ? p.grace_until : std::optional<std::string>();
  auto stmt = con.prepare(
      "INSERT INTO action_outbox (created_at, updated_at, action_type, target, params, status, disposition,"
      " reason_codes, features_used, goal_refs, source_refs, tainted, requires_confirmation, proposed_by, approved_by,"
      " not_before) VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
  stmt.bind_all({now, type, registry::target_for(type, params), util::readable_json(params), status, mode,
                 util::readable_json(list_json(codes)), util::readable_json(list_json(p.features_used)),
                 util::readable_json(list_json(p.goal_refs)), util::readable_json(list_json(p.source_refs)), p.tainted,
                 mode == "auto" ? 0 : 1, p.proposed_by,
                 mode == "auto" ? std::optional<std::string>("policy") : std::optional<std::string>(), not_before});
  stmt.run();
  // Read before the reference inserts below, which would change the last row id.
  const std::int64_t id = con.last_insert_rowid();
  // The reference index, in the row's own transaction.
  auto ref_stmt = con.prepare("INSERT OR IGNORE INTO action_source_refs (ref, action_id) VALUES (?, ?)");
  // Duplicate references are harmless here because the insert ignores a pair already stored. The
  // reset is needed before the statement can be bound and run again.
  for (const auto& ref : p.source_refs) {
    ref_stmt.bind_all({ref, id});
    ref_stmt.run();
    ref_stmt.reset();
  }
  // Receives the policy's codes alone, so a proposal settled by a gate or an explicit disposition
  // writes no module receipts.
  if (p.module) write_module_receipts(con, now, *p.module, type, policy_codes, mode, id);
  // Without the commit flag the row, its references and receipts stay in the open transaction, and
  // the caller must commit them.
  if (p.commit) con.commit();
  return id;
}

// Approves a waiting row, or a failed one for another try, and returns whether this call did it.
// Rows already approved, executing or finished give false.
bool approve_action(store::Db& con, const util::Clock& clock, std::int64_t id, bool commit, const std::string& by) {
  if (by != "owner" && by != "grace") throw util::ValueError("approved_by must be one of ('owner', 'grace')");
  const std::string now = now_text(clock);
  // An uncertain failure is excluded because the effect may have taken place, and a retry could
  // carry it out twice. Clearing not_before makes the row ready at once, as an approval ends the
  // window.
  const auto changed = con.exec(
      "UPDATE action_outbox SET status = 'approved', updated_at = ?1, approved_at = ?1, approved_by = ?2, failure = '',"
      " not_before = NULL WHERE id = ?3 AND (status IN ('draft', 'proposed') OR (status = 'failed' AND failure <> ?4))",
      {now, by, id, UNCERTAIN});
  if (commit) con.commit();
  return changed == 1;
}

namespace {
// A rejected merge leaves nothing of its prepared change behind.
void discard_if_merge(store::Db& con, std::int64_t id) {
  // Reads the params from the row, which is still there after rejection since only its status
  // changed.
  auto row = con.query_one("SELECT action_type, params FROM action_outbox WHERE id = ?", {id});
  if (!row || row->get_text("action_type") != "code.merge") return;
  auto params = ordered_json::parse(row->get_text("params"), nullptr, false);
  if (params.is_object()) executors::code::discard_prepared(params);
}
}  // namespace

// The widest rejection: it also withdraws an approved row, as long as no one has claimed it.
// Executing rows are out of reach, because their effect may be under way.
bool reject_action(store::Db& con, const util::Clock& clock, std::int64_t id, bool commit) {
  const auto changed = con.exec("UPDATE action_outbox SET status = 'rejected', updated_at = ? WHERE id = ?"
                                " AND status IN ('draft', 'proposed', 'approved', 'failed')",
                                {now_text(clock), id});
  if (commit) con.commit();
  // Cleanup follows only a change made by this call, so a late rejection cannot remove the
  // prepared work of a merge that is already running.
  if (changed == 1) discard_if_merge(con, id);
  return changed == 1;
}

// Settles a row that still waits, in either direction, and leaves the commit to the caller. Failed
// rows are not matched, so an old decision arriving late neither revives nor rejects one.
bool decide_waiting(store::Db& con, const util::Clock& clock, std::int64_t id, bool approve) {
  const std::string now = now_text(clock);
  const auto changed =
      approve ? con.exec("UPDATE action_outbox SET status = 'approved', updated_at = ?1, approved_at = ?1,"
                         " approved_by = 'owner', failure = '', not_before = NULL"
                         " WHERE id = ?2 AND status IN ('draft', 'proposed')",
                         {now, id})
              : con.exec("UPDATE action_outbox SET status = 'rejected', updated_at = ?1"
                         " WHERE id = ?2 AND status IN ('draft', 'proposed')",
                         {now, id});
  if (changed == 1 && !approve) discard_if_merge(con, id);
  return changed == 1;
}

// Unlike reject_action it leaves approved rows alone, and it always commits.
bool reject_by_owner(store::Db& con, const util::Clock& clock, std::int64_t id) {
  const auto changed = con.exec("UPDATE action_outbox SET status = 'rejected', updated_at = ? WHERE id = ?"
                                " AND status IN ('draft', 'proposed', 'failed')",
                                {now_text(clock), id});
  con.commit();
  if (changed == 1) discard_if_merge(con, id);
  return changed == 1;
}

std::optional<ordered_json> get_action(store::Db& con, std::int64_t id) {
  auto row = con.query_one(std::string("SELECT ") + COLUMNS + " FROM action_outbox WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return row_json(*row);
}

std::vector<ordered_json> list_actions(store::Db& con, const std::optional<std::string>& status, int limit) {
  std::vector<ordered_json> out;
  // A null status matches every row through the first half of the condition, so one statement
  // serves both the filtered and the full list. The newest ids come first.
  for (const auto& row : con.query(std::string("SELECT ") + COLUMNS +
                                       " FROM action_outbox WHERE (?1 IS NULL OR status = ?1) ORDER BY id DESC LIMIT ?2",
                                   {status, limit}))
    out.push_back(row_json(row));
  return out;
}

// Returns elapsed windows of all types, oldest id first. It changes nothing, so a row may be
// decided before the caller acts on it; the guarded updates catch that.
std::vector<ordered_json> grace_elapsed(store::Db& con, const util::Clock& clock) {
  std::vector<ordered_json> out;
  for (const auto& row : con.query(std::string("SELECT ") + COLUMNS +
                                       " FROM action_outbox WHERE status = 'proposed' AND not_before IS NOT NULL"
                                       " AND not_before <= ? ORDER BY id",
                                   {now_text(clock)}))
    out.push_back(row_json(row));
  return out;
}

// Sets or moves a window only while the row is proposed. False means it was decided first, so the
// window did not take effect.
bool set_grace_window(store::Db& con, const util::Clock& clock, std::int64_t id, const std::string& not_before) {
  const auto changed = con.exec(
      "UPDATE action_outbox SET not_before = ?, updated_at = ? WHERE id = ? AND status = 'proposed'",
      {not_before, now_text(clock), id});
  con.commit();
  return changed == 1;
}

// The row remains proposed. Without a window grace_elapsed no longer returns it, and it waits for
// an explicit decision.
bool clear_grace_window(store::Db& con, const util::Clock& clock, std::int64_t id) {
  const auto changed = con.exec(
      "UPDATE action_outbox SET not_before = NULL, updated_at = ? WHERE id = ? AND status = 'proposed'",
      {now_text(clock), id});
  con.commit();
  return changed == 1;
}

void add_reason_codes(store::Db& con, std::int64_t id, const std::vector<std::string>& codes) {
  const bool own = !con.in_transaction();
  // The list is read, extended and written back, so the write lock is taken before the read.
  // Otherwise two writers could each start from the same list and one would lose its code.
  if (own) con.begin_immediate();
  try {
    auto text = con.scalar_text("SELECT reason_codes FROM action_outbox WHERE id = ?", {id});
    // An absent row is ignored; an unreadable list is never rewritten.
    auto list = text ? strict_list(*text) : std::nullopt;
    if (list) {
      bool added = false;
      for (const auto& c : codes)
        if (std::find(list->begin(), list->end(), c) == list->end()) {
          list->push_back(c);
          added = true;
        }
      if (added)
        con.exec("UPDATE action_outbox SET reason_codes = ? WHERE id = ?", {util::readable_json(list_json(*list)), id});
    }
    // Commits in both cases, so a transaction that the caller had open ends here as well.
    con.commit();
  } catch (...) {
    // On an error only a transaction begun here is rolled back; the caller's is left for the
    // caller to handle.
    if (own && con.in_transaction()) con.rollback();
    throw;
  }
}

// Expires tainted calendar creations whose event ended while they still waited for approval, and
// returns how many. The status and reason code change in one update.
long long expire_past_calendar_proposals(store::Db& con, const util::Clock& clock) {
  const auto now = clock.now();
  const std::string now_s = util::iso_utc(now);
  long long changed = 0;
  for (const auto& row : con.query("SELECT id, params, created_at, reason_codes FROM action_outbox"
                                   " WHERE action_type = 'calendar.create' AND status = 'proposed' AND tainted = 1"
                                   " AND approved_at IS NULL ORDER BY id")) {
    auto params = ordered_json::parse(row.get_text("params"), nullptr, false);
    auto codes = strict_list(row.get_text("reason_codes"));
    // A row whose params or codes cannot be read is skipped, as are rows without three readable
    // times below, because nothing then proves that the event is over.
    if (params.is_discarded() || !params.is_object() || !codes) continue;
    auto created = util::parse_iso_instant(row.get_text("created_at"), false);
    auto start = util::parse_iso_instant(registry::as_text(params.value("start", ordered_json(""))), false);
    auto end = util::parse_iso_instant(registry::as_text(params.value("end", ordered_json(""))), false);
    if (!created || !start || !end) continue;
    // Proposed at 09:00 for 10:00 to 11:00, a row expires from 11:00 on, the end itself included.
    // One proposed at 10:30 for the same hours is left alone, as the event had begun before the
    // proposal existed.
    if (!(*created <= *start && *start < *end && *end <= now)) continue;
    if (std::find(codes->begin(), codes->end(), "calendar_event_ended_before_approval") == codes->end())
      codes->push_back("calendar_event_ended_before_approval");
    // Comparing params with the text that was judged protects a row edited since the read, whose
    // new times may lie ahead.
    changed += con.exec("UPDATE action_outbox SET status = 'expired', updated_at = ?1, reason_codes = ?2"
                        " WHERE id = ?3 AND status = 'proposed' AND approved_at IS NULL AND params = ?4",
                        {now_s, util::readable_json(list_json(*codes)), row.get_int("id"), row.get_text("params")});
  }
  if (changed) con.commit();
  return changed;
}

// Rejects the unfinished rows that cite any of the withdrawn references, and returns their number.
// Executing and executed rows are not touched.
long long reject_withdrawn_source(store::Db& con, const util::Clock& clock, const std::vector<std::string>& refs,
                                  bool commit) {
  // An empty list or an empty entry is refused outright, so a caller's mistake is not reported as
  // a withdrawal that matched nothing.
  if (refs.empty() || std::any_of(refs.begin(), refs.end(), [](const std::string& r) { return r.empty(); }))
    throw util::ValueError("Exact withdrawn source references required");
  std::vector<std::string> unique;
  for (const auto& r : refs)
    if (std::find(unique.begin(), unique.end(), r) == unique.end()) unique.push_back(r);
  // References must match a whole text entry, so "a:1" does not reach a row citing "a:12". Rows
  // whose source_refs is not a JSON array are left as they are.
  const auto changed = con.exec(
      "UPDATE action_outbox SET status = 'rejected', updated_at = ?1"
      " WHERE status IN ('draft', 'proposed', 'approved', 'failed') AND json_valid(source_refs)"
      " AND json_type(source_refs) = 'array' AND EXISTS (SELECT 1 FROM json_each(action_outbox.source_refs) AS s"
      " WHERE s.type = 'text' AND s.value IN (SELECT w.value FROM json_each(?2) AS w))",
      {now_text(clock), util::compact_json(list_json(unique))});
  if (commit) con.commit();
  return changed;
}

// The claim sets updated_at, so the bound measures how long a row has been executing. Age alone
// does not show that its process died; interrupted_executing tests that.
std::vector<ordered_json> stuck_executing(store::Db& con, const std::string& older_than) {
  std::vector<ordered_json> out;
  for (const auto& row : con.query(std::string("SELECT ") + COLUMNS +
                                       " FROM action_outbox WHERE status = 'executing' AND updated_at <= ? ORDER BY id",
                                   {older_than}))
    out.push_back(row_json(row));
  return out;
}

std::vector<ordered_json> interrupted_executing(store::Db& con) {
  std::vector<std::int64_t> left;
  for (const auto& row : con.query("SELECT o.id AS id, c.holder AS holder FROM action_outbox AS o"
                                   " LEFT JOIN action_claims AS c ON c.action_id = o.id"
                                   " WHERE o.status = 'executing' ORDER BY o.id")) {
    // The left join keeps rows that have no claim, and a missing holder counts as interrupted. A
    // row held by a living process is left out however old it is.
    const auto holder = row.opt_text("holder");
    if (!holder || !util::process_identity_alive(*holder)) left.push_back(row.get_int("id"));
  }
  std::vector<ordered_json> out;
  // Whole rows are read in a second step, and one that has vanished since is dropped.
  for (auto id : left)
    if (auto row = get_action(con, id)) out.push_back(std::move(*row));
  return out;
}

// Records the owner's word on whether an interrupted action took place. It returns false, changing
// nothing, when the row is no longer executing or its holder is alive.
bool settle_interrupted(store::Db& con, const util::Clock& clock, std::int64_t id, bool happened) {
  if (con.in_transaction()) throw std::logic_error("settle_interrupted needs a connection with no open transaction");
  con.begin_immediate();
  try {
    // Both values are read under the write lock, so a re-run that has taken over the claim in the
    // meantime is seen as a living holder.
    const auto status = con.scalar_text("SELECT status FROM action_outbox WHERE id = ?", {id});
    const auto holder = con.scalar_text("SELECT holder FROM action_claims WHERE action_id = ?", {id});
    if (!status || *status != "executing" || (holder && util::process_identity_alive(*holder))) {
      con.rollback();
      return false;
    }
    if (happened)
      mark(con, clock, id, "executed", "", std::string(OWNER_SETTLED_RESULT));
    else
      mark(con, clock, id, "failed", OWNER_SETTLED_FAILURE);
    con.commit();
    return true;
  } catch (...) {
    con.rollback();
    throw;
  }
}

// Runs the interrupted internal actions again and returns how many succeeded. Only the two types
// whose effects live in this database qualify; others stay executing, because their effect may
// have happened outside.
long long rerun_interrupted_internal(store::Db& con, const util::Clock& clock) {
  if (con.in_transaction()) throw std::logic_error("rerun_interrupted_internal needs a connection with no open transaction");
  long long done = 0;
  for (const auto& row : interrupted_executing(con)) {
    const std::string type = util::text_of(row, "action_type");
    if (type != "memory.note" && type != "promise.archive") continue;
    const std::int64_t id = row["id"].get<std::int64_t>();
    const std::string now = now_text(clock);
    // Take the claim over under the write lock, only while it is still the
    // dead one and was never re-run: a second start, or a crash inside the
    // re-run itself, never runs it again.
    con.begin_immediate();
    try {
      const auto status = con.scalar_text("SELECT status FROM action_outbox WHERE id = ?", {id});
      const auto held = con.query_one("SELECT holder, reruns FROM action_claims WHERE action_id = ?", {id});
      // A row is free if it has no claim at all, or if its claim was never re-run and its holder
      // is dead. The list above was read without a lock, so both facts are tested again here.
      const bool free = status && *status == "executing" &&
                        (!held || (held->get_int("reruns") == 0 && !util::process_identity_alive(held->get_text("holder"))));
      if (!free) {
        con.rollback();
        continue;
      }
      // Commits reruns = 1 before the work starts. If this process dies during the re-run, the
      // next start finds 1, not 0, and skips the row.
      con.exec("INSERT INTO action_claims (action_id, holder, claimed_at, reruns) VALUES (?1, ?2, ?3, 1)"
               " ON CONFLICT(action_id) DO UPDATE SET holder = excluded.holder, claimed_at = excluded.claimed_at,"
               " reruns = 1",
               {id, util::own_process_identity(), now});
      con.commit();
    } catch (...) {
      con.rollback();
      throw;
    }
    auto params = ordered_json::parse(util::text_of(row, "params"), nullptr, false);
    if (!params.is_object()) params = ordered_json::object();
    try {
      // Both executors commit their effect with the receipt, so the crash
      // left nothing of the first attempt behind.
      const std::string result = type == "memory.note" ? executors::internal::note_memory(con, clock, params, id)
                                                       : executors::internal::archive_promises(con, params);
      mark(con, clock, id, "executed", "", result);
      con.commit();
      ++done;
    } catch (const std::exception& e) {
      // The failure is recorded and the loop goes on, so one bad row does not hold up the others.
      mark_failed_and_commit(con, clock, id, e.what());
    }
  }
  return done;
}

// Takes one approved row through its checks, a committed claim, the effect and the receipt, and
// throws if any stage fails. Claiming first means a crash leaves the row executing instead of
// approved, so execute_ready does not pick it up and repeat the effect.
void execute_action(store::Db& con, const ordered_json& cfg, const util::Clock& clock, std::int64_t id,
                    const Transports& transports) {
  // A claim inside the caller's transaction could be rolled back after the
  // effect ran; every claim here commits on its own.
  if (con.in_transaction()) throw std::logic_error("execute_action needs a connection with no open transaction");
  const std::string ref = "action #" + std::to_string(id);
  auto row = get_action(con, id);
  if (!row) throw ActionError("no action #" + std::to_string(id));
  const std::string status = util::text_of(*row, "status");
  if (status != "approved") throw ActionError(ref + " is " + status + "; approve it first");
  // Read once, before any lock: the window test and the claim see one instant.
  const std::string now = now_text(clock);
  const std::string not_before = util::text_of(*row, "not_before");
  // This early test exists for its clear message; claim applies the same limit in its update,
  // which is the one that decides.
  if (!not_before.empty() && now < not_before)
    throw ActionError(ref + " is inside its grace window until " + not_before + "; approving it clears the window");
  const std::string type = util::text_of(*row, "action_type");
  if (type == "memory.note") {
    execute_memory_note(con, clock, now, *row);
    return;
  }
  const auto codes = json_list(util::text_of(*row, "reason_codes"));
  // Only the two message types can be replies, and the reason code marks them. Such rows must pass
  // the reply checks within the claim itself.
  const bool reply = (type == "email.send" || type == "whatsapp.send") &&
                     std::find(codes.begin(), codes.end(), "message_reply") != codes.end();
  if (reply) {
    execute_reply_claim(con, cfg, clock, now, id);
  } else {
    // IMMEDIATE: a deferred claim racing another process could meet a stale
    // snapshot and fail as busy instead of losing cleanly.
    con.begin_immediate();
    std::int64_t claimed = 0;
    try {
      claimed = claim(con, now, id);
      con.commit();
    } catch (...) {
      con.rollback();
      throw;
    }
    if (claimed != 1) throw ActionError(ref + " was already claimed or changed");
  }
  // Reads the row as claimed, so the params and references used below include any change made
  // since the first read.
  row = get_action(con, id);
  if (!row || util::text_of(*row, "status") != "executing") throw ActionError(ref + " could not be claimed");

  const bool external = is_external(type);
  // Approval may be old, so agency and the type's mode are tested once more right before an
  // external effect. A refusal is stored as failed, which leaves the row open to a new approval.
  if (external && (!policy::agency_enabled(con) || policy::configured_mode(con, type) == "forbidden")) {
    mark_failed_and_commit(con, clock, id, "action_policy_revoked");
    throw ActionError("action policy was revoked before execution");
  }
  const auto refs = json_list(util::text_of(*row, "source_refs"));
  if (type == "calendar.create" && std::any_of(refs.begin(), refs.end(), [](const std::string& r) {
        return r.rfind("chat_calendar_source:", 0) == 0;
      })) {
    // The chat calendar tools judge such a source; without them it counts as changed.
    std::function<bool(store::Db&, const std::vector<std::string>&)> check;
    {
      // The callback is copied so that it runs outside the mutex, and installing another does not
      // wait for it.
      std::lock_guard lock(calendar_source_check_mutex());
      check = calendar_source_check_slot();
    }
    if (!check || !check(con, refs)) {
      mark_failed_and_commit(con, clock, id, "calendar_source_changed");
      throw ActionError("The calendar source changed or its permission was withdrawn");
    }
  }
  // Forgets the previous action's call, so the receipt written afterwards cannot describe an
  // earlier action.
  if (external) executors::native_mcp::clear_last_call();

  auto params = ordered_json::parse(util::text_of(*row, "params"), nullptr, false);
  if (!params.is_object()) params = ordered_json::object();
  std::optional<std::string> result;
  // The claim, and every commit before it, is on disk before the effect.
  store::sync_deferred_commits();
  // A mailto unsubscribe only drafts mail: nothing reaches the action server.
  const bool native_path =
      external && !(type == "email.unsubscribe" && registry::as_text(params.value("method", ordered_json(""))) == "mailto");
  try {
    if (type == "promise.archive") {
      // The archive and its receipt commit together, so no promise changes
      // while its row still says executing.
      result = executors::internal::archive_promises(con, params);
    } else if (type == "email.send") {
      result = executors::email::send_email(cfg, params, transports.smtp, id);
    } else if (type == "whatsapp.send") {
      result = cut(util::canonical_json(executors::whatsapp::execute(cfg, params, id)));
    } else if (type == "email.unsubscribe" && registry::as_text(params.value("method", ordered_json(""))) == "mailto") {
      Proposal draft;
      draft.action_type = "email.send";
      draft.params = executors::unsubscribe::mailto_send_params(params);
      draft.reason_codes = {"unsubscribe_mailto_only", "unsubscribe_for:" + util::text_of(*row, "target")};
      // The draft inherits the references of the unsubscribe, so withdrawing a source reaches it
      // too.
      draft.source_refs = refs;
      draft.tainted = true;
      draft.proposed_by = "kavio";
      // Left uncommitted, so the draft is saved by the same commit that marks this row executed.
      // If a later step in the try fails, the rollback removes the draft too.
      draft.commit = false;
      const auto draft_id = propose_action(con, clock, draft);
      result = "mailto-only: nothing was sent. Drafted email.send #" + std::to_string(draft_id) +
               " — it needs your approval before any mail leaves.";
    } else if (type == "email.unsubscribe") {
      result = cut(executors::unsubscribe::post_one_click(cfg, params, transports.unsubscribe, id));
    } else if (type == "mcp.call") {
      result = executors::mcp::execute(con, clock, id);
    } else if (type.rfind("calendar.", 0) == 0) {
      result = executors::calendar::execute(con, cfg, type, params, {}, id, &clock);
      if (result) result = cut(*result);
    } else if (type == "code.change") {
      result = executors::code::execute_change(con, cfg, clock, id, params);
    } else if (type == "code.merge") {
      result = executors::code::execute_merge(con, cfg, clock, id, params);
    } else {
      // Reached by a type with no branch above. The row is already claimed, so it is marked failed
      // to keep it from staying in executing.
      mark_failed_and_commit(con, clock, id, "no executor for " + type);
      throw ActionError("no executor for " + type);
    }
  } catch (const ActionError&) {
    // The branch above has already recorded its failure, so its error passes on without reaching
    // the general handler.
    throw;
  } catch (const std::exception& e) {
    // The message is stored as the failure text. When it equals UNCERTAIN, approve_action later
    // refuses to revive the row.
    mark_failed_and_commit(con, clock, id, e.what());
    if (native_path) record_native_health(con, clock, e.what());
    throw;
  }
  if (external) {
    try {
      // The effect is done by now. An error here leaves the row executing and is not recorded as a
      // failure, since a failed row could be approved again and run twice.
      record_native_receipt(con, cfg, clock, id);
    } catch (...) {
      if (con.in_transaction()) con.rollback();
      throw;
    }
  }
  // For executors that left their changes open, this commit saves the effect and its receipt
  // together.
  mark(con, clock, id, "executed", "", result);
  con.commit();
}

namespace {
std::mutex ledger_needs_mu;
Needs ledger_needs;

// Starts the configured program with "action send" and the id. True says only that it was started;
// its outcome appears in the row.
bool spawn_detached_send(std::int64_t id) {
  std::string program;
  {
    // Held just long enough to copy the command, so the sync and the start of the process do not
    // block init.
    std::lock_guard lock(ledger_needs_mu);
    program = ledger_needs.send_command;
  }
  if (program.empty()) return false;
  store::sync_deferred_commits();   // the sender acts on what this process committed
  return util::spawn_detached({program, "action", "send", std::to_string(id)});
}
}  // namespace

void init(Needs needs) {
  std::lock_guard lock(ledger_needs_mu);
  ledger_needs = std::move(needs);
}
KAVIO_SEAM("actions.ledger.send_command", !ledger_needs.send_command.empty());

std::string send_command() {
  // Returns a copy made under the lock; an empty string means that no send command is set.
  std::lock_guard lock(ledger_needs_mu);
  return ledger_needs.send_command;
}

// Runs up to limit approved rows in id order and returns the number executed here with one message
// per failure. Errors are collected, so one failing row does not stop the rest.
std::pair<long long, std::vector<std::string>> execute_ready(store::Db& con, const ordered_json& cfg,
                                                             const util::Clock& clock, int limit,
                                                             const Transports& transports) {
  // The ids are collected before any row runs, so the statement is finished when the actions start
  // changing the table it reads. The limit applies to both ranges together.
  std::vector<std::int64_t> ids;
  {
    // Two ranges of the (status, not_before) index, so rows waiting inside a
    // window are never walked.
    auto stmt = con.prepare("SELECT id FROM action_outbox WHERE status = 'approved' AND not_before IS NULL"
                            " UNION ALL SELECT id FROM action_outbox WHERE status = 'approved' AND not_before <= ?1"
                            " ORDER BY id LIMIT ?2");
    stmt.bind_all({now_text(clock), limit});
    while (stmt.step()) ids.push_back(stmt.get_int(0));
  }
  long long executed = 0;
  std::vector<std::string> errors;
  try {
    // Expiry of prepared merges is separate housekeeping; its failure is reported but does not
    // keep the ready actions from running.
    executors::code::expire_prepared(con, clock);
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    errors.push_back(std::string("code.merge expiry: ") + e.what());
  }
  for (auto id : ids) {
    const auto type = con.scalar_text("SELECT action_type FROM action_outbox WHERE id = ?", {id});
    if (type && (*type == "code.change" || *type == "code.merge")) {
      // Hours of agent and gates never run inside this pass: the row runs
      // in a program of its own, which claims it like any sender.
      if (!spawn_detached_send(id)) errors.push_back("#" + std::to_string(id) + ": the code lane could not be started");
      // The row is not claimed here and not counted as executed. It stays approved until the
      // started program claims it.
      continue;
    }
    try {
      execute_action(con, cfg, clock, id, transports);
      ++executed;
    } catch (const std::exception& e) {
      // execute_action refuses a connection with an open transaction, so anything left over must
      // be cleared or each later row would fail as well.
      if (con.in_transaction()) con.rollback();
      errors.push_back("#" + std::to_string(id) + ": " + e.what());
    }
  }
  return {executed, errors};
}

// Settles a calendar creation whose event was seen at the provider although the row says executing
// or failed. That turns an unclear outcome into executed, which approve_action will not run again.
ordered_json record_observed_calendar_creation(store::Db& con, const util::Clock& clock, std::int64_t id,
                                               const std::string& provider_event_id) {
  con.begin_immediate();
  try {
    const std::string now = now_text(clock);
    // Only a row without a result is filled, so a recorded receipt is never replaced. For the
    // event id "abc" the stored result is "google_event:abc".
    con.exec("UPDATE action_outbox SET status = 'executed', updated_at = ?1, executed_at = ?1, result = ?2, failure = ''"
             " WHERE id = ?3 AND action_type = 'calendar.create' AND status IN ('executing', 'failed')"
             " AND (result IS NULL OR result = '')",
             {now, "google_event:" + provider_event_id, id});
    con.commit();
  } catch (...) {
    con.rollback();
    throw;
  }
  // The row is returned whether or not the update matched, so the caller must read its status and
  // result; an unknown id gives a null value.
  return get_action(con, id).value_or(ordered_json());
}

}  // namespace kavio::actions::ledger
