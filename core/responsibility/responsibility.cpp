/*
 * Keeps the cases in the responsibilities table moving between open and terminal states, and logs
 * what happened to them in agent_steps. open_case reuses a row of the same source, revives the row
 * with the same source revision, or inserts a new one; the later calls move that row on by id or
 * by source node. Calls that commit take SQLite's write lock before they read what they will
 * change, and roll back when anything throws. Optional columns are looked up on each write that
 * may set them, so the SQL is built in pieces whose placeholders must stay in step with the
 * parameter list. Outside the database the only shared state is the wording screen, held under a
 * mutex.
 */
#include "responsibility/responsibility.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "privacy/text.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/seams.hpp"

namespace kavio::responsibility {

using nlohmann::ordered_json;

// Closed list that open_case checks before it touches the database; a new operation has to be
// added here or it is refused with a ValueError.
const std::vector<std::string>& OPERATIONS() {
  static const std::vector<std::string> v = {"ask", "reply", "prepare", "adapt_plan", "investigate", "propose_action"};
  return v;
}
// Several SQL statements below spell these states out again as literals, so a state added here
// must be added there too.
const std::vector<std::string>& OPEN_STATES() {
  static const std::vector<std::string> v = {"pending", "working", "waiting_owner", "waiting_action", "waiting_evidence"};
  return v;
}
// Terminal does not mean final: open_case can set a blocked case back to pending, and it revives a
// row in any state when the source revision matches exactly.
const std::vector<std::string>& TERMINAL_STATES() {
  static const std::vector<std::string> v = {"done", "blocked", "cancelled"};
  return v;
}
// record_observation maps the same four words to states in its own if chain, so the two must
// change together.
const std::vector<std::string>& OUTCOMES() {
  static const std::vector<std::string> v = {"done", "retry", "blocked", "unknown"};
  return v;
}
// open_case refuses any other wake condition; leaving it unset is allowed.
const std::vector<std::string>& WAKE_CONDITIONS() {
  static const std::vector<std::string> v = {"reply", "owner_answer", "source_changed"};
  return v;
}

namespace {

bool among(const std::vector<std::string>& set, const std::string& v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

std::string stored(const ordered_json& v) { return util::readable_json(v); }

// Reads a JSON column without ever failing: a missing column, null, malformed text or the wrong
// JSON type all give an empty object or array, as want_object asks. Callers can therefore add to
// the value or iterate over it without a type check.
ordered_json decode(const store::Row& row, const char* col, bool want_object) {
  const std::string text = row.has(col) ? row.opt_text(col).value_or("") : "";
  // Most stored lists and payloads are empty: no parser for those.
  if (text.empty() || text == "{}" || text == "[]") return want_object ? ordered_json::object() : ordered_json::array();
  // With exceptions turned off, the parser returns a discarded value for bad text, which the
  // checks below turn into the empty default.
  ordered_json v = ordered_json::parse(text, nullptr, false);
  if (want_object) return !v.is_discarded() && v.is_object() ? v : ordered_json::object();
  return !v.is_discarded() && v.is_array() ? v : ordered_json::array();
}

// Unlike decode, this keeps what it cannot parse: the text "sent by hand" comes back as a JSON
// string and "[1]" as an array. Callers that need an object must test the type themselves.
ordered_json decode_result(const std::string& text) {
  if (text.empty()) return ordered_json(text);   // not JSON: kept as the text
  if (text == "{}") return ordered_json::object();
  ordered_json v = ordered_json::parse(text, nullptr, false);
  return v.is_discarded() ? ordered_json(text) : v;
}

// Text comes back as it is and an integer as its digits, so 12 gives "12". A missing column or any
// other kind of value gives "", which makes null and empty text look the same to the caller.
std::string text_of(const store::Row& row, const char* col) {
  if (!row.has(col)) return "";
  const auto& v = row[col];
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  if (std::holds_alternative<std::int64_t>(v)) return std::to_string(std::get<std::int64_t>(v));
  return "";
}

ordered_json list_json(const std::vector<std::string>& items) {
  ordered_json a = ordered_json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// Columns added by later scripts; an older database is still written.
struct Shape {
  // True only when all four columns exist, so code that sees it set may name any of them in SQL.
  bool rating = false;   // priority, due_at, wake_condition, revisits
  bool showable = false;
};
// Asks the database itself for the column names. The writers below call it inside their
// transaction, so the columns cannot change between this check and the statement built from it.
Shape shape_of(store::Db& con) {
  Shape s;
  std::set<std::string> cols;
  for (const auto& r : con.query("SELECT name FROM pragma_table_info('responsibilities')")) cols.insert(r.get_text("name"));
  s.rating = cols.count("priority") && cols.count("due_at") && cols.count("wake_condition") && cols.count("revisits");
  s.showable = cols.count("showable") > 0;
  return s;
}

// Runs fn under the write lock (BEGIN IMMEDIATE unless the caller holds a
// transaction) and commits; any failure rolls back and is raised again.
template <class F>
auto write(store::Db& con, F&& fn) {
  // A transaction the caller already had open is ended here as well, by the commit or by the
  // rollback. Callers that must keep theirs open need the commit = false paths instead.
  if (!con.in_transaction()) con.begin_immediate();
  try {
    // A void result cannot be held in a variable across the commit, so that case needs its own
    // branch.
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      con.commit();
    } else {
      // The result is held until the commit succeeds; if the commit throws, the caller gets the
      // exception and not an id that was never stored.
      auto r = fn();
      con.commit();
      return r;
    }
  } catch (...) {
    con.rollback();
    throw;
  }
}

std::string cut_detail(const std::string& detail) { return privacy::cut_chars(detail, MAX_DETAIL_CHARS); }

// Negative minutes count as zero, so -5 gives the present time and never a wake-up in the past.
std::string plus_minutes(const util::Clock& clock, int minutes) {
  return util::iso_utc(clock.now() + std::chrono::minutes(std::max(0, minutes)));
}

// Steps are numbered per case from 1: with no steps MAX is null, COALESCE makes it 0 and the first
// seq is 1; after 7 comes 8. Reading the maximum and inserting are two statements, so the caller
// must hold the write lock across both. It neither opens nor commits a transaction.
void append_step(store::Db& con, const std::string& now, std::int64_t case_id, const std::string& tool,
                 const ordered_json& arguments, const ordered_json& result) {
  const std::int64_t seq =
      con.scalar_int("SELECT COALESCE(MAX(seq), 0) + 1 FROM agent_steps WHERE responsibility_id = ?", {case_id})
          .value_or(1);
  con.exec("INSERT INTO agent_steps (responsibility_id, seq, created_at, tool, arguments, result)"
           " VALUES (?, ?, ?, ?, ?, ?)",
           {case_id, seq, now, tool, stored(arguments), stored(result)});
}

// Called before any transaction is opened, so a bad step is refused with nothing to undo.
void check_step(const std::string& tool, const ordered_json& arguments, const ordered_json& result) {
  if (tool.empty()) throw util::ValueError("step tool must be non-empty text");
  if (!arguments.is_object() || !result.is_object())
    throw util::ValueError("step arguments and result must be objects");
}

// The optional rating columns of an update: SET fragments and their values.
void rating_sets(const OpenCase& c, std::string& sql, std::vector<store::Param>& params) {
  if (c.priority) {
    sql += ", priority = ?";
    params.emplace_back(*c.priority);
  }
  if (c.due_at) {
    sql += ", due_at = ?";
    params.emplace_back(*c.due_at);
  }
  if (c.wake_condition) {
    sql += ", wake_condition = ?";
    params.emplace_back(*c.wake_condition);
  }
}

}  // namespace

bool is_open_state(const std::string& state) { return among(OPEN_STATES(), state); }

// Copies every column under its own name, then replaces the JSON text columns with parsed values.
// Damaged lists and payloads become empty, while a result that is not JSON stays as text.
ordered_json as_dict(const store::Row& row) {
  ordered_json out = ordered_json::object();
  // An ordered_json object keeps its members in a vector, so reserving once avoids moving them as
  // columns are added.
  out.get_ref<ordered_json::object_t&>().reserve(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) out[row.names()[i]] = store::value_json(row[i]);
  if (row.has("operation_payload")) out["operation_payload"] = decode(row, "operation_payload", true);
  for (const char* col : {"evidence", "goal_refs", "correction"}) {
    if (row.has(col)) out[col] = decode(row, col, false);
  }
  if (row.has("result")) out["result"] = decode_result(text_of(row, "result"));
  return out;
}

// No row gives JSON null, not an empty object.
ordered_json as_dict(const std::optional<store::Row>& row) { return row ? as_dict(*row) : ordered_json(); }

std::optional<ordered_json> get(store::Db& con, std::int64_t id) {
  auto row = con.query_one("SELECT * FROM responsibilities WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return as_dict(*row);
}

namespace {
std::mutex& screen_mutex() {
  static std::mutex m;
  return m;
}
WordingScreen& screen_slot() {
  static WordingScreen s;
  return s;
}
// Returns a copy taken under the lock, so the screen itself runs unlocked and may be slow, or even
// call set_wording_screen, without a deadlock.
WordingScreen wording_screen() {
  std::lock_guard lock(screen_mutex());
  return screen_slot();
}
}  // namespace

// Replaces the screen for later calls; an open_case that already took its copy finishes with the
// old one. An empty function removes the screen.
void set_wording_screen(WordingScreen screen) {
  std::lock_guard lock(screen_mutex());
  screen_slot() = std::move(screen);
}
KAVIO_SEAM("responsibility.wording_screen", screen_slot());

bool wording_screen_wired() { return static_cast<bool>(wording_screen()); }

namespace {

// Copies an old guard only if it is an object and the new payload lacks that key. With old
// {"deadline_watch": {...}} and new {}, the guard is carried over; if new has its own
// deadline_watch, that one wins. The contains test must come before old_payload[key], because
// reading a missing key from a const JSON object is undefined.
ordered_json keep_first_guards(const ordered_json& old_payload, ordered_json payload) {
  if (!old_payload.is_object()) return payload;
  // A duty tells its own cases, and the dates it already prepared, by these
  // guards: a row revived by another opener must not lose one and be taken
  // for new work. A guard the reviver gives itself (the duty's own moved
  // date) stands.
  for (const char* key : {"meeting_brief", "deadline_watch", "social_attention", "selected_goal_step"})
    if (!payload.contains(key) && old_payload.contains(key) && old_payload[key].is_object())
      payload[key] = old_payload[key];
  return payload;
}

}  // namespace

// Validates and serialises first, then works under the write lock through three choices: refresh a
// reusable row of the source, revive the row with exactly this source time and revision, or
// insert. The first match returns its id, so the id may belong to an older case whose contents
// have just been replaced.
std::int64_t open_case(store::Db& con, const util::Clock& clock, const OpenCase& c) {
  if (!among(OPERATIONS(), c.operation)) throw util::ValueError("unknown responsibility operation: " + c.operation);
  if (c.priority && (*c.priority < 0 || *c.priority > 4)) throw util::ValueError("priority must be 0 to 4");
  if (c.wake_condition && !among(WAKE_CONDITIONS(), *c.wake_condition))
    throw util::ValueError("unknown wake condition: " + *c.wake_condition);
  // One copy serves both checks, so a screen swapped in between cannot judge the judgment and the
  // rationale by different rules.
  const WordingScreen screen = wording_screen();
  // A hit on either text gives 0. With no screen set, the value is 1.
  const int showable = screen && (screen(c.judgment) || screen(c.rationale)) ? 0 : 1;
  const ordered_json payload = c.operation_payload && c.operation_payload->is_object() ? *c.operation_payload
                                                                                       : ordered_json::object();
  // Serialising before the lock is taken keeps the transaction short, and a failure here leaves
  // nothing to roll back.
  const std::string payload_text = stored(payload), evidence_text = stored(list_json(c.evidence)),
                    goals_text = stored(list_json(c.goal_refs));
  const bool self_adjustment = c.source_reason == "self_adjustment";
  return write(con, [&]() -> std::int64_t {
    const Shape shape = shape_of(con);
    const std::string now = util::iso_utc(clock.now());
    // A self adjustment neither takes over nor cancels the source's other cases; it goes straight
    // to the exact match below.
    if (!self_adjustment) {
      // Rows with a work_key or a linked action are left out, and so is waiting_action, so work
      // already tied to those is not overwritten. A blocked case does qualify. If several rows
      // match, a pending one comes first, then the highest id.
      auto cand = con.query_one(
          "SELECT * FROM responsibilities WHERE source_node_id = ? AND work_key IS NULL AND action_id IS NULL"
          " AND state IN ('pending', 'working', 'waiting_owner', 'waiting_evidence', 'blocked')"
          " ORDER BY state = 'pending' DESC, id DESC LIMIT 1",
          {c.source_node_id});
      if (cand) {
        const std::int64_t id = cand->get_int("id");
        ordered_json old_result = decode_result(text_of(*cand, "result"));
        // A result that was plain text, including the empty one, goes into the step as an empty
        // object.
        if (old_result.is_string()) old_result = ordered_json::object();
        ordered_json kept = ordered_json::object();
        kept["judgment"] = text_of(*cand, "judgment");
        kept["rationale"] = text_of(*cand, "rationale");
        kept["evidence"] = decode(*cand, "evidence", false);
        kept["result"] = old_result;
        // The update below clears the gap, followup, revision and observation columns and
        // overwrites the source pair. This step is where their old values remain, so it has to be
        // built from the row as read before the update.
        for (const char* col : {"gap_id", "followup_id", "revision_id", "observed_at", "source_changed_at", "source_revision"})
          kept[col] = store::value_json((*cand)[col]);
        ordered_json args = ordered_json::object();
        args["source_changed_at"] = c.source_changed_at;
        args["source_revision"] = c.source_revision;
        // Written in the same transaction as the update, so a case is never overwritten without
        // its earlier judgment being logged.
        append_step(con, now, id, "reconsider", args, kept);
        // Both the time and the revision must match. A case at revision 3 opened again with
        // revision 3 and the same time can add one revisit; revision 4 sets the count back to 0.
        const bool same_pair = text_of(*cand, "source_changed_at") == c.source_changed_at &&
                               cand->get_int("source_revision") == c.source_revision;
        std::string sql =
            "UPDATE responsibilities SET updated_at = ?, source_changed_at = ?, source_revision = ?,"
            " source_reason = ?, judgment = ?, rationale = ?, operation = ?, operation_payload = ?, evidence = ?,"
            " goal_refs = ?, state = 'pending', next_wakeup = ?, gap_id = NULL, followup_id = NULL,"
            " revision_id = NULL, observed_at = NULL, attempt_count = attempt_count + 1";
        // These values follow the order of the question marks above. Optional fragments then add
        // their own, and the id for the WHERE clause must come last.
        std::vector<store::Param> params = {now,         c.source_changed_at, c.source_revision, c.source_reason,
                                            c.judgment,  c.rationale,         c.operation,       payload_text,
                                            evidence_text, goals_text,        c.next_wakeup};
        // A reused case keeps its agenda link when the opener names none.
        if (c.agenda_id) {
          sql += ", agenda_id = ?";
          params.emplace_back(*c.agenda_id);
        }
        if (shape.rating) {
          if (!same_pair) sql += ", revisits = 0";
          else if (c.counts_revisit) sql += ", revisits = revisits + 1";
          rating_sets(c, sql, params);
        }
        if (shape.showable) {
          sql += ", showable = ?";
          params.emplace_back(showable);
        }
        sql += " WHERE id = ?";
        params.emplace_back(id);
        con.exec(sql, params);
        return id;
      }
      // Reached only when no reusable row was found, so what it can cancel has a work_key or is in
      // waiting_action. Rows linked to an action are left alone, as are rows with this same source
      // time and revision, which the next query may revive.
      con.exec(
          "UPDATE responsibilities SET state = 'cancelled', result = ?, updated_at = ?"
          " WHERE source_node_id = ? AND action_id IS NULL"
          " AND state IN ('pending', 'working', 'waiting_owner', 'waiting_action', 'waiting_evidence')"
          " AND NOT (source_changed_at = ? AND source_revision = ?)",
          {stored(ordered_json{{"reason", "superseded_by_new_evidence"}}), now, c.source_node_id, c.source_changed_at,
           c.source_revision});
    }
    // State is not tested, so a done or cancelled case with this source time and revision is found
    // too and goes back to pending with its result emptied, instead of a second row being inserted
    // for the same evidence.
    auto exact_row = con.query_one(
        "SELECT id, operation_payload FROM responsibilities WHERE source_node_id = ? AND source_changed_at = ?"
        " AND source_revision = ?",
        {c.source_node_id, c.source_changed_at, c.source_revision});
    if (exact_row) {
      const std::int64_t exact = exact_row->get_int("id");
      // The new payload replaces the old one except for the guards, which have to be read from the
      // stored row before the update.
      const std::string revived_payload =
          stored(keep_first_guards(decode(*exact_row, "operation_payload", true), payload));
      std::string sql =
          "UPDATE responsibilities SET updated_at = ?, source_reason = ?, judgment = ?, rationale = ?,"
          " operation = ?, operation_payload = ?, evidence = ?, goal_refs = ?, agenda_id = ?, next_wakeup = ?,"
          " state = 'pending', result = '', attempt_count = attempt_count + 1";
      std::vector<store::Param> params = {now,           c.source_reason, c.judgment,  c.rationale, c.operation,
                                          revived_payload, evidence_text, goals_text,  c.agenda_id, c.next_wakeup};
      if (shape.rating) {
        if (c.counts_revisit) sql += ", revisits = revisits + 1";
        rating_sets(c, sql, params);
      }
      if (shape.showable) {
        sql += ", showable = ?";
        params.emplace_back(showable);
      }
      sql += " WHERE id = ?";
      params.emplace_back(exact);
      con.exec(sql, params);
      return exact;
    }
    // Columns, marks and params grow together; 'pending' is a literal among the marks, so there is
    // one parameter fewer than there are columns. revisits is not named, so a new row starts with
    // the column's default.
    std::string cols =
        "created_at, updated_at, source_node_id, source_changed_at, source_revision, source_reason, judgment,"
        " rationale, operation, operation_payload, state, evidence, goal_refs, agenda_id, next_wakeup";
    std::string marks = "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', ?, ?, ?, ?";
    std::vector<store::Param> params = {now,           now,          c.source_node_id, c.source_changed_at,
                                        c.source_revision, c.source_reason, c.judgment, c.rationale,
                                        c.operation,   payload_text, evidence_text,    goals_text,
                                        c.agenda_id,   c.next_wakeup};
    if (shape.rating) {
      cols += ", priority, due_at, wake_condition";
      marks += ", ?, ?, ?";
      params.emplace_back(c.priority);
      params.emplace_back(c.due_at);
      params.emplace_back(c.wake_condition);
    }
    if (shape.showable) {
      cols += ", showable";
      marks += ", ?";
      params.emplace_back(showable);
    }
    con.exec("INSERT INTO responsibilities (" + cols + ") VALUES (" + marks + ")", params);
    return con.last_insert_rowid();
  });
}

// Sets the state without looking at the present one, so any order of states is accepted and an
// unknown id changes nothing. result and next_wakeup are overwritten even if t leaves them unset:
// a caller that wants to keep them must pass them again.
void transition(store::Db& con, const util::Clock& clock, std::int64_t id, const std::string& state,
                const Transition& t) {
  if (!among(OPEN_STATES(), state) && !among(TERMINAL_STATES(), state))
    throw util::ValueError("unknown responsibility state: " + state);
  std::string result;
  // Objects and arrays are stored as JSON and a string as its bare text, without quotes. A missing
  // or null result is stored as empty text.
  if (t.result) {
    if (t.result->is_object() || t.result->is_array()) result = stored(*t.result);
    else if (t.result->is_string()) result = t.result->get<std::string>();
    else if (!t.result->is_null()) result = util::readable_json(*t.result);
  }
  write(con, [&] {
    std::string sql = "UPDATE responsibilities SET state = ?, result = ?, next_wakeup = ?, updated_at = ?";
    std::vector<store::Param> params = {state, result, t.next_wakeup, util::iso_utc(clock.now())};
    // Link columns differ from result and next_wakeup: an unset one keeps its stored value, so a
    // link can be added or changed here but not cleared. The names come from this fixed list,
    // which is why they can be joined into the SQL.
    const std::pair<const char*, const std::optional<std::int64_t>*> links[] = {
        {"gap_id", &t.gap_id}, {"action_id", &t.action_id}, {"followup_id", &t.followup_id}, {"revision_id", &t.revision_id}};
    for (const auto& [col, value] : links) {
      if (!*value) continue;
      sql += std::string(", ") + col + " = ?";
      params.emplace_back(**value);
    }
    sql += " WHERE id = ?";
    params.emplace_back(id);
    con.exec(sql, params);
  });
}

// With commit = false the step joins the caller's transaction, which must already hold the write
// lock for the numbering to hold, and the caller commits it.
void record_step(store::Db& con, const util::Clock& clock, std::int64_t case_id, const std::string& tool,
                 const ordered_json& arguments, const ordered_json& result, bool commit) {
  check_step(tool, arguments, result);
  const std::string now = util::iso_utc(clock.now());
  if (!commit) {
    append_step(con, now, case_id, tool, arguments, result);
    return;
  }
  // The highest seq is read under the write lock, so concurrent writers of
  // one case never pick the same number.
  write(con, [&] { append_step(con, now, case_id, tool, arguments, result); });
}

// Turns an outcome into a state: done and blocked close the case, retry makes it pending again and
// unknown leaves it waiting for evidence. An outcome outside those four throws before the database
// is touched.
void record_observation(store::Db& con, const util::Clock& clock, std::int64_t id, const std::string& outcome,
                        const std::string& evidence_ref, const std::string& detail, int retry_minutes) {
  std::string state;
  if (outcome == "done") state = "done";
  else if (outcome == "blocked") state = "blocked";
  else if (outcome == "retry") state = "pending";
  else if (outcome == "unknown") state = "waiting_evidence";
  else throw util::ValueError("outcome must be done, blocked, retry or unknown");
  ordered_json result = ordered_json::object();
  result["outcome"] = outcome;
  result["evidence_ref"] = evidence_ref;
  result["detail"] = cut_detail(detail);
  write(con, [&] {
    const Shape shape = shape_of(con);
    const std::string now = util::iso_utc(clock.now());
    std::optional<std::string> wake;
    // Only a retry gets a wake time: with retry_minutes 30 it is half an hour from now. The other
    // outcomes store none, which drops a wake-up set earlier.
    if (outcome == "retry") wake = plus_minutes(clock, retry_minutes);
    std::string sql =
        "UPDATE responsibilities SET state = ?, updated_at = ?, observed_at = ?, next_wakeup = ?, result = ?";
    if (outcome == "retry" && shape.rating) sql += ", revisits = 0";
    sql += " WHERE id = ?";
    con.exec(sql, {state, now, now, wake, stored(result), id});
  });
}

// Applies a reply to a waiting case only if the case is still as the caller last read it, and
// returns false with nothing written if not. A verdict of "answered" closes it, moved records
// progress and keeps it waiting, and otherwise only the step is logged.
bool apply_wait_answer(store::Db& con, const util::Clock& clock, std::int64_t id, const std::string& expected_updated_at,
                       const std::string& verdict, bool moved, std::int64_t message_id, const std::string& tool,
                       const std::string& detail) {
  // Only the tool name can fail here; the objects are placeholders, because the real arguments and
  // result are built as objects further down.
  check_step(tool, ordered_json::object(), ordered_json::object());
  // Does not go through write, because a stale case has to end in a rollback and a plain false,
  // not in a commit.
  if (!con.in_transaction()) con.begin_immediate();
  try {
    auto row = con.query_one("SELECT * FROM responsibilities WHERE id = ?", {id});
    // updated_at serves as a version: if the case changed after the caller judged the reply, the
    // texts differ and the verdict is dropped. The check runs under the write lock, so no other
    // writer can get in between it and the updates below.
    if (!row || text_of(*row, "state") != "waiting_evidence" || text_of(*row, "updated_at") != expected_updated_at) {
      con.rollback();
      return false;
    }
    const std::string now = util::iso_utc(clock.now());
    const std::string ref = "messages:" + std::to_string(message_id);
    const std::string cut = cut_detail(detail);
    if (verdict == "answered") {
      ordered_json result = ordered_json::object();
      result["outcome"] = "done";
      result["reason"] = "reply_answered_wait";
      result["evidence_ref"] = ref;
      result["detail"] = cut;
      con.exec("UPDATE responsibilities SET state = 'done', updated_at = ?, observed_at = ?, next_wakeup = NULL,"
               " result = ? WHERE id = ?",
               {now, now, stored(result), id});
    } else if (moved) {
      ordered_json evidence = decode(*row, "evidence", false);
      // The same message applied twice is listed once as evidence, though each call still logs its
      // own step.
      if (std::find(evidence.begin(), evidence.end(), ordered_json(ref)) == evidence.end()) evidence.push_back(ref);
      // Starts from the stored result so that its other fields survive; a text or list result is
      // replaced by a new object.
      ordered_json result = decode_result(text_of(*row, "result"));
      if (!result.is_object()) result = ordered_json::object();
      result["outcome"] = "unknown";
      result["reason"] = "reply_advanced_wait";
      result["evidence_ref"] = ref;
      result["detail"] = cut;
      // A case with no linked action that does not propose one is woken at once. For the others
      // next_wakeup stays as it was.
      const bool recheck_now = row->is_null("action_id") && text_of(*row, "operation") != "propose_action";
      std::string sql = "UPDATE responsibilities SET updated_at = ?, evidence = ?, result = ?";
      if (shape_of(con).rating) sql += ", revisits = 0";
      std::vector<store::Param> params = {now, stored(evidence), stored(result)};
      if (recheck_now) {
        sql += ", next_wakeup = ?";
        params.emplace_back(now);
      }
      sql += " WHERE id = ?";
      params.emplace_back(id);
      con.exec(sql, params);
    }
    ordered_json args = ordered_json::object();
    args["message_id"] = message_id;
    ordered_json step = ordered_json::object();
    step["verdict"] = verdict;
    step["evidence_ref"] = ref;
    step["detail"] = cut;
    // Logged for every verdict. If the reply neither answered nor moved the case, the row and its
    // updated_at stay unchanged, so the same expected_updated_at still matches next time.
    append_step(con, now, id, tool, args, step);
    con.commit();
    return true;
  } catch (...) {
    con.rollback();
    throw;
  }
}

// Adds a correction entry to every open case of the given source nodes. "rejected" and "corrected"
// also cancel the case or keep it for evidence, while "confirmed" leaves its state alone. The
// summary gives the counts, and the action and gap ids of cancelled cases, for the caller to
// follow up.
ordered_json record_premise_change(store::Db& con, const util::Clock& clock,
                                   const std::vector<std::int64_t>& source_node_ids, const std::string& change,
                                   const std::string& detail, bool commit) {
  if (change != "rejected" && change != "confirmed" && change != "corrected")
    throw util::ValueError("change must be corrected, confirmed or rejected");
  ordered_json nodes = ordered_json::array();
  // Repeated ids are dropped and the first order kept: 4, 9, 4 becomes 4, 9.
  for (auto id : source_node_ids) {
    if (std::find(nodes.begin(), nodes.end(), ordered_json(id)) == nodes.end()) nodes.push_back(id);
  }
  ordered_json summary = ordered_json::object();
  summary["affected"] = 0;
  summary["cancelled"] = 0;
  summary["kept_for_evidence"] = 0;
  summary["action_ids"] = ordered_json::array();
  summary["gap_ids"] = ordered_json::array();
  // With no nodes it returns zeros without opening a transaction, even when commit is false.
  if (nodes.empty()) return summary;
  auto change_cases = [&] {
    const std::string now = util::iso_utc(clock.now());
    // The ids travel as one JSON array that json_each unpacks, so a single placeholder serves a
    // list of any length. The left join keeps cases without an action, whose action_status then
    // reads as "".
    auto rows = con.query(
        "SELECT r.id, r.correction, r.result, r.action_id, r.gap_id, a.status AS action_status"
        " FROM responsibilities r LEFT JOIN action_outbox a ON a.id = r.action_id"
        " WHERE r.source_node_id IN (SELECT value FROM json_each(?))"
        " AND r.state IN ('pending', 'working', 'waiting_owner', 'waiting_action', 'waiting_evidence')"
        " ORDER BY r.id",
        {util::compact_json(nodes)});
    int cancelled = 0, kept = 0;
    auto add_unique = [](ordered_json& list, const std::optional<std::int64_t>& v) {
      if (v && std::find(list.begin(), list.end(), ordered_json(*v)) == list.end()) list.push_back(*v);
    };
    for (const auto& r : rows) {
      ordered_json correction = decode(r, "correction", false);
      ordered_json entry = ordered_json::object();
      entry["at"] = now;
      entry["change"] = change;
      entry["detail"] = detail;
      correction.push_back(entry);
      ordered_json result = decode_result(text_of(r, "result"));
      // A result that is not an object is wrapped, so "called twice" becomes {"previous": "called
      // twice"} and the new fields can be added without losing it.
      if (!result.is_object()) result = ordered_json{{"previous", result}};
      result["premise_change"] = change;
      if (!detail.empty()) result["premise_detail"] = detail;
      std::string sql = "UPDATE responsibilities SET correction = ?, result = ?, updated_at = ?";
      if (change != "confirmed") {
        const std::string status = text_of(r, "action_status");
        // An action that has run or is running cannot be taken back by cancelling its case, so the
        // case stays open until evidence of the effect arrives.
        if (status == "executed" || status == "executing") {
          sql += ", state = 'waiting_evidence'";
          ++kept;
        } else {
          sql += ", state = 'cancelled', next_wakeup = NULL";
          ++cancelled;
          // Two cancelled cases may share an action or a gap; each id is reported once.
          add_unique(summary["action_ids"], r.opt_int("action_id"));
          add_unique(summary["gap_ids"], r.opt_int("gap_id"));
        }
      }
      sql += " WHERE id = ?";
      con.exec(sql, {stored(correction), stored(result), now, r.get_int("id")});
    }
    summary["affected"] = static_cast<std::int64_t>(rows.size());
    summary["cancelled"] = cancelled;
    summary["kept_for_evidence"] = kept;
    return summary;
  };
  if (commit) return write(con, change_cases);
  // Here the transaction stays open on return, even if it was begun on this line, and an exception
  // is not rolled back. The caller must commit or roll back.
  if (!con.in_transaction()) con.begin_immediate();
  return change_cases();
}

// Newest change first, with the id settling ties so that the order is stable. The limit is forced
// into 1 to 500: 0 gives one row, not none.
std::vector<ordered_json> waiting_for_owner(store::Db& con, int limit) {
  limit = std::clamp(limit, 1, 500);
  std::vector<ordered_json> out;
  for (const auto& r : con.query("SELECT * FROM responsibilities WHERE state IN ('waiting_owner', 'waiting_evidence')"
                                 " ORDER BY updated_at DESC, id DESC LIMIT ?",
                                 {limit}))
    out.push_back(as_dict(r));
  return out;
}

// Counts no further than the limit, because the inner query stops there. With 30 waiting cases and
// a limit of 20 it returns 20, so a result equal to the limit means at least that many.
std::int64_t waiting_for_owner_count(store::Db& con, int limit) {
  limit = std::clamp(limit, 1, 500);
  return con
      .scalar_int("SELECT COUNT(*) FROM (SELECT 1 FROM responsibilities"
                  " WHERE state IN ('waiting_owner', 'waiting_evidence') LIMIT ?)",
                  {limit})
      .value_or(0);
}

}  // namespace kavio::responsibility
