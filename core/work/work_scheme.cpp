/*
 * Runs a persistent queue of work items in SQLite, from enqueueing through leased execution to a
 * final or waiting state. A claim first repairs what earlier executors left behind, then moves one
 * ready item to running under a random attempt id. That id is at once the item's lease token, the
 * key of its attempt row and the name of its scope lock, so later updates by the holder match on
 * it and do nothing once the lease has gone elsewhere. The lock passes from the claim through a
 * process-wide map to a WorkContext, or is dropped when the attempt finishes. A per-thread stack
 * of contexts tells model calls and publications which attempt they belong to.
 */
#include "work/work_scheme.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/crypto.hpp"
#include "util/json_values.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "work/work_activity.hpp"

namespace kavio::work {

using nlohmann::ordered_json;
using store::ImmediateTx;
using store::Param;
using store::Row;

namespace {

// Spliced into SQL after IN. The states left out, done and cancelled, are final, so cancelling and
// withdrawal pass such items by.
constexpr const char* OPEN_STATES = "('ready', 'running', 'blocked')";

// Conditions on an item aliased w: its dependency is absent or done, its duty
// absent or enabled at the item's revision.
constexpr const char* PREMISE_OK =
    "(w.depends_on IS NULL OR EXISTS (SELECT 1 FROM work_items d WHERE d.id = w.depends_on AND d.state = 'done'))"
    " AND (w.duty_id IS NULL OR EXISTS (SELECT 1 FROM duty_assignments a WHERE a.id = w.duty_id"
    " AND a.enabled = 1 AND a.revision = w.duty_revision))";

// Stored times are compared as strings in SQL, so the stored value and the bound "now" have to
// share this one text format for the order to hold.
std::string now_text(const Clock& clock) { return util::iso_utc(clock.now()); }

std::string later_text(const Clock& clock, long long seconds) {
  return util::iso_utc(clock.now() + std::chrono::seconds(seconds));
}

// Missing, malformed or non-object text all read as an empty object, because parsing runs with
// exceptions off. Callers can therefore look up keys without checking first.
ordered_json decode_object(const std::optional<std::string>& text) {
  if (!text) return ordered_json::object();
  ordered_json v = ordered_json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return ordered_json::object();
  return v;
}

std::string encode(const ordered_json& v) { return util::readable_json(v); }

using util::truthy;

// A false value (null, 0, "", an empty list) is none; a true one of another kind reads as its compact JSON text.
std::optional<std::string> truthy_text(const ordered_json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !truthy(*it)) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return util::compact_json(*it);
}

// Columns that may be null either stay optional or fall back to an empty string or "{}". The
// attempt_id field is not filled from the row; claim sets it on the item it returns.
WorkItem item_from(const Row& r) {
  WorkItem w;
  w.id = r.get_int("id");
  w.work_key = r.get_text("work_key");
  w.kind = r.get_text("kind");
  w.goal = r.opt_text("goal").value_or("");
  w.trigger = r.opt_text("trigger").value_or("");
  w.priority = static_cast<int>(r.get_int("priority"));
  w.payload_json = r.opt_text("payload").value_or("{}");
  w.source_ref = r.opt_text("source_ref");
  w.source_version = r.opt_text("source_version");
  w.due_at = r.opt_text("due_at");
  w.ready_at = r.get_text("ready_at");
  w.created_at = r.get_text("created_at");
  w.duty_id = r.opt_text("duty_id");
  w.duty_revision = r.opt_int("duty_revision");
  w.depends_on = r.opt_int("depends_on");
  w.contract_json = r.opt_text("contract").value_or("{}");
  w.resource_key = r.opt_text("resource_key");
  w.max_attempts = static_cast<int>(r.get_int("max_attempts"));
  w.parent_work_id = r.opt_int("parent_work_id");
  w.state = r.get_text("state");
  w.result = r.opt_text("result");
  w.lease_token = r.opt_text("lease_token");
  w.lease_until = r.opt_text("lease_until");
  w.waiting_reason = r.opt_text("waiting_reason");
  w.wake_condition = r.opt_text("wake_condition");
  w.wake_at = r.opt_text("wake_at");
  return w;
}

// The effect is "unknown" because the executor may have acted outside the database before it
// stopped. A cancel record says "none" instead.
ordered_json interruption_record(const std::string& reason) {
  return ordered_json{{"status", "interrupted"},
                      {"reason", reason},
                      {"effect", "unknown"},
                      {"verification", "Inspect the existing action outbox before retrying any external effect."}};
}

// Interrupts one running item whose lease or process is gone.
void interrupt(Db& con, const Clock& clock, std::int64_t work_id, const std::string& token,
               const std::string& outcome) {
  auto max_attempts = con.scalar_int("SELECT max_attempts FROM work_items WHERE id = ?", {work_id});
  if (!max_attempts) return;
  // The count includes the attempt being interrupted. With max_attempts 3, the first and second
  // interruptions count 1 and 2 and return the item to ready, while the third counts 3 and blocks
  // it with "retry_limit".
  const bool exhausted = _attempt_count(con, work_id) >= *max_attempts;
  // Matching on the token as well as the id means an item that was finished or claimed anew since
  // it was read is left alone. The attempt row is then left alone too, thanks to the early return
  // below.
  const std::int64_t changed = con.exec(
      "UPDATE work_items SET lease_token = NULL, lease_until = NULL, state = ?, waiting_reason = ?,"
      " wake_condition = ? WHERE id = ? AND state = 'running' AND lease_token = ?",
      {exhausted ? "blocked" : "ready", exhausted ? Param("retry_limit") : Param(),
       exhausted ? Param("source_or_configuration_changed") : Param(), work_id, token});
  if (changed == 0) return;
  con.exec("UPDATE work_attempts SET finished_at = ?, outcome = ?, result = ? WHERE work_id = ? AND finished_at IS NULL",
           {now_text(clock), outcome, encode(interruption_record(outcome)), work_id});
}

// One open WorkContext, tied to the database its attempt belongs to, so that work on a second
// database is not credited to it.
struct ScopeEntry {
  std::string file;        // main database file; empty for a database without one
  const void* con = nullptr;   // the connection itself when there is no file
  std::string attempt_id;
};

// Innermost context last. Being thread-local, it starts empty on a new thread, so a helper thread
// started inside a context has no current attempt until it opens its own.
thread_local std::vector<ScopeEntry> t_scopes;

// Two connections to the same file count as one database. Without a file name there is nothing to
// compare but the address, so only the very same connection object matches.
bool same_database(const ScopeEntry& e, const Db& con) {
  const std::string file = con.filename();
  if (!file.empty()) return e.file == file;
  return e.file.empty() && e.con == &con;
}

using store::row_json;

const ordered_json& empty_object() {
  static const ordered_json e = ordered_json::object();
  return e;
}

// Scope files locked by claims whose WorkContext has not opened yet, by
// attempt id (random, so one map serves every database of the process).
struct ClaimedScope {
  std::string file;   // the database file
  std::unique_ptr<WorkActivityScope> scope;
};
// Guards claimed_scopes, which all threads share, so one thread may claim an item and another open
// its context. It is not recursive: a holder must not call take_claimed or release_stale_claims.
std::mutex claimed_mutex;
std::map<std::string, ClaimedScope> claimed_scopes;

// When set, claim calls this with "locked" just before its commit and with "committed" just after
// the scope is stored, so a caller can act at either point.
std::function<void(std::string_view, const std::string&)> claim_seam;

// Hands over ownership, or gives null when no claim is stored under this id. A caller that ignores
// the result thereby destroys the scope, which is how finish lets go of it, and that happens after
// the mutex is released.
std::unique_ptr<WorkActivityScope> take_claimed(const std::string& attempt_id) {
  std::lock_guard lock(claimed_mutex);
  auto it = claimed_scopes.find(attempt_id);
  if (it == claimed_scopes.end()) return nullptr;
  auto scope = std::move(it->second.scope);
  claimed_scopes.erase(it);
  return scope;
}

// Drops the claimed scopes whose item no longer runs under them, or whose
// database is gone: an executor that ended with neither a scope nor a finish
// must not keep its file locked for the life of the process.
void release_stale_claims(Db& con) {
  const std::string file = con.filename();
  // Declared outside the locked block so that the scopes are destroyed only after claimed_mutex is
  // free, keeping their cleanup out of the critical section.
  std::vector<std::unique_ptr<WorkActivityScope>> stale;
  {
    std::lock_guard lock(claimed_mutex);
    for (auto it = claimed_scopes.begin(); it != claimed_scopes.end();) {
      std::error_code ec;
      // Only claims on this connection's own file can be checked by query. For a claim on another
      // database the only test is whether its file still exists.
      const bool gone =
          it->second.file == file
              ? !con.scalar_int("SELECT 1 FROM work_items WHERE state = 'running' AND lease_token = ?", {it->first})
              : !std::filesystem::exists(it->second.file, ec);
      if (gone) {
        stale.push_back(std::move(it->second.scope));
        it = claimed_scopes.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace

// ------------------------------------------------------------------ records

ordered_json WorkItem::payload() const { return decode_object(payload_json); }
ordered_json WorkItem::contract() const { return decode_object(contract_json); }

// The result follows the version 4 UUID layout without hyphens: digit 12 holds the version and
// digit 16 the variant.
std::string new_attempt_id() {
  std::string id = util::random_hex(32);
  id[12] = '4';
  static constexpr char variant[] = "89ab";
  // A byte has 256 values, which divide evenly by 4, so 8, 9, a and b are equally likely.
  id[16] = variant[static_cast<unsigned char>(util::random_bytes(1)[0]) % 4];
  return id;
}

std::optional<WorkItem> load_item(Db& con, std::int64_t work_id) {
  auto r = con.query_one("SELECT * FROM work_items WHERE id = ?", {work_id});
  if (!r) return std::nullopt;
  return item_from(*r);
}

// ------------------------------------------------------------------ internals

std::int64_t _attempt_count(Db& con, std::int64_t work_id) {
  // Counts only attempts after the marker "retry_after_attempt", so an item can get a fresh retry
  // budget while its old attempts stay on record. With attempt rowids 5, 8 and 11 and a marker of
  // 8, the count is 1. Without a marker it starts from 0 and takes them all.
  auto contract = decode_object(con.scalar_text("SELECT contract FROM work_items WHERE id = ?", {work_id}));
  std::int64_t after = 0;
  if (auto it = contract.find("retry_after_attempt"); it != contract.end() && it->is_number_integer())
    after = it->get<std::int64_t>();
  return con.scalar_int("SELECT COUNT(*) FROM work_attempts WHERE work_id = ? AND rowid > ?", {work_id, after})
      .value_or(0);
}

// Works on a running item too: with its token cleared, a later finish or heartbeat from the
// executor matches no row. It opens no transaction, so a caller that needs the item and its
// attempts changed together must already hold one.
void cancel(Db& con, const Clock& clock, std::int64_t work_id, const std::string& reason) {
  const std::string record = encode(ordered_json{{"status", "cancelled"}, {"reason", reason}, {"effect", "none"}});
  const std::string now = now_text(clock);
  // A terminal item stays as it is: cancelling never rewrites a done round.
  const std::int64_t changed = con.exec(
      std::string("UPDATE work_items SET state = 'cancelled', result = ?, lease_token = NULL, lease_until = NULL,"
                  " waiting_reason = NULL, wake_condition = NULL, wake_at = NULL WHERE id = ? AND state IN ") +
          OPEN_STATES,
      {record, work_id});
  // Nothing matched, so the item is missing or already final, and its attempts must keep the
  // outcome they have.
  if (changed == 0) return;
  con.exec("UPDATE work_attempts SET finished_at = ?, outcome = 'cancelled', result = ? WHERE work_id = ? AND finished_at IS NULL",
           {now, record, work_id});
}

// Puts an item back to ready with a full retry budget. The update does not test the state, so the
// caller must pick blocked items, as wake does inside its transaction.
void wake_row(Db& con, const Clock& clock, std::int64_t work_id, const std::string& reason) {
  auto contract = decode_object(con.scalar_text("SELECT contract FROM work_items WHERE id = ?", {work_id}));
  const std::int64_t last =
      con.scalar_int("SELECT MAX(rowid) FROM work_attempts WHERE work_id = ?", {work_id}).value_or(0);
  const std::string now = now_text(clock);
  // The marker is the newest attempt's rowid, so _attempt_count gives 0 right after a wake. An
  // item never attempted gets 0, which also counts from the start.
  contract["retry_after_attempt"] = last;
  contract["last_wake"] = ordered_json{{"at", now}, {"reason", reason}};
  con.exec("UPDATE work_items SET contract = ?, state = 'ready', ready_at = ?, waiting_reason = NULL,"
           " wake_condition = NULL, wake_at = NULL WHERE id = ?",
           {encode(contract), now, work_id});
}

void _set_claim_seam(std::function<void(std::string_view step, const std::string& attempt_id)> seam) {
  claim_seam = std::move(seam);
}

// Meant to run inside the caller's write transaction, as claim does. The order matters: step 4
// comes last so that an item which steps 1 to 3 have just made ready is still cancelled when its
// premise no longer holds.
void recover(Db& con, const Clock& clock) {
  const std::string now = now_text(clock);

  // 0. Scope files that no running item names and no process holds: a claim
  // killed after locking its file and before committing, or an attempt
  // already recorded abandoned. Read from the committed state, before any
  // step below changes an item.
  {
    std::set<std::string> tokens;
    for (const auto& r :
         con.query("SELECT lease_token FROM work_items WHERE state = 'running' AND lease_token IS NOT NULL"))
      tokens.insert(r.get_text("lease_token"));
    _sweep_scope_files(con, tokens);
  }

  // 1. Expired leases; a talk continuation whose scope is still locked lives on.
  auto expired = con.query(
      "SELECT id, kind, lease_token FROM work_items WHERE state = 'running' AND lease_until <= ?", {now});
  std::optional<std::set<std::string>> live;
  for (const auto& r : expired) {
    const std::string token = r.opt_text("lease_token").value_or("");
    if (r.get_text("kind") == "talk_continuation") {
      // The set of active ids is fetched at most once per recovery, and only when an expired talk
      // continuation turns up.
      if (!live) {
        auto [known, ids] = _active_ids(con);
        live.emplace(ids.begin(), ids.end());
      }
      if (live->count(token)) continue;
    }
    interrupt(con, clock, r.get_int("id"), token, "lease_expired");
  }

  // 2. Abandoned executions, proven by a left-behind, unlocked scope file:
  // of any kind whose attempt ran under a work scope (a document step, say),
  // so a killed one is re-queued at once instead of waiting out its lease.
  auto running = con.query(
      "SELECT id, lease_token FROM work_items WHERE state = 'running' AND lease_token IS NOT NULL");
  // The list is read after step 1, so items interrupted there are no longer running and do not
  // appear. Those that remain include items whose lease is still good but whose executor has died.
  for (const auto& r : running) {
    const std::string token = r.get_text("lease_token");
    AbandonedScope proof(con, token);
    if (proof.proven()) interrupt(con, clock, r.get_int("id"), token, "execution_abandoned");
  }

  // 3. Timed waits that have ended, while attempts remain.
  auto due = con.query(
      "SELECT id, max_attempts FROM work_items WHERE state = 'blocked' AND wake_at IS NOT NULL AND wake_at <= ?",
      {now});
  for (const auto& r : due) {
    const std::int64_t id = r.get_int("id");
    // An item at its limit stays blocked although its time has come. One put off through wait had
    // its count restarted at that moment, so it passes here.
    if (_attempt_count(con, id) >= r.get_int("max_attempts")) continue;
    con.exec("UPDATE work_items SET state = 'ready', waiting_reason = NULL, wake_condition = NULL, wake_at = NULL"
             " WHERE id = ? AND state = 'blocked'",
             {id});
  }

  // 4. Premise changes: duty gone, disabled or revised; dependency cancelled.
  std::vector<std::int64_t> withdrawn;
  // Running items are withdrawn as well as ready and blocked ones, since a changed duty revision
  // makes a result in progress out of date.
  for (const auto& r : con.query(std::string(
           "SELECT w.id FROM work_items w WHERE w.duty_id IS NOT NULL AND w.state IN ") + OPEN_STATES +
           " AND NOT EXISTS (SELECT 1 FROM duty_assignments a WHERE a.id = w.duty_id AND a.enabled = 1"
           " AND a.revision = w.duty_revision)"))
    withdrawn.push_back(r.get_int("id"));
  for (const auto& r : con.query(std::string(
           "SELECT w.id FROM work_items w JOIN work_items d ON d.id = w.depends_on"
           " WHERE w.depends_on IS NOT NULL AND w.state IN ") + OPEN_STATES + " AND d.state = 'cancelled'"))
    withdrawn.push_back(r.get_int("id"));
  // An id may be listed twice, for its duty and its dependency; the second cancel then matches
  // nothing. Chains unwind one link per recovery: if B depends on a cancelled A and C on B, this
  // pass cancels B and the next cancels C. Meanwhile C cannot be claimed, as B is not done.
  for (auto id : withdrawn) cancel(con, clock, id, "duty_or_dependency_changed");
}

// ------------------------------------------------------------------ enqueue

std::int64_t enqueue(Db& con, const Clock& clock, const EnqueueRequest& req) {
  // Lower numbers are claimed first, so 0 is the most urgent and 4 the least.
  if (req.priority < 0 || req.priority > 4) throw util::ValueError("Unknown work priority");
  if (req.max_attempts < 1 || req.max_attempts > 10)
    throw util::ValueError("Retry limit must be between 1 and 10");

  std::optional<ImmediateTx> tx;
  // With commit false the caller must already hold a transaction, as claim does. SQLite does not
  // allow one BEGIN inside another.
  if (req.commit) tx.emplace(con);

  // Open items of the same kind and source are cancelled when their version differs or is missing.
  // Those with the same version stay, as they already cover this state of the source.
  if (req.supersede && req.source_ref && req.source_version) {
    auto rows = con.query(std::string("SELECT id FROM work_items WHERE kind = ? AND source_ref = ? AND state IN ") +
                              OPEN_STATES + " AND (source_version IS NULL OR source_version <> ?)",
                          {req.kind, *req.source_ref, *req.source_version});
    for (const auto& r : rows) cancel(con, clock, r.get_int("id"), "source_changed");
  }
  // A new round of a duty replaces earlier rounds that are stuck, but not ones that are ready or
  // running. Leaving out the request's own key keeps a repeated enqueue from cancelling the
  // blocked item it refers to.
  if (req.duty_id) {
    auto rows = con.query("SELECT id FROM work_items WHERE duty_id = ? AND state = 'blocked' AND work_key <> ?",
                          {*req.duty_id, req.key});
    for (const auto& r : rows) cancel(con, clock, r.get_int("id"), "superseded_by_next_duty_round");
  }

  const std::string now = now_text(clock);
  con.exec(
      "INSERT INTO work_items(work_key, kind, goal, trigger, priority, payload, source_ref, source_version, due_at,"
      " ready_at, created_at, duty_id, duty_revision, depends_on, contract, resource_key, max_attempts,"
      " parent_work_id, state) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,'ready')"
      " ON CONFLICT(work_key) DO NOTHING",
      {req.key, req.kind, req.goal, req.trigger, req.priority, encode(req.payload ? *req.payload : empty_object()),
       req.source_ref, req.source_version, req.due_at, req.ready_at.value_or(now), now, req.duty_id,
       req.duty_revision, req.depends_on, encode(req.contract ? *req.contract : empty_object()), req.resource_key,
       req.max_attempts, req.parent_work_id});
  // Looked up by key rather than taken from the insert, because a duplicate key inserts nothing.
  // The caller then gets the existing item's id, with its stored fields unchanged and whatever
  // state it has, even done.
  const std::int64_t id = *con.scalar_int("SELECT id FROM work_items WHERE work_key = ?", {req.key});
  if (tx) tx->commit();
  return id;
}

void invalidate_sources(Db& con, const Clock& clock, const std::vector<std::string>& refs,
                        const std::string& reason) {
  // A source named twice is handled once. No transaction is opened here, so whether the
  // cancellations land together depends on the caller.
  std::set<std::string> seen;
  for (const auto& ref : refs) {
    if (!seen.insert(ref).second) continue;
    auto rows = con.query(std::string("SELECT id FROM work_items WHERE source_ref = ? AND state IN ")
                              .append(OPEN_STATES)
                              .append(" ORDER BY id"),
                          {ref});
    for (const auto& r : rows) cancel(con, clock, r.get_int("id"), reason);
  }
}

// ------------------------------------------------------------------ claim

std::optional<WorkItem> claim(Db& con, const Clock& clock, const ClaimRequest& req) {
  if (req.lease_seconds < 1 || req.lease_seconds > 3600)
    throw util::ValueError("Claim lease must be between 1 and 3600 seconds");

  // Takes the write lock before anything is read, so no other connection can claim the same item
  // between the selection and the update.
  ImmediateTx tx(con);
  std::optional<std::int64_t> work_id = req.work_id;
  if (req.enqueue_first) {
    // Copied so that commit can be switched off: the enqueue has to join this transaction, and the
    // claim is then narrowed to the new item in place of any work_id given.
    EnqueueRequest first = *req.enqueue_first;
    first.commit = false;
    work_id = enqueue(con, clock, first);
  }
  // Runs after the enqueue, so a new item whose duty is already disabled or revised is cancelled
  // here rather than considered below.
  recover(con, clock);
  bool any_claimed;
  {
    std::lock_guard lock(claimed_mutex);
    any_claimed = !claimed_scopes.empty();
  }
  // Comes after recover so that items it has just interrupted or cancelled count as no longer
  // running, and this process drops their locks in the same call.
  if (any_claimed) release_stale_claims(con);
  // An empty list of kinds claims nothing, unlike an absent one, which allows every kind. The
  // commit still keeps the enqueue and the recovery.
  if (req.kinds && req.kinds->empty()) {
    tx.commit();
    return std::nullopt;
  }
  const std::string now = now_text(clock);

  // Seat rule: once in five completed ordinary attempts a long-term item gets
  // a seat among the ordinary ones.
  const std::int64_t ordinary_done =
      con.scalar_int("SELECT ordinary_done FROM work_seat_count WHERE id = 1").value_or(0);
  // True at counts 4, 9, 14 and so on. The counter is only read here, so claims keep the reserve
  // order until it moves on.
  const bool reserve = ordinary_done % 5 == 4;

  // Unfiltered claims read candidates in rank order straight from the rank
  // index and take the first that passes the capability check, so nothing
  // is sorted; claims narrowed to an item or a source sort their few rows.
  const bool narrowed = work_id || req.source_ref;
  std::string sql = "SELECT w.id, w.contract FROM work_items w";
  // SQLite refuses to prepare a query whose INDEXED BY index is missing or unusable, so both
  // indexes must exist under these names and keep fitting the filters and orders below.
  if (!narrowed) sql += reserve ? " INDEXED BY idx_work_items_reserve_rank" : " INDEXED BY idx_work_items_rank";
  // An item waits while another with the same resource_key runs under a live lease. A holder whose
  // lease has expired no longer keeps the resource.
  sql += std::string(" WHERE w.state = 'ready' AND w.ready_at <= :now AND ") + PREMISE_OK +
         " AND (w.resource_key IS NULL OR NOT EXISTS (SELECT 1 FROM work_items r"
         " WHERE r.resource_key = w.resource_key AND r.state = 'running' AND r.lease_until > :now))";
  if (req.source_ref) sql += " AND w.source_ref = :source_ref";
  if (work_id) sql += " AND w.id = :work_id";
  if (req.kinds) sql += " AND w.kind IN (SELECT value FROM json_each(:kinds))";
  // Reserve order merges priorities 2, 3 and 4 into one class, oldest first, with 4 winning ties;
  // 0 and 1 still go ahead. A priority 4 item created at 09:00 beats a priority 2 item created at
  // 10:00 here, but loses to it in the ordinary order. Items without a due date sort last within a
  // priority through '9999'.
  if (reserve)
    sql += " ORDER BY CASE WHEN w.priority >= 2 THEN 2 ELSE w.priority END,"
           " CASE WHEN w.priority >= 2 THEN w.created_at ELSE COALESCE(w.due_at, '9999') END,"
           " CASE WHEN w.priority >= 2 THEN (CASE WHEN w.priority = 4 THEN 0 ELSE 1 END) ELSE w.created_at END,"
           " w.id";
  else
    sql += " ORDER BY w.priority, COALESCE(w.due_at, '9999'), w.created_at, w.id";

  auto stmt = con.prepare(sql);
  stmt.bind("now", now);
  if (req.source_ref) stmt.bind("source_ref", *req.source_ref);
  if (work_id) stmt.bind("work_id", *work_id);
  if (req.kinds) stmt.bind("kinds", util::compact_json(ordered_json(*req.kinds)));

  std::optional<std::int64_t> chosen_id;
  while (stmt.step()) {
    const std::int64_t candidate = stmt.get_int(0);
    if (req.capabilities) {
      const auto contract = decode_object(stmt.is_null(1) ? std::nullopt : std::optional(stmt.get_text(1)));
      auto it = contract.find("capabilities");
      // A contract without capabilities, or with null, suits any executor. Otherwise every listed
      // name must be offered: ["a", "b"] against an offer of ["a"] is passed over. A value that is
      // not an array, or a list holding a non-string, never matches, while an empty array does.
      if (it != contract.end() && !it->is_null()) {
        bool subset = it->is_array();
        if (subset) {
          for (const auto& c : *it) {
            if (!c.is_string() ||
                std::find(req.capabilities->begin(), req.capabilities->end(), c.get<std::string>()) ==
                    req.capabilities->end()) {
              subset = false;
              break;
            }
          }
        }
        if (!subset) continue;
      }
    }
    chosen_id = candidate;
    break;
  }
  // Closes the read cursor before the statements below change the table it walks.
  stmt.reset();
  std::optional<WorkItem> chosen;
  // Loaded before the update, so the returned copy still shows the item as ready with its earlier
  // lease fields. Of the claim's own data, only attempt_id is added to it.
  if (chosen_id) chosen = load_item(con, *chosen_id);
  if (!chosen) {
    tx.commit();
    return std::nullopt;
  }

  // The scope file is locked before the claim commits: a kill between the two
  // leaves a file without a claim, which the next recovery sweeps, never a
  // running item that nothing proves alive or dead.
  chosen->attempt_id = new_attempt_id();
  std::unique_ptr<WorkActivityScope> scope;
  if (req.scope_file) scope = std::make_unique<WorkActivityScope>(con, chosen->attempt_id);
  con.exec("UPDATE work_items SET state = 'running', lease_token = ?, lease_until = ? WHERE id = ? AND state = 'ready'",
           {chosen->attempt_id, later_text(clock, req.lease_seconds), chosen->id});
  // The parent is the attempt whose context is open on this thread for this database, and is null
  // otherwise, so work claimed from inside other work can be traced back.
  con.exec("INSERT INTO work_attempts(id, work_id, executor, started_at, parent_attempt_id) VALUES(?,?,?,?,?)",
           {chosen->attempt_id, chosen->id, req.executor, now, current_attempt_id(con)});
  if (claim_seam) claim_seam("locked", chosen->attempt_id);
  tx.commit();
  // Stored only once the claim is committed. If the commit throws, the local pointer destroys the
  // scope on the way out and nothing stays in the map.
  if (scope && scope->has_file()) {
    std::lock_guard lock(claimed_mutex);
    claimed_scopes[chosen->attempt_id] = ClaimedScope{con.filename(), std::move(scope)};
  }
  if (claim_seam) claim_seam("committed", chosen->attempt_id);
  return chosen;
}

// ------------------------------------------------------------------ finish, retry

bool finish(Db& con, const Clock& clock, const WorkItem& attempt, const FinishOptions& opts) {
  static const std::set<std::string> outcomes = {"done", "ready", "blocked", "cancelled"};
  if (!outcomes.count(opts.outcome)) throw util::ValueError("Unknown work outcome");
  const ordered_json& result = opts.result ? *opts.result : empty_object();

  std::optional<std::string> waiting_reason = opts.waiting_reason, wake_condition = opts.wake_condition;
  if (opts.outcome == "blocked") {
    // The reason falls back step by step: the option, the result's "reason", its "status", then
    // "needs_review". A result of {"status": "timeout"} alone gives "timeout".
    if (!waiting_reason)
      waiting_reason = truthy_text(result, "reason")
                           .value_or(truthy_text(result, "status").value_or("needs_review"));
    // The condition is what wake matches on, while recover looks only at wake_at. An item blocked
    // without a time therefore stays put until it is woken or cancelled.
    if (!wake_condition) wake_condition = opts.wake_at ? "retry_at" : "source_or_configuration_changed";
  }

  ImmediateTx tx(con);
  const std::string now = now_text(clock);
  // The validator runs with the write lock held, so other connections cannot change the database
  // between its answer and the commit. On refusal the item is cancelled only if this attempt still
  // owns it.
  if (opts.validator && !opts.validator()) {
    auto still = con.scalar_int("SELECT 1 FROM work_items WHERE id = ? AND state = 'running' AND lease_token = ?",
                                {attempt.id, attempt.attempt_id});
    if (still) cancel(con, clock, attempt.id, "source_changed_during_inspection");
    tx.commit();
    take_claimed(attempt.attempt_id);
    return false;
  }

  const std::string encoded = encode(result);
  // The result counts only while the attempt holds an unexpired lease and the item's dependency
  // and duty still stand. Otherwise no row changes, neither the duty nor the attempt is touched,
  // and the caller gets false.
  const std::int64_t changed = con.exec(
      std::string("UPDATE work_items AS w SET state = ?, result = ?, lease_token = NULL, lease_until = NULL,"
                  " waiting_reason = ?, wake_condition = ?, wake_at = ? WHERE w.id = ? AND w.state = 'running'"
                  " AND w.lease_token = ? AND w.lease_until > ? AND ") + PREMISE_OK,
      {opts.outcome, encoded, waiting_reason, wake_condition, opts.wake_at, attempt.id, attempt.attempt_id, now});
  if (changed > 0) {
    // The revision in the WHERE clause limits the update to the revision of the duty that this
    // item was created for.
    if (opts.duty_next_due && attempt.duty_id)
      con.exec("UPDATE duty_assignments SET last_outcome = ?, last_checked = ?, next_due = ? WHERE id = ? AND revision = ?",
               {encoded, now, *opts.duty_next_due, *attempt.duty_id, attempt.duty_revision});
    con.exec("UPDATE work_attempts SET finished_at = ?, outcome = ?, result = ? WHERE id = ?",
             {now, opts.outcome, encoded, attempt.attempt_id});
    if (opts.restart_attempts) {
      // Read again from the table rather than from the caller's copy, so that contract changes
      // made since the claim are kept.
      auto contract = decode_object(con.scalar_text("SELECT contract FROM work_items WHERE id = ?", {attempt.id}));
      // Marks this attempt's own rowid, so it and all earlier ones drop out of the retry count.
      contract["retry_after_attempt"] =
          con.scalar_int("SELECT rowid FROM work_attempts WHERE id = ?", {attempt.attempt_id}).value_or(0);
      con.exec("UPDATE work_items SET contract = ? WHERE id = ?", {encode(contract), attempt.id});
    }
  }
  tx.commit();
  take_claimed(attempt.attempt_id);   // the file its claim or its kept scope still holds
  return changed > 0;
}

bool retry(Db& con, const Clock& clock, const WorkItem& attempt, const ordered_json& result, int delay_seconds) {
  // The running attempt is included, so a first failure gives 1.
  const std::int64_t n = _attempt_count(con, attempt.id);
  const bool exhausted = n >= attempt.max_attempts;
  FinishOptions opts;
  opts.outcome = "blocked";
  opts.result = &result;
  // No wake_at is set, so the timed step of recover never picks the item up; waking it by its
  // condition gives it a new budget.
  if (exhausted) {
    opts.waiting_reason = "retry_limit";
    opts.wake_condition = "source_or_configuration_changed";
  } else {
    // The wait doubles with each counted attempt up to an hour. A delay of 30 gives 30, 60 and 120
    // seconds for attempts 1 to 3, and attempt 8 would need 3840 and gets 3600. A delay of zero or
    // less counts as one second.
    const long long base = std::max(1, delay_seconds);
    // Capping the exponent at 20 keeps the product within long long for any int delay; the
    // one-hour limit applies afterwards.
    const std::int64_t exponent = std::clamp<std::int64_t>(n - 1, 0, 20);
    const long long wait = std::min<long long>(3600, base * (1LL << exponent));
    opts.waiting_reason = truthy_text(result, "reason").value_or("transient_failure");
    opts.wake_condition = "retry_at";
    opts.wake_at = later_text(clock, wait);
  }
  return finish(con, clock, attempt, opts);
}

bool wait(Db& con, const Clock& clock, const WorkItem& attempt, const ordered_json& result, int delay_seconds) {
  // Counts every attempt ever made, not just those after the marker, because each wait moves the
  // marker. The back-off thus keeps growing: with a delay of 10, the third attempt waits 40
  // seconds.
  const std::int64_t n =
      con.scalar_int("SELECT COUNT(*) FROM work_attempts WHERE work_id = ?", {attempt.id}).value_or(1);
  const long long base = std::max(1, delay_seconds);
  const std::int64_t exponent = std::clamp<std::int64_t>(n - 1, 0, 20);
  FinishOptions opts;
  opts.outcome = "blocked";
  opts.result = &result;
  opts.waiting_reason = truthy_text(result, "reason").value_or("transient_failure");
  opts.wake_condition = "retry_at";
  opts.wake_at = later_text(clock, std::min<long long>(3600, base * (1LL << exponent)));
  // The attempt does not use up the retry budget, so unlike retry this path never ends in
  // "retry_limit".
  opts.restart_attempts = true;
  return finish(con, clock, attempt, opts);
}

int wake(Db& con, const Clock& clock, const std::string& condition, const std::optional<std::string>& source_ref,
         const std::optional<std::string>& reason) {
  ImmediateTx tx(con);
  std::vector<Row> rows =
      source_ref ? con.query("SELECT id FROM work_items WHERE state = 'blocked' AND wake_condition = ? AND source_ref = ?"
                             " ORDER BY id",
                             {condition, *source_ref})
                 : con.query("SELECT id FROM work_items WHERE state = 'blocked' AND wake_condition = ? ORDER BY id",
                             {condition});
  // Items blocked at their retry limit carry the condition "source_or_configuration_changed", so
  // waking by that condition also frees them. Without a reason, the condition itself is recorded
  // as the cause.
  for (const auto& r : rows) wake_row(con, clock, r.get_int("id"), reason.value_or(condition));
  tx.commit();
  return static_cast<int>(rows.size());
}

bool heartbeat(Db& con, const Clock& clock, const WorkItem& attempt, int seconds) {
  if (seconds < 1 || seconds > 3600) throw util::ValueError("Heartbeat must be between 1 and 3600 seconds");
  ImmediateTx tx(con);
  // The new end is counted from now, not added to the old one, so a short heartbeat can also
  // shorten a lease. An expired lease is not revived, even if no recovery has taken it yet; false
  // tells the executor it has lost the item.
  const std::int64_t changed =
      con.exec("UPDATE work_items SET lease_until = ? WHERE id = ? AND state = 'running' AND lease_token = ?"
               " AND lease_until > ?",
               {later_text(clock, seconds), attempt.id, attempt.attempt_id, now_text(clock)});
  tx.commit();
  return changed > 0;
}

// ------------------------------------------------------------------ scope

WorkContext::WorkContext(Db& con, const WorkItem& attempt) : WorkContext(con, attempt.attempt_id) {}

// A context must be destroyed on the thread that created it, because its entry lives in that
// thread's stack.
WorkContext::WorkContext(Db& con, const std::string& attempt_id) {
  const std::string file = con.filename();
  depth_ = t_scopes.size();
  t_scopes.push_back(ScopeEntry{file, file.empty() ? static_cast<const void*>(&con) : nullptr, attempt_id});
  try {
    lock_ = take_claimed(attempt_id);   // the file its claim locked
    if (!lock_) lock_ = std::make_unique<WorkActivityScope>(con, attempt_id);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the entry pushed above has to be
    // removed by hand or it would remain the thread's current attempt.
    t_scopes.resize(depth_);
    throw;
  }
}

WorkContext::~WorkContext() {
  // With keep_file_ set, the lock goes back to the map instead of being released, so the attempt
  // still counts as alive until finish or another context takes it.
  if (keep_file_ && lock_ && lock_->has_file() && t_scopes.size() > depth_) {
    // A reference into the stack, so it has to be used before the resize below removes the entry.
    const ScopeEntry& mine = t_scopes[depth_];
    std::lock_guard lock(claimed_mutex);
    claimed_scopes[mine.attempt_id] = ClaimedScope{mine.file, std::move(lock_)};
  }
  lock_.reset();
  // Cuts the stack back to its size before this context, which also drops entries nested above it.
  if (t_scopes.size() > depth_) t_scopes.resize(depth_);
}

std::optional<std::string> current_attempt_id(const Db* con) {
  // Only the innermost context is considered. If it belongs to another database the answer is
  // none, even when an outer one would match.
  if (!con || t_scopes.empty()) return std::nullopt;
  const auto& top = t_scopes.back();
  if (!same_database(top, *con)) return std::nullopt;
  return top.attempt_id;
}

void link_call(Db& con, std::int64_t call_id) {
  auto attempt = current_attempt_id(con);
  // A call made outside any attempt stays unlinked, and activity then shows it with null work
  // fields.
  if (!attempt) return;
  con.exec("INSERT INTO work_model_calls(call_id, attempt_id) VALUES(?, ?)", {call_id, *attempt});
}

bool current_valid(Db& con, const Clock& clock) {
  auto attempt = current_attempt_id(con);
  // Code running outside an attempt has no lease to lose and counts as valid. Inside one, the test
  // is the same as in finish: a live lease under this token and an intact premise.
  if (!attempt) return true;
  return con
      .scalar_int(std::string("SELECT 1 FROM work_items w WHERE w.lease_token = ? AND w.state = 'running'"
                              " AND w.lease_until > ? AND ") + PREMISE_OK,
                  {*attempt, now_text(clock)})
      .has_value();
}

PublicationGuard::PublicationGuard(Db& con, const Clock& clock)
    : con_(con), exceptions_(std::uncaught_exceptions()) {
  if (!current_attempt_id(con)) return;
  // The transaction opens before the check, so no other connection can take the lease or change
  // the duty between the check and the guard's commit.
  con.begin_immediate();
  opened_ = true;
  try {
    valid_ = current_valid(con, clock);
  } catch (...) {
    // As the constructor is about to fail, the destructor will not run, and the transaction would
    // otherwise stay open on the connection.
    con.rollback();
    throw;
  }
}

PublicationGuard::~PublicationGuard() {
  if (!opened_) return;
  try {
    // Comparing with the count at construction detects only exceptions thrown since then: a guard
    // built while one is in flight still commits at 1 and rolls back at 2. On a normal exit it
    // commits whatever valid_ holds, so the code using the guard must check validity before it
    // writes.
    if (std::uncaught_exceptions() > exceptions_) con_.rollback();
    else con_.commit();
  } catch (...) {
    // An exception leaving a destructor ends the program, so a failed commit falls back to a
    // rollback, and a failure there is swallowed too.
    try {
      con_.rollback();
    } catch (...) {
    }
  }
}

// ------------------------------------------------------------------ activity

ordered_json activity(Db& con, int limit, std::optional<std::int64_t> before) {
  // A limit of 0 or less becomes 1 and 1000 becomes 200, so a full page always has a last row to
  // page from.
  limit = std::clamp(limit, 1, 200);
  // Joining on the lowest link rowid gives one row per call even when a call is linked more than
  // once, so repeated links cannot use up the limit. Left joins keep calls that have no link.
  std::string calls_sql =
      "SELECT c.*, a.id AS attempt_id, a.executor AS executor, a.outcome AS work_outcome, a.result AS work_result,"
      " w.kind AS kind, w.goal AS goal, w.trigger AS trigger, w.source_ref AS source_ref,"
      " w.source_version AS source_version, w.duty_id AS duty_id"
      " FROM llm_calls c"
      " LEFT JOIN work_model_calls m ON m.rowid = (SELECT MIN(rowid) FROM work_model_calls WHERE call_id = c.id)"
      " LEFT JOIN work_attempts a ON a.id = m.attempt_id"
      " LEFT JOIN work_items w ON w.id = a.work_id";
  std::vector<Param> params;
  if (before) {
    // Pages by id rather than by offset, so calls added in the meantime do not shift older pages.
    // The attempts list below ignores this and returns the newest ones each time.
    calls_sql += " WHERE c.id < ?";
    params.emplace_back(*before);
  }
  calls_sql += " ORDER BY c.id DESC LIMIT ?";
  params.emplace_back(limit);
  ordered_json calls = ordered_json::array();
  for (const auto& r : con.query(calls_sql, params)) calls.push_back(row_json(r));

  ordered_json attempts = ordered_json::array();
  for (const auto& r : con.query(
           "SELECT a.*, w.goal AS goal, w.trigger AS trigger, w.source_ref AS source_ref, w.kind AS kind,"
           " w.state AS state, w.waiting_reason AS waiting_reason, w.wake_condition AS wake_condition,"
           " w.wake_at AS wake_at, w.contract AS contract"
           " FROM work_attempts a LEFT JOIN work_items w ON w.id = a.work_id"
           " ORDER BY a.started_at DESC, a.rowid DESC LIMIT ?",
           {limit}))
    attempts.push_back(row_json(r));

  ordered_json out = ordered_json::object();
  const bool full = static_cast<int>(calls.size()) == limit;
  out["calls"] = calls;
  out["attempts"] = attempts;
  // A short page means the end and gives null. If exactly 50 calls remain at a limit of 50, the
  // page is full and gives its lowest id, and the next request returns no calls and null.
  out["next_before"] = full ? calls.back()["id"] : ordered_json(nullptr);
  ordered_json names = ordered_json::array();
  for (auto p : PRIORITIES) names.push_back(std::string(p));
  out["priorities"] = names;
  out["legacy_note"] = "Unlinked historical calls have no recorded trigger or downstream outcome.";
  return out;
}

}  // namespace kavio::work
