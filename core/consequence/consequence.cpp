/*
 * Works through the change feed in graph_changes: picks waiting rows in priority order, gathers
 * what a judgement rests on, asks the judge, and hands a verdict to dispose only while its
 * premises still hold. run drives this, calling pending once and then cq_one row by row. Stamps
 * name a row by node id, at and revision, so a change that arrives during the model wait is not
 * marked as handled. The terminal check is process-wide state behind a mutex. The
 * consequence_retry part turns waiting retries and exhausted preparations into gaps.
 */
#include "consequence/consequence.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "consequence/disposal.hpp"
#include "consequence/feedback.hpp"
#include "engagement/engagement.hpp"
#include "engagement/message_work_candidates.hpp"
#include "responsibility/case_jobs.hpp"
#include "responsibility/local_message_context.hpp"
#include "responsibility/goal_work.hpp"
#include "responsibility/responsibility.hpp"
#include "responsibility/settings.hpp"
#include "responsibility/source_review.hpp"
#include "gaps/gaps.hpp"
#include "graph/feed.hpp"
#include "graph/snapshot.hpp"
#include "graph/utility.hpp"
#include "preparation/documents.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "threads/views/operations.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

namespace kavio::consequence {

using nlohmann::ordered_json;
using store::Db;
using store::Row;

namespace {

constexpr std::size_t CQ_REASON_CHARS = 1000;

// The limit n counts bytes. When s[n] is a continuation byte the cut moves back to the start of
// that character and drops it whole: with n = 1000 and a two-byte character at bytes 999 and 1000,
// 999 bytes remain.
std::string cq_cut(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;   // keep UTF-8 whole
  return s.substr(0, end);
}

// Returns a reference, either into cfg or to the shared empty object, so a caller may keep it only
// as long as cfg lives.
const ordered_json& cq_section(const ordered_json& cfg, const char* name) {
  static const ordered_json empty = ordered_json::object();
  if (!cfg.is_object()) return empty;
  auto it = cfg.find(name);
  return it != cfg.end() && it->is_object() ? *it : empty;
}

// Null label, props, evidence and confidence become the same defaults that cq_still_current
// applies when it reads the node again. Keep the two in step, or a null column would look like a
// change.
PendingRow cq_row(const Row& r) {
  PendingRow p;
  p.node_id = r.get_int("node_id");
  p.at = r.get_text("at");
  p.reason = r.get_text("reason");
  p.revision = r.get_int("revision");
  p.retry_count = static_cast<int>(r.opt_int("retry_count").value_or(0));
  p.retry_after = r.opt_text("retry_after");
  p.retry_reason = r.opt_text("retry_reason");
  p.node_type = r.get_text("node_type");
  p.node_key = r.get_text("node_key");
  p.node_label = r.opt_text("node_label").value_or("");
  p.node_props = r.opt_text("node_props").value_or("{}");
  p.node_confidence = r.is_null("node_confidence") ? 0 : r.get_double("node_confidence");
  p.node_confirmed = static_cast<int>(r.opt_int("node_confirmed").value_or(0));
  p.node_valid_from = r.opt_text("node_valid_from");
  p.node_valid_until = r.opt_text("node_valid_until");
  p.node_evidence = r.opt_text("node_evidence").value_or("[]");
  p.node_status = r.opt_text("node_status").value_or("");
  return p;
}

// Threads, contacts and participants are settled without a judgement, unless the row carries one
// of the owner's reasons.
bool cq_container(const PendingRow& r) {
  return (r.node_type == "thread" || r.node_type == "contact" || r.node_type == "participant") &&
         !is_owner_reason(r.reason);
}

}  // namespace

// The graph reads of one row, kept to check their currency after the model wait.
struct CqRead {
  // Rendered paths without duplicates, in the order of the facts; cq_one measures their number
  // against min_neighbours.
  std::vector<std::string> lines;
  std::vector<std::string> refs;
  // Compared as a whole with a fresh query in cq_still_current.
  std::vector<graph::utility::GraphFact> facts;
  // The same facts with the rows behind them, to be checked again at write time.
  std::optional<graph::snapshot::GraphRead> captured;
};

namespace {

CqRead cq_neighbourhood(Db& con, std::int64_t node_id, util::Instant at) {
  CqRead out;
  // The query runs inside the snapshot read, so the facts and the record used to check them later
  // come from one and the same read.
  out.captured = graph::snapshot::read(
      con,
      [&] {
        return graph::utility::execute_query(con, graph::utility::query_spec("consequence.neighbourhood"), {node_id},
                                             at);
      },
      at);
  out.facts = out.captured->facts();
  std::set<std::string> seen_lines, seen_refs;
  // Keeps the first sighting of a reference and its place in the order. Two paths over the same
  // edge therefore add that edge once.
  auto ref = [&](const std::string& r) {
    if (seen_refs.insert(r).second) out.refs.push_back(r);
  };
  for (const auto& f : out.facts) {
    const std::string line = graph::utility::render_path(f);
    if (seen_lines.insert(line).second) out.lines.push_back(line);
    ref("graph_node:" + std::to_string(f.node_id));
    for (const auto& step : f.path) {
      ref("graph_edge:" + std::to_string(step.edge_id));
      for (const auto& e : step.evidence) ref(e);
    }
    for (const auto& e : f.evidence) ref(e);
  }
  return out;
}

// Schedules against the at and revision that were judged, not against whatever version the feed
// holds by now.
void cq_retry(Db& con, const util::Clock& clock, const PendingRow& row, const std::string& reason,
              std::optional<int> minimum = std::nullopt) {
  graph::retry_change(con, clock, row.node_id, row.at, row.revision, reason, minimum, true);
}

}  // namespace

// The premises recorded before the model wait besides the node and its reads.
struct CqPremises {
  // Having no owner identity is a premise too: one that appears during the wait makes the row
  // stale.
  std::optional<OwnerIdentity> owner;
  std::vector<std::pair<std::string, std::string>> messages;
  std::vector<std::string> receipts;
  std::optional<std::string> work_signature;   // none once a case of this pass changes it
};

namespace {

// rfind with start position 0 can match only at the front, so this is a prefix test.
bool cq_message_work(const PendingRow& row) {
  return row.node_type == "source" && row.node_key.rfind("message_work:", 0) == 0;
}

// Whether the premises read before the model wait still hold.
bool cq_still_current(Db& con, const ordered_json& cfg, const PendingRow& row, const CqRead& read,
                      const CqPremises& premises, const Situation& sit, const util::Clock& clock) {
  if (cq_message_work(row) && !message_work_candidates::is_current(con, cfg, clock, row.node_id)) return false;
  if (!engagement::can_work(con, cfg, clock, row.node_id)) return false;
  if (_owner_identity(con) != premises.owner) return false;
  if (premises.work_signature && consequence_feedback::signature(con, row.node_id) != *premises.work_signature)
    return false;
  // Asked with the source references of the first read, so a difference comes from the receipts
  // and not from another set of sources.
  if (_related_work_receipts(con, row.node_id, sit.source_refs) != premises.receipts) return false;
  try {
    local_message_context::Options mo;
    if (local_message_context::signature(local_message_context::for_refs(con, sit.source_refs, mo)) != premises.messages)
      return false;
  } catch (const std::exception&) {
    // Messages that can no longer be read count as changed; the judgement is dropped and the error
    // goes no further.
    return false;
  }
  const auto now = con.query_one(
      "SELECT c.at, c.revision, c.considered_at, n.label, n.props, n.confidence, n.evidence, n.user_confirmed,"
      " n.valid_from, n.valid_until, n.status FROM graph_changes c JOIN graph_nodes n ON n.id = c.node_id"
      " WHERE c.node_id = ?",
      {row.node_id});
  // The join finds nothing once the feed row or its node is gone.
  if (!now) return false;
  // A new queue entry shows in at or revision. The node columns are compared below as well,
  // because an edit to the node need not have moved its feed row.
  if (now->get_text("at") != row.at || now->get_int("revision") != row.revision) return false;
  if (now->opt_text("status").value_or("") != "active") return false;
  if (now->opt_text("label").value_or("") != row.node_label) return false;
  if (now->opt_text("props").value_or("{}") != row.node_props) return false;
  if (now->opt_text("evidence").value_or("[]") != row.node_evidence) return false;
  if (now->get_int("user_confirmed") != row.node_confirmed) return false;
  // Exact comparison of doubles works here because both values are read from the same stored
  // column and neither is computed.
  if ((now->is_null("confidence") ? 0 : now->get_double("confidence")) != row.node_confidence) return false;
  if (now->opt_text("valid_from") != row.node_valid_from || now->opt_text("valid_until") != row.node_valid_until)
    return false;
  // Asked for the present instant, not that of the first read. The comparison covers the number
  // and order of the facts as well as their content.
  const auto again = graph::utility::execute_query(con, graph::utility::query_spec("consequence.neighbourhood"),
                                                   {row.node_id}, clock.now());
  return again == read.facts;
}

// Guards cq_terminal_check, which is written by set_terminal_check and copied by cq_terminal.
std::mutex cq_terminal_mutex;
TerminalCheck cq_terminal_check;

std::optional<TerminalBoundary> cq_terminal(Db& con, const ordered_json& cfg, const util::Clock& clock,
                                            std::int64_t node_id) {
  TerminalCheck check;
  {
    // Only the copy is made under the lock. The check itself runs after it is released, so a slow
    // check holds up nobody and one that calls set_terminal_check cannot deadlock.
    std::lock_guard<std::mutex> lock(cq_terminal_mutex);
    check = cq_terminal_check;
  }
  if (!check) return std::nullopt;
  auto b = check(con, cfg, clock, node_id);
  // Other lifecycles do not count as an end. The kind must not be empty because pending builds the
  // outcome text "terminal:" + kind from it.
  if (!b || (b->lifecycle != "completed" && b->lifecycle != "expired") || b->kind.empty()) return std::nullopt;
  return b;
}

// Either a foreground claim or a rest period is enough. run asks at the start and again before
// each row, since the answer can change while a model call is running.
bool cq_must_yield(Db& con, const ordered_json& cfg, const util::Clock& clock) {
  return scheduler::foreground::yield_text(con, cfg, clock) ||
         scheduler::foreground::rest_text(con, cfg, clock);
}

}  // namespace

// Joins what was read with what must still hold. cq_one goes on adding evidence and lines to the
// situation, while held keeps its own copies of the values to compare.
struct Premises {
  CqRead read;
  CqPremises held;
  Situation situation;
};

// Must run before the model is asked: whatever changes after these reads is what the later check
// can detect. The result is shared, so read, held and situation live as long as one holder keeps
// it.
std::shared_ptr<Premises> _record_premises(Db& con, const ordered_json& cfg, const util::Clock& clock,
                                           const PendingRow& row) {
  auto p = std::make_shared<Premises>();
  p->read = cq_neighbourhood(con, row.node_id, clock.now());
  p->situation = _situation(con, cfg, clock, row);
  // The neighbourhood travels with the situation as a bounded read, never as text.
  if (p->read.captured && !p->read.captured->facts().empty()) p->situation.reads.push_back(*p->read.captured);
  // Copied from the situation and not read again, so the check compares against the very values
  // the judge was shown.
  p->held.owner = p->situation.owner_identity;
  p->held.messages = p->situation.message_signature;
  p->held.receipts = p->situation.work_receipt_lines;
  p->held.work_signature = consequence_feedback::signature(con, row.node_id);
  return p;
}

// Adds the goal step and the source review to the row's own premises. cq_one does not come through
// here; it calls cq_still_current directly and adds the reads of the judging loop.
bool _source_still_current(Db& con, const ordered_json& cfg, const util::Clock& clock, const PendingRow& row,
                           const Premises& p) {
  return cq_still_current(con, cfg, row, p.read, p.held, p.situation, clock) &&
         goal_work::current_valid(con, clock) && source_review::current_valid(con, clock, row.node_id);
}

// A call already under way keeps the copy it took. Setting an empty function switches the check
// off, and no source then counts as ended.
void set_terminal_check(TerminalCheck check) {
  std::lock_guard<std::mutex> lock(cq_terminal_mutex);
  cq_terminal_check = std::move(check);
}
KAVIO_SEAM("consequence.terminal_check", cq_terminal_check);

// pending spells out the same three reasons in its SQL, for both the time window and the order. A
// reason added here must be added there too.
const std::vector<std::string>& OWNER_REASONS() {
  static const std::vector<std::string> v = {"owner_instruction", "owner_reopened_thread", "owner_input"};
  return v;
}

bool is_owner_reason(const std::string& reason) {
  const auto& v = OWNER_REASONS();
  return std::find(v.begin(), v.end(), reason) != v.end();
}

// Lays the configured section over the defaults key by key. {"min_neighbours": 3} changes that
// value and leaves max_considered_per_pass at 12; unknown keys are kept, and value types are not
// checked here.
ordered_json settings(const ordered_json& cfg) {
  ordered_json out = {{"enabled", true}, {"max_considered_per_pass", 12}, {"min_neighbours", 1},
                      {"second_look", true}, {"fresh_days", 2}};
  const ordered_json& sec = cq_section(cfg, "consequence");
  for (auto it = sec.begin(); it != sec.end(); ++it) out[it.key()] = it.value();
  return out;
}

// Only JSON integers replace a default: 45 gives 45 minutes, while 45.5 or "45" leaves the 60 in
// place.
CalendarLimits calendar_limits(const ordered_json& cfg) {
  CalendarLimits out;
  const ordered_json& a = cq_section(cfg, "actions");
  if (a.contains("default_event_minutes") && a["default_event_minutes"].is_number_integer())
    out.default_event_minutes = a["default_event_minutes"].get<int>();
  if (a.contains("max_proposed_event_minutes") && a["max_proposed_event_minutes"].is_number_integer())
    out.max_event_minutes = a["max_proposed_event_minutes"].get<int>();
  return out;
}

// SQL does the filtering and ordering it can express, and the loop below applies the tests that
// need other modules. Without a clock, the retry times, the time window, the terminal check and
// the engagement test are all left out.
std::vector<PendingRow> pending(Db& con, int limit, const PendingOptions& o) {
  // Both options lead to code that dereferences o.clock, so they are refused up front, even when
  // the limit is zero.
  if (o.settle_containers && !o.clock) throw util::ValueError("container settlement requires a clock");
  if (o.priority_only && !o.clock) throw util::ValueError("priority review requires a clock");
  if (limit <= 0) return {};
  // Either table may be absent, and naming an absent table would make the whole statement fail to
  // prepare.
  const bool closures = con.has_table("thread_preferences");
  const bool cases = con.has_table("responsibilities");
  // Without the table the condition becomes the constant 0, which keeps the OR chain below valid
  // and never true.
  const std::string open_case =
      cases ? "EXISTS (SELECT 1 FROM responsibilities r WHERE r.source_node_id = c.node_id AND r.state IN"
              " ('pending','working','waiting_owner','waiting_action','waiting_evidence'))"
            : "0";
  const std::string owner = "c.reason IN ('owner_instruction','owner_reopened_thread','owner_input')";
  // The queue order is computed by SQLite and the rows are stepped lazily,
  // so a pass over thousands of waiting rows builds only the rows it walks.
  std::string sql =
      "SELECT c.node_id, c.at, c.reason, c.revision, c.retry_count, c.retry_after, c.retry_reason,"
      " n.type AS node_type, n.node_key, n.label AS node_label, n.props AS node_props,"
      " n.confidence AS node_confidence, n.user_confirmed AS node_confirmed, n.valid_from AS node_valid_from,"
      " n.valid_until AS node_valid_until, n.evidence AS node_evidence, n.status AS node_status"
      " FROM graph_changes c JOIN graph_nodes n ON n.id = c.node_id"
      " WHERE c.considered_at IS NULL AND n.status = 'active'";
  // A source whose thread the owner has closed stays out of the queue, whatever its reason.
  if (closures)
    sql += " AND NOT EXISTS (SELECT 1 FROM thread_preferences t WHERE t.source_node_id = c.node_id"
           " AND t.closed_at IS NOT NULL)";
  std::vector<store::Param> params;
  if (o.clock) {
    // Retry times, and the processing window: an older row still counts
    // while open work exists for its node or the owner asked.
    int hours = 72;
    if (o.cfg) {
      const ordered_json& p = cq_section(*o.cfg, "processing");
      // A fractional number is cut to whole hours, so 36.9 reads as 36.
      if (p.contains("lookback_hours") && p["lookback_hours"].is_number()) hours = p["lookback_hours"].get<int>();
    }
    // The selected goal step's node is admitted past the window.
    const auto selected = goal_work::selected_source(con, *o.clock);
    // The times are compared as text, which orders them correctly only while the stored values
    // share the UTC form that iso_utc writes.
    sql += " AND (c.retry_after IS NULL OR c.retry_after <= ?) AND (c.at >= ? OR " + owner + " OR " + open_case +
           (selected ? " OR c.node_id = ?" : "") + ")";
    // Bound in the order of the placeholders above: the present time, the start of the window,
    // then the selected node if there is one.
    params.emplace_back(util::iso_utc(o.clock->now()));
    params.emplace_back(util::iso_utc(o.clock->now() - std::chrono::hours(hours)));
    if (selected) params.emplace_back(*selected);
  }
  // Rank 0 is what the owner asked for, 1 what the owner owes, 2 message work (its prefix is 13
  // characters long), 3 the rest. Within a rank people come last, then fresh rows go before
  // retried ones. Fresh rows run newest first, retried ones by earliest due time: 11:00 before
  // 09:00 when fresh, but a retry due at 10:00 before one due at 10:30. json_valid stands ahead of
  // json_extract, which raises an error on malformed text.
  sql += " ORDER BY CASE WHEN " + owner +
         " THEN 0 WHEN n.type = 'obligation' AND json_valid(n.props)"
         " AND json_extract(n.props, '$._model.debtor') = 'owner'"
         " AND json_extract(n.props, '$._model.state') IN ('requested', 'promised') THEN 1"
         " WHEN n.type = 'source' AND substr(n.node_key, 1, 13) = 'message_work:' THEN 2 ELSE 3 END,"
         " (n.type = 'person' AND NOT " + owner + "),"
         " (c.retry_count <> 0),"
         " CASE WHEN c.retry_count = 0 THEN c.at END DESC,"
         " CASE WHEN c.retry_count <> 0 THEN c.retry_after END,"
         " c.at, c.node_id DESC";
  std::vector<PendingRow> out;
  // Static, so the reference below stays valid when no configuration was passed.
  static const ordered_json no_cfg = ordered_json::object();
  const ordered_json& cfg = o.cfg ? *o.cfg : no_cfg;
  engagement::Reads reads;
  std::vector<PendingRow> to_settle;
  std::vector<std::pair<PendingRow, TerminalBoundary>> to_end;
  {
    store::Stmt st = con.prepare(sql);
    st.bind_all(params);
    // The limit counts rows returned, not rows walked: with a limit of 12 and five rows filtered
    // out, seventeen are stepped. Testing the size first avoids stepping one row too many.
    while (static_cast<int>(out.size()) < limit && st.step()) {
      const Row raw = st.row();
      PendingRow r = cq_row(raw);
      if (o.exclude_node_ids.count(r.node_id)) continue;
      if (o.only_node_ids && !o.only_node_ids->count(r.node_id)) continue;
      if (o.clock && source_review::busy(con, *o.clock, r.node_id)) continue;
      if (cq_message_work(r) &&
          !message_work_candidates::is_current(con, cfg, o.clock ? *o.clock : util::clock_or_system(nullptr), r.node_id))
        continue;
      if (o.clock) {
        // An ended source is left out of the result in either case; it is noted for a stamp only
        // when settling was asked for.
        if (auto ended = cq_terminal(con, cfg, *o.clock, r.node_id)) {
          if (o.settle_containers) to_end.emplace_back(r, *ended);
          continue;
        }
      }
      if (o.clock && !engagement::can_work(con, cfg, *o.clock, r.node_id)) continue;
      if (o.priority_only && !is_owner_reason(r.reason) &&
          engagement::blocks_work(con, cfg, *o.clock, r.node_id, &reads))
        continue;
      // Without settle_containers these rows stay in the result, and the caller has to deal with
      // them.
      if (o.settle_containers && cq_container(r)) {
        to_settle.push_back(r);
        continue;
      }
      // Looked up only for rows that passed the filters above. The states are those of open_case,
      // and the two lists belong together.
      if (cases)
        r.ongoing_work = con.scalar_int(
                             "SELECT EXISTS (SELECT 1 FROM responsibilities r WHERE r.source_node_id = ? AND r.state IN"
                             " ('pending','working','waiting_owner','waiting_action','waiting_evidence'))",
                             {r.node_id})
                             .value_or(0) != 0;
      out.push_back(r);
    }
  }
  // Settled after the read statement is finished, so no write runs under it.
  for (const PendingRow& r : to_settle) _stamp(con, *o.clock, r, "container_source");
  // For a lifecycle of expired with no instant and a kind k, the outcome is "terminal:k" and the
  // reason reads "Source expired (k); settled without judgement."
  for (const auto& [r, ended] : to_end)
    _stamp(con, *o.clock, r, "terminal:" + ended.kind,
           ordered_json{{"reason", "Source " + ended.lifecycle + (ended.at ? " at " + *ended.at : std::string()) + " (" +
                                       ended.kind + "); settled without judgement."},
                        {"route", "deterministic_terminal"},
                        {"evidence", {"graph_node:" + std::to_string(r.node_id)}},
                        {"message_versions", ordered_json::object()}});
  return out;
}

bool _stamp(Db& con, const util::Clock& clock, const PendingRow& row, const std::string& outcome,
            const std::optional<ordered_json>& decision) {
  const std::string now = util::iso_utc(clock.now());
  // Matches the exact version, so nothing is updated once a newer change has replaced it.
  // considered_at is not part of the condition: stamping the same version twice overwrites the
  // first outcome.
  con.exec(
      "UPDATE graph_changes SET considered_at = ?, outcome = ?, retry_count = 0, retry_after = NULL,"
      " retry_reason = NULL WHERE node_id = ? AND at = ? AND revision = ?",
      {now, outcome, row.node_id, row.at, row.revision});
  // Must be read straight after the update, because the count belongs to the latest statement that
  // changed rows.
  const bool updated = con.changes() > 0;
  if (updated) {
    if (decision) {
      ordered_json receipt = *decision;
      // Set after copying the decision, so the version and outcome actually stamped win over
      // values the caller may have put there.
      receipt["source_changed_at"] = row.at;
      receipt["source_revision"] = row.revision;
      receipt["considered_at"] = now;
      receipt["outcome"] = outcome;
      // Rebuilt from a fixed list: the stored key order is constant, keys outside the list are
      // dropped, and absent ones start as null to be repaired below.
      ordered_json ordered = ordered_json::object();
      for (const char* k : {"source_changed_at", "source_revision", "considered_at", "outcome", "reason", "route",
                            "evidence", "message_versions"})
        ordered[k] = receipt.contains(k) ? receipt[k] : ordered_json();
      if (!ordered["reason"].is_string()) ordered["reason"] = "";
      ordered["reason"] = cq_cut(ordered["reason"].get<std::string>(), CQ_REASON_CHARS);
      if (!ordered["route"].is_string() || ordered["route"].get<std::string>().empty()) ordered["route"] = "unknown";
      if (!ordered["evidence"].is_array()) ordered["evidence"] = ordered_json::array();
      if (!ordered["message_versions"].is_object()) ordered["message_versions"] = ordered_json::object();
      // Keyed by node alone, so a node keeps just its latest receipt.
      store::kv_set(con, "consequence.decision." + std::to_string(row.node_id),
                    util::json_text(ordered, util::JsonForm::Compact));
    }
    // Instructions newer than the row's change stay open for a later judgement. With at = 10:00,
    // one created at 10:05 is not consumed.
    if (con.has_table("thread_instructions"))
      con.exec(
          "UPDATE thread_instructions SET consumed_at = ? WHERE source_node_id = ? AND consumed_at IS NULL"
          " AND created_at <= ?",
          {now, row.node_id, row.at});
  }
  // Commits even when no row matched, and so closes a transaction the caller had open;
  // cq_used_document relies on this to finish its own.
  con.commit();
  return updated;
}

ordered_json census(Db& con) {
  ordered_json out = {{"waiting", 0}};
  // Rows without an outcome form one group, which overwrites the zero set above.
  for (const Row& r : con.query("SELECT outcome, COUNT(*) AS n FROM graph_changes GROUP BY outcome ORDER BY outcome")) {
    const auto outcome = r.opt_text("outcome");
    out[outcome ? *outcome : "waiting"] = r.get_int("n");
  }
  return out;
}

namespace {

// The owner used the prepared document of this exact revision: the row is
// stamped with a receipt. Re-read under the write lock; anything else rolls
// back and lets the row go on.
bool cq_used_document(Db& con, const util::Clock& clock, const PendingRow& row) {
  // Takes the write lock before the first read, so neither the case nor the feed row can change
  // between the checks and the stamp. No transaction may be open on entry; cq_one tests that.
  con.begin_immediate();
  try {
    const auto found = con.query_one(
        "SELECT id FROM responsibilities WHERE source_node_id = ? AND source_changed_at = ? AND source_revision = ?"
        " ORDER BY id DESC LIMIT 1",
        {row.node_id, row.at, row.revision});
    const auto c = found ? responsibility::get(con, found->get_int("id")) : std::nullopt;
    bool used = false;
    ordered_json evidence = ordered_json::array();
    // Only a finished preparation that waits for the owner and has no action attached can qualify.
    if (c && util::text_of(*c, "state") == "waiting_owner" && util::text_of(*c, "operation") == "prepare" &&
        (!c->contains("action_id") || (*c)["action_id"].is_null())) {
      const ordered_json payload = c->contains("operation_payload") && (*c)["operation_payload"].is_object()
                                       ? (*c)["operation_payload"]
                                       : ordered_json::object();
      const ordered_json result =
          c->contains("result") && (*c)["result"].is_object() ? (*c)["result"] : ordered_json::object();
      // Another pass may have stamped the row since it was picked, so it is looked up again under
      // the lock.
      const bool waits = con.scalar_int("SELECT 1 FROM graph_changes WHERE node_id = ? AND at = ? AND revision = ?"
                                        " AND considered_at IS NULL",
                                        {row.node_id, row.at, row.revision})
                             .has_value();
      // All of it must hold: a deliverable was asked for, the result says an artifact was saved,
      // it names a draft by integer id, and the feed row still waits. Only then is the document's
      // use looked up.
      if (payload.value("deliverable", false) == true && util::text_of(result, "receipt") == "artifact_saved" &&
          result.contains("draft_id") && result["draft_id"].is_number_integer() && waits)
        used = preparation::current_used_document(con, clock, *c, result["draft_id"].get<std::int64_t>()).has_value();
      if (c->contains("evidence") && (*c)["evidence"].is_array()) evidence = (*c)["evidence"];
    }
    if (!used) {
      con.rollback();
      return false;
    }
    _stamp(con, clock, row, "responsibility:waiting_owner",
           ordered_json{{"reason", "The prepared document for this source revision was used."},
                        {"route", "used_document_receipt"},
                        {"evidence", evidence}});
    return true;
  } catch (...) {
    // Tested first because _stamp may already have committed, and a rollback with no open
    // transaction is itself an error.
    if (con.in_transaction()) con.rollback();
    throw;
  }
}

// One row up to its stamp, retry or wait. Whether it produced work.
bool cq_one(Db& con, const ordered_json& cfg, const util::Clock& clock, const PendingRow& row,
            const ordered_json& conf, const RunOptions& o) {
  // The case of this exact source revision.
  if (con.has_table("responsibilities")) {
    // The newest case wins when several exist for this version.
    const auto same = con.query_one(
        "SELECT state, operation, action_id FROM responsibilities WHERE source_node_id = ? AND source_changed_at = ?"
        " AND source_revision = ? ORDER BY id DESC LIMIT 1",
        {row.node_id, row.at, row.revision});
    // The case already led to an action, so the row is closed with the case's state and not judged
    // a second time.
    if (same && same->opt_int("action_id")) {
      _stamp(con, clock, row, "responsibility:" + same->get_text("state"));
      return false;
    }
    // Left unstamped while the proposal is being worked on, so a later pass looks at the row
    // again.
    if (same && same->get_text("state") == "working" && same->get_text("operation") == "propose_action") return false;
    // The transaction test has to come before cq_used_document, which opens its own. When the
    // document was not used, the row goes on to a judgement.
    if (same && same->get_text("state") == "waiting_owner" && same->get_text("operation") == "prepare" &&
        !con.in_transaction() && !is_owner_reason(row.reason) && cq_used_document(con, clock, row))
      return false;
  }
  if (cq_container(row)) {
    _stamp(con, clock, row, "container_source");
    return false;
  }
  // Props that do not read as an object leave the row waiting: no judgement rests on them.
  const ordered_json props = ordered_json::parse(row.node_props, nullptr, false);
  // The parser was told not to throw; malformed text gives a discarded value, which fails this
  // test as well.
  if (!props.is_object()) return false;
  const bool deferred_talk = props.value("deferred_talk_preparation", false) == true;
  // A deferred talk is limited to documents and to local work, while a preparation-only pass sets
  // just the first limit.
  const bool document_only = o.preparation_only || deferred_talk;
  const bool local_only = deferred_talk || props.value("local_only", false) == true;
  // pending tested this as well, but earlier rows of the pass may have waited long on a model
  // since then. A retry keeps the row in the queue, where a stamp would end it.
  if (cq_message_work(row) && !message_work_candidates::is_current(con, cfg, clock, row.node_id)) {
    cq_retry(con, clock, row, "message_reading_stale");
    consequence_retry::reconcile(con, cfg, clock);
    return false;
  }

  const std::shared_ptr<Premises> held = _record_premises(con, cfg, clock, row);
  const CqRead& read = held->read;
  Situation& sit = held->situation;
  const int min_neighbours = conf.value("min_neighbours", 1);
  const bool message_backed = cq_message_work(row) && !sit.context_refs.empty();
  // With the default minimum of 1, a node without any rendered path is skipped, unless the owner
  // asked, attributed messages back it, or a direction steers it.
  if (static_cast<int>(read.lines.size()) < min_neighbours && !is_owner_reason(row.reason) && !message_backed &&
      !sit.direction) {
    _stamp(con, clock, row, "skipped");
    return false;
  }

  JudgeInput in;
  in.node_type = row.node_type;
  in.label = row.node_label;
  in.reason = row.reason;
  in.lines = read.lines;
  in.situation = sit.lines;
  in.meaning = sit.meaning;
  in.calendar_create_allowed = sit.calendar_create_allowed;
  in.reply_available = sit.reply_available;
  in.plan_adaptation_available = sit.plan_adaptation_available;
  in.message_bodies = !sit.context_refs.empty();
  // A reference, not a copy: the reset in stop_feedback_check below has to reach the premises that
  // current reads.
  CqPremises& premises = held->held;
  std::set<std::string> seen;
  auto add = [&](const std::string& r) {
    if (seen.insert(r).second) in.evidence.push_back(r);
  };
  // The order fixes the evidence list: situation first, then the neighbourhood, then the messages
  // shown, with repeats dropped.
  for (const auto& r : sit.evidence) add(r);
  for (const auto& r : read.refs) add(r);
  for (const auto& r : sit.context_refs) add(r);
  sit.evidence = in.evidence;
  in.preparation_only = document_only;
  in.local_only = local_only;
  in.clock = &clock;
  // A new trace for each row, so the read checks and evidence of one row never carry over to the
  // next.
  in.loop = std::make_shared<LoopTrace>();

  const auto verdict = _judge(cfg, con, in, o.ask, o.ask_route);
  // The loop's reads join the evidence and the situation of the row.
  for (const auto& r : in.loop->evidence) add(r);
  sit.evidence = in.evidence;
  for (const auto& l : in.loop->retrieved_lines)
    if (std::find(sit.lines.begin(), sit.lines.end(), l) == sit.lines.end()) sit.lines.push_back(l);
  in.situation = sit.lines;
  if (!verdict || !_valid_verdict(*verdict)) {
    // A missing or invalid verdict is not taken as "nothing to do". The row gets a retry, and the
    // gap is brought up to date at once.
    cq_retry(con, clock, row, "initial_judgement_unavailable");
    consequence_retry::reconcile(con, cfg, clock);
    return false;
  }
  // Holds references to the row's state and reads the database afresh on each call, so dispose can
  // ask again later and get an answer for that moment.
  auto current = [&] { return cq_still_current(con, cfg, row, read, premises, sit, clock) && in.loop->current(); };
  // Neither stamped nor retried: the row stays in the feed as it is, and a later pass judges the
  // newer state.
  if (!current()) return false;

  if (document_only) {
    const ordered_json n = verdict->contains("next") && (*verdict)["next"].is_object() ? (*verdict)["next"]
                                                                                      : ordered_json::object();
    // Only act with a next step of kind prepare and deliverable true gets through. An act whose
    // next step is a reply does not.
    const bool deliverable = util::text_of(*verdict, "verdict") == "act" && util::text_of(n, "kind") == "prepare" &&
                             n.value("deliverable", false) == true;
    if (!deliverable) {
      // A deferred talk is closed here for the owner, while in an ordinary preparation-only pass
      // the row stays waiting and a full pass can still judge it.
      if (deferred_talk) _stamp(con, clock, row, "deferred_task_needs_owner");
      return false;
    }
  }
  DisposalContext d{con, cfg, clock, row, sit, in, o, current, {}, false, false, false, {}};
  for (const auto& f : read.facts)
    if (std::find(d.reached_labels.begin(), d.reached_labels.end(), f.node_label) == d.reached_labels.end())
      d.reached_labels.push_back(f.node_label);
  d.document_only = document_only;
  d.deferred_talk = deferred_talk;
  d.local_only = local_only;
  // Disposal may itself change the node's cases and with them the signature. Without this reset,
  // current would then reject the row because of the pass's own work.
  d.stop_feedback_check = [&] { premises.work_signature.reset(); };
  return dispose(d, *verdict);
}

}  // namespace

// The count covers rows for which cq_one reported work; rows merely stamped, skipped or retried
// add nothing to it.
int run(Db& con, const ordered_json& cfg, const util::Clock& clock, const RunOptions& o) {
  const ordered_json conf = settings(cfg);
  if (conf.value("enabled", true) != true) return 0;
  const bool yield_now = cq_must_yield(con, cfg, clock);
  PendingOptions po;
  po.clock = &clock;
  po.cfg = &cfg;
  po.priority_only = o.priority_only;
  po.exclude_node_ids = o.exclude_node_ids;
  po.only_node_ids = o.only_node_ids;
  po.settle_containers = !yield_now;
  // With zero or less pending returns no rows, though the preparation steps below still run.
  const int limit = conf.value("max_considered_per_pass", 12);
  // Leaves ahead of the preparation steps and of pending, which settles rows, so a yielding pass
  // stamps nothing.
  if (yield_now) return 0;
  // Preparing the pass: cases settle from their receipts, due jobs and legacy
  // headline preparations go back to the queue, then the feedback monitor.
  if (!o.preparation_only) {
    // Comes before pending, so that rows put back in the queue here can be picked in this same
    // pass.
    responsibility::reconcile(con, clock);
    responsibility::requeue_due(con, clock, responsibility::read_background_settings(cfg));
    responsibility::requeue_legacy_headline_preparations(con, clock);
    threads::settle_stalls(con, cfg, clock);
    consequence_feedback::refresh(con, cfg, clock);
  }
  // The owner's selected goal sources are judged under one review lease each.
  const std::set<std::int64_t> selected = source_review::selected_nodes(con);
  if (!selected.empty()) source_review::reconcile(con, clock);
  const auto rows = pending(con, limit, po);
  int produced = 0;
  for (const PendingRow& row : rows) {
    // Stops the pass instead of skipping one row; the rows not reached keep waiting untouched.
    if (cq_must_yield(con, cfg, clock)) break;
    if (!goal_work::current_valid(con, clock)) break;
    if (selected.count(row.node_id)) {
      source_review::ExecuteOptions review;
      review.document_only = o.preparation_only;
      review.version = o.review_version;
      review.parent = goal_work::retry_generation(con, clock);
      review.parent_valid = [&con, &clock] { return goal_work::current_valid(con, clock); };
      // Closes whatever an earlier row left open, so that the review and its model wait do not run
      // inside that transaction.
      if (con.in_transaction()) con.commit();
      produced += source_review::execute(
          con, clock, source_review::QueueRow{row.node_id, row.at, row.revision, row.reason},
          [&] { return cq_one(con, cfg, clock, row, conf, o) ? 1 : 0; }, review);
      continue;
    }
    if (cq_one(con, cfg, clock, row, conf, o)) ++produced;
  }
  // Runs once more after the last row, because rows stamped during the pass may have ended the
  // need for an open gap.
  consequence_retry::reconcile(con, cfg, clock);
  con.commit();
  return produced;
}

}  // namespace kavio::consequence

namespace kavio::consequence_retry {

int reconcile(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock) {
  std::vector<std::pair<std::string, gaps::Wanted>> wanted;
  // Takes at most twelve rows, those due first. They serve as evidence for a single gap, not as
  // one gap each.
  const auto rows = con.query(
      "SELECT c.node_id FROM graph_changes c JOIN graph_nodes n ON n.id = c.node_id"
      " WHERE c.considered_at IS NULL AND c.retry_count > 0 AND n.status = 'active'"
      " ORDER BY c.retry_after, c.node_id LIMIT 12");
  if (!rows.empty()) {
    gaps::Wanted w;
    w.title = LOCAL_TITLE;
    w.salience = 0.6;
    w.domain = "admin";
    w.cause = "consequence:local_judgement";
    for (const auto& r : rows) w.evidence.push_back("graph_node:" + std::to_string(r.get_int("node_id")));
    wanted.emplace_back(LOCAL_KEY, w);
  }
  if (con.has_table("responsibilities")) {
    // Matching at and revision ties a case to the node's current version: once the node changes
    // again, its old blocked case no longer calls for a gap.
    const auto exhausted = con.query(
        "SELECT r.id, r.source_node_id FROM responsibilities r JOIN graph_nodes n ON n.id = r.source_node_id"
        " JOIN graph_changes c ON c.node_id = r.source_node_id WHERE r.operation IN ('prepare','reply')"
        " AND r.state = 'blocked' AND r.action_id IS NULL AND json_valid(r.result)"
        " AND json_extract(r.result, '$.reason') = 'preparation_retry_exhausted' AND n.status = 'active'"
        " AND c.at = r.source_changed_at AND c.revision = r.source_revision ORDER BY r.id DESC");
    if (!exhausted.empty()) {
      gaps::Wanted w;
      w.title = EXHAUSTED_TITLE;
      w.salience = 0.6;
      w.domain = "admin";
      w.cause = "consequence:preparation_retry_exhausted";
      std::set<std::string> seen;
      std::size_t cases = 0;
      for (const auto& r : exhausted) {
        // Stops at the thirteenth case, newest first. Each case offers two references and repeats
        // are dropped, so twelve cases on one node give 13 references and on twelve nodes 24.
        if (cases++ >= 12) break;
        for (const std::string& ref : std::vector<std::string>{"responsibility:" + std::to_string(r.get_int("id")),
                                                               "graph_node:" + std::to_string(r.get_int("source_node_id"))})
          if (seen.insert(ref).second) w.evidence.push_back(ref);
      }
      wanted.emplace_back(EXHAUSTED_KEY, w);
    }
  }
  double bar = gaps::DEFAULT_SALIENCE_BAR;
  // Anything but a number at gaps.salience_bar leaves the default bar in force.
  if (cfg.is_object() && cfg.contains("gaps") && cfg["gaps"].is_object() && cfg["gaps"].contains("salience_bar") &&
      cfg["gaps"]["salience_bar"].is_number())
    bar = cfg["gaps"]["salience_bar"].get<double>();
  // Called even when nothing is wanted, since an empty list is what closes a gap left open by an
  // earlier pass.
  const auto done = gaps::reconcile(con, clock, KIND, wanted, bar);
  return done.opened + done.refreshed + done.closed;
}

}  // namespace kavio::consequence_retry
