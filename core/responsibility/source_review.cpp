/*
 * Runs the review of one graph node as a leased work item, while the node's graph_changes row
 * stays the authority on whether a review is due. execute cancels outdated running items, enqueues
 * and claims its own, calls invoke under that attempt and finishes the item by what graph_changes
 * then says. Each item's contract stores the queue time and revision it was made for; busy,
 * reconcile and current_valid compare that pair with the row to tell a current lease from an
 * outdated one. selected_nodes separately lists the goal nodes of enabled goal_progress duties.
 */
#include "responsibility/source_review.hpp"

#include <exception>
#include <typeinfo>

#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "work/work_scheme.hpp"

namespace kavio::source_review {

using nlohmann::ordered_json;
using store::Db;

namespace {

std::string sr_resource(std::int64_t node) { return "source_review:" + std::to_string(node); }

// Parses without throwing. Malformed text or anything but an object becomes an empty object, which
// lacks the queue fields and therefore counts as outdated in sr_queue_current.
ordered_json sr_decode(const std::string& text) {
  ordered_json v = ordered_json::parse(text, nullptr, false);
  return v.is_object() ? v : ordered_json::object();
}

// Both time and revision must equal those of the node's row. A missing row or a missing contract
// field gives false.
bool sr_queue_current(Db& con, std::int64_t node, const ordered_json& contract) {
  const auto feed = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node});
  if (!feed) return false;
  const auto at = util::optional_text(contract, "queue_at");
  const auto revision = util::optional_int(contract, "queue_revision");
  return at && revision && feed->opt_text("at").value_or("") == *at && feed->opt_int("revision") == revision;
}

std::optional<std::int64_t> sr_node_of(const std::string& resource) {
  if (resource.rfind("source_review:", 0) != 0) return std::nullopt;
  try {
    // The prefix is 14 characters long, so "source_review:42" gives 42. A rest without a leading
    // number, or one out of range, throws and ends as no node.
    return std::stoll(resource.substr(14));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::set<std::int64_t> selected_nodes(Db& con) {
  std::set<std::int64_t> out;
  // A scope with goal_id 7 selects the node with key "goal:7". The type test keeps out a goal_id
  // stored as the text "7", which would join to the same key.
  for (const auto& r : con.query(
           "SELECT n.id FROM duty_assignments d JOIN graph_nodes n ON n.type = 'goal'"
           " AND n.node_key = 'goal:' || json_extract(d.scope, '$.goal_id')"
           " WHERE d.template = 'goal_progress' AND d.enabled = 1 AND json_valid(d.scope)"
           " AND json_type(d.scope) = 'object' AND json_type(d.scope, '$.goal_id') = 'integer'"))
    out.insert(r.get_int("id"));
  return out;
}

bool busy(Db& con, const util::Clock& clock, std::int64_t node_id) {
  const std::string now = util::iso_utc(clock.now());
  const std::string mine = work::current_attempt_id(con).value_or("");
  for (const auto& r : con.query("SELECT lease_token, contract FROM work_items WHERE kind = ? AND resource_key = ?"
                                 " AND state = 'running' AND lease_until > ?",
                                 {KIND, sr_resource(node_id), now})) {
    // The caller's own lease does not make the node busy. The test for an empty token matters when
    // no attempt is current: an item without a token would otherwise pass for the caller's own.
    if (r.opt_text("lease_token").value_or("") == mine && !mine.empty()) continue;
    if (sr_queue_current(con, node_id, sr_decode(r.opt_text("contract").value_or("")))) return true;
  }
  return false;
}

// Compares and cancels inside one immediate transaction, so a revision cannot move between the two
// steps. Lease expiry plays no part, and an item whose resource key cannot be read is cancelled
// too.
void reconcile(Db& con, const util::Clock& clock) {
  store::ImmediateTx tx(con);
  for (const auto& r : con.query("SELECT id, resource_key, contract FROM work_items WHERE kind = ?"
                                 " AND state = 'running' ORDER BY id",
                                 {KIND})) {
    const auto node = sr_node_of(r.opt_text("resource_key").value_or(""));
    if (!node || !sr_queue_current(con, *node, sr_decode(r.opt_text("contract").value_or(""))))
      work::cancel(con, clock, r.get_int("id"), "source_revision_changed");
  }
  tx.commit();
}

// busy skips the caller's own lease, so the caller's item is first checked here against the queue.
// An attempt for another node or kind passes that step and is judged by the remaining two.
bool current_valid(Db& con, const util::Clock& clock, std::int64_t node_id) {
  if (const auto mine = work::current_attempt_id(con)) {
    const auto own = con.query_one("SELECT resource_key, contract FROM work_items WHERE kind = ? AND lease_token = ?",
                                   {KIND, *mine});
    if (own && own->opt_text("resource_key").value_or("") == sr_resource(node_id) &&
        !sr_queue_current(con, node_id, sr_decode(own->opt_text("contract").value_or(""))))
      return false;
  }
  return !busy(con, clock, node_id) && work::current_valid(con, clock);
}

// Returns what invoke produced, or 0 without calling it when the item cannot be claimed. An
// exception from invoke is recorded on the item and thrown on.
int execute(Db& con, const util::Clock& clock, const QueueRow& row, const std::function<int()>& invoke,
            const ExecuteOptions& options) {
  reconcile(con, clock);
  // By default each revision gets a version, and so a key, of its own: revision 3 ends in ":3". A
  // version given by the caller can stay the same across revisions, so the document lane below may
  // meet an older item.
  const std::string version = options.version.value_or(row.at + ":" + std::to_string(row.revision));
  const std::string lane = options.document_only ? "document" : "ordinary";
  std::optional<ParentGeneration> parent;
  if (options.document_only) parent = options.parent;
  const ordered_json parent_json = parent ? ordered_json::array({parent->first, parent->second}) : ordered_json();
  const ordered_json contract = {{"scope", lane},
                                 {"parent_retry_generation", parent_json},
                                 {"queue_at", row.at},
                                 {"queue_revision", row.revision},
                                 {"retry_authority", "graph_changes"},
                                 {"expected_output", "existing_domain_outcome"}};
  work::EnqueueRequest req;
  req.key = "source_review:" + std::to_string(row.node_id) + ":" + lane + ":" + version;
  req.kind = KIND;
  req.goal = "Review the current source through its existing consequence rules";
  req.trigger = "eligible_source_review";
  req.priority = (row.reason == "owner_input" || row.reason == "owner_instruction" ||
                  row.reason == "owner_reopened_thread")
                     ? 0
                     : 2;
  req.source_ref = "graph_node:" + std::to_string(row.node_id);
  req.source_version = version;
  req.resource_key = sr_resource(row.node_id);
  req.contract = &contract;
  const std::int64_t work_id = work::enqueue(con, clock, req);
  if (options.document_only) {
    store::ImmediateTx tx(con);
    // Asked inside the transaction, so that the answer and the changes to the item belong
    // together. Without a callback the parent counts as valid.
    const bool parent_ok = !options.parent_valid || options.parent_valid();
    const auto item = work::load_item(con, work_id);
    if (item && parent_ok) {
      ordered_json stored = item->contract();
      const ordered_json old_parent = stored.value("parent_retry_generation", ordered_json());
      // An item stopped at its retry limit is woken only by a later generation of the same parent:
      // stored 1 against 2 wakes it, 2 against 2 does not. Storing the new generation afterwards
      // keeps it from waking the item twice.
      if (item->state == "blocked" && item->waiting_reason.value_or("") == "retry_limit" && parent &&
          old_parent.is_array() && old_parent.size() == 2 && old_parent[0] == parent->first &&
          old_parent[1].is_number_integer() && old_parent[1].get<std::int64_t>() < parent->second) {
        work::wake_row(con, clock, work_id, "parent_configured_model_recovery");
        stored["parent_retry_generation"] = parent_json;
        con.exec("UPDATE work_items SET contract = ? WHERE id = ?", {util::compact_json(stored), work_id});
      } else if ((item->state == "ready" ||
                  (item->state == "cancelled" &&
                   sr_decode(item->result.value_or("")).value("reason", ordered_json()) == "source_revision_changed")) &&
                 !sr_queue_current(con, row.node_id, stored)) {
        // Moves a ready item, or one cancelled because its revision changed, to the present queue
        // entry. Items cancelled for other reasons stay cancelled.
        stored["queue_at"] = row.at;
        stored["queue_revision"] = row.revision;
        con.exec("UPDATE work_items SET contract = ?, state = 'ready', lease_token = NULL, lease_until = NULL"
                 " WHERE id = ?",
                 {util::compact_json(stored), work_id});
      }
    }
    tx.commit();
  }
  work::ClaimRequest claim;
  claim.executor = "consequence";
  claim.work_id = work_id;
  claim.kinds = std::vector<std::string>{KIND};
  const auto attempt = work::claim(con, clock, claim);
  if (!attempt) return 0;
  work::WorkContext scope(con, *attempt);
  int produced = 0;
  try {
    produced = invoke();
  } catch (const std::exception& e) {
    // Unfinished writes of invoke are dropped first, so that finishing the item cannot commit them
    // along with its own record.
    if (con.in_transaction()) con.rollback();
    const ordered_json failed = {{"reason", typeid(e).name()}, {"retry_authority", "existing_graph_queue"},
                                 {"effect", "unknown"}};
    work::FinishOptions fin;
    fin.outcome = "ready";
    fin.result = &failed;
    work::finish(con, clock, *attempt, fin);
    throw;
  }
  if (con.in_transaction()) con.commit();
  const auto feed = con.query_one("SELECT at, revision, considered_at, outcome, retry_after FROM graph_changes"
                                  " WHERE node_id = ?",
                                  {row.node_id});
  // True when invoke left this very queue entry unconsidered; the item then goes back to ready. If
  // the entry was considered, replaced by a newer revision or removed, this item is done.
  const bool waiting = feed && feed->opt_text("at").value_or("") == row.at &&
                       feed->opt_int("revision").value_or(0) == row.revision && feed->is_null("considered_at");
  const ordered_json result = {
      {"produced", produced},
      {"source_outcome", feed ? (feed->is_null("outcome") ? ordered_json() : ordered_json(feed->get_text("outcome")))
                              : ordered_json("source_missing")},
      {"next_wake_at", feed && !feed->is_null("retry_after") ? ordered_json(feed->get_text("retry_after")) : ordered_json()},
      {"retry_authority", "existing_graph_queue"},
      {"effect", "inspect_domain_receipt"}};
  work::FinishOptions fin;
  fin.outcome = waiting ? "ready" : "done";
  fin.result = &result;
  work::finish(con, clock, *attempt, fin);
  return produced;
}

}  // namespace kavio::source_review
