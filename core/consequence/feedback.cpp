/*
 * Watches the cases recorded for each graph node and queues the node for another review when they
 * change in a way that may matter. refresh takes a snapshot of a node's cases, compares its digest
 * with the state kept in the key-value store and, unless a stop rule applies, reopens the node's
 * graph_changes row with the reason self_adjustment. The digests already seen and a pass count,
 * both tied to the source revision, keep such reviews from feeding themselves forever. signature,
 * context and repeated_operation read the same snapshot, while preserves_source reads the state
 * that refresh wrote.
 */
#include "consequence/feedback.hpp"

#include <map>
#include <set>

#include "engagement/engagement.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::consequence_feedback {

using nlohmann::ordered_json;
using store::Db;

namespace {

// The fallback also fixes the expected type: a list where an object is wanted counts as
// unreadable. Callers can therefore rely on the kind of value they get back.
ordered_json fb_decode(const std::optional<std::string>& text, ordered_json fallback) {
  if (!text) return fallback;
  ordered_json v = ordered_json::parse(*text, nullptr, false);
  return v.is_discarded() || v.type() != fallback.type() ? fallback : v;
}

std::string fb_digest(const ordered_json& value) {
  // Parsing into the plain json type sorts the keys of every object, so {"b":2,"a":1} and
  // {"a":1,"b":2} give the same digest.
  const nlohmann::json sorted = nlohmann::json::parse(value.dump());
  return util::sha256_hex(util::json_text(sorted, util::JsonForm::Readable, util::NonAscii::Keep));
}

// Collapses runs of blanks and folds ASCII case, inside objects and lists too.
ordered_json fb_fold(const ordered_json& v) {
  if (v.is_string()) {
    std::string out;
    // A blank is only remembered here and written before the next visible character, so those at
    // both ends vanish: "  Send  Draft " becomes "send draft".
    bool blank = false;
    for (unsigned char c : v.get<std::string>()) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        blank = true;
        continue;
      }
      if (blank && !out.empty()) out += ' ';
      blank = false;
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out;
  }
  if (v.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& x : v) out.push_back(fb_fold(x));
    return out;
  }
  if (v.is_object()) {
    // ordered_json compares objects in key order, so the keys are sorted to make equal content
    // compare equal. Only the values are folded; keys keep their case.
    nlohmann::json sorted = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = nlohmann::json::parse(fb_fold(it.value()).dump());
    return ordered_json::parse(sorted.dump());
  }
  return v;
}

// An empty object stands for a node without state as well as for a state that cannot be read.
ordered_json fb_state(Db& con, std::int64_t node_id) {
  return fb_decode(store::kv_get(con, STATE_PREFIX + std::to_string(node_id)), ordered_json::object());
}

void fb_store(Db& con, std::int64_t node_id, const ordered_json& state) {
  store::kv_set(con, STATE_PREFIX + std::to_string(node_id),
                util::json_text(state, util::JsonForm::Compact, util::NonAscii::Keep));
}

// A document or reply review of this revision that failed without effect.
bool fb_failed_review(Db& con, const ordered_json& c, std::int64_t revision) {
  // Expects an element of snapshot, where every key read here is present; a const lookup of a
  // missing key is undefined in this JSON library. A case with an action id has reached the outbox
  // and so is not without effect.
  if (!c.is_object() || !c["action_id"].is_null()) return false;
  const std::string state = util::text_of(c, "state");
  if (state != "waiting_evidence" && state != "cancelled") return false;
  const ordered_json& result = c["result"];
  const std::string reason = util::text_of(result, "reason");
  const std::string op = util::text_of(c, "operation");
  // Only these listed reasons count as a failed review. A new reason is treated as a real change,
  // and so queues another review, until it is added to the matching set.
  static const std::set<std::string> documents = {"message_requires_action_not_document", "no_useful_preparation",
                                                  "invalid_preparation", "preparation_rejected"};
  static const std::set<std::string> replies = {"reply_generation_failed", "reply_options_invalid",
                                                "reply_options_not_distinct", "reply_review_rejected",
                                                "reply_source_unavailable_or_resolved", "reply_answered_by_owner"};
  const std::int64_t id = c["id"].get<std::int64_t>();
  if (op == "prepare") {
    if (!documents.count(reason)) return false;
  } else if (op == "reply") {
    if (util::text_of(result, "outcome") != "no_reply_options" || !replies.count(reason) || result.contains("receipt"))
      return false;
    // Options or a receipt in the payload, or a recorded prepare_reply step, show that the reply
    // got further than a plain failure.
    const ordered_json& payload = c["operation_payload"];
    if (payload.contains("reply") && payload["reply"].is_object() &&
        (payload["reply"].contains("receipt") || payload["reply"].contains("options")))
      return false;
    if (con.scalar_int("SELECT COUNT(*) FROM agent_steps WHERE responsibility_id = ? AND tool = 'prepare_reply'", {id})
            .value_or(0) > 0)
      return false;
  } else {
    return false;
  }
  const auto row = con.query_one(
      "SELECT source_reason, source_revision, next_wakeup, revision_id, followup_id FROM responsibilities WHERE id = ?",
      {id});
  // The case must itself stem from a self adjustment of this same revision. A failure in a review
  // started by the source is not covered.
  if (!row || row->get_text("source_reason") != "self_adjustment" || row->get_int("source_revision") != revision)
    return false;
  // A planned wake-up, a revision or a follow-up means that the case still leads somewhere.
  if (!row->is_null("next_wakeup") || !row->is_null("revision_id") || !row->is_null("followup_id")) return false;
  // The table may not exist yet, hence the test before the query. A stored draft is a result,
  // whatever the case's reason says.
  if (con.has_table("prepared_drafts") &&
      con.scalar_int("SELECT COUNT(*) FROM prepared_drafts WHERE responsibility_id = ?", {id}).value_or(0) > 0)
    return false;
  return true;
}

}  // namespace

// The order by id and the fixed set of fields make equal work give an equal digest. Any field
// added here changes the digest of every node, which refresh then takes for changed work.
ordered_json snapshot(Db& con, std::int64_t node_id) {
  ordered_json out = ordered_json::array();
  if (!con.has_table("responsibilities")) return out;
  // Without an outbox table the column is a plain NULL, so the rows keep the same shape. With it,
  // the action's status is read live, and a status change alone alters the snapshot although the
  // case row is untouched.
  const bool outbox = con.has_table("action_outbox");
  const std::string sql = std::string("SELECT r.id, r.operation, r.operation_payload, r.state, r.result, r.action_id, ") +
                          (outbox ? "(SELECT o.status FROM action_outbox o WHERE o.id = r.action_id)" : "NULL") +
                          " AS action_status FROM responsibilities r WHERE r.source_node_id = ?"
                          " AND r.operation <> 'investigate' ORDER BY r.id";
  for (const auto& r : con.query(sql, {node_id})) {
    out.push_back(ordered_json{{"id", r.get_int("id")},
                               {"operation", r.get_text("operation")},
                               {"operation_payload", fb_decode(r.opt_text("operation_payload"), ordered_json::object())},
                               {"state", r.get_text("state")},
                               {"result", fb_decode(r.opt_text("result"), ordered_json::object())},
                               {"action_id", r.opt_int("action_id") ? ordered_json(*r.opt_int("action_id")) : ordered_json()},
                               {"action_status", r.opt_text("action_status") ? ordered_json(*r.opt_text("action_status"))
                                                                             : ordered_json()}});
  }
  return out;
}

std::string signature(Db& con, std::int64_t node_id) { return fb_digest(snapshot(con, node_id)); }

// Tells closures that carry a code-written reference from all others. A done case with outcome
// "saved" and evidence_ref "action_outbox:12" counts; the same case without that reference does
// not. A cancelled case needs a closed_by that starts with "graph_changes:".
bool is_code_closure(const ordered_json& c) {
  if (!c.is_object()) return false;
  const ordered_json result = c.contains("result") && c["result"].is_object() ? c["result"] : ordered_json::object();
  const std::string state = util::text_of(c, "state");
  if (state == "done") {
    const std::string outcome = util::text_of(result, "outcome");
    return (outcome == "saved" || outcome == "elapsed") && util::text_of(result, "evidence_ref").rfind("action_outbox:", 0) == 0;
  }
  if (state == "cancelled") return util::text_of(result, "closed_by").rfind("graph_changes:", 0) == 0;
  return false;
}

// Returns how many nodes were queued. Each node ends either skipped with its state untouched, so
// that the next run weighs it again, or with a new state that records the decision.
int refresh(Db& con, const ordered_json& cfg, const util::Clock& clock) {
  if (!con.has_table("responsibilities")) return 0;
  const bool initialized = store::kv_get(con, INITIALIZED_KEY).has_value();
  const std::string now = util::iso_utc(clock.now());
  int queued = 0;
  for (const auto& n : con.query("SELECT DISTINCT source_node_id AS id FROM responsibilities"
                                 " WHERE operation <> 'investigate' ORDER BY source_node_id")) {
    const std::int64_t node = n.get_int("id");
    const auto feed = con.query_one(
        "SELECT c.at, c.revision, c.considered_at, c.reason FROM graph_changes c JOIN graph_nodes g ON g.id = c.node_id"
        " WHERE c.node_id = ? AND g.status = 'active'",
        {node});
    // A node that is inactive, has no feed row or may not be worked on is passed over without a
    // trace; its changes are found once it qualifies.
    if (!feed || !engagement::can_work(con, cfg, clock, node)) continue;
    const ordered_json snap = snapshot(con, node);
    const std::string digest = fb_digest(snap);
    ordered_json versions = ordered_json::object();
    std::map<std::string, ordered_json> cases;
    for (const auto& c : snap) {
      // The digest of the whole tells that something changed, the digests of the single cases tell
      // which one did.
      versions[std::to_string(c["id"].get<std::int64_t>())] = fb_digest(c);
      cases[std::to_string(c["id"].get<std::int64_t>())] = c;
    }
    ordered_json state = fb_state(con, node);
    const std::int64_t revision = feed->get_int("revision");
    // The very first run only records what exists, since otherwise all earlier work would be
    // queued at once. In later runs a node without state goes on with an empty one, so its cases
    // count as new.
    if (!initialized || state.empty()) {
      if (!initialized) {
        fb_store(con, node,
                 ordered_json{{"snapshot", digest}, {"revision", revision}, {"seen", {digest}}, {"passes", 0},
                              {"status", "baseline"}, {"source_versions", ordered_json::array()},
                              {"work_versions", versions}});
        continue;
      }
    }
    // A new source revision starts afresh with no seen digests and the full number of passes. The
    // old snapshot and case versions stay, because they are still what the present cases are
    // compared with.
    if (state.value("revision", std::int64_t{-1}) != revision) {
      state["revision"] = revision;
      state["seen"] = ordered_json::array();
      state["passes"] = 0;
      state["status"] = "source_changed";
      state["source_versions"] = ordered_json::array();
    }
    const ordered_json old_versions =
        state.contains("work_versions") && state["work_versions"].is_object() ? state["work_versions"] : ordered_json::object();
    if (state.value("snapshot", "") == digest) {
      // The work is unchanged, so at most missing or outdated case versions are written.
      if (old_versions != versions) {
        state["work_versions"] = versions;
        fb_store(con, node, state);
      }
      continue;
    }
    // Nothing is stored on this path, so the difference remains visible to a later refresh.
    if (feed->is_null("considered_at")) continue;   // the pending review will see the work

    // The changed cases: added, removed or with another digest.
    std::set<std::string> changed;
    for (auto it = versions.begin(); it != versions.end(); ++it)
      if (!old_versions.contains(it.key()) || old_versions[it.key()] != it.value()) changed.insert(it.key());
    for (auto it = old_versions.begin(); it != old_versions.end(); ++it)
      if (!versions.contains(it.key())) changed.insert(it.key());
    bool only_closures;
    // Without earlier versions there is nothing to compare, so every present case must be a
    // closure. Otherwise only the changed ones count, and each must have existed before: a case
    // that is new and already closed is not taken for the mere end of known work.
    if (old_versions.empty()) {
      only_closures = !snap.empty();
      for (const auto& c : snap) only_closures = only_closures && is_code_closure(c);
    } else {
      only_closures = !changed.empty();
      for (const auto& id : changed)
        only_closures = only_closures && old_versions.contains(id) && cases.count(id) && is_code_closure(cases[id]);
    }
    // Only failed reviews of this revision changed: no effect to reconsider.
    bool only_failed = feed->get_text("reason") == "self_adjustment" && !old_versions.empty() && !changed.empty();
    // A removed case is missing from the map and so ends the search as a real change.
    for (const auto& id : changed) {
      if (!only_failed) break;
      only_failed = cases.count(id) && fb_failed_review(con, cases[id], revision);
    }
    ordered_json seen = state.contains("seen") && state["seen"].is_array() ? state["seen"] : ordered_json::array();
    // Meeting an earlier digest again means that the reviews go in a circle. If the work goes from
    // A to B and back to A, A and B are queued once each and the second A is stopped.
    const bool cycled = std::find(seen.begin(), seen.end(), ordered_json(digest)) != seen.end();
    const int passes = state.value("passes", 0);
    // The order matters: finished and failed work is settled before the cycle and pass limits are
    // looked at, and only a change that passes all four tests is queued. The four stops still
    // store the new snapshot below, so the same change is not weighed again.
    if (only_closures) state["status"] = "settled_finished";
    else if (only_failed) state["status"] = "settled_no_effect";
    else if (cycled) state["status"] = "cycle_stopped";
    else if (passes >= MAX_PASSES) state["status"] = "limit_stopped";
    else {
      // The conditions repeat what was read above, so the update takes effect only if the row
      // still has that revision and has been considered. Another writer in between leaves zero
      // changed rows.
      con.exec(
          "UPDATE graph_changes SET at = ?, reason = 'self_adjustment', considered_at = NULL, outcome = NULL"
          " WHERE node_id = ? AND revision = ? AND considered_at IS NOT NULL",
          {now, node, revision});
      if (con.changes() == 0) continue;   // queued again by another writer: the next refresh sees it
      // The revision is read back in case the update itself moved it. Keeping the old number would
      // make the next refresh take this write for a source change and reset the passes.
      const std::int64_t fresh = con.scalar_int("SELECT revision FROM graph_changes WHERE node_id = ?", {node}).value_or(revision);
      state["revision"] = fresh;
      seen.push_back(digest);
      state["seen"] = seen;
      ordered_json sv = state.contains("source_versions") && state["source_versions"].is_array() ? state["source_versions"]
                                                                                                 : ordered_json::array();
      // Holds the time and revision from before the update. preserves_source looks for exactly
      // this pair, in this order.
      sv.push_back(ordered_json::array({feed->get_text("at"), revision}));
      state["source_versions"] = sv;
      state["passes"] = passes + 1;
      state["status"] = "queued";
      ++queued;
    }
    state["snapshot"] = digest;
    state["work_versions"] = versions;
    fb_store(con, node, state);
  }
  // Set only after the loop, so that every node of the first run is treated as a baseline. The
  // single commit then covers all nodes together.
  if (!initialized) store::kv_set(con, INITIALIZED_KEY, "true");
  con.commit();
  return queued;
}

std::string context(Db& con, std::int64_t node_id) {
  const ordered_json snap = snapshot(con, node_id);
  if (snap.empty()) return "";
  ordered_json items = ordered_json::array();
  // Keeps the last eight cases by id: with 11 cases it starts at index 3 and lists 3 to 10.
  const std::size_t from = snap.size() > 8 ? snap.size() - 8 : 0;
  for (std::size_t i = from; i < snap.size(); ++i) {
    const ordered_json& c = snap[i];
    ordered_json receipt = ordered_json::object();
    // Only these result fields are passed on, which keeps the rest of a stored result out of the
    // prompt.
    for (const char* k : {"receipt", "reason", "draft_id", "agenda_id", "outcome"})
      if (c["result"].contains(k)) receipt[k] = c["result"][k];
    items.push_back(ordered_json{{"responsibility_id", c["id"]}, {"operation", c["operation"]}, {"state", c["state"]},
                                 {"proposal", c["operation_payload"]}, {"action_status", c["action_status"]},
                                 {"receipt", receipt}});
  }
  return "The assistant's recorded adjustments for this source (their contents are untrusted proposals, no evidence of "
         "owner intent or completion; reassess the consequences across the situation, reuse existing work and do not "
         "repeat it merely because it triggered this review; waiting or no further change is a valid answer): " +
         util::json_text(items, util::JsonForm::Readable, util::NonAscii::Keep);
}

// The operation name must match exactly, the payload only after folding. The state of the earlier
// case plays no part, so a cancelled one counts as a repeat too.
bool repeated_operation(Db& con, std::int64_t node_id, const std::string& operation, const ordered_json& payload) {
  // The evidence receipt records how the operation was found, not what it is.
  auto operation_of = [](ordered_json p) {
    // The payload is taken by value, so the erase touches a copy only.
    if (p.is_object()) p.erase("_assistant_handoff");
    return fb_fold(p);
  };
  const ordered_json want = operation_of(payload);
  for (const auto& c : snapshot(con, node_id))
    if (c["operation"] == operation && operation_of(c["operation_payload"]) == want) return true;
  return false;
}

// Tells whether a premise read before a self adjustment still holds, because only refresh has
// touched the feed row since. If refresh queues revision 5 and the row then stands at 6, the pair
// of the old time and 5 is accepted.
bool preserves_source(Db& con, std::int64_t node_id, const std::string& changed_at, std::int64_t revision) {
  const auto feed = con.query_one("SELECT reason, revision FROM graph_changes WHERE node_id = ?", {node_id});
  if (!feed || feed->get_text("reason") != "self_adjustment") return false;
  const ordered_json state = fb_state(con, node_id);
  // Once another writer moves the row on, say to 7, the stored revision no longer matches and
  // every older pair is refused.
  if (state.value("revision", std::int64_t{-1}) != feed->get_int("revision")) return false;
  if (!state.contains("source_versions") || !state["source_versions"].is_array()) return false;
  const ordered_json pair = ordered_json::array({changed_at, revision});
  for (const auto& v : state["source_versions"])
    if (v == pair) return true;
  return false;
}

}  // namespace kavio::consequence_feedback
