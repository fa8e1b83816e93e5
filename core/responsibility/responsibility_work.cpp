/*
 * Carries out at most one piece of background work per pass: it prepares a document for an
 * admitted case or puts a due evidence wait back in its review queue. A case becomes a versioned
 * work item that is enqueued, claimed and finished, and its source is checked again at each point
 * where time may have passed, because the owner or new evidence can change it meanwhile. Model
 * work and draft checks come in through hooks, and guards can replace the built-in checks of the
 * neighbouring modules; both are shared state behind one mutex. A pass first reconciles postponed
 * retries, then cancels stale items, and only then looks for work. The second half does that
 * reconciling.
 */
#include "responsibility/responsibility_work.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "graph/snapshot.hpp"
#include "graph/utility.hpp"
#include "responsibility/case_jobs.hpp"
#include "responsibility/goal_work.hpp"
#include "responsibility/meeting_brief.hpp"
#include "responsibility/social_attention.hpp"
#include "responsibility/parked_work.hpp"
#include "responsibility/responsibility.hpp"
#include "responsibility/settings.hpp"
#include "responsibility/source_review.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "store/one_transaction.hpp"
#include "store/row_json.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"
#include "util/utf8.hpp"
#include "work/work_scheme.hpp"

namespace kavio::responsibility_work {

using nlohmann::ordered_json;
using store::Db;

namespace {

// Guards the hooks, the guards and the step hook below. As function-local statics they are built
// on first use, so setup code that runs before main can already reach them.
std::mutex& rw_mutex() {
  static std::mutex m;
  return m;
}
Hooks& rw_hooks() {
  static Hooks h;
  return h;
}
Guards& rw_guards() {
  static Guards g;
  return g;
}
std::function<void(std::string_view)>& rw_step_hook() {
  static std::function<void(std::string_view)> h;
  return h;
}
// The hook is copied under the lock and called after it is released. The mutex is not recursive,
// so a hook that sets another hook while the lock was held would deadlock.
void rw_step(std::string_view name) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard<std::mutex> lock(rw_mutex());
    hook = rw_step_hook();
  }
  if (hook) hook(name);
}
// Returns a copy, so one caller works with a consistent set even if the hooks are replaced while a
// long call is running.
Hooks hooks() {
  std::lock_guard<std::mutex> lock(rw_mutex());
  return rw_hooks();
}
Guards guards() {
  std::lock_guard<std::mutex> lock(rw_mutex());
  return rw_guards();
}

std::int64_t rw_id(const ordered_json& c) { return util::optional_int(c, "id").value_or(0); }
// Case 12 becomes "responsibility:12". The SQL below builds the same text from the row id, and the
// stale check cuts the prefix off again, so the three must change together.
std::string rw_ref(std::int64_t case_id) { return "responsibility:" + std::to_string(case_id); }
// Times are compared as text in this code and in SQL, which works because they all have the same
// UTC form.
std::string rw_now(const util::Clock& clock) { return util::iso_utc(clock.now()); }
std::string rw_later(const util::Clock& clock, int seconds) {
  return util::iso_utc(clock.now() + std::chrono::seconds(seconds));
}

// Code points of the text without its leading and trailing white space.
std::size_t rw_trimmed_length(const std::string& text) {
  const char* ws = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(ws);
  // Empty text and text of white space alone both count as 0.
  if (first == std::string::npos) return 0;
  const auto last = text.find_last_not_of(ws);
  const std::string_view body(text.data() + first, last - first + 1);
  // Counts characters, not bytes: "  né " is trimmed to three bytes and gives 2. Counting stops at
  // the first point where no code point can be read.
  std::size_t n = 0, pos = 0;
  char32_t cp = 0;
  while (pos < body.size() && util::next_code_point(body, pos, cp)) ++n;
  return n;
}

// The same two reasons lead the ordering in candidates; here they give the work item priority 0
// where other cases get 2.
bool rw_owner_reason(const std::string& reason) { return reason == "owner_instruction" || reason == "owner_input"; }

// Spliced into SQL text, which is acceptable only because it is a constant. These are the item
// states that still count as unfinished.
const char* LIVE = "('ready', 'running', 'blocked')";

// Admitted here: without a parked item no parked item holds the revision;
// with one, that item is running under an unexpired lease and still current.
bool rw_admitted_here(Db& con, const util::Clock& clock, const ordered_json& live,
                      std::optional<std::int64_t> parked_id) {
  // Without a parked id the caller is the ordinary pass, which must stay away from a revision that
  // a parked item already holds.
  if (!parked_id) return !parked_work::holds(con, live);
  const auto row = parked_work::get(con, *parked_id);
  if (!row) return false;
  // A lease that ends exactly now has already run out.
  if (util::text_of(*row, "state") != "running" || util::text_of(*row, "lease_until") <= rw_now(clock)) return false;
  return parked_work::current(con, clock, *row, live);
}

ordered_json rw_contract_document() {
  return {{"next_step", "prepare_then_inspect"},
          {"expected_output", "prepared_draft"},
          {"verifier", "immutable_artifact_and_current_basis"},
          {"scope", "admitted_document_only"}};
}
ordered_json rw_contract_wait() {
  return {{"next_step", "requeue_existing_source"},
          {"expected_output", "consequence_queue_entry"},
          {"verifier", "exact_revision_pending"},
          {"scope", "internal_queue_only"}};
}

// The version is part of the key, so the same case with a changed basis asks for a different item,
// for example "prepare:12:" followed by the new digest. The claim names the item just enqueued, so
// the caller never receives the work of another case. None means that the item could not be
// claimed now.
std::optional<work::WorkItem> rw_enqueue_and_claim(Db& con, const util::Clock& clock, const ordered_json& c,
                                                   const char* kind, const std::string& prefix,
                                                   const std::string& version, const char* trigger, int priority,
                                                   const ordered_json& contract, const char* executor) {
  const std::int64_t id = rw_id(c);
  work::EnqueueRequest req;
  req.key = prefix + ":" + std::to_string(id) + ":" + version;
  req.kind = kind;
  req.goal = util::text_of(c, "judgment");
  req.trigger = trigger;
  req.priority = priority;
  req.source_ref = rw_ref(id);
  req.source_version = version;
  // Only the address is passed on. The callers give a temporary, which lives until this function
  // returns, so the contract is valid for the enqueue call but must not be kept by pointer.
  req.contract = &contract;
  req.resource_key = rw_ref(id);
  req.max_attempts = RETRY_LIMIT;
  req.supersede = true;
  const std::int64_t work_id = work::enqueue(con, clock, req);
  work::ClaimRequest claim;
  claim.executor = executor;
  claim.work_id = work_id;
  claim.kinds = std::vector<std::string>{kind};
  return work::claim(con, clock, claim);
}

// Receipt of an attempt that left no usable draft. The case's own reason is preferred; the state
// reported by the producer is used only when the case has none.
ordered_json rw_not_produced(const ordered_json& live, const std::string& state) {
  const ordered_json result = live.value("result", ordered_json());
  std::string reason = result.is_object() ? util::text_of(result, "reason") : "";
  if (reason.empty()) reason = state;
  return {{"worked", nullptr},
          {"reason", reason},
          {"responsibility_id", rw_id(live)},
          {"responsibility_state", util::text_of(live, "state")},
          {"verification", "no_current_artifact"},
          {"next_step", "wait"},
          {"effect", "none"}};
}

// The artifact's fields are copied last and would overwrite an equal key; the artifact built in
// current_artifact shares none with the four set here.
ordered_json rw_verified(std::int64_t case_id, const ordered_json& artifact, bool reused) {
  ordered_json out = {{"worked", "preparation"},
                      {"status", "artifact_verified"},
                      {"reused", reused},
                      {"responsibility_id", case_id}};
  for (auto it = artifact.begin(); it != artifact.end(); ++it) out[it.key()] = it.value();
  return out;
}

// Judges the unfinished items of both kinds in one write transaction, so no case can change
// between its check and the cancelling of its item. The rows are read in full before the first one
// is changed.
void rw_cancel_stale(Db& con, const util::Clock& clock) {
  store::ImmediateTx tx(con);
  const auto rows = con.query(std::string("SELECT id, state, source_ref FROM work_items WHERE kind IN (?, ?)"
                                          " AND state IN ") +
                                  LIVE + " ORDER BY id",
                              {PREPARE, WAIT});
  for (const auto& r : rows) {
    const std::string ref = r.get_text("source_ref");
    std::optional<ordered_json> live;
    if (ref.rfind("responsibility:", 0) == 0) {
      try {
        // The prefix has 15 characters, so "responsibility:12" leaves 12. A reference that is not
        // a number throws, is treated as having no case, and has its item cancelled.
        live = responsibility::get(con, std::stoll(ref.substr(15)));
      } catch (const std::exception&) {
        live.reset();
      }
    }
    // A blocked case never passes the source check, so without this exception its blocked item
    // would be cancelled on the next pass and its waiting reason lost.
    if (live && r.get_text("state") == "blocked" && util::text_of(*live, "state") == "blocked") continue;
    if (!live || !source_current(con, clock, *live))
      work::cancel(con, clock, r.get_int("id"), "responsibility_or_source_changed");
  }
  tx.commit();
}

}  // namespace

// Replaces the whole set: a hook left empty in the argument is unset afterwards.
void set_hooks(Hooks h) {
  std::lock_guard<std::mutex> lock(rw_mutex());
  rw_hooks() = std::move(h);
}
KAVIO_SEAM("responsibility_work.hooks.produce", rw_hooks().produce);
KAVIO_SEAM("responsibility_work.hooks.source_basis", rw_hooks().source_basis);
KAVIO_SEAM("responsibility_work.hooks.wait_basis", rw_hooks().wait_basis);
KAVIO_SEAM("responsibility_work.hooks.draft_shape_ok", rw_hooks().draft_shape_ok);
KAVIO_SEAM("responsibility_work.hooks.draft_basis_current", rw_hooks().draft_basis_current);
KAVIO_SEAM("responsibility_work.hooks.admit_repair", rw_hooks().admit_repair);
KAVIO_SEAM("responsibility_work.hooks.availability_receipts", rw_hooks().availability_receipts);
KAVIO_SEAM("responsibility_work.hooks.repair_version", rw_hooks().repair_version);
KAVIO_SEAM("responsibility_work.hooks.fingerprint", rw_hooks().fingerprint);

// A copy; later changes to the installed hooks do not reach it.
Hooks installed_hooks() { return hooks(); }

// An empty function switches the hook off.
void set_step_hook_for_testing(std::function<void(std::string_view)> hook) {
  std::lock_guard<std::mutex> lock(rw_mutex());
  rw_step_hook() = std::move(hook);
}

Guards installed_guards() { return guards(); }

void set_guards(Guards g) {
  std::lock_guard<std::mutex> lock(rw_mutex());
  rw_guards() = std::move(g);
}
KAVIO_SEAM("responsibility_work.guards.offer_playbook", rw_guards().offer_playbook);

// Runs after the work is finished, so an exception from the offer is swallowed: the receipt
// already stands and must still reach the caller.
void _offer_playbook(Db& con, const util::Clock& clock, const ordered_json& receipt) {
  const Guards g = guards();
  if (!g.offer_playbook) return;
  // Inside the caller's transaction the offer runs under a savepoint, so
  // that its failure rolls back its own writes and none of the caller's.
  const bool outer = con.in_transaction();
  if (outer) con.exec("SAVEPOINT offer_playbook");
  try {
    g.offer_playbook(con, clock, receipt);
  } catch (const std::exception&) {
    // The failure may have ended the transaction itself; the savepoint is then gone too and there
    // is nothing left to undo.
    if (!con.in_transaction()) return;
    if (!outer) {
      con.rollback();
      return;
    }
    // Rolling back to a savepoint undoes the writes but leaves the savepoint on the stack, so
    // control goes on to the release below in this case as well.
    con.exec("ROLLBACK TO SAVEPOINT offer_playbook");
  }
  if (outer && con.in_transaction()) con.exec("RELEASE SAVEPOINT offer_playbook");
}

// A case is admitted for document work when it is a prepare case whose payload says deliverable
// with the JSON value true (1 or "true" do not count) and which has no approved_draft_id key, not
// even a null one. The SQL in candidates, reserved_sources and the reconciling repeats this test,
// so a change here belongs there too.
bool _admitted(const ordered_json& c) {
  if (!c.is_object() || util::text_of(c, "operation") != "prepare") return false;
  const ordered_json payload = util::object_field(c, "operation_payload");
  // contains comes first because reading a missing key from a constant JSON object is undefined.
  return payload.contains("deliverable") && payload["deliverable"] == true && !payload.contains("approved_draft_id");
}

// Finds the saved draft of a case and proves that it can still be used. Each check that fails
// gives none: the case must wait for the owner with a saved-artifact receipt, the draft must still
// be a draft of sufficient length, and both hooks must accept it. The reuse, the result of new
// work and the final validation are all decided here.
std::optional<ordered_json> current_artifact(Db& con, const util::Clock& clock, const ordered_json& c) {
  if (!c.is_object() || util::text_of(c, "state") != "waiting_owner") return std::nullopt;
  const ordered_json result = c.value("result", ordered_json());
  if (!result.is_object() || util::text_of(result, "receipt") != "artifact_saved") return std::nullopt;
  const auto draft_id = util::optional_int(result, "draft_id");
  if (!draft_id) return std::nullopt;
  // The second condition ties the draft to this case, so an id in the result that belongs to
  // another case finds nothing.
  const auto row = con.query_one("SELECT * FROM prepared_drafts WHERE id = ? AND responsibility_id = ?",
                                 {*draft_id, rw_id(c)});
  if (!row || row->get_text("disposition") != "draft") return std::nullopt;
  if (rw_trimmed_length(row->get_text("body")) < MIN_ARTIFACT_CHARS) return std::nullopt;
  const ordered_json draft = store::row_json(*row);
  const Hooks h = hooks();
  // A hook that is not installed counts as a refusal: without both checks no draft is ever
  // reported as current.
  if (!h.draft_shape_ok || !h.draft_shape_ok(draft)) return std::nullopt;
  if (!h.draft_basis_current || !h.draft_basis_current(con, clock, draft)) return std::nullopt;
  ordered_json refs = ordered_json::parse(row->get_text("source_refs"), nullptr, false);
  // Unreadable references do not disqualify the draft; they are reported as an empty list.
  if (refs.is_discarded() || !refs.is_array()) refs = ordered_json::array();
  return ordered_json{{"artifact_ref", "prepared_draft:" + std::to_string(*draft_id)},
                      {"artifact_id", *draft_id},
                      {"artifact_version", row->get_int("version")},
                      {"title", row->get_text("title")},
                      {"source_refs", refs},
                      {"verification", "persisted_immutable_document_with_current_source_basis"},
                      {"next_step", "owner_can_use_prepared_output"},
                      {"responsibility_state", util::text_of(c, "state")}};
}

// Compares the caller's copy of a case with the stored row and then with the graph. The copy may
// be old by now: if it was read at revision 1 and the change row has since moved to revision 2,
// the answer is false. The payload is compared too, so a case judged anew on the same pair also
// stops work begun under the old judgement.
bool source_pair_current(Db& con, const ordered_json& c) {
  const auto id = util::optional_int(c, "id");
  if (!id) return false;
  const auto live = responsibility::get(con, *id);
  if (!live || !live->is_object()) return false;
  const std::string state = util::text_of(*live, "state");
  if (state == "done" || state == "blocked" || state == "cancelled") return false;
  // Once an action is linked, the case no longer belongs to preparation or waiting.
  if (live->contains("action_id") && !(*live)["action_id"].is_null()) return false;
  const std::int64_t node = util::optional_int(c, "source_node_id").value_or(0);
  const std::int64_t revision = util::optional_int(c, "source_revision").value_or(1);
  if (util::optional_int(*live, "source_node_id").value_or(0) != node ||
      util::text_of(*live, "source_changed_at") != util::text_of(c, "source_changed_at") ||
      util::optional_int(*live, "source_revision").value_or(1) != revision ||
      util::object_field(*live, "operation_payload") != util::object_field(c, "operation_payload"))
    return false;
  if (con.scalar_text("SELECT status FROM graph_nodes WHERE id = ?", {node}).value_or("") != "active") return false;
  const auto feed = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node});
  // A change row without a revision reads as 0, while a case without one reads as 1, so two
  // missing values do not pass for a match.
  return feed && feed->opt_text("at").value_or("") == util::text_of(c, "source_changed_at") &&
         feed->opt_int("revision").value_or(0) == revision;
}

namespace {

// Rules 1 and 3: the neighbours' guards and thread care.
bool rw_guards_and_thread(Db& con, const util::Clock& clock, const Guards& g, const ordered_json& c) {
  // An installed guard replaces the module's own check and is not added to it. The first refusal
  // ends the chain.
  if (g.goal_step ? !g.goal_step(con, clock, c) : !goal_work::case_current(con, clock, c)) return false;
  if (g.meeting_brief ? !g.meeting_brief(con, clock, c) : !meeting_brief::case_current(con, clock, c)) return false;
  if (g.social_attention ? !g.social_attention(con, clock, c) : !social_attention::case_current(con, clock, c))
    return false;
  return responsibility::thread_workable(con, clock, util::optional_int(c, "source_node_id").value_or(0));
}

// The live rows a batch read gave, open without an action and joined to their
// active node's change row with the case's exact pair, hold rules 2 and 4 by
// that read itself; these joins and filters say so. CROSS JOIN keeps the
// cases first, read through their state index, never a walk of all nodes.
constexpr const char* RW_LIVE_PAIR =
    " CROSS JOIN graph_nodes n ON n.id = r.source_node_id AND n.status = 'active'"
    " CROSS JOIN graph_changes g ON g.node_id = r.source_node_id AND g.at = r.source_changed_at"
    "  AND g.revision = r.source_revision";

}  // namespace

// Asked again and again: when a case is chosen, under the write lock before work, during
// production through the callback, and when stale items are cancelled. Pass the copy the work was
// started with, since comparing a newly read case with itself would hide a change.
bool source_current(Db& con, const util::Clock& clock, const ordered_json& c) {
  // 1 and 3 (a case without a neighbour's guard passes it), then 2 and 4.
  return rw_guards_and_thread(con, clock, guards(), c) && source_pair_current(con, c);
}

// Keys are sorted first, so two objects that differ only in key order give the same digest. The
// order inside an array still counts.
std::string digest(const ordered_json& parts) {
  return util::sha256_hex(util::json_text(util::sorted_keys(parts)));
}

// Returns which nodes and edges a registered query reached, as ids without their content, along
// with the query, the anchors and the time. With no anchors the query is not even looked up and
// both lists stay empty.
ordered_json bounded_read(Db& con, const std::string& query_id, const std::vector<std::int64_t>& anchor_ids,
                          util::Instant at) {
  ordered_json node_ids = ordered_json::array(), edge_ids = ordered_json::array();
  if (!anchor_ids.empty()) {
    try {
      const graph::utility::GraphQuerySpec& spec = graph::utility::query_spec(query_id);
      // The whole read is inside the try, so a ValueError raised while the query runs also gives
      // the empty lists.
      const auto read = graph::snapshot::read(
          con, [&] { return graph::utility::execute_query(con, spec, anchor_ids, at); }, at);
      for (const auto& [id, row] : read.nodes()) node_ids.push_back(id);
      for (const auto& [id, row] : read.edges()) edge_ids.push_back(id);
    } catch (const util::ValueError&) {
      // An unregistered query reads nothing.
    }
  }
  return {{"query", query_id},
          {"anchor_ids", anchor_ids},
          {"at", util::iso_utc(at)},
          {"node_ids", node_ids},
          {"edge_ids", edge_ids}};
}

// Collects what the producer gets to see. A meeting brief or social attention payload is asked for
// its own situation first; if that gives none, control falls through to the general one built
// below.
ordered_json situation(Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json& c) {
  const Guards g = guards();
  const ordered_json payload = util::object_field(c, "operation_payload");
  if (payload.contains("meeting_brief"))
    if (auto s = g.meeting_brief_situation ? g.meeting_brief_situation(con, cfg, clock, c)
                                           : meeting_brief::situation(con, cfg, clock, c))
      return *s;
  if (payload.contains("social_attention"))
    if (auto s = g.social_attention_situation ? g.social_attention_situation(con, cfg, clock, c)
                                              : social_attention::situation(con, cfg, clock, c))
      return *s;
  const std::int64_t node = util::optional_int(c, "source_node_id").value_or(0);
  const std::string label = con.scalar_text("SELECT label FROM graph_nodes WHERE id = ?", {node}).value_or("");
  // The consequence neighbourhood of the node's label, then the goal step's
  // source read for a selected goal case.
  const util::Instant now = clock.now();
  ordered_json context = ordered_json::array();
  context.push_back(bounded_read(
      con, "consequence.neighbourhood",
      label.empty() ? std::vector<std::int64_t>{}
                    : graph::utility::anchor_ids_for_labels(con, "consequence.neighbourhood", {label}, now),
      now));
  // Adds a second context entry next to the neighbourhood; if the goal read gives nothing, the
  // first one stands alone.
  if (payload.contains("selected_goal_step")) {
    if (auto read = g.goal_source_read ? g.goal_source_read(con, cfg, clock, c) : goal_work::source_read(con, clock, &c))
      context.push_back(*read);
  }
  const ordered_json evidence = c.value("evidence", ordered_json::array());
  return {{"preparation_context", context},
          {"evidence", evidence.is_array() ? evidence : ordered_json::array()},
          {"lines", ordered_json::array({label})}};
}

// Names the exact input of a preparation: the case, its pair, operation, payload and the basis
// from the hook. If one of them changes, the digest and the item's key change with it, so the work
// counts as new. Without the hook the basis is null and only the case's own fields distinguish
// versions.
std::string document_version(Db& con, const ordered_json& c, const ordered_json& sit) {
  const Hooks h = hooks();
  const ordered_json basis = h.source_basis ? h.source_basis(con, c, sit) : ordered_json();
  return digest(ordered_json::array({rw_id(c), util::text_of(c, "source_changed_at"),
                                     util::optional_int(c, "source_revision").value_or(1), util::text_of(c, "operation"),
                                     util::object_field(c, "operation_payload"), basis}));
}

// A new instruction for the node raises the highest id and so changes the version, which allows a
// new wait item even when the basis is the same. The table is looked for first, because a database
// may not have it.
std::string wait_version(Db& con, const ordered_json& c) {
  const Hooks h = hooks();
  const std::int64_t node = util::optional_int(c, "source_node_id").value_or(0);
  const ordered_json basis = h.wait_basis ? h.wait_basis(con, c) : ordered_json();
  const auto instruction =
      con.has_table("thread_instructions")
          ? con.scalar_int("SELECT MAX(id) FROM thread_instructions WHERE source_node_id = ?", {node})
          : std::nullopt;
  return digest(ordered_json::array({basis, instruction ? ordered_json(*instruction) : ordered_json()}));
}

// Prepares the document of one case, or finds the draft that already stands, and finishes its work
// item accordingly. None means that the item could not be claimed, so run_one tries the next case;
// each receipt, even one for failure, ends the pass. A parked id is given when the work runs for a
// parked item, which then has to keep its lease throughout.
std::optional<ordered_json> document_step(Db& con, const ordered_json& cfg, const util::Clock& clock,
                                          const ordered_json& c, std::optional<std::int64_t> parked_id) {
  const std::int64_t case_id = rw_id(c);
  const ordered_json sit = situation(con, cfg, clock, c);
  const std::string version = document_version(con, c, sit);
  const auto attempt = rw_enqueue_and_claim(con, clock, c, PREPARE, "prepare", version, "admitted_preparation",
                                            rw_owner_reason(util::text_of(c, "source_reason")) ? 0 : 2,
                                            rw_contract_document(), "responsibility");
  if (!attempt) return std::nullopt;
  // A named object lives until the function returns, so the scope covers production and finishing;
  // without a name it would end on this line.
  work::WorkContext scope(con, *attempt);
  auto live = responsibility::get(con, case_id);
  // A pass may have stopped after the draft was saved but before its item was finished. Such a
  // draft is found here and the model is not asked a second time.
  std::optional<ordered_json> artifact = live ? current_artifact(con, clock, *live) : std::nullopt;
  ordered_json receipt;
  if (artifact) {
    receipt = rw_verified(case_id, *artifact, true);
  } else {
    {
      // The checks and the move to working share one write transaction, so no other writer can
      // change the case between them.
      store::ImmediateTx tx(con);
      live = responsibility::get(con, case_id);
      const std::string state = live ? util::text_of(*live, "state") : "";
      const bool ok = live && source_current(con, clock, c) && work::current_valid(con, clock) &&
                      rw_admitted_here(con, clock, *live, parked_id) && (state == "pending" || state == "working");
      if (!ok) {
        // Ends the transaction before finish is called; nothing has been written in it.
        tx.rollback();
        const ordered_json reason = {{"reason", "source_changed"}};
        work::FinishOptions fin;
        fin.outcome = "cancelled";
        fin.result = &reason;
        work::finish(con, clock, *attempt, fin);
        return ordered_json{{"worked", nullptr}, {"reason", "source_changed"}};
      }
      // The wake-up is set WORKING_SECONDS ahead and candidates passes over a working case until
      // then. A running preparation is therefore not picked up twice, while one whose process died
      // becomes due again by itself.
      con.exec("UPDATE responsibilities SET state = 'working', updated_at = ?, next_wakeup = ? WHERE id = ?",
               {rw_now(clock), rw_later(clock, WORKING_SECONDS), case_id});
      tx.commit();
    }
    const ordered_json payload = util::object_field(c, "operation_payload");
    // The payload's own request text comes first; the judgement stands in when it is empty.
    std::string request = util::text_of(payload, "prepared");
    if (request.empty()) request = util::text_of(c, "judgment");
    // Reads the case anew at each call, so a long production can notice that its source, lease or
    // work item is no longer valid. It holds references to this function's locals and must not be
    // kept after the function returns.
    const auto current = [&con, &clock, &c, parked_id]() {
      const auto now_case = responsibility::get(con, rw_id(c));
      return now_case && source_current(con, clock, c) && rw_admitted_here(con, clock, *now_case, parked_id) &&
             work::current_valid(con, clock);
    };
    const Hooks h = hooks();
    const std::string state = h.produce ? h.produce(con, cfg, clock, case_id, request, sit, current) : "pending";
    // What the model made is kept at once, whatever transaction the pass
    // holds: a pass killed after it reuses the draft instead of asking again.
    store::commit_held_transaction();
    rw_step("produced");
    // Production may have changed the row, so it is read again. The returned state alone never
    // counts as success: only a draft that passes current_artifact does.
    live = responsibility::get(con, case_id);
    artifact = live ? current_artifact(con, clock, *live) : std::nullopt;
    if (!artifact) {
      const ordered_json none = live ? *live : ordered_json{{"id", case_id}};
      receipt = rw_not_produced(none, state);
      work::FinishOptions fin;
      fin.result = &receipt;
      // A changed source ends the item for good. Other failures leave it blocked, with the reason
      // and the condition that can wake it.
      if (state == "source_changed") {
        fin.outcome = "cancelled";
      } else {
        fin.outcome = "blocked";
        fin.waiting_reason = util::text_of(receipt, "reason");
        const auto wake = live ? util::optional_text(*live, "next_wakeup") : std::nullopt;
        // A case put back to pending with a wake-up time gets a timed retry; without one the item
        // waits until the source or the owner's instruction changes.
        if (live && util::text_of(*live, "state") == "pending" && wake && !wake->empty()) {
          fin.wake_at = *wake;
          fin.wake_condition = "retry_at";
        } else {
          fin.wake_condition = "source_or_owner_instruction_changed";
        }
      }
      work::finish(con, clock, *attempt, fin);
      return receipt;
    }
    receipt = rw_verified(case_id, *artifact, false);
  }
  work::FinishOptions fin;
  fin.outcome = "done";
  fin.result = &receipt;
  // Looks at the draft once more as part of finishing, since the owner or the source may have
  // changed it after the check above. If it fails, the item is not finished as done and the
  // receipt is dropped for stale_artifact.
  fin.validator = [&con, &clock, case_id]() {
    const auto now_case = responsibility::get(con, case_id);
    return now_case && current_artifact(con, clock, *now_case).has_value();
  };
  if (!work::finish(con, clock, *attempt, fin)) return ordered_json{{"worked", nullptr}, {"reason", "stale_artifact"}};
  // Reached only after a successful finish, so neither a continuation nor a playbook offer can
  // follow from a stale draft.
  work::request_continuation(con, clock, "work", *attempt);
  _offer_playbook(con, clock, receipt);
  return receipt;
}

// Needs no model. The actual effect, putting the source back in its queue, happens inside the
// validator, so the item is done only if the requeue took place.
std::optional<ordered_json> wait_step(Db& con, const ordered_json& cfg, const util::Clock& clock,
                                      const ordered_json& c) {
  const std::int64_t case_id = rw_id(c);
  const std::int64_t node = util::optional_int(c, "source_node_id").value_or(0);
  const auto attempt = rw_enqueue_and_claim(con, clock, c, WAIT, "wait", wait_version(con, c),
                                            "dated_evidence_wait_due", 2, rw_contract_wait(), "code");
  if (!attempt) return std::nullopt;
  work::WorkContext scope(con, *attempt);
  // Written before the requeue has happened, but returned as the answer only when finish succeeds.
  const ordered_json receipt = {{"worked", "waiting_review"},
                                {"reason", "source_queued"},
                                {"responsibility_id", case_id},
                                {"source_ref", "graph_node:" + std::to_string(node)},
                                {"next_step", "existing_consequence_review"},
                                {"verification", "exact_source_revision_queued"}};
  const std::string at = util::text_of(c, "source_changed_at");
  const std::int64_t revision = util::optional_int(c, "source_revision").value_or(1);
  work::FinishOptions fin;
  fin.outcome = "done";
  fin.result = &receipt;
  const responsibility::BackgroundSettings background = responsibility::read_background_settings(cfg);
  // Captures locals by reference, which holds because finish is called within this function. The
  // pair comes from the caller's copy, so the revision that was judged due is the one requeued.
  fin.validator = [&]() {
    return responsibility::requeue_evidence_wait(con, clock, case_id, at, revision, false, background);
  };
  if (!work::finish(con, clock, *attempt, fin))
    return ordered_json{{"worked", nullptr}, {"reason", "source_or_wait_changed"}, {"verification", "not_queued"}};
  work::request_continuation(con, clock, "work", *attempt);
  return receipt;
}

// Lists ids only. Three groups qualify: pending or working documents that are due, finished
// documents whose work item is still open and has to be closed, and evidence waits that are due.
// Owner requests come first, then the earliest wake-up or creation time, then the lowest id. A
// case with its wake-up at 10:15 is left out at 10:14 and included from 10:15 on.
std::vector<std::int64_t> candidates(Db& con, const util::Clock& clock) {
  // Bound once as ?1 and used for both due tests, so a whole list is judged at one instant.
  const std::string now = rw_now(clock);
  std::vector<std::int64_t> candidates;
  // The state list up front lets the read start from the state index.
  for (const auto& r : con.query(
           std::string("SELECT r.id FROM responsibilities r") + RW_LIVE_PAIR +
           " WHERE r.state IN ('pending', 'working', 'waiting_owner', 'waiting_evidence')"
           " AND r.action_id IS NULL AND ("
           "  (r.operation = 'prepare' AND json_valid(r.operation_payload)"
           "   AND json_type(r.operation_payload, '$.deliverable') = 'true'"
           "   AND json_type(r.operation_payload, '$.approved_draft_id') IS NULL"
           "   AND ((r.state IN ('pending', 'working') AND (r.next_wakeup IS NULL OR r.next_wakeup <= ?1))"
           "    OR (r.state = 'waiting_owner' AND EXISTS (SELECT 1 FROM work_items w WHERE w.kind = ?2"
           "     AND w.source_ref = 'responsibility:' || r.id AND w.state IN ('ready', 'running', 'blocked')))))"
           "  OR (r.state = 'waiting_evidence' AND r.operation <> 'propose_action'"
           "   AND r.next_wakeup IS NOT NULL AND r.next_wakeup <= ?1))"
           " ORDER BY r.source_reason IN ('owner_instruction', 'owner_input') DESC,"
           " COALESCE(r.next_wakeup, r.created_at), r.id",
           {now, PREPARE}))
    candidates.push_back(r.get_int("id"));
  return candidates;
}

// One background pass, with parked work before cases and a repair only when no case gave a
// receipt. None means there was nothing to do or the foreground has priority.
std::optional<ordered_json> run_one(Db& con, const ordered_json& cfg, const util::Clock& clock) {
  // The steps below open write transactions of their own, so whatever the caller left open is
  // committed first.
  if (con.in_transaction()) con.commit();
  if (scheduler::foreground::yield_text(con, cfg, clock) || scheduler::foreground::rest_text(con, cfg, clock))
    return std::nullopt;
  // Must come before the stale check: it can move a waiting retry to the node's new pair. In the
  // other order that case would still carry its old pair, look stale and lose its work item.
  responsibility::reconcile_document_repairs(con, clock);
  rw_cancel_stale(con, clock);
  if (auto parked = parked_work::run_one(con, cfg, clock)) return parked;
  // The ids are a snapshot, so a case may be gone or changed when its turn comes; hence the new
  // read and the checks in the loop.
  const std::vector<std::int64_t> found = candidates(con, clock);
  const responsibility::BackgroundSettings background = responsibility::read_background_settings(cfg);
  for (const std::int64_t id : found) {
    // A case is read whole only when its turn comes.
    const auto live = responsibility::get(con, id);
    if (!live) continue;
    const ordered_json& c = *live;
    const std::int64_t node = util::optional_int(c, "source_node_id").value_or(0);
    if (parked_work::holds(con, c)) continue;
    if (source_review::busy(con, clock, node)) continue;
    // The list already matched the pair in SQL, but the guards and thread care are not part of
    // that read.
    if (!source_current(con, clock, c)) continue;
    const bool wait = util::text_of(c, "state") == "waiting_evidence";
    // A wait without a work key has to pass the revisit gate, and it is left alone here entirely
    // while ordered jobs are on. A wait that has a key skips both tests.
    if (wait && c.value("work_key", ordered_json()).is_null()) {
      if (responsibility::revisit_gate(c, clock, background) == "wait") continue;
      if (background.ordered_jobs) continue;
    }
    if (wait) {
      // No receipt means no claim, so the loop goes on; the first receipt ends the pass.
      if (auto r = wait_step(con, cfg, clock, c)) return r;
    } else if (_admitted(c)) {
      if (auto r = document_step(con, cfg, clock, c)) return r;
    }
  }
  if (const Hooks h = hooks(); h.admit_repair) return h.admit_repair(con, clock);
  return std::nullopt;
}

// Names the source nodes that document work claims for itself, each case node added once after the
// parked ones. Unlike candidates, the query does not look at the wake-up time, so a case waiting
// for its retry still reserves its node.
std::vector<std::int64_t> reserved_sources(Db& con, const util::Clock& clock) {
  if (con.in_transaction()) con.commit();
  responsibility::reconcile_document_repairs(con, clock);
  std::vector<std::int64_t> out = parked_work::reserved_sources(con);
  // Cases whose node is gone, inactive or changed since are not read at all
  // (rules 2 and 4 by the read); the guards and thread care are asked per case.
  // Admitted document cases only (the SQL form of _admitted); a case is read
  // whole only when a guard has to look at it.
  const Guards g = guards();
  const bool any_guard = g.goal_step || g.meeting_brief || g.social_attention;
  for (const auto& r : con.query(
           std::string("SELECT r.id, r.source_node_id,"
                       " json_type(r.operation_payload, '$.selected_goal_step') IS NOT NULL AS guarded"
                       " FROM responsibilities r") +
               RW_LIVE_PAIR +
               " WHERE r.state IN ('pending', 'working', 'waiting_owner') AND r.operation = 'prepare'"
               " AND r.action_id IS NULL AND json_valid(r.operation_payload)"
               " AND json_type(r.operation_payload) = 'object'"
               " AND json_type(r.operation_payload, '$.deliverable') = 'true'"
               " AND json_type(r.operation_payload, '$.approved_draft_id') IS NULL"
               " AND (r.state IN ('pending', 'working') OR EXISTS (SELECT 1 FROM"
               "  work_items w WHERE w.kind = ? AND w.source_ref = 'responsibility:' || r.id"
               "  AND w.state IN ('ready', 'running', 'blocked')))"
               " ORDER BY r.id",
           {PREPARE})) {
    const std::int64_t node = r.get_int("source_node_id");
    // Tested before a case is read whole, so several cases on one node cost a single full check
    // once the node is listed.
    if (std::find(out.begin(), out.end(), node) != out.end()) continue;
    if (any_guard || r.get_int("guarded")) {
      const auto c = responsibility::get(con, r.get_int("id"));
      if (!c || !_admitted(*c) || !rw_guards_and_thread(con, clock, g, *c)) continue;
    } else if (!responsibility::thread_workable(con, clock, node)) {
      continue;
    }
    out.push_back(node);
  }
  return out;
}

// Without the hook the list is empty, and the reconciling then leaves an availability retry as it
// is and does not hold it.
std::vector<ordered_json> _availability_receipts(Db& con, const ordered_json& c) {
  const Hooks h = hooks();
  return h.availability_receipts ? h.availability_receipts(con, c) : std::vector<ordered_json>{};
}

std::string _repair_version(Db& con, const ordered_json& c) {
  const Hooks h = hooks();
  return h.repair_version ? h.repair_version(con, c) : std::string();
}

// True only if at least one unfinished case is in the list and each unfinished one is a current,
// admitted document still pending or working. Missing, done and cancelled cases are passed over:
// one done and one current pending document give true, the done one alone gives false, and so does
// an empty list.
bool only_pending_documents(Db& con, const util::Clock& clock, const std::vector<std::int64_t>& case_ids) {
  bool any = false;
  for (const std::int64_t id : case_ids) {
    const auto c = responsibility::get(con, id);
    if (!c) continue;
    const std::string state = util::text_of(*c, "state");
    if (state == "done" || state == "cancelled") continue;
    any = true;
    if (state != "pending" && state != "working") return false;
    if (!_admitted(*c) || !source_current(con, clock, *c)) return false;
  }
  return any;
}

}  // namespace kavio::responsibility_work

namespace kavio::responsibility {

using nlohmann::ordered_json;
using store::Db;

namespace {

// Reasons stored in the result of a pending case. They select the rows for reconciling and decide
// which of its two branches runs, so they must match the stored text exactly.
const char* RETRY_PENDING = "preparation_retry_pending";
const char* VALIDATION_PENDING = "preparation_validation_retry_pending";

// The case becomes blocked with its terminal reason and its live document
// items are cancelled with it; inside the caller's transaction.
void rd_settle_spent(Db& con, const util::Clock& clock, const ordered_json& c, const std::string& pending) {
  const std::int64_t id = util::optional_int(c, "id").value_or(0);
  const std::string terminal =
      pending == RETRY_PENDING ? "preparation_retry_exhausted" : "preparation_validation_exhausted";
  // Starts from the old result, so its other fields, such as the failure number, survive next to
  // the terminal reason.
  ordered_json result = util::object_field(c, "result");
  result["reason"] = terminal;
  result["effect"] = "none";
  result["next_step"] = "source_or_owner_instruction_changed";
  // Blocked and without a wake-up time, the case is no longer listed by candidates, so no timer
  // brings it back.
  con.exec("UPDATE responsibilities SET state = 'blocked', next_wakeup = NULL, updated_at = ?, result = ? WHERE id = ?",
           {util::iso_utc(clock.now()), util::json_text(result), id});
  for (const auto& r : con.query("SELECT id FROM work_items WHERE kind = ? AND source_ref = ?"
                                 " AND state IN ('ready', 'running', 'blocked')",
                                 {responsibility_work::PREPARE, "responsibility:" + std::to_string(id)}))
    work::cancel(con, clock, r.get_int("id"), terminal);
}

}  // namespace

// Brings postponed document retries in line with their receipts and returns the ids of the cases
// it holds: those whose retry was confirmed and those whose repair budget was found spent. Each
// case is handled in a transaction of its own, so one that is skipped does not undo the others.
// With a case id, only that case is looked at.
std::set<std::int64_t> reconcile_document_repairs(Db& con, const util::Clock& clock,
                                                  std::optional<std::int64_t> case_id) {
  std::set<std::int64_t> held;
  if (con.in_transaction()) con.commit();
  std::string sql =
      "SELECT * FROM responsibilities WHERE state = 'pending' AND action_id IS NULL AND operation = 'prepare'"
      " AND json_valid(operation_payload) AND json_type(operation_payload, '$.deliverable') = 'true'"
      " AND json_type(operation_payload, '$.approved_draft_id') IS NULL AND json_valid(result)"
      " AND json_extract(result, '$.reason') IN (?, ?)";
  std::vector<store::Param> params = {RETRY_PENDING, VALIDATION_PENDING};
  if (case_id) {
    sql += " AND id = ?";
    params.push_back(*case_id);
  }
  // Read in full before the first write; each case is then read again under the write lock.
  std::vector<ordered_json> cases;
  for (const auto& r : con.query(sql + " ORDER BY id", params)) cases.push_back(as_dict(r));
  for (const auto& first : cases) {
    const std::int64_t id = util::optional_int(first, "id").value_or(0);
    const std::int64_t node = util::optional_int(first, "source_node_id").value_or(0);
    store::ImmediateTx tx(con);
    const auto live = get(con, id);
    // Goes on only if the row is still the one that was selected. A change to its payload, version
    // or result since the read means that another writer has dealt with it, so it is left alone
    // until the next call.
    if (!live || util::text_of(*live, "state") != "pending" || !(*live)["action_id"].is_null() ||
        util::object_field(*live, "operation_payload") != util::object_field(first, "operation_payload") ||
        parked_work::version(*live) != parked_work::version(first) || (*live)["result"] != first["result"] ||
        !thread_workable(con, clock, node)) {
      tx.rollback();
      continue;
    }
    const ordered_json result = util::object_field(*live, "result");
    const std::string reason = util::text_of(result, "reason");
    bool hold = false;
    if (reason == RETRY_PENDING) {
      const auto receipts = responsibility_work::_availability_receipts(con, *live);
      if (!receipts.empty()) {
        // Only the newest receipt counts, and its failure number must equal the one in the case's
        // result; a receipt for failure 2 does not schedule a case that is already at failure 3.
        const ordered_json& last = receipts.back();
        const auto retry_after = util::optional_text(last, "retry_after");
        if (retry_after && util::optional_int(last, "failure_number") == util::optional_int(result, "failure_number")) {
          if (parked_work::repair_budget_exhausted(con, clock, *live)) {
            rd_settle_spent(con, clock, *live, reason);
            hold = true;
          } else if (const auto item = parked_work::selected_retry(con, clock, *live);
                     item && parked_work::current(con, clock, *item, *live)) {
            // The case takes over the receipt's retry time, and only when a parked item exists
            // that is still current for it.
            con.exec("UPDATE responsibilities SET next_wakeup = ? WHERE id = ?", {*retry_after, id});
            hold = true;
          }
        }
      }
      // Also reached when nothing was written; the commit then only ends the transaction.
      tx.commit();
    } else {
      const std::string version = responsibility_work::_repair_version(con, *live);
      std::optional<ordered_json> admission;
      // Searches the steps of every case on this node, not just this one, newest first, and stops
      // at the first whose source version matches. An admission given under an earlier case
      // therefore still applies.
      for (const auto& s : con.query("SELECT s.arguments, s.result FROM agent_steps s JOIN responsibilities r"
                                     " ON r.id = s.responsibility_id WHERE r.source_node_id = ?"
                                     " AND s.tool = 'preparation_validation_repair'"
                                     " ORDER BY s.created_at DESC, s.responsibility_id DESC, s.seq DESC",
                                     {node})) {
        const ordered_json a = ordered_json::parse(s.opt_text("arguments").value_or(""), nullptr, false);
        if (!a.is_object() || util::text_of(a, "source_version") != version) continue;
        const ordered_json r = ordered_json::parse(s.opt_text("result").value_or(""), nullptr, false);
        // An unreadable result still counts as an admission but has no retry time, so the case
        // ends in the rollback below and is left unchanged.
        admission = r.is_object() ? r : ordered_json::object();
        break;
      }
      // No step was admitted for the present version, so the basis of the repair has changed. The
      // case stops retrying and waits for evidence, keeping the other fields of its result, and it
      // is not held.
      if (!admission) {
        ordered_json extended = result;
        extended["reason"] = "preparation_repair_basis_changed";
        extended["next_step"] = "current_source_or_owner_review";
        con.exec("UPDATE responsibilities SET state = 'waiting_evidence', next_wakeup = NULL, result = ? WHERE id = ?",
                 {util::json_text(extended), id});
        tx.commit();
        continue;
      }
      const auto retry_at = util::optional_text(*admission, "retry_at");
      const auto feed = con.query_one("SELECT g.at, g.revision, g.reason, n.status FROM graph_changes g"
                                      " JOIN graph_nodes n ON n.id = g.node_id WHERE g.node_id = ?",
                                      {node});
      // True when the change row still shows the pair the case was opened for.
      const bool own_pair = feed && feed->opt_text("at").value_or("") == util::text_of(*live, "source_changed_at") &&
                            feed->opt_int("revision").value_or(0) ==
                                util::optional_int(*live, "source_revision").value_or(1);
      const std::string feed_reason = feed ? feed->opt_text("reason").value_or("") : "";
      // A moved pair is accepted only if the change came from self_adjustment or
      // responsibility_due. If the case is at revision 3 and the node at 4 for responsibility_due,
      // the case follows to 4; if the reason is owner_input, nothing is written and the case is
      // not held.
      if (retry_at && feed && feed->opt_text("status").value_or("") == "active" &&
          (own_pair || feed_reason == "self_adjustment" || feed_reason == "responsibility_due")) {
        if (parked_work::repair_budget_exhausted(con, clock, *live)) {
          rd_settle_spent(con, clock, *live, reason);
        } else {
          // The case takes the node's present pair along with the retry time; with the old pair it
          // would fail source_pair_current and never be prepared again.
          con.exec("UPDATE responsibilities SET source_changed_at = ?, source_revision = ?, next_wakeup = ?"
                   " WHERE id = ?",
                   {feed->get_text("at"), feed->get_int("revision"), *retry_at, id});
        }
        hold = true;
        tx.commit();
      } else {
        tx.rollback();
      }
    }
    if (hold) held.insert(id);
  }
  return held;
}

}  // namespace kavio::responsibility
