/*
 * Advances adopted goals, at most one answer per pass: run_one takes the enabled duties in order
 * of their last check and drives each through the stages of gw_GoalDuty. The goal's surroundings
 * are digested into a basis version, which is part of the work key, so changed sources lead to a
 * new work item instead of a repeat. While an attempt runs, a context on a thread-local stack lets
 * the code beneath the judge ask whether the step still holds and tag its payloads with the goal
 * and version. gw_valid is the shared test, applied before the claim, after it and again at the
 * finish.
 */
#include "responsibility/goal_work.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "responsibility/case_jobs.hpp"
#include "responsibility/duty_roster.hpp"
#include "responsibility/local_message_context.hpp"
#include "responsibility/responsibility.hpp"
#include "responsibility/responsibility_work.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "work/work_scheme.hpp"

namespace kavio::goal_work {

using nlohmann::ordered_json;
using store::Db;

namespace {

// One running goal step. The goal, duty and version are copies from its start, so that gw_valid
// can compare them with what the database holds now.
struct GwScope {
  std::string file;
  const void* con = nullptr;   // a connection without a file
  ordered_json goal, duty;
  std::string version;
  std::optional<std::string> attempt;
};
// Scopes belong to the thread that opened them. Code on another thread finds none and is treated
// as running outside a goal step.
thread_local std::vector<GwScope> t_scopes;

// Searches from the innermost scope outwards. Matching by file name lets a second connection to
// the same database find the scope; a connection without a file is known only by its address.
const GwScope* gw_scope(const Db& con) {
  const std::string file = con.filename();
  for (auto it = t_scopes.rbegin(); it != t_scopes.rend(); ++it) {
    if (file.empty() ? it->con == &con : it->file == file) return &*it;
  }
  return nullptr;
}

// Parses without throwing. Bad JSON, empty text and values such as [1] all become an empty object,
// so callers can look up fields directly.
ordered_json gw_object(const std::string& text) {
  ordered_json v = ordered_json::parse(text, nullptr, false);
  return v.is_object() ? v : ordered_json::object();
}

// The scope's goal id: only a whole number names a goal.
std::optional<std::int64_t> gw_scope_goal(const ordered_json& duty) {
  // A scope of {"goal_id": 7} gives 7, while "7" in quotes or 7.0 gives nothing.
  const ordered_json scope = gw_object(util::text_of(duty, "scope"));
  const auto it = scope.find("goal_id");
  if (it == scope.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::optional<ordered_json> gw_duty(Db& con, const std::string& id) {
  const auto r = con.query_one("SELECT * FROM duty_assignments WHERE id = ?", {id});
  if (!r) return std::nullopt;
  return store::row_json(*r);
}

// The table name is joined into the SQL text, so it must be a constant of the code and never
// input. Without a fingerprint hook the result is empty, which _existing refuses to accept as a
// match.
std::string gw_fingerprint(Db& con, const char* table, std::int64_t id) {
  const auto row = con.query_one(std::string("SELECT * FROM ") + table + " WHERE id = ?", {id});
  const auto fp = responsibility_work::installed_hooks().fingerprint;
  if (!fp) return "";
  return fp(row ? store::row_json(*row) : ordered_json());
}

// Tells outside evidence from the system's own output. One reference to an own product rules the
// node out whatever else it holds: "messages:4" with "prepared_draft:2" gives false, even on a
// confirmed node. Without such a reference, the node needs an outside one or the owner's
// confirmation; no evidence and no confirmation gives false.
bool gw_goal_source(const ordered_json& node) {
  ordered_json evidence = ordered_json::parse(util::text_of(node, "evidence"), nullptr, false);
  if (!evidence.is_array()) evidence = ordered_json::array();
  bool stimulus = util::int_of(node, "user_confirmed") == 1;
  for (const auto& e : evidence) {
    if (!e.is_string()) continue;
    const std::string ref = e.get<std::string>();
    for (const char* own : {"action_outbox:", "prepared_draft:", "responsibility:", "recommendation:"})
      if (ref.rfind(own, 0) == 0) return false;
    for (const char* outside : {"messages:", "message:", "calendar_events:", "events:", "phone_conversations:", "goals:"})
      if (ref.rfind(outside, 0) == 0) stimulus = true;
  }
  return stimulus;
}

std::vector<std::string> gw_refs(const ordered_json& node) {
  std::vector<std::string> out;
  const ordered_json evidence = ordered_json::parse(util::text_of(node, "evidence"), nullptr, false);
  if (evidence.is_array())
    for (const auto& e : evidence)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Every resolved message reference is one the local message context can show.
bool gw_permitted(Db& con, const ordered_json& node) {
  const auto refs = gw_refs(node);
  const auto messages = local_message_context::message_refs(con, refs);
  // A node that rests on no message has nothing to be withheld, so it passes.
  if (messages.empty()) return true;
  local_message_context::Options opt;
  opt.limit = 64;
  const auto shown = local_message_context::message_item_refs(con, refs, opt);
  // One message that may not be shown excludes the whole node, not just that reference.
  return std::all_of(messages.begin(), messages.end(), [&](const std::string& m) {
    return std::find(shown.begin(), shown.end(), m) != shown.end();
  });
}

// Step validity: the goal adopted, the duty unchanged and enabled for it,
// thread care allowing work on the goal node, the same basis version, and
// with an attempt, the item still running under its unexpired lease.
bool gw_valid(Db& con, const util::Clock& clock, std::int64_t goal_id, const std::string& version,
              const ordered_json& duty, const std::optional<std::string>& attempt) {
  // Reads the goal and duty again instead of relying on the caller's copies, which may date from
  // before a long judgment.
  const auto g = goal(con, goal_id);
  if (!g) return false;
  const auto live = gw_duty(con, util::text_of(duty, "id"));
  // The revision catches an edit of the duty, and the scope is compared as well because the live
  // duty must still name this goal.
  if (!live || util::int_of(*live, "enabled") != 1 || util::int_of(*live, "revision") != util::int_of(duty, "revision") ||
      gw_scope_goal(*live) != goal_id)
    return false;
  if (!responsibility::thread_workable(con, clock, util::int_of(*g, "node_id"))) return false;
  // Rebuilds the whole basis, so this costs several queries. It comes after the cheaper row checks
  // have had their chance to fail.
  if (basis(con, *g).version != version) return false;
  // Checks before a claim, and checks of a stored case, pass no attempt and skip this. A lease
  // that ends exactly now no longer counts as held.
  if (attempt) {
    const auto held = con.scalar_int("SELECT 1 FROM work_items WHERE kind = ? AND state = 'running' AND lease_token = ?"
                                     " AND lease_until > ?",
                                     {KIND, *attempt, util::iso_utc(clock.now())});
    if (!held) return false;
  }
  return true;
}

// Covers the whole configuration: a change to any setting gives a new digest, which
// gw_bind_authority takes as a reason to wake certain blocked items.
std::string gw_availability(const ordered_json& cfg) {
  // The model connection's recovery generation is 0 without its file.
  return responsibility_work::digest(ordered_json::array({cfg, 0}));
}

// Counts only attempts after the marker in the contract. With attempt rows 3, 8 and 9 and a marker
// of 5 the answer is 2; without a marker all three count.
std::int64_t gw_attempts_in_generation(Db& con, const work::WorkItem& item) {
  const std::int64_t after = util::optional_int(item.contract(), "retry_after_attempt").value_or(0);
  return con.scalar_int("SELECT COUNT(*) FROM work_attempts WHERE work_id = ? AND rowid > ?", {item.id, after})
      .value_or(0);
}

// Refreshes the current key's item against the duty's authority.
std::optional<work::WorkItem> gw_bind_authority(Db& con, const util::Clock& clock, const std::string& key,
                                                const ordered_json& duty, const std::string& availability) {
  const auto id = con.scalar_int("SELECT id FROM work_items WHERE work_key = ?", {key});
  // The key contains the basis version, so a missing row means that this basis has no work yet.
  if (!id) return std::nullopt;
  // One transaction spans the recovery, the state tests and the updates, so the later writes rest
  // on the state that was tested.
  store::ImmediateTx tx(con);
  work::recover(con, clock);
  auto item = work::load_item(con, *id);
  // Finished work keeps the duty it was done under. The commit is still needed for what the
  // recovery may have written.
  if (!item || item->state == "done") {
    tx.commit();
    return item;
  }
  // An item without a duty reads as an empty id and revision 0, and so counts as changed against a
  // real duty.
  const bool changed = item->duty_id.value_or("") != util::text_of(duty, "id") ||
                       item->duty_revision.value_or(0) != util::int_of(duty, "revision");
  if (changed) {
    // The running attempt is cancelled before the item is handed to the changed duty, so it does
    // not carry on under the new one.
    if (item->state == "running") work::cancel(con, clock, item->id, "selected_scope_reconfigured");
    con.exec("UPDATE work_items SET duty_id = ?, duty_revision = ? WHERE id = ?",
             {util::text_of(duty, "id"), util::int_of(duty, "revision"), item->id});
    item = work::load_item(con, *id);
  }
  // Read after the reload above, so that a cancellation made just now is included.
  const ordered_json last = gw_object(item->result.value_or(""));
  const std::string reason = util::text_of(last, "reason");
  if (item->state == "cancelled") {
    // These reasons are findings about the source. A changed duty turns them into a blocked item,
    // not a ready one; with the same duty the item stays cancelled.
    if (changed && (reason == "no_supported_document" || reason == "source_review_deferred" ||
                    reason == "existing_responsibility_owns_next_step")) {
      con.exec("UPDATE work_items SET state = 'blocked' WHERE id = ?", {item->id});
    } else if ((changed && reason.empty()) || reason == "goal_or_scope_changed" ||
               reason == "duty_or_dependency_changed" || reason == "selected_scope_reconfigured" ||
               reason == "source_changed_during_inspection") {
      // These reasons concern the scope or a passing change, so the work may run again. The
      // waiting fields are cleared too, or the ready item would still carry its old wake time. A
      // cancelled item with some other reason stays as it is.
      con.exec("UPDATE work_items SET state = 'ready', waiting_reason = NULL, wake_condition = NULL, wake_at = NULL"
               " WHERE id = ?",
               {item->id});
    }
    item = work::load_item(con, *id);
  }
  ordered_json contract = item->contract();
  const std::string recorded = util::text_of(contract, "availability_version");
  const std::string waiting = item->waiting_reason.value_or("");
  // Only waits that another configuration might resolve are woken. An empty recorded version means
  // that nothing was stamped before, which is no sign of a change.
  if (item->state == "blocked" && (waiting == "retry_limit" || waiting == "source_review_deferred") &&
      !recorded.empty() && recorded != availability) {
    work::wake_row(con, clock, item->id, "configured_model_recovered_or_configuration_changed");
    item = work::load_item(con, *id);
    contract = item->contract();
  }
  // Stamped only after the comparison above; done earlier, the old and new versions would always
  // look equal.
  contract["availability_version"] = availability;
  con.exec("UPDATE work_items SET contract = ? WHERE id = ?", {util::compact_json(contract), item->id});
  item = work::load_item(con, *id);
  tx.commit();
  return item;
}

}  // namespace

// A goal counts as adopted when it is active, confirmed by the owner and has an active graph node.
// For goal 7 that node's key is goal:7. The node's id is added as node_id, which basis and
// _existing depend on.
std::optional<ordered_json> goal(Db& con, std::int64_t id) {
  const auto r = con.query_one(
      "SELECT g.id, g.title, g.domain, g.priority, g.purpose, g.desired_outcome, g.next_action, n.id AS node_id"
      " FROM goals g JOIN graph_nodes n ON n.type = 'goal' AND n.node_key = 'goal:' || g.id AND n.status = 'active'"
      " WHERE g.id = ? AND g.status = 'active' AND g.user_confirmed = 1 LIMIT 1",
      {id});
  if (!r) return std::nullopt;
  return store::row_json(*r);
}

// Holds fingerprints and not just ids, so an edited row changes the version even when the same
// nodes are linked. The argument must come from goal(), because its node_id is the root of the
// walk.
Basis basis(Db& con, const ordered_json& g) {
  const std::int64_t goal_id = util::int_of(g, "id");
  const std::int64_t root = util::int_of(g, "node_id");
  // 1. Candidates within two active edges, stepping through matter nodes only.
  std::vector<ordered_json> candidates;
  // The root is a goal node, and goal nodes are otherwise not stepped out of, hence the exception
  // for ?1. Neighbours that are people or other goals are dropped at once. A node can be reached
  // at depth 1 and again at depth 2, so the outer DISTINCT is needed to list it once.
  for (const auto& r : con.query(
           "WITH RECURSIVE walk(node_id, depth) AS (SELECT ?1, 0 UNION"
           " SELECT m.id, w.depth + 1 FROM walk w JOIN graph_nodes wn ON wn.id = w.node_id"
           "  JOIN graph_edges e ON e.status = 'active' AND (e.src_id = w.node_id OR e.dst_id = w.node_id)"
           "  JOIN graph_nodes m ON m.id = CASE WHEN e.src_id = w.node_id THEN e.dst_id ELSE e.src_id END"
           "   AND m.status = 'active' AND m.type NOT IN ('person', 'goal')"
           "  WHERE w.depth < 2 AND (w.node_id = ?1 OR wn.type NOT IN ('person', 'goal')))"
           " SELECT DISTINCT n.* FROM walk w JOIN graph_nodes n ON n.id = w.node_id ORDER BY n.id",
           {root}))
    candidates.push_back(store::row_json(r));
  // 2. Eligible: the goal's node and permitted goal sources of the matter types.
  std::vector<ordered_json> eligible;
  // A node of another type may serve as a bridge to an eligible one without entering the basis
  // itself.
  for (const auto& n : candidates) {
    const std::int64_t id = util::int_of(n, "id");
    const std::string type = util::text_of(n, "type");
    if (id == root || ((type == "claim" || type == "event" || type == "source" || type == "obligation") &&
                       gw_goal_source(n) && gw_permitted(con, n)))
      eligible.push_back(n);
  }
  // 3. Relevant: those that reach this goal by the relevance walk. Every
  // candidate does: the path that reached it, walked back, steps from an
  // active non-person root through at most one active matter node over
  // active edges to the goal's active node, which is the relevance walk's
  // own rule, so the second walk is not run.
  std::vector<ordered_json> relevant = std::move(eligible);
  // 4. The goal's node first, then by id; the first hundred.
  std::stable_partition(relevant.begin(), relevant.end(), [&](const ordered_json& n) { return util::int_of(n, "id") == root; });
  // The partition has to come before this cut: a goal node with a high id would otherwise fall off
  // the end of a large basis.
  if (relevant.size() > MAX_BASIS_NODES) relevant.resize(MAX_BASIS_NODES);
  // Rows are fingerprinted as the walk read them: no second read per row.
  const auto fingerprint = responsibility_work::installed_hooks().fingerprint;
  // Without a hook each fingerprint is empty, and the version then follows nodes and edges only by
  // their ids.
  auto fp = [&](const ordered_json& row) { return fingerprint ? fingerprint(row) : std::string(); };
  ordered_json nodes = ordered_json::object(), edges = ordered_json::object();
  std::set<std::int64_t> node_ids;
  std::vector<std::string> refs;
  for (const auto& n : relevant) {
    const std::int64_t id = util::int_of(n, "id");
    node_ids.insert(id);
    nodes[std::to_string(id)] = fp(n);
    // Several nodes can cite the same message; each reference is kept once, in the order first
    // seen, so the message limit is not spent on repeats.
    for (const auto& ref : gw_refs(n))
      if (std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.push_back(ref);
  }
  ordered_json id_list = ordered_json::array();
  for (const auto id : node_ids) id_list.push_back(id);
  const std::string id_text = util::compact_json(id_list);
  // The active edges leaving basis nodes, one index range each; those that
  // end on a basis node too are kept (an id list probe of every pair costs
  // the square of the basis).
  for (const auto& e : con.query("SELECT e.* FROM json_each(?1) j CROSS JOIN graph_edges e ON e.src_id = j.value"
                                 " WHERE e.status = 'active' ORDER BY e.id",
                                 {id_text}))
    if (node_ids.count(e.get_int("dst_id"))) edges[std::to_string(e.get_int("id"))] = fp(store::row_json(e));
  ordered_json messages = ordered_json::array();
  local_message_context::Options opt;
  opt.limit = static_cast<int>(MAX_BASIS_MESSAGES);
  // Recording revision and fingerprint lets an edited message change the version although the node
  // citing it is untouched.
  for (const auto& item : local_message_context::for_refs(con, refs, opt))
    messages.push_back(ordered_json::array({item.value("ref", ordered_json()), item.value("source_revision", ordered_json()),
                                            item.value("source_fingerprint", ordered_json())}));
  ordered_json instructions = ordered_json::array();
  // The table may be absent from a database, in which case the list stays empty. A new instruction
  // on a basis node adds an id here and so makes a new version.
  if (con.has_table("thread_instructions"))
    for (const auto& r : con.query("SELECT id, source_node_id FROM thread_instructions"
                                   " WHERE source_node_id IN (SELECT value FROM json_each(?)) ORDER BY id",
                                   {id_text}))
      instructions.push_back(ordered_json::array({r.get_int("id"), r.get_int("source_node_id")}));
  Basis out;
  out.value = {{"goal", goal_id}, {"nodes", nodes}, {"edges", edges}, {"messages", messages},
               {"instructions", instructions}};
  out.version = responsibility_work::digest(out.value);
  return out;
}

context::context(Db& con, const ordered_json& g, const std::string& version, const ordered_json& duty,
                 const std::optional<std::string>& attempt) {
  // The depth is taken before the push, so it is the size the destructor must restore.
  depth_ = t_scopes.size();
  const std::string file = con.filename();
  t_scopes.push_back(GwScope{file, file.empty() ? static_cast<const void*>(&con) : nullptr, g, duty, version, attempt});
}

// Drops this scope and anything above it. Contexts must therefore end in reverse order and on the
// thread that opened them, as local variables do.
context::~context() { t_scopes.resize(depth_); }

// True outside a goal step, so that shared code can call it without knowing whether a step is
// running.
bool current_valid(Db& con, const util::Clock& clock) {
  const GwScope* s = gw_scope(con);
  if (!s) return true;
  return gw_valid(con, clock, util::int_of(s->goal, "id"), s->version, s->duty, s->attempt);
}

// Unlike current_valid, this gives nothing when no scope is open, since there is no goal to name.
std::optional<std::int64_t> selected_source(Db& con, const util::Clock& clock) {
  const GwScope* s = gw_scope(con);
  if (!s || !current_valid(con, clock)) return std::nullopt;
  return util::int_of(s->goal, "node_id");
}

// With a case, the goal comes from the tag in its payload; without one, from the scope that is
// open. Either way the step must still be valid, and the basis is built afresh.
std::optional<ordered_json> source_read(Db& con, const util::Clock& clock, const ordered_json* c) {
  std::optional<ordered_json> g;
  if (c) {
    const ordered_json guard = util::object_field(util::object_field(*c, "operation_payload"), "selected_goal_step");
    // The empty test is not covered by case_current, which accepts an untagged case; without it
    // such a case would pass as a goal step.
    if (guard.empty() || !case_current(con, clock, *c)) return std::nullopt;
    const auto id = util::optional_int(guard, "goal_id");
    if (id) g = goal(con, *id);
  } else if (const GwScope* s = gw_scope(con); s && current_valid(con, clock)) {
    g = goal(con, util::int_of(s->goal, "id"));
  }
  if (!g) return std::nullopt;
  const Basis b = basis(con, *g);
  std::vector<std::int64_t> anchors;
  // The basis stores node ids as text keys, "12" for node 12, with the goal's node first, so the
  // anchors keep that order.
  for (auto it = b.value["nodes"].begin(); it != b.value["nodes"].end(); ++it) anchors.push_back(std::stoll(it.key()));
  return responsibility_work::bounded_read(con, "goal_progress.sources", anchors, clock.now());
}

// Gives the work item and its retry marker, the same marker that gw_attempts_in_generation counts
// from. It needs a scope with an attempt, as the item is found by that lease token.
std::optional<std::pair<std::int64_t, std::int64_t>> retry_generation(Db& con, const util::Clock& clock) {
  const GwScope* s = gw_scope(con);
  if (!s || !s->attempt || !current_valid(con, clock)) return std::nullopt;
  const auto r = con.query_one("SELECT id, contract FROM work_items WHERE kind = ? AND lease_token = ?", {KIND, *s->attempt});
  if (!r) return std::nullopt;
  const ordered_json contract = gw_object(r->opt_text("contract").value_or(""));
  return std::make_pair(r->get_int("id"), util::optional_int(contract, "retry_after_attempt").value_or(0));
}

ordered_json bind_payload(Db& con, const ordered_json& payload) {
  const GwScope* s = gw_scope(con);
  if (!s) return payload;
  // Inside a step a payload that is not an object is replaced by an empty one, because the tag
  // needs an object to sit in. Outside a step the payload is passed on untouched.
  ordered_json out = payload.is_object() ? payload : ordered_json::object();
  out["selected_goal_step"] = {{"goal_id", util::int_of(s->goal, "id")},
                               {"source_version", s->version},
                               {"duty_id", util::text_of(s->duty, "id")}};
  return out;
}

bool case_current(Db& con, const util::Clock& clock, const ordered_json& c) {
  const ordered_json payload = util::object_field(c, "operation_payload");
  const auto it = payload.find("selected_goal_step");
  // An untagged case does not belong to a goal step and is not restricted here. A tag that is
  // malformed, or names a duty that is gone, makes the case out of date.
  if (it == payload.end()) return true;
  if (!it->is_object()) return false;
  const auto goal_id = it->find("goal_id");
  if (goal_id == it->end() || !goal_id->is_number_integer()) return false;
  const auto duty = gw_duty(con, util::text_of(*it, "duty_id"));
  if (!duty) return false;
  // The live duty is passed in, so its revision agrees with itself. What can fail here is the
  // goal, the duty's enabled flag and scope, the thread rules or the basis version.
  return gw_valid(con, clock, goal_id->get<std::int64_t>(), util::text_of(*it, "source_version"), *duty, std::nullopt);
}

// Looks for work the goal already has, newest first. An open case with an action wins at once,
// then a current artifact made from the goal node as it is now; failing both, the newest open and
// current case is returned.
Existing _existing(Db& con, const util::Clock& clock, const ordered_json& g) {
  const std::string ref = "goal:" + std::to_string(util::int_of(g, "id"));
  const std::int64_t root = util::int_of(g, "node_id");
  const std::string root_fp = gw_fingerprint(con, "graph_nodes", root);
  Existing remembered;
  for (const auto& r : con.query("SELECT * FROM responsibilities WHERE json_valid(goal_refs)"
                                 " AND EXISTS (SELECT 1 FROM json_each(goal_refs) WHERE value = ?)"
                                 " ORDER BY updated_at DESC, id DESC",
                                 {ref})) {
    const ordered_json c = responsibility::as_dict(r);
    const std::string state = util::text_of(c, "state");
    const bool open = state != "done" && state != "cancelled";
    // Stands before the currency test on purpose of order: a case that already has an action is
    // returned even when its source has moved on.
    if (!r.is_null("action_id") && open) return Existing{c, std::nullopt};
    if (!responsibility_work::source_current(con, clock, c)) continue;
    if (const auto artifact = responsibility_work::current_artifact(con, clock, c)) {
      const ordered_json snapshot = gw_object(con.scalar_text("SELECT basis FROM prepared_drafts WHERE id = ?",
                                                              {util::int_of(*artifact, "artifact_id")})
                                                  .value_or(""));
      // The draft's stored basis must hold the goal node's present fingerprint. Two empty texts
      // would be equal, so an empty fingerprint is ruled out.
      if (util::text_of(snapshot, ("graph_nodes:" + std::to_string(root)).c_str()) == root_fp && !root_fp.empty())
        return Existing{c, artifact};
    }
    // Only the first open case is remembered, but the loop goes on, because an older case may
    // still have a matching artifact.
    if (open && !remembered.case_record) remembered.case_record = c;
  }
  return remembered;
}

// The revision and enabled conditions keep the outcome of an old reading off a duty that was
// edited or switched off meanwhile. Setting last_checked also moves the duty back in run_one's
// order. A transaction already open on the connection is committed first, so this must not be
// called halfway through a larger change.
void _outcome(Db& con, const util::Clock& clock, const ordered_json& duty, const ordered_json& result,
              const std::string& next_due) {
  if (con.in_transaction()) con.commit();
  con.exec("UPDATE duty_assignments SET last_outcome = ?, last_checked = ?, next_due = ? WHERE id = ? AND revision = ?"
           " AND enabled = 1",
           {util::compact_json(result), util::iso_utc(clock.now()), next_due, util::text_of(duty, "id"),
            util::int_of(duty, "revision")});
  con.commit();
}

namespace {

// One goal-progress duty in its turn. Each stage returns false when the duty
// is done for this pass; `out` is then the pass's answer, or none to try the
// next duty.
struct gw_GoalDuty {
  // These are references, so the object must not outlive the variables of run_one from which it is
  // built.
  Db& con;
  const ordered_json& cfg;
  const util::Clock& clock;
  const Judge& judge;
  const std::string& now;
  const std::string& zone;
  const ordered_json& duty;

  std::optional<ordered_json> out{};
  std::string next_check{};
  bool due = false;
  std::optional<std::int64_t> goal_id{};
  std::optional<ordered_json> g{};
  std::string goal_ref{};
  std::int64_t node = 0;
  Basis b{};
  Existing existing{};
  std::string availability{};
  std::string key{};
  std::optional<work::WorkItem> item{};
  std::optional<store::Row> change{};
  std::int64_t work_id = 0;
  std::optional<work::WorkItem> attempt{};

  std::optional<ordered_json> run() {
    // The order is fixed: each stage uses fields filled by the ones before it, such as the goal,
    // the basis and the key. The first false skips the rest.
    if (!read_goal() || !check_evidence() || !check_bound_work() || !check_change() || !enqueue_work() ||
        !claim_work())
      return out;
    return work_once();
  }

  // Always returns false so that a stage can return it directly. It records the outcome and sets
  // `out`, which ends the whole pass and not just this duty's turn.
  bool waiting(ordered_json result) {
    _outcome(con, clock, duty, result, next_check);
    out = std::move(result);
    return false;
  }

  bool read_goal() {
    next_check = duty_roster::next_due(util::text_of(duty, "cadence"), clock.now(), zone);
    // Compares times as text, which works for one UTC format. An empty next_due sorts before any
    // time and is therefore due.
    due = util::text_of(duty, "next_due") <= now;
    goal_id = gw_scope_goal(duty);
    g = goal_id ? goal(con, *goal_id) : std::nullopt;
    if (!g) {
      // A duty that is not due stays silent and leaves the pass to the next one, so a goal that is
      // not adopted is reported once per cadence and not on every pass.
      if (!due) return false;
      return waiting({{"worked", nullptr}, {"status", "waiting"}, {"reason", "selected_goal_not_adopted"},
                      {"effect", "none"}, {"next_wake_at", next_check}});
    }
    goal_ref = "goal:" + std::to_string(*goal_id);
    node = util::int_of(*g, "node_id");
    b = basis(con, *g);
    // Failing here leaves no outcome, so the duty keeps its place in the order.
    return gw_valid(con, clock, *goal_id, b.version, duty, std::nullopt);
  }

  bool check_evidence() {
    existing = _existing(con, clock, *g);
    const ordered_json& basis_value = b.value;
    // The basis normally holds the goal's own node, so support starts at a second node or a
    // message. A lone goal node with no messages, case or artifact has nothing to judge.
    if (existing.case_record || existing.artifact || basis_value["nodes"].size() >= 2 || !basis_value["messages"].empty())
      return true;
    if (!due) return false;
    return waiting({{"worked", nullptr},
                    {"status", "waiting"},
                    {"reason", "no_current_supporting_evidence"},
                    {"goal_ref", goal_ref},
                    {"effect", "none"},
                    {"next_wake_at", next_check},
                    {"wake_condition", "permitted_goal_source_changed"}});
  }

  // Work already done or waiting for this basis is reported, not redone.
  bool check_bound_work() {
    availability = gw_availability(cfg);
    // For goal 7 the key is goal:7: followed by the version, so a changed basis looks up a
    // different item.
    key = goal_ref + ":" + b.version;
    item = gw_bind_authority(con, clock, key, duty, availability);
    // Finished work is noted on the duty only when a check is due. `out` stays empty in both
    // cases, so the pass moves on to the next duty.
    if (item && item->state == "done") {
      if (due) {
        ordered_json result = gw_object(item->result.value_or(""));
        result["status"] = "checked_no_change";
        result["next_wake_at"] = next_check;
        _outcome(con, clock, duty, result, next_check);
      }
      return false;
    }
    // A blocked item is let through in two cases: an artifact now exists to verify, or a deferred
    // review has reached its time. With wake_at 10:00 it is held at 09:59 and passes at 10:00.
    if (item && item->state == "blocked" && !existing.artifact &&
        !(item->waiting_reason.value_or("") == "source_review_deferred" && item->wake_at && *item->wake_at <= now)) {
      if (due) {
        const std::string waiting_reason = item->waiting_reason.value_or("");
        ordered_json result = gw_object(item->result.value_or(""));
        result["status"] = "waiting";
        result["reason"] = waiting_reason.empty() ? "source_review_waiting" : waiting_reason;
        result["effect"] = "no_current_verified_artifact";
        result["next_wake_at"] = next_check;
        result["wake_condition"] = item->wake_condition ? ordered_json(*item->wake_condition) : ordered_json();
        _outcome(con, clock, duty, result, next_check);
      }
      return false;
    }
    return true;
  }

  // The goal's node must have a change to consider, not one the owner's own input holds.
  bool check_change() {
    change = con.query_one("SELECT at, revision, reason, considered_at, retry_after FROM graph_changes"
                           " WHERE node_id = ?",
                           {node});
    if (!change) return false;
    const std::string change_reason = change->opt_text("reason").value_or("");
    // The hold ends once the owner's change has been considered.
    if (change->is_null("considered_at") &&
        (change_reason == "owner_input" || change_reason == "owner_instruction" ||
         change_reason == "owner_reopened_thread"))
      return false;
    const std::string retry_after = change->opt_text("retry_after").value_or("");
    // The retry time delays a new judgment. An existing artifact only needs verifying, so it need
    // not wait.
    return existing.artifact || retry_after.empty() || retry_after <= now;
  }

  bool enqueue_work() {
    // Taken before the enqueue, since the item held here is not reloaded afterwards.
    const bool was_blocked = item && item->state == "blocked";
    const ordered_json contract = {{"goal_ref", goal_ref},
                                   {"basis", b.value},
                                   {"availability_version", availability},
                                   {"expected_output", "verified_goal_linked_document"},
                                   {"verifier", "immutable_artifact_and_current_goal_basis"}};
    work::EnqueueRequest req;
    req.key = key;
    req.kind = KIND;
    req.goal = util::text_of(*g, "title");
    req.trigger = "selected_adopted_goal_source";
    req.priority = 2;
    req.source_ref = goal_ref;
    req.source_version = b.version;
    req.resource_key = goal_ref;
    req.duty_id = util::text_of(duty, "id");
    req.duty_revision = util::int_of(duty, "revision");
    // Only the address is stored, so the contract has to live until the enqueue call below
    // returns.
    req.contract = &contract;
    req.max_attempts = STEP_ATTEMPTS;
    req.supersede = true;
    work_id = work::enqueue(con, clock, req);
    // A blocked item whose artifact has since appeared is made ready, so that the claim can take
    // it and verify the document.
    if (was_blocked && existing.artifact) {
      con.exec("UPDATE work_items SET state = 'ready', waiting_reason = NULL, wake_condition = NULL, wake_at = NULL"
               " WHERE id = ? AND state = 'blocked'",
               {work_id});
      con.commit();
    }
    // The attempt limit applies to the search for a document, so an artifact already in hand
    // passes it by.
    if (existing.artifact) return true;
    const auto loaded = work::load_item(con, work_id);
    // Blocks the item when the attempts since the marker are used up. The state condition leaves
    // an item that is running or finished alone, and the recorded reason is one that
    // gw_bind_authority can wake after a configuration change.
    if (loaded && gw_attempts_in_generation(con, *loaded) >= STEP_ATTEMPTS) {
      con.exec("UPDATE work_items SET state = 'blocked', waiting_reason = 'retry_limit',"
               " wake_condition = 'source_or_configuration_changed' WHERE id = ? AND state IN ('ready', 'blocked')",
               {work_id});
      con.commit();
      return false;
    }
    return true;
  }

  bool claim_work() {
    work::ClaimRequest claim;
    claim.executor = EXECUTOR;
    claim.work_id = work_id;
    // Restricts the claim to the item just enqueued. When it yields nothing, the turn ends without
    // an outcome and the next duty is tried.
    claim.kinds = std::vector<std::string>{KIND};
    attempt = work::claim(con, clock, claim);
    return attempt.has_value();
  }

  // Includes the lease check, so it may be called only after claim_work has set the attempt.
  bool valid() { return gw_valid(con, clock, *goal_id, b.version, duty, attempt->attempt_id); }

  std::optional<ordered_json> work_once() {
    // Both scopes stay open until the return, so the judge and the finish run inside them.
    context scope(con, *g, b.version, duty, attempt->attempt_id);
    work::WorkContext work_scope(con, *attempt);
    // The goal, duty or sources may have changed between the first check and the claim, so the
    // test is repeated now that the lease is held.
    if (!valid()) {
      const ordered_json reason = {{"reason", "goal_or_scope_changed"}};
      work::FinishOptions fin;
      fin.outcome = "cancelled";
      fin.result = &reason;
      work::finish(con, clock, *attempt, fin);
      return ordered_json{{"worked", nullptr}, {"reason", "goal_or_scope_changed"}};
    }
    existing = _existing(con, clock, *g);
    // Taken before judging, so that a document made in this attempt is reported as new and not as
    // reused.
    const bool reused = existing.artifact.has_value();
    // An open case already owns the next step, so the judge runs only when neither a case nor an
    // artifact was found.
    if (!existing.artifact && !existing.case_record) judge_the_source();
    const ordered_json case_ref = existing.case_record
                                      ? ordered_json("responsibility:" + std::to_string(util::int_of(*existing.case_record, "id")))
                                      : ordered_json();
    ordered_json result;
    work::FinishOptions fin;
    fin.duty_next_due = next_check;
    // Points at a result that is still empty; verified or still_waiting fills it before the finish
    // reads it.
    fin.result = &result;
    if (existing.artifact) verified(result, fin, case_ref, reused);
    else still_waiting(result, fin, case_ref);
    // When the finish is refused, the prepared result is dropped and not reported as done.
    if (!work::finish(con, clock, *attempt, fin)) return ordered_json{{"worked", nullptr}, {"reason", "goal_or_source_changed"}};
    return result;
  }

  // The source is considered afresh and judged, which may open a case or make the document.
  void judge_the_source() {
    {
      store::ImmediateTx tx(con);
      // Validity is tested inside the transaction that reopens the change. Matching `at` and
      // `revision` limits the update to the change that check_change read, so a newer one keeps
      // its own mark.
      if (valid())
        con.exec("UPDATE graph_changes SET considered_at = NULL WHERE node_id = ? AND at = ? AND revision = ?",
                 {node, change->get_text("at"), change->get_int("revision")});
      tx.commit();
    }
    if (judge) judge(con, cfg, clock, node, b.version);
    // Closes a transaction the judge may have left open before its work is looked up again.
    if (con.in_transaction()) con.commit();
    existing = _existing(con, clock, *g);
  }

  void verified(ordered_json& result, work::FinishOptions& fin, const ordered_json& case_ref, bool reused) {
    result = {{"worked", "goal_progress"}, {"status", "artifact_verified"}, {"goal_ref", goal_ref},
              {"responsibility_ref", case_ref}, {"source_version", b.version}};
    // The artifact's fields are copied over the first ones and can replace them; the fields set
    // after this loop take precedence over the artifact's.
    for (auto it = existing.artifact->begin(); it != existing.artifact->end(); ++it) result[it.key()] = it.value();
    result["reused"] = reused;
    result["next_wake_at"] = next_check;
    result["wake_condition"] = "goal_source_or_owner_instruction_changed";
    // A copy, so that the validator compares with the document reported here whatever `existing`
    // holds later.
    const ordered_json expected = *existing.artifact;
    fin.outcome = "done";
    // The document must still be the one _existing finds, by id. A step that is valid but now has
    // another artifact does not count as done.
    fin.validator = [this, expected] {
      if (!valid()) return false;
      const Existing again = _existing(con, clock, *g);
      return again.artifact && (*again.artifact)["artifact_id"] == expected["artifact_id"];
    };
  }

  void still_waiting(ordered_json& result, work::FinishOptions& fin, const ordered_json& case_ref) {
    std::string reason = "no_supported_document";
    std::optional<std::string> wake_at;
    const auto now_change = con.query_one("SELECT considered_at, retry_after FROM graph_changes WHERE node_id = ?", {node});
    // An open case takes precedence over a deferred review. The review counts as deferred when the
    // change is again unconsidered but has a retry time.
    if (existing.case_record) {
      reason = "existing_responsibility_owns_next_step";
    } else if (now_change && now_change->is_null("considered_at") && !now_change->is_null("retry_after")) {
      reason = "source_review_deferred";
      wake_at = now_change->get_text("retry_after");
    }
    const ordered_json case_result =
        existing.case_record ? existing.case_record->value("result", ordered_json()) : ordered_json();
    result = {{"worked", nullptr},
              {"status", "waiting"},
              {"reason", reason},
              {"goal_ref", goal_ref},
              {"responsibility_ref", case_ref},
              {"domain_reason", case_result.is_object() ? case_result.value("reason", ordered_json()) : ordered_json()},
              {"effect", "none"},
              {"next_wake_at", wake_at ? *wake_at : next_check},
              {"wake_condition", reason == "source_review_deferred" ? "existing_graph_retry"
                                                                    : "goal_source_owner_instruction_or_verified_artifact"}};
    fin.outcome = "blocked";
    fin.waiting_reason = reason;
    fin.wake_condition = result["wake_condition"].get<std::string>();
    // Set only for a deferred review. It is the time check_bound_work compares with on later
    // passes; other waits have no time here and report the duty's next check instead.
    fin.wake_at = wake_at;
    fin.validator = [this] { return valid(); };
  }
};

}  // namespace

// Runs one pass. An open transaction is committed first, and nothing is started while the
// foreground checks ask for a yield or a rest.
std::optional<ordered_json> run_one(Db& con, const ordered_json& cfg, const util::Clock& clock, const Judge& judge) {
  if (con.in_transaction()) con.commit();
  if (scheduler::foreground::yield_text(con, cfg, clock) || scheduler::foreground::rest_text(con, cfg, clock))
    return std::nullopt;
  const std::string now = util::iso_utc(clock.now());
  const std::string zone = util::configured_zone(cfg);
  std::vector<ordered_json> duties;
  // The first sort term is 0 for a duty never checked, so those come first, followed by the one
  // checked longest ago.
  for (const auto& r : con.query("SELECT * FROM duty_assignments WHERE template = 'goal_progress' AND enabled = 1"
                                 " ORDER BY last_checked IS NOT NULL, last_checked, created_at, id"))
    duties.push_back(store::row_json(r));
  // The duties are already in memory, so the writes made in a turn do not disturb the query. The
  // first duty with an answer ends the pass.
  for (const auto& duty : duties)
    if (auto answer = gw_GoalDuty{con, cfg, clock, judge, now, zone, duty}.run()) return answer;
  return std::nullopt;
}

}  // namespace kavio::goal_work
