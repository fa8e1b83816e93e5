/*
 * Picks the threads whose care review should happen now and carries those reviews out, up to a
 * limit per run and, for threads outside the processing window, a daily budget. A run checks that
 * it may call the model, reads the budget, gathers and sorts candidates, picks some, reviews them
 * and records what had to wait; each step reads fields the earlier ones filled, so their order is
 * fixed. The day's receipt in the key-value store carries counts between runs, while the
 * thread_care row of a node tells what was last reviewed or failed. Times are UTC ISO text
 * compared as strings, which works because they share one format.
 */
#include "threads/care/care_schedule.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <set>

#include "intake/processing_window.hpp"
#include "llm/inference.hpp"
#include "llm/managed_limit.hpp"
#include "store/db.hpp"
#include "threads/care/care_markers.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/fingerprint_text.hpp"
#include "util/json_text.hpp"
#include "work/work_scheme.hpp"
#include "threads/care/care_gates.hpp"
#include "threads/care/care_seams.hpp"
#include "threads/thread_cases.hpp"
#include "threads/threads.hpp"

namespace kavio::threads::thread_care {

namespace {

// A missing column, a NULL and a value that is not text all come back as nullopt, so callers treat
// the three alike.
std::optional<std::string> text_of(const store::Row& r, const char* column) {
  const store::Value* v = r.find(column);
  const auto* s = v ? std::get_if<std::string>(v) : nullptr;
  if (!s) return std::nullopt;
  return *s;
}

// An absent time has not come.
bool has_come(const std::optional<std::string>& at, const std::string& now) { return at && *at <= now; }

}  // namespace

// The first rule that applies decides, so the order is part of the behaviour. A thread with no
// care row has never been reviewed and needs it at once.
bool _needs_review(const std::optional<store::Row>& row, const std::string& marker, const std::string& now,
                   const std::optional<std::string>& routing_marker) {
  if (!row) return true;
  const auto retry_marker = text_of(*row, "retry_marker");
  const auto retry_at = text_of(*row, "retry_at");
  const bool same_input_failed = retry_marker && *retry_marker == marker;
  if (same_input_failed && !retry_at) return false;   // same-input attempts used up
  // A missing source_marker also counts as a changed source. A changed source calls for a review
  // right away, unless this very input has already failed and its retry time is still ahead.
  if (text_of(*row, "source_marker") != marker) return !(same_input_failed && retry_at && *retry_at > now);
  // With the source unchanged, a pending retry decides alone: until it comes, neither a routing
  // change nor a due review_at can start a review.
  if (retry_at) return *retry_at <= now;
  // A caller that passes no routing marker skips this rule. An assessment that is absent or lacks
  // a text marker counts as made under other routing.
  if (routing_marker) {
    const auto assessment = parsed_or(text_of(*row, "assessment"), nlohmann::ordered_json::object());
    const auto stored = assessment.find("_routing_marker");
    if (stored == assessment.end() || !stored->is_string() || stored->get<std::string>() != *routing_marker) return true;
  }
  return has_come(text_of(*row, "review_at"), now);
}

// True when at least one open case is held by the assistant hook and nothing about the thread
// rules that work out. Both the candidate search and the review itself leave such threads alone.
bool _assistant_admitted(store::Db& con, const util::Clock& clock, std::int64_t node) {
  static const char* const OPEN[] = {"pending", "working", "waiting_owner", "waiting_action", "waiting_evidence"};
  const auto& hold = assistant_hold();
  const auto change = con.query_one("SELECT * FROM graph_changes WHERE node_id = ?", {node});
  bool held = false;
  for (const auto& c : thread_cases(con, node)) {
    const auto state = text_of(c, "state").value_or("");
    if (std::find(std::begin(OPEN), std::end(OPEN), state) == std::end(OPEN)) continue;
    // One held case is enough, so the search stops at the first.
    if (hold(con, clock, node, c, change)) {
      held = true;
      break;
    }
  }
  if (!held) return false;
  if (auto pref = con.query_one("SELECT closed_at, trashed_at, paused_until FROM thread_preferences WHERE source_node_id = ?",
                                {node})) {
    // Closing or trashing cancels the admission outright, while a pause does so only as long as
    // its end lies after now.
    if (text_of(*pref, "closed_at") || text_of(*pref, "trashed_at")) return false;
    if (auto until = text_of(*pref, "paused_until"); until && *until > util::iso_utc(clock.now())) return false;
  }
  if (!deterministic_terminal(con, clock, node).is_null() || !matter_past(con, clock, node).is_null()) return false;
  return !engagement_seam().owner_refuses_work(con, clock, node);
}


// ---- scheduling ----

namespace {

using nlohmann::ordered_json;
using store::Row;

// Reads a count from the "processing" section. A missing section, missing key or null gives the
// fallback, but a present value of the wrong kind throws, so a mistyped setting is not silently
// replaced by the default.
std::int64_t s_whole_count(const ordered_json& cfg, const char* key, std::int64_t fallback) {
  const ordered_json* section = nullptr;
  if (cfg.is_object())
    if (auto it = cfg.find("processing"); it != cfg.end() && it->is_object()) section = &*it;
  if (!section) return fallback;
  auto it = section->find(key);
  if (it == section->end() || it->is_null()) return fallback;
  const std::string message = std::string("processing.") + key + " must be a whole number of reviews, 0 or more";
  if (it->is_boolean()) throw util::ValueError(message);
  if (it->is_number_integer()) {
    // Unsigned values too large for the signed type are capped at its maximum instead of turning
    // negative.
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
    const auto v = it->get<std::int64_t>();
    if (v < 0) throw util::ValueError(message);
    return v;
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // Whole floats pass and fractions do not: 20.0 becomes 20, while 2.5 truncates to 2, differs
    // from itself and throws.
    if (d < 0 || d != static_cast<double>(static_cast<std::int64_t>(d))) throw util::ValueError(message);
    return static_cast<std::int64_t>(d);
  }
  throw util::ValueError(message);
}

// The day is the first ten characters of the UTC time, such as 2026-03-01, so daily counts turn
// over at midnight UTC whatever timezone is configured.
std::string s_today_of(const util::Clock& clock) { return util::iso_utc(clock.now()).substr(0, 10); }

ordered_json s_fresh_receipt(const std::string& day) {
  return ordered_json{{"day", day},         {"historical_sent", 0}, {"historical_budget", nullptr},
                      {"deferred", ordered_json::object()}, {"exhausted_runs", 0}, {"allowance", nullptr},
                      {"at", nullptr}};
}

// Commits at once, so that a rollback during a later review cannot undo the counts.
void s_store_receipt(store::Db& con, const util::Clock& clock, ordered_json& receipt) {
  receipt["at"] = util::iso_utc(clock.now());
  store::kv_set(con, SCHEDULE_KEY, util::fingerprint_text(receipt));
  con.commit();
}

// Adds to the count under a reason, creating it when absent. Zero or less is ignored, which keeps
// reasons with nothing behind them out and lets an empty object mean that nothing was deferred.
void s_count(ordered_json& deferred, const std::string& reason, std::int64_t n = 1) {
  if (n <= 0) return;
  deferred[reason] = deferred.value(reason, ordered_json(0)).get<std::int64_t>() + n;
}

ordered_json s_zero_counts() { return ordered_json{{"reviewed", 0}, {"failed", 0}, {"stale", 0}, {"skipped", 0}}; }

std::string s_zone_of(const ordered_json& cfg) {
  if (cfg.is_object())
    if (auto it = cfg.find("timezone"); it != cfg.end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  return "UTC";
}

// Returns nullopt when the assessment has no text marker. That compares unequal to every real
// routing marker, so such a row is treated as changed.
std::optional<std::string> s_stored_routing(const Row& row) {
  const auto a = parsed_or(text_of(row, "assessment"), ordered_json::object());
  auto it = a.find("_routing_marker");
  if (it == a.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One thread that could be reviewed in this run. A lower lane goes first; marker is the source
// marker seen while gathering and stays empty for a thread without a care row; budgeted means the
// review uses up the day's historical budget.
struct s_Candidate {
  int lane = 0;
  std::string due;
  std::string updated_at;
  std::int64_t node = 0;
  std::optional<std::string> marker;
  bool budgeted = false;
};

// Within a lane the earliest due time goes first, and an empty due sorts ahead of any time. The
// node id settles remaining ties, so the order is the same on every run over the same data.
bool s_before(const s_Candidate& a, const s_Candidate& b) {
  return std::tie(a.lane, a.due, a.updated_at, a.node) < std::tie(b.lane, b.due, b.updated_at, b.node);
}

// Eligible threads: active nodes with a case (born on them or re-homed onto
// them, internal work aside) or an owner instruction, and no standing choice
// that closed, trashed or paused them; ascending id, with the columns the
// window's node test reads.
std::vector<Row> s_eligible(store::Db& con, const std::string& now) {
  std::set<std::int64_t> ids;
  for (const auto& c : con.query("SELECT source_node_id, thread_node_id, work_key FROM responsibilities")) {
    if (internal_case(c)) continue;
    // A case counts for both the thread it was born on and the one it was moved to, so either can
    // become eligible through it.
    for (const char* col : {"source_node_id", "thread_node_id"}) {
      const store::Value* v = c.find(col);
      if (const auto* i = v ? std::get_if<std::int64_t>(v) : nullptr) ids.insert(*i);
    }
  }
  for (const auto& r : con.query("SELECT DISTINCT source_node_id FROM thread_instructions")) {
    const store::Value* v = r.find("source_node_id");
    if (const auto* i = v ? std::get_if<std::int64_t>(v) : nullptr) ids.insert(*i);
  }
  std::set<std::int64_t> held;
  // The preferences table may not exist yet; then no thread is held back.
  if (con.has_table("thread_preferences"))
    for (const auto& p : con.query("SELECT source_node_id FROM thread_preferences WHERE closed_at IS NOT NULL OR "
                                   "trashed_at IS NOT NULL OR (paused_until IS NOT NULL AND paused_until > ?)",
                                   {now})) {
      const store::Value* v = p.find("source_node_id");
      if (const auto* i = v ? std::get_if<std::int64_t>(v) : nullptr) held.insert(*i);
    }
  std::vector<Row> out;
  for (auto& n : con.query("SELECT id, type AS node_type, props AS node_props, evidence AS node_evidence, "
                           "valid_from AS node_valid_from, valid_until AS node_valid_until, updated_at, updated_at AS at "
                           "FROM graph_nodes WHERE status = 'active' ORDER BY id")) {
    const auto id = std::get<std::int64_t>(n["id"]);
    if (ids.count(id) && !held.count(id)) out.push_back(std::move(n));
  }
  return out;
}

// An owner instruction that has not been consumed frees the thread from the historical budget.
bool s_unconsumed_instruction(store::Db& con, std::int64_t node) {
  return con.query_one("SELECT 1 FROM thread_instructions WHERE source_node_id = ? AND consumed_at IS NULL LIMIT 1",
                       {node})
      .has_value();
}

// Tells whether an action linked to one of the thread's cases changed after the last review. The
// set avoids asking twice about an action that several cases share.
bool s_action_updated_after(store::Db& con, std::int64_t node, const std::string& reviewed_at) {
  std::set<std::int64_t> ids;
  for (const auto& c : thread_cases(con, node)) {
    const store::Value* v = c.find("action_id");
    if (const auto* i = v ? std::get_if<std::int64_t>(v) : nullptr) ids.insert(*i);
  }
  for (auto id : ids)
    if (con.query_one("SELECT 1 FROM action_outbox WHERE id = ? AND updated_at > ?", {id, reviewed_at})) return true;
  return false;
}

// Names the reason recorded on the work item. Several can hold at once and the first wins: a
// changed source is reported as source_changed even if the last attempt also failed.
std::string s_trigger_of(const std::optional<Row>& row, const std::string& marker, const std::string& routing) {
  if (!row) return "first_review";
  if (text_of(*row, "source_marker") != marker) return "source_changed";
  if (s_stored_routing(*row) != routing) return "routing_changed";
  if (text_of(*row, "last_error")) return "retry_due";
  return "review_due";
}

}  // namespace

// Returns today's receipt, or a fresh one when nothing is stored or the stored one belongs to
// another day. That is how the daily counts reset; nothing is written here.
nlohmann::ordered_json schedule_receipt(store::Db& con, const util::Clock& clock) {
  const std::string day = s_today_of(clock);
  if (auto raw = store::kv_get(con, SCHEDULE_KEY)) {
    const auto v = parsed_or(*raw, ordered_json::object());
    if (v.value("day", ordered_json()) == ordered_json(day)) {
      ordered_json r = s_fresh_receipt(day);
      // Stored values are laid over a fresh receipt, so a key absent from the stored one still has
      // its default.
      for (auto it = v.begin(); it != v.end(); ++it) r[it.key()] = it.value();
      // Later code does arithmetic on these fields and would throw on a wrong type, so such values
      // are reset.
      if (!r["deferred"].is_object()) r["deferred"] = ordered_json::object();
      if (!r["historical_sent"].is_number_integer()) r["historical_sent"] = 0;
      if (!r["exhausted_runs"].is_number_integer()) r["exhausted_runs"] = 0;
      return r;
    }
  }
  return s_fresh_receipt(day);
}

// Estimates how close today's calls are to the allowance, taking the successful cloud calls on the
// last day it ran out as the capacity. Null means there is no basis for an estimate, and the
// caller then applies no reserve.
nlohmann::ordered_json _allowance_pressure(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                           std::int64_t reserve) {
  ordered_json effective = cfg;
  // If the effective settings cannot be worked out, the configuration is used as given.
  try {
    effective = llm::inference::effective(cfg);
  } catch (const std::exception&) {
  }
  if (!llm::managed_limit::applies(effective)) return nullptr;
  const std::string day = s_today_of(clock);
  std::string model;
  if (effective.is_object() && effective.contains("model") && effective["model"].is_object())
    model = effective["model"].value("model", std::string());
  // The clause and its parameter are added together or not at all, so placeholders and values
  // always match. Without a model name, calls to all models count.
  const std::string model_clause = model.empty() ? "" : " AND model = ?";
  auto with_model = [&](std::vector<store::Param> p) {
    if (!model.empty()) p.emplace_back(model);
    return p;
  };
  std::optional<std::string> capacity_day;
  const auto stored = store::kv_get(con, llm::managed_limit::EXHAUSTED_DAY_KEY);
  // A recorded day counts only if it has the length of a date and lies before today, since today's
  // total is still growing. Otherwise the call log is searched for the latest earlier refusal.
  if (stored && stored->size() == 10 && *stored < day) {
    capacity_day = *stored;
  } else if (auto r = con.query_one("SELECT substr(ts, 1, 10) AS day FROM llm_calls WHERE ts < ? AND ok = 0 AND "
                                    "brain = 'cloud' AND instr(error, 'reached its daily allowance') > 0" +
                                        model_clause + " ORDER BY ts DESC LIMIT 1",
                                    with_model({day}))) {
    capacity_day = r->opt_text("day");
  }
  if (!capacity_day) return nullptr;
  auto calls_on = [&](const std::string& d) {
    return con
        .scalar_int("SELECT count(*) FROM llm_calls WHERE ts >= ? AND ts < ? AND ok = 1 AND brain = 'cloud'" + model_clause,
                    with_model({d, d + "\x7f"}))
        .value_or(0);
  };
  const std::int64_t capacity = calls_on(*capacity_day);
  // A day with no successful calls says nothing about the allowance.
  if (capacity == 0) return nullptr;
  const std::int64_t used = calls_on(day);
  // With a capacity of 100, 85 used and a reserve of 20, only 15 calls remain, so the allowance is
  // tight. Exactly 20 left would be tight too.
  return ordered_json{{"capacity", capacity}, {"used", used}, {"reserve", reserve}, {"tight", capacity - used <= reserve}};
}

// Reviews one thread under a claimed work item and returns the outcome. It returns "skipped"
// without reviewing when there is no snapshot, the assistant has the thread, no review is needed
// or the claim is not granted.
std::string _review_due(store::Db& con, const util::Clock& clock, std::int64_t node, const nlohmann::ordered_json& snapshot,
                        const nlohmann::ordered_json& cfg, const Judge& judge, MarkerContext* context) {
  if (snapshot.is_null()) return "skipped";
  if (_assistant_admitted(con, clock, node)) return "skipped";
  const std::string marker = snapshot["marker"].get<std::string>();
  const std::string routing = snapshot["routing_marker"].get<std::string>();
  const auto row = con.query_one("SELECT * FROM thread_care WHERE node_id = ?", {node});
  // The row is read and judged again here, because the thread may have changed since it was
  // picked.
  if (!_needs_review(row, marker, util::iso_utc(clock.now()), routing)) return "skipped";

  auto nullable = [](const std::optional<std::string>& t) { return t ? ordered_json(*t) : ordered_json(); };
  // The key covers everything that makes this attempt distinct. Asking again in the same state
  // gives the same key, while a new marker, retry time, review time or attempt count gives a new
  // one.
  ordered_json identity = ordered_json::array(
      {node, marker, routing, row ? nullable(text_of(*row, "retry_at")) : ordered_json(),
       row ? nullable(text_of(*row, "review_at")) : ordered_json(),
       row ? ordered_json(row->opt_int("attempt_count").value_or(0)) : ordered_json(0)});
  work::EnqueueRequest req;
  req.key = "care:" + util::sha256_hex(util::json_text(identity, util::JsonForm::Readable, util::NonAscii::Escape));
  req.kind = "thread_care";
  req.goal = CARE_GOAL;
  req.trigger = s_trigger_of(row, marker, routing);
  req.priority = 3;
  req.source_ref = "graph:" + std::to_string(node);
  req.source_version = marker;
  work::ClaimRequest claim;
  claim.executor = "thread_care";
  // The claim holds only a pointer to the request, so req has to outlive the call below.
  claim.enqueue_first = &req;
  const auto attempt = work::claim(con, clock, claim);
  if (!attempt) return "skipped";

  std::string outcome;
  try {
    // The context lives only inside the try block, so it has ended before the work item is
    // finished on either path.
    work::WorkContext scope(con, *attempt);
    outcome = _review_due_impl(con, clock, node, snapshot, cfg, judge, context);
  } catch (...) {
    // Uncommitted writes of the broken review are dropped first, so that finishing the work item
    // cannot commit them along with its own.
    con.rollback();
    const ordered_json result{{"status", "interrupted"}, {"source_ref", "graph:" + std::to_string(node)}};
    work::FinishOptions f;
    f.outcome = "blocked";
    f.result = &result;
    try {
      work::finish(con, clock, *attempt, f);
    } catch (...) {
      // The original failure matters more than the bookkeeping.
    }
    // Rethrows the exception from the review, not one from the bookkeeping, whose handler has
    // already ended.
    throw;
  }
  ordered_json result = ordered_json::object();
  result["status"] = outcome;
  result["source_ref"] = "graph:" + std::to_string(node);
  // Read again because the review may have rewritten the row. The assessment is attached only
  // after a successful review; otherwise an older one could pass for this attempt's result.
  if (auto after = con.query_one("SELECT * FROM thread_care WHERE node_id = ?", {node})) {
    result["assessment"] = outcome == "reviewed" ? parsed_or(text_of(*after, "assessment"), ordered_json::object()) : ordered_json();
    result["validation_error"] = nullable(text_of(*after, "last_error"));
    result["next_review"] = nullable(text_of(*after, "review_at"));
  }
  work::FinishOptions f;
  // "skipped" and other outcomes that did not fail also close the work item as done.
  f.outcome = outcome == "failed" || outcome == "exhausted" ? "blocked" : "done";
  f.result = &result;
  work::finish(con, clock, *attempt, f);
  return outcome;
}

namespace {

// One scheduled care run: the day's receipt, the candidates in lane order,
// the ones chosen, and the counts the run reports.
struct s_CareRun {
  store::Db& con;
  const ordered_json& cfg;
  const util::Clock& clock;
  const Judge& judge;
  const std::int64_t limit;
  const std::int64_t budget;
  const std::int64_t reserve;
  ordered_json& result;
  // Members are initialised in declaration order, so this must stay below con and cfg, which it
  // uses.
  MarkerContext context{con, cfg.is_object() ? std::optional<ordered_json>(cfg) : std::nullopt};
  ordered_json receipt{};
  bool windowed = false;
  std::string floor{};
  std::int64_t remainder = 0;
  bool tight = false;
  std::string now{};
  std::string routing{};
  ordered_json deferred = ordered_json::object();
  std::vector<s_Candidate> candidates{};
  std::vector<std::size_t> chosen{};   // positions in candidates

  // False with the reason in the result when the run must wait.
  bool admitted() {
    if (context.module_catalog().empty()) {
      result["deferred_reason"] = "no_enabled_modules";
      return false;
    }
    ordered_json effective = cfg;
    try {
      effective = llm::inference::effective(cfg);
    } catch (const std::exception&) {
    }
    receipt = schedule_receipt(con, clock);
    try {
      // Only a refusal by the allowance becomes a deferral; any other error leaves the run.
      llm::managed_limit::check(con, effective, &clock);
    } catch (const std::exception& e) {
      if (!llm::managed_limit::refused(e)) throw;
      receipt["exhausted_runs"] = receipt["exhausted_runs"].get<std::int64_t>() + 1;
      // Stored here because a refused run returns early and never reaches record_deferred.
      s_store_receipt(con, clock, receipt);
      result["deferred_reason"] = "allowance_exhausted";
      result["exhausted_runs"] = receipt["exhausted_runs"];
      return false;
    }
    return true;
  }

  void read_budget() {
    floor = intake::processing_window::cutoff(cfg, clock);
    // An empty cutoff means no processing window is in force; the historical budget and the
    // allowance reserve then play no part.
    windowed = !floor.empty();
    if (windowed) {
      receipt["historical_budget"] = budget;
      // The budget may have been lowered during the day: with a budget of 5 and 8 already sent,
      // the remainder is 0, not -3.
      remainder = std::max<std::int64_t>(0, budget - receipt["historical_sent"].get<std::int64_t>());
      const ordered_json pressure = _allowance_pressure(con, cfg, clock, reserve);
      if (pressure.is_null()) {
        receipt["allowance"] = nullptr;
      } else {
        receipt["allowance"] =
            ordered_json{{"capacity", pressure["capacity"]}, {"used", pressure["used"]}, {"reserve", pressure["reserve"]}};
        tight = pressure["tight"] == true;
      }
    } else {
      receipt["historical_budget"] = nullptr;
      receipt["allowance"] = nullptr;
    }
  }

  void gather_candidates() {
    // Taken once, so that all candidates are measured against the same moment.
    now = util::iso_utc(clock.now());
    routing = _routing_marker(context);
    for (const auto& n : s_eligible(con, now))
      if (auto c = candidate_of(n)) candidates.push_back(std::move(*c));
    std::sort(candidates.begin(), candidates.end(), s_before);
  }

  // Returns the thread with its lane, or nullopt when it needs no review now. Only threads left to
  // the assistant are counted as deferred; the other exits leave no trace in the counts.
  std::optional<s_Candidate> candidate_of(const Row& n) {
    const auto node = std::get<std::int64_t>(n["id"]);
    if (_assistant_admitted(con, clock, node)) {
      s_count(deferred, "assistant_work_admitted");
      return std::nullopt;
    }
    if (!deterministic_terminal(con, clock, node, nullptr, &context).is_null()) return std::nullopt;
    const auto row = con.query_one("SELECT * FROM thread_care WHERE node_id = ?", {node});
    s_Candidate c;
    c.node = node;
    c.updated_at = text_of(n, "updated_at").value_or("");
    std::string cls = "never";
    if (row) {
      // The marker is worked out only for threads that have a row. Those without one keep it
      // empty, and review_chosen then makes no comparison.
      const std::string marker = _marker(con, node, std::nullopt, {}, context);
      if (review_rejected(con, node, marker, &context)) return std::nullopt;
      if (!_needs_review(row, marker, now, routing)) return std::nullopt;
      c.marker = marker;
      const auto retry_at = text_of(*row, "retry_at");
      const auto review_at = text_of(*row, "review_at");
      // The failure must concern the current input. An error left from an older input falls
      // through to "changed", which ranks ahead of "failed".
      if (text_of(*row, "last_error") &&
          (text_of(*row, "source_marker") == marker || text_of(*row, "retry_marker") == marker)) {
        cls = "failed";
        c.due = retry_at.value_or("");
      } else if (text_of(*row, "source_marker") != marker || s_stored_routing(*row) != routing) {
        cls = "changed";
      } else {
        std::vector<std::string> come;
        for (const auto& t : {retry_at, review_at})
          if (t && *t <= now) come.push_back(*t);
        if (!come.empty()) {
          cls = "due";
          // With a retry time of 09:00, a review time of 08:00 and now at 10:00, the due time is
          // 08:00.
          c.due = *std::min_element(come.begin(), come.end());
        }
      }
    }
    const bool current = windowed && intake::processing_window::node_admitted(con, n, floor, true);
    // In a window, due reviews come first, then changed and new threads inside it (1 and 2), then
    // those outside it (3 and 4), and failed ones last. Lanes 1 to 4 are what choose() uses to
    // share out seats, so the numbers must stay in step.
    if (windowed) {
      if (cls == "due") c.lane = 0;
      else if (cls == "changed") c.lane = current ? 1 : 3;
      else if (cls == "never") c.lane = current ? 2 : 4;
      else c.lane = 5;
    } else {
      c.lane = cls == "due" ? 0 : cls == "changed" ? 1 : cls == "never" ? 2 : 3;
    }
    bool maintenance = false;
    if (row && !row->is_null("assessment") && text_of(*row, "reviewed_at") && !text_of(*row, "last_error")) {
      const auto review_at = text_of(*row, "review_at");
      const auto reviewed_at = *text_of(*row, "reviewed_at");
      // An accepted assessment whose review time has come, or whose action has moved since, is
      // upkeep. It goes to the front whatever its class and is not charged to the historical
      // budget.
      if ((review_at && *review_at <= now) || s_action_updated_after(con, node, reviewed_at)) {
        maintenance = true;
        c.lane = 0;
        c.due = review_at.value_or(reviewed_at);
      }
    }
    c.budgeted = windowed && !current && !maintenance && !s_unconsumed_instruction(con, node);
    return c;
  }

  // With no historical room left, budgeted candidates wait.
  void defer_budgeted() {
    // Without a window no candidate is budgeted, so there is nothing to hold back.
    if (!windowed || !(tight || remainder == 0)) return;
    std::vector<s_Candidate> kept;
    for (auto& c : candidates) {
      // When both limits apply, the tight allowance is the one reported.
      if (c.budgeted) s_count(deferred, tight ? "allowance_reserved" : "historical_budget");
      else kept.push_back(std::move(c));
    }
    candidates = std::move(kept);
  }

  // Takes the first candidates in sorted order, then may give away the last seat so that one kind
  // of work does not crowd out the rest.
  void choose() {
    for (std::size_t i = 0; i < candidates.size() && static_cast<std::int64_t>(chosen.size()) < limit; ++i)
      chosen.push_back(i);
    auto first_in = [&](int lane) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < candidates.size(); ++i)
        if (candidates[i].lane == lane) return i;
      return std::nullopt;
    };
    auto all_chosen = [&](auto pred) {
      return std::all_of(chosen.begin(), chosen.end(), [&](std::size_t i) { return pred(candidates[i].lane); });
    };
    // At least two seats are needed, or the swap would take the only one.
    if (windowed && limit >= 2) {
      auto seat = first_in(4);
      if (!seat) seat = first_in(3);
      // If the seats hold only lanes 1 and 2, the last goes to a thread outside the window, a new
      // one before a changed one. With a limit of 2 and lanes 1, 1, 3, 4, the choice becomes 1, 4.
      if (seat && chosen.size() >= 2 && all_chosen([](int l) { return l == 1 || l == 2; })) chosen.back() = *seat;
      // Checked after the first swap: if no thread without a care row got a seat, the last goes to
      // one. Lanes 0, 0, 2 with a limit of 2 give 0, 2.
      if (chosen.size() >= 2 && all_chosen([](int l) { return l != 2 && l != 4; })) {
        auto other = first_in(2);
        if (!other) other = first_in(4);
        if (other) chosen.back() = *other;
      }
    }
    // Comes last because the swaps above can bring in budgeted threads.
    if (windowed) keep_within_budget();
  }

  // Budgeted choices beyond the day's remainder give their seats to unbudgeted candidates.
  void keep_within_budget() {
    const std::size_t size = chosen.size();
    std::vector<std::size_t> kept;
    // Starts with all earlier choices, so a candidate dropped for the budget cannot return through
    // the refill.
    std::set<std::size_t> seen(chosen.begin(), chosen.end());
    std::int64_t left = remainder;
    bool dropped = false;
    for (auto i : chosen) {
      if (candidates[i].budgeted) {
        if (left <= 0) {
          s_count(deferred, "historical_budget");
          dropped = true;
          continue;
        }
        --left;
      }
      kept.push_back(i);
    }
    // Freed seats are refilled in sorted order and may stay empty when too few unbudgeted
    // candidates remain.
    if (dropped)
      for (std::size_t i = 0; i < candidates.size() && kept.size() < size; ++i)
        if (!seen.count(i) && !candidates[i].budgeted) {
          kept.push_back(i);
          seen.insert(i);
        }
    chosen = std::move(kept);
  }

  void review_chosen() {
    const std::string zone = s_zone_of(cfg);
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      const s_Candidate& c = candidates[chosen[k]];
      // Done before each snapshot, since an earlier review in this loop may have changed what the
      // context holds.
      context.refresh();
      const auto snapshot = source_snapshot(con, c.node, &clock, zone, &context);
      // A thread whose source moved since it was picked is left for a later run and counted as
      // stale; it costs no budget.
      if (snapshot.is_null() || (c.marker && snapshot["marker"] != *c.marker)) {
        result["stale"] = result["stale"].get<std::int64_t>() + 1;
        continue;
      }
      // Charged and committed before the review starts, so the budget is spent even if the review
      // fails or throws.
      if (c.budgeted) {
        receipt["historical_sent"] = receipt["historical_sent"].get<std::int64_t>() + 1;
        s_store_receipt(con, clock, receipt);
      }
      const std::string outcome = _review_due(con, clock, c.node, snapshot, cfg, judge, &context);
      if (outcome == "exhausted") {
        result["failed"] = result["failed"].get<std::int64_t>() + 1;
        // The threads still waiting are counted as deferred, since further calls would be refused
        // too. With 5 chosen and the second one exhausted (k = 1), that makes 3.
        s_count(deferred, "allowance_exhausted", static_cast<std::int64_t>(chosen.size() - k - 1));
        break;
      }
      result[outcome] = result.value(outcome, ordered_json(0)).get<std::int64_t>() + 1;
    }
  }

  // The deferrals go to the day's receipt; a run that chose nothing names its main one.
  void record_deferred() {
    for (auto it = deferred.begin(); it != deferred.end(); ++it)
      s_count(receipt["deferred"], it.key(), it.value().get<std::int64_t>());
    // Stored even when nothing was deferred, which also saves the budget and allowance figures set
    // in read_budget.
    s_store_receipt(con, clock, receipt);
    if (deferred.empty()) return;
    result["deferred"] = deferred;
    if (!chosen.empty()) return;
    std::string best;
    std::int64_t most = -1;
    // Only a larger count replaces the best, so on a tie the reason recorded first wins.
    for (auto it = deferred.begin(); it != deferred.end(); ++it)
      if (it.value().get<std::int64_t>() > most) {
        most = it.value().get<std::int64_t>();
        best = it.key();
      }
    result["deferred_reason"] = best;
  }
};

}  // namespace

// Reviews at most limit_value threads and returns the counts. An exception from a review ends the
// run before the deferrals are recorded, though budget charges already stored remain.
nlohmann::ordered_json run(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                           const nlohmann::ordered_json& limit_value, const Judge& judge) {
  if (!limit_value.is_number_integer() || (limit_value.is_number_integer() && !limit_value.is_number_unsigned() &&
                                           limit_value.get<std::int64_t>() < 0))
    throw util::ValueError(LIMIT_MESSAGE);
  const std::int64_t limit = limit_value.get<std::int64_t>();
  // Both settings are read before the zero check, so a bad value is reported even when no review
  // is asked for.
  const std::int64_t budget = s_whole_count(cfg, "historical_reviews_per_day", DEFAULT_HISTORICAL_REVIEWS_PER_DAY);
  const std::int64_t reserve = s_whole_count(cfg, "allowance_reserve_calls", DEFAULT_ALLOWANCE_RESERVE_CALLS);
  ordered_json result = s_zero_counts();
  if (limit == 0) return result;
  // Commits what the caller left open, because a failed review rolls back and would otherwise
  // discard that work too.
  if (con.in_transaction()) con.commit();

  // The values fill the leading members by position and the rest take their defaults, so this list
  // must follow the declaration order.
  s_CareRun run{con, cfg, clock, judge, limit, budget, reserve, result};
  if (!run.admitted()) return result;
  run.read_budget();
  run.gather_candidates();
  run.defer_budgeted();
  run.choose();
  run.review_chosen();
  run.record_deferred();
  return result;
}

}  // namespace kavio::threads::thread_care
