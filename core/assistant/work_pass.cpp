/*
 * Runs one pass of background work in a fixed order, from the most useful to the least. run_work
 * builds an OrderPass whose steps share a budget of slots, a set of node ids already dealt with
 * and a count of what was produced. Owner instructions, orphaned intake, leading useful rows, a
 * case job and one continuation come first; then a gate may end the pass before care, re-homing,
 * the remaining queue and the wide review. Steps that spend take a receipt mark before working and
 * charge against it afterwards. Entries in WorkCalls replace the built-in parts.
 */
#include "assistant/work_pass.hpp"

#include <algorithm>
#include <chrono>

#include "assistant/agenda.hpp"
#include "assistant/background_turn.hpp"
#include "connectors/messages/work.hpp"
#include "engagement/message_work_candidates.hpp"
#include "modules/module_birth.hpp"
#include "responsibility/goal_work.hpp"
#include "responsibility/responsibility_work.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "threads/care/care_schedule.hpp"
#include "threads/care/care_seams.hpp"
#include "util/json_text.hpp"
#include "work/work_activity.hpp"

namespace kavio::assistant::allowance_order {

using json = nlohmann::ordered_json;
namespace receipt = llm::allowance_order;

namespace {

bool order_owner_reason(const std::string& reason) {
  const auto& owner = receipt::OWNER_REASONS();
  return std::find(owner.begin(), owner.end(), reason) != owner.end();
}

// Falls back to 2 when the setting is missing or not an integer, and raises a negative one to 0.
// With 0 the judging steps, the orphan retry, the case job and the continuation all stand aside,
// while care, re-homing and the wide review can still run.
int order_configured_slots(const json& cfg) {
  if (!cfg.is_object() || !cfg.contains("consequence") || !cfg["consequence"].is_object()) return 2;
  const json& c = cfg["consequence"];
  auto it = c.find("max_considered_per_pass");
  if (it == c.end() || !it->is_number_integer()) return 2;
  return static_cast<int>(std::max<std::int64_t>(0, it->get<std::int64_t>()));
}

// A judgement block: the judge's count of rows that produced work.
struct OrderPass {
  store::Db& con;
  const json& cfg;
  const util::Clock& clock;
  consequence::Push push;
  Pending pending;
  Judge judge;
  // True when the caller supplied no judge of its own; the wide review runs only then.
  bool standard_judge;
  bool settle;
  // Nodes kept out of later reads and judgements in this pass. A step must add its node after
  // judging it, since run_judge excludes whatever is in here.
  std::set<std::int64_t> used;
  const WorkCalls& calls;
  json skipped = json::array();
  // The budget as configured, left unchanged; slots is what remains of it. Steps that cost no slot
  // test this one, so they still run when the slots are used up.
  int configured = 0;
  int slots = 0;
  std::int64_t produced = 0;
  // Null means that no continuation step was taken, which the wide review requires.
  json continuation = nullptr;

  // Looks at the queue without judging it. A limit of zero or less returns no rows and does not
  // call pending at all.
  std::vector<consequence::PendingRow> read(int limit, bool priority) {
    if (limit <= 0) return {};
    consequence::PendingOptions o;
    o.clock = &clock;
    o.cfg = &cfg;
    o.priority_only = priority;
    o.exclude_node_ids = used;
    // Settled the way the judgement pass settles them, so that the rows read
    // here are the rows it takes.
    o.settle_containers = settle;
    auto rows = pending(con, limit, o);

    // Ends any transaction the read left open, so that it does not stretch over the judging that
    // follows.
    if (con.in_transaction()) con.commit();
    return rows;
  }

  // The limit reaches the judge through a copy of the config, in place of the configured number
  // per pass. When only is given, the run is narrowed to those nodes.
  int run_judge(int limit, bool priority, std::optional<std::set<std::int64_t>> only = std::nullopt) {
    consequence::RunOptions o;
    o.push = push;
    o.priority_only = priority;
    o.exclude_node_ids = used;
    o.only_node_ids = std::move(only);
    return judge(con, limited(cfg, limit), clock, o);
  }

  void take_priority();
  void retry_orphans();
  void take_leading_useful();
  void run_case_job();
  void continue_one();
  std::optional<json> held_by_gate();
  json run_care();
  json rehome_modules();
  void judge_remaining();
  json wide_review();
};

}  // namespace

// Loop states with these statuses may be deleted once they are old enough. The query in
// prune_loop_states takes its placeholders from this list, so a status added here is covered
// without touching the SQL.
const std::vector<std::string>& TERMINAL_LOOP_STATES() {
  static const std::vector<std::string> v = {"finished",
                                             "budget_exhausted",
                                             "initial_context_changed",
                                             "source_changed",
                                             "source_permission_or_owner_changed",
                                             "permission_or_owner_changed"};
  return v;
}

// Deletes old finished loop states, at most limit of them in key order, and returns how many went.
// A row whose value is not valid JSON, has no text updated_at or has another status is kept. A
// limit of zero or less does nothing.
std::int64_t prune_loop_states(store::Db& con, const util::Clock& clock, int limit) {
  if (limit <= 0) return 0;
  const std::string cutoff = util::iso_utc(clock.now() - std::chrono::hours(24 * LOOP_STATE_KEEP_DAYS));
  // The slash is the character right after the full stop in ASCII, so this range holds exactly the
  // keys that begin with "assistant.loop.". Times are compared as text, which gives the order in
  // time as long as both sides have the same UTC form.
  std::string sql =
      "SELECT key FROM sys_kv WHERE key >= 'assistant.loop.' AND key < 'assistant.loop/' AND json_valid(value) "
      "AND json_type(value, '$.updated_at') = 'text' AND json_extract(value, '$.updated_at') < ? "
      "AND json_extract(value, '$.status') IN (";
  // Parameters are bound by position: the cutoff first, then the statuses, then the limit, as the
  // question marks appear in the SQL.
  std::vector<store::Param> params{cutoff};
  for (std::size_t i = 0; i < TERMINAL_LOOP_STATES().size(); ++i) {
    sql += i ? ", ?" : "?";
    params.emplace_back(TERMINAL_LOOP_STATES()[i]);
  }
  sql += ") ORDER BY key LIMIT ?";
  params.emplace_back(limit);
  std::int64_t removed = 0;
  // Opened before the select, so that the choice of rows and their deletion belong to one
  // transaction.
  store::ImmediateTx tx(con);
  for (const auto& row : con.query(sql, params)) removed += con.exec("DELETE FROM sys_kv WHERE key = ?", {row.get_text("key")});
  tx.commit();
  return removed;
}

// Returns a changed copy and leaves the caller's config alone. Other settings under consequence
// are kept; a missing or wrongly typed section is replaced by an object holding just this number.
json limited(const json& cfg, int n) {
  json out = cfg.is_object() ? cfg : json::object();
  if (!out.contains("consequence") || !out["consequence"].is_object()) out["consequence"] = json::object();
  out["consequence"]["max_considered_per_pass"] = n;
  return out;
}

// Tells whether a row deserves a place ahead of the gate. An owner reason is enough for any node
// type. A source must still be current message work, which cannot be checked without a connection
// and clock. An obligation counts only if the owner owes it and it is promised or requested, as in
// {"_model": {"debtor": "owner", "state": "promised"}}.
bool useful_row(const consequence::PendingRow& row, store::Db* con, const json* cfg, const util::Clock* clock) {
  if (order_owner_reason(row.reason)) return true;
  if (row.node_type == "source") {
    if (!con || !clock) return false;
    static const json no_cfg = json::object();
    return message_work_candidates::is_current(*con, cfg ? *cfg : no_cfg, *clock, row.node_id);
  }
  if (row.node_type != "obligation") return false;
  // Parsing without exceptions turns damaged properties into a plain no, so one bad row cannot
  // stop the pass.
  const json props = json::parse(row.node_props, nullptr, false);
  if (props.is_discarded() || !props.is_object()) return false;
  auto m = props.find("_model");
  if (m == props.end() || !m->is_object()) return false;
  const json& model = *m;
  if (model.value("debtor", json()) != "owner") return false;
  const json state = model.value("state", json());
  return state == "promised" || state == "requested";
}

// Thread care as the program assembled it (its engagement and assistant parts
// are wired at start-up).
static json builtin_care(store::Db& con, const json& cfg, const util::Clock& clock) {
  return threads::thread_care::run(con, cfg, clock, 2);
}

// The owner's own instructions and admitted current work.
void OrderPass::take_priority() {
  work::phase(con, clock, PHASE_PRIORITY);
  if (slots <= 0) return;
  // The read tells which node the judge is about to take, since run_judge returns only a count.
  // Both must therefore choose by the same options.
  const auto first = read(1, true);
  if (first.empty()) return;
  const std::int64_t m = receipt::mark(con);
  produced += run_judge(1, true);
  receipt::spend(con, clock, "useful", m);
  // The node and its slot count as spent even when the judgement produced nothing, so the same row
  // is not tried again in this pass.
  used.insert(first.front().node_id);
  slots -= 1;
}

// Incoming work that has no follow-through yet.
void OrderPass::retry_orphans() {
  // Yielding to the foreground or resting only puts the retry off, so it is not listed under
  // skipped; that list is for parts that are not present.
  if (slots <= 0 || scheduler::foreground::yield_text(con, cfg, clock) ||
      scheduler::foreground::rest_text(con, cfg, clock))
    return;
  // A supplied function wins, then the built-in one if its open_case seam is wired, and otherwise
  // the empty function leads to the skipped entry.
  const OrphanRetry orphans =
      calls.orphan_retry ? calls.orphan_retry
      : connectors::messages::work::seams().open_case
          ? OrphanRetry([push = push](store::Db& c, const json& g, const util::Clock& k, int limit) {
              return connectors::messages::work::retry_orphan_intake(c, g, k, push, limit);
            })
          : OrphanRetry();
  if (orphans) {
    work::phase(con, clock, PHASE_ORPHANS);
    const std::int64_t m = receipt::mark(con);
    const int attempted = orphans(con, cfg, clock, 1);
    // One attempt costs one slot whether or not it succeeded. The clamp keeps an odd return value
    // from costing more or giving slots back: 3 costs 1 and -1 costs 0.
    slots -= std::clamp(attempted, 0, 1);
    receipt::spend(con, clock, "useful", m);
  } else {
    skipped.push_back("orphan retry");
  }
}

// The leading useful rows of the queue.
void OrderPass::take_leading_useful() {
  const auto rows = read(slots, false);
  int leading = 0;
  for (const auto& row : rows) {
    // Counting stops at the first row that is not useful, because the judge takes rows from the
    // front of the queue. With useful, useful, other, useful the limit is 2; a limit of 3 would
    // let the other row in.
    if (!useful_row(row, &con, &cfg, &clock)) break;
    ++leading;
  }
  if (leading <= 0) return;
  work::phase(con, clock, PHASE_USEFUL);
  const std::int64_t m = receipt::mark(con);
  produced += run_judge(leading, false);
  receipt::spend(con, clock, "useful", m);
  for (int i = 0; i < leading; ++i) used.insert(rows[static_cast<std::size_t>(i)].node_id);
  slots -= leading;
}

// The most pressing case job already in hand; takes no slot.
void OrderPass::run_case_job() {
  if (configured <= 0 || !background_turn::enabled(cfg)) return;
  work::phase(con, clock, PHASE_ORDERED);
  const std::int64_t m = receipt::mark(con);
  // Gets the used set so that it can leave out nodes this pass has dealt with, and its own node is
  // added below for the steps that follow.
  const auto turn = background_turn::run_one(con, cfg, clock, push, judge, used);
  receipt::spend(con, clock, "useful", m);
  if (turn) {
    if ((*turn)["produced"].is_number_integer()) produced += (*turn)["produced"].get<std::int64_t>();
    if ((*turn)["node_id"].is_number_integer()) used.insert((*turn)["node_id"].get<std::int64_t>());
  }
}

// One continuation step.
void OrderPass::continue_one() {
  if (configured <= 0) return;
  // Without a supplied function, the goal and responsibility lanes take turns through
  // continuation, which does not look at the used set.
  const ContinueWork lanes =
      calls.continue_work ? calls.continue_work
                          : ContinueWork([&work_calls = calls](store::Db& c, const json& g, const util::Clock& k,
                                                               const std::set<std::int64_t>&) {
                              return allowance_order::continuation(c, g, k, work_calls.goal_lane ? work_calls.goal_lane : ContinuationLane(goal_lane),
                                                  ContinuationLane(responsibility_work::run_one));
                            });
  const std::int64_t m = receipt::mark(con);
  const auto step = lanes(con, cfg, clock, used);
  receipt::spend(con, clock, "useful", m);
  if (step) continuation = *step;
  // Only a newly verified artifact counts as produced. A reused one, or a step with another
  // status, still fills continuation and so keeps the wide review from running.
  if (continuation.is_object() && continuation.value("status", json()) == "artifact_verified" &&
      continuation.value("reused", json()) != true)
    produced += 1;
}

// The gate: useful work waiting, or the reserve's tail. The held pass's result, if held.
std::optional<json> OrderPass::held_by_gate() {
  const auto next = read(1, false);
  // The row is only looked at, not judged; the gate is told whether useful work is still waiting
  // and decides with that.
  const bool waiting = !next.empty() && useful_row(next.front(), &con, &cfg, &clock);
  const auto reason = receipt::background_gate(con, cfg, clock, waiting);
  if (!reason) return std::nullopt;
  receipt::hold(con, clock, *reason);
  // A held result has no rehome or assistant_agenda key, and its care entry carries the reason, so
  // work_line shows why care did not run.
  json held{{"produced", produced}, {"care", {{"held", *reason}}}, {"held", *reason},
            {"continuation", continuation}};
  if (!skipped.empty()) held["skipped"] = skipped;
  return held;
}

json OrderPass::run_care() {
  work::phase(con, clock, PHASE_CARE);
  const std::int64_t m = receipt::mark(con);
  json care = nullptr;
  if (calls.care) care = calls.care(con, cfg, clock, 2);
  else care = builtin_care(con, cfg, clock);
  receipt::spend(con, clock, "care", m);
  return care;
}

json OrderPass::rehome_modules() {
  // Chosen like the orphan retry: the supplied function, the installed module, or an entry in
  // skipped with a null result.
  const Rehome rehomer = calls.rehome ? calls.rehome
                         : modules::module_birth::installed()
                             ? Rehome([](store::Db& c, const json& g, const util::Clock& k) {
                                 return modules::module_birth::rehome(c, g, k);
                               })
                             : Rehome();
  if (!rehomer) {
    skipped.push_back("re-homing");
    return nullptr;
  }
  work::phase(con, clock, PHASE_REHOME);
  const std::int64_t m = receipt::mark(con);
  json rehome = rehomer(con, cfg, clock);
  receipt::spend(con, clock, "rehome", m);
  return rehome;
}

// The rest of the judgement queue.
void OrderPass::judge_remaining() {
  if (slots <= 0) return;
  work::phase(con, clock, PHASE_REMAINING);
  const std::int64_t m = receipt::mark(con);
  // Charged as background, unlike the judgements before the gate. Neither slots nor used is
  // updated, since no later step reads the slots.
  produced += run_judge(slots, false);
  receipt::spend(con, clock, "background", m);
}

// The wide review, only after a pass that made nothing else.
json OrderPass::wide_review() {
  // A continuation that produced nothing also blocks the review, because its result is not null.
  if (produced != 0 || !continuation.is_null() || !standard_judge) return nullptr;
  // The built-in review needs the investigation loop's slice.
  const Review review = calls.review ? calls.review
                        : agenda::has_review_slice()
                            ? Review([](store::Db& c, const json& g, const util::Clock& k) { return agenda::run(c, g, k); })
                            : Review();
  if (!review) {
    skipped.push_back("assistant review");
    return nullptr;
  }
  work::phase(con, clock, PHASE_REVIEW);
  const std::int64_t m = receipt::mark(con);
  json agenda = review(con, cfg, clock);
  // A review that queued a node has it judged straight away, limited to that one node. This takes
  // no slot, so it can happen even after the budget is gone, and it falls under the same receipt
  // mark as the review.
  if (agenda.is_object() && agenda.value("status", json()) == "queued" && agenda.contains("node_id") &&
      agenda["node_id"].is_number_integer())
    produced += run_judge(1, false, std::set<std::int64_t>{agenda["node_id"].get<std::int64_t>()});
  receipt::spend(con, clock, "useful", m);
  return agenda;
}

// The order of the calls matters: each step narrows what is left for the next through slots and
// used, and the review depends on the final count. A transaction the caller left open is
// committed, not kept.
json run_work(store::Db& con, const json& cfg, const util::Clock& clock, consequence::Push push,
              const WorkCalls& calls) {
  // The values follow the order of the OrderPass fields, so moving a field means moving its value
  // here. The pass keeps references to the arguments and must not outlive this call.
  OrderPass pass{con,
                 cfg,
                 clock,
                 push,
                 calls.pending ? calls.pending : Pending(consequence::pending),
                 calls.judge ? calls.judge : Judge(consequence::run),
                 !calls.judge,
                 consequence::settings(cfg).value("enabled", true) == true,
                 {},
                 calls};
  // prune_loop_states opens a transaction of its own, so one that is already open is closed first.
  if (con.in_transaction()) con.commit();
  prune_loop_states(con, clock);
  pass.configured = order_configured_slots(cfg);
  pass.slots = pass.configured;

  // Sources owned by admitted document work or parked work stay out of
  // every judgement of the pass.
  for (const std::int64_t node : responsibility_work::reserved_sources(con, clock)) pass.used.insert(node);
  pass.take_priority();
  pass.retry_orphans();
  pass.take_leading_useful();
  pass.run_case_job();
  pass.continue_one();
  if (auto held = pass.held_by_gate()) return *held;

  json result = json::object();
  result["produced"] = 0;
  const json care = pass.run_care();
  const json rehome = pass.rehome_modules();
  pass.judge_remaining();
  const json agenda = pass.wide_review();

  result["produced"] = pass.produced;
  result["care"] = care;
  result["rehome"] = rehome;
  result["held"] = nullptr;
  result["continuation"] = pass.continuation;
  result["assistant_agenda"] = agenda;
  // The key appears only when some part was not present, so readers must test for it.
  if (!pass.skipped.empty()) result["skipped"] = pass.skipped;
  return result;
}

// Runs one goal step and gives it a judge that prepares only, for the single node and review
// version the goal work names. It calls consequence::run directly, so a judge supplied in
// WorkCalls is not used here.
std::optional<json> goal_lane(store::Db& con, const json& cfg, const util::Clock& clock) {
  return goal_work::run_one(con, cfg, clock,
                            [](store::Db& c, const json& g, const util::Clock& k, std::int64_t node,
                               const std::string& version) {
                              consequence::RunOptions o;
                              o.preparation_only = true;
                              o.only_node_ids = std::set<std::int64_t>{node};
                              o.review_version = version;
                              return consequence::run(c, limited(g, 1), k, o);
                            });
}

// Gives the two lanes turns and takes at most one step. If the goal lane worked last,
// responsibility is asked first; should it have nothing, the goal lane may go again. With no
// record yet, the goal lane begins.
std::optional<json> continuation(store::Db& con, const json& cfg, const util::Clock& clock,
                                 const ContinuationLane& goal, const ContinuationLane& responsibility) {
  if (con.in_transaction()) con.commit();
  const auto last = store::kv_get(con, receipt::LANE_KEY);
  const bool goal_first = !last || *last == LANE_RESPONSIBILITY;
  const std::pair<const char*, const ContinuationLane*> order[2] = {
      goal_first ? std::pair{LANE_GOAL, &goal} : std::pair{LANE_RESPONSIBILITY, &responsibility},
      goal_first ? std::pair{LANE_RESPONSIBILITY, &responsibility} : std::pair{LANE_GOAL, &goal}};
  for (const auto& [name, lane] : order) {
    // A lane may be an empty function, and calling one would throw.
    if (!*lane) continue;
    auto step = (*lane)(con, cfg, clock);
    if (con.in_transaction()) con.commit();
    if (!step) continue;
    // Recorded only for a lane that really took a step, so a lane with nothing to do does not
    // change whose turn is next.
    store::kv_set(con, receipt::LANE_KEY, name);
    con.commit();
    return step;
  }
  return std::nullopt;
}

// Makes the one-line summary of a pass; result must be a JSON object. Two produced, null care and
// a skipped re-homing give "work: 2 change(s) produced work; thread care: not run; skipped: not
// built: re-homing".
std::string work_line(const json& result) {
  std::string line = "work: ";
  const json produced = result.value("produced", json(0));
  line += produced.is_number_integer() ? std::to_string(produced.get<std::int64_t>()) : std::string("0");
  line += " change(s) produced work; thread care: ";
  const json care = result.value("care", json());
  line += care.is_null() ? std::string("not run") : util::readable_json(care);
  if (result.contains("skipped") && result["skipped"].is_array() && !result["skipped"].empty()) {
    line += "; skipped: not built: ";
    // Tracks the first name actually written, not the first entry, so an entry that is not a
    // string leaves no stray comma.
    bool first = true;
    for (const auto& s : result["skipped"]) {
      if (!s.is_string()) continue;
      if (!first) line += ", ";
      line += s.get<std::string>();
      first = false;
    }
  }
  return line;
}

}  // namespace kavio::assistant::allowance_order
