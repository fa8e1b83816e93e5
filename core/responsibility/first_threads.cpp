/*
 * Withdraws open cases whose payload carries one origin, except those the owner or other work has
 * touched. withdrawal_plan only reads and sorts the cases into retire and protected;
 * withdraw_unsupported clears the window key, takes that plan and acts on it case by case. For
 * each retired case it withdraws open questions, then rejects the node if it was seeded, then
 * cancels the case. The earlier status, state and result are kept in the records it writes.
 */
#include "responsibility/first_threads.hpp"

#include <set>

#include "responsibility/responsibility.hpp"
#include "store/db.hpp"

namespace kavio::first_threads {

using nlohmann::ordered_json;
using store::Db;

namespace {

// Missing text and malformed text both come back as null instead of throwing, so callers test the
// shape of the value and need no error handling.
ordered_json ft_parse(const std::optional<std::string>& text) {
  if (!text) return ordered_json();
  ordered_json v = ordered_json::parse(*text, nullptr, false);
  return v.is_discarded() ? ordered_json() : v;
}

std::string ft_origin(const std::optional<std::string>& payload) {
  const ordered_json p = ft_parse(payload);
  return p.is_object() && p.contains("origin") && p["origin"].is_string() ? p["origin"].get<std::string>() : "";
}

bool ft_has_column(Db& con, const std::string& table, const std::string& column) {
  return con.scalar_int("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", {table, column}).has_value();
}

bool ft_any(Db& con, const std::string& sql, const std::vector<store::Param>& params) {
  return con.scalar_int(sql, params).has_value();
}

// Evidence of the node's stored model record, a list possibly kept as text.
bool ft_seeded_obligation(const store::Row& node) {
  if (node.get_text("type") != "obligation") return false;
  const ordered_json props = ft_parse(node.opt_text("props"));
  if (!props.is_object() || !props.contains("_model") || !props["_model"].is_object()) return false;
  ordered_json evidence = props["_model"].value("evidence", ordered_json());
  // Evidence stored as text, such as a string holding a JSON array, gets a second parse. If it
  // still is not a list, the node does not count as seeded.
  if (evidence.is_string()) evidence = ft_parse(evidence.get<std::string>());
  if (!evidence.is_array()) return false;
  for (const auto& e : evidence)
    if (e == EVIDENCE_MARK) return true;
  return false;
}

// One sign of the owner or of other work is enough, and the first match ends the search. A missing
// node skips only the checks on the node itself; links, instructions, questions and sibling cases
// can still protect the case.
bool ft_protected(Db& con, const store::Row& c, const std::optional<store::Row>& node) {
  const std::int64_t case_id = c.get_int("id");
  const std::int64_t source = c.get_int("source_node_id");
  if (node) {
    if (node->get_int("user_confirmed") != 0) return true;
    const ordered_json props = ft_parse(node->opt_text("props"));
    // A null or false mark does not count as a correction, but other values do, even 0.
    if (props.is_object() && props.contains("owner_corrected") && !props["owner_corrected"].is_null() &&
        props["owner_corrected"] != false)
      return true;
  }
  for (const char* link : {"action_id", "gap_id", "followup_id"})
    if (!c.is_null(link)) return true;
  if (ft_any(con, "SELECT 1 FROM thread_instructions WHERE source_node_id = ? LIMIT 1", {source})) return true;
  // An empty module list may be stored as '', '[]' or 'null', and none of these protects. A
  // closing time does, even without modules.
  if (ft_any(con,
             "SELECT 1 FROM thread_preferences WHERE source_node_id = ? AND ((modules IS NOT NULL AND modules NOT IN "
             "('', '[]', 'null')) OR closed_at IS NOT NULL)",
             {source}))
    return true;
  // SQL that names a missing table or column fails to prepare, so both are looked up first.
  if (con.has_table("thread_homes") && ft_has_column(con, "thread_homes", "origin") &&
      ft_any(con, "SELECT 1 FROM thread_homes WHERE node_id = ? AND origin IN ('owner', 'move')", {source}))
    return true;
  if (con.has_table("module_births") && ft_has_column(con, "module_births", "owner_confirmed") &&
      ft_has_column(con, "module_births", "node_id") &&
      ft_any(con, "SELECT 1 FROM module_births WHERE node_id = ? AND owner_confirmed = 1", {source}))
    return true;
  if (ft_any(con,
             "SELECT 1 FROM inbox_questions WHERE gate_kind = 'responsibility' AND gate_id = ? AND "
             "(answered_at IS NOT NULL OR stage = 'answered')",
             {case_id}))
    return true;
  // Not limited to open cases: a finished case from another origin on the same node protects this
  // one too.
  for (const auto& other :
       con.query("SELECT operation_payload FROM responsibilities WHERE source_node_id = ? AND id != ?", {source, case_id}))
    if (ft_origin(other.opt_text("operation_payload")) != ORIGIN) return true;
  return false;
}

}  // namespace

ordered_json withdrawal_plan(Db& con) {
  ordered_json retire = ordered_json::array(), kept = ordered_json::array();
  // json_extract raises an error on malformed text, hence the json_valid test. Cases outside the
  // listed states appear in neither list.
  const auto cases = con.query(
      "SELECT * FROM responsibilities WHERE state IN ('pending', 'working', 'waiting_owner', 'waiting_action', "
      "'waiting_evidence') AND json_valid(operation_payload) AND json_extract(operation_payload, '$.origin') = ? "
      "ORDER BY id",
      {std::string(ORIGIN)});
  for (const auto& c : cases) {
    const std::int64_t source = c.get_int("source_node_id");
    const auto node = con.query_one("SELECT * FROM graph_nodes WHERE id = ?", {source});
    if (ft_protected(con, c, node)) {
      kept.push_back(c.get_int("id"));
      continue;
    }
    retire.push_back(
        {{"case_id", c.get_int("id")}, {"node_id", source}, {"reject_node", node && ft_seeded_obligation(*node)}});
  }
  return {{"retire", retire}, {"protected", kept}};
}

// Only deletes the window key and commits; the configuration and clock take no part.
void seed_if_window(Db& con, const ordered_json&, const util::Clock&) {
  store::kv_delete(con, WINDOW_KEY);
  con.commit();
}

// Retired cases end as cancelled, a state the plan does not select, so a repeated call leaves them
// alone.
ordered_json withdraw_unsupported(Db& con, const ordered_json& cfg, const util::Clock& clock,
                                  const WithdrawQuestion& withdraw) {
  seed_if_window(con, cfg, clock);
  const ordered_json plan = withdrawal_plan(con);
  const std::string now = util::iso_utc(clock.now());
  int withdrawn = 0;
  for (const auto& r : plan["retire"]) {
    const std::int64_t case_id = r["case_id"].get<std::int64_t>();
    // An empty callback leaves the questions as they are, and the case is still cancelled.
    if (withdraw)
      for (const auto& q : con.query(
               "SELECT id FROM inbox_questions WHERE gate_kind = 'responsibility' AND gate_id = ? AND stage = 'open'",
               {case_id}))
        withdraw(con, clock, q.get_int("id"), REASON);
    if (r["reject_node"] == true) {
      const std::int64_t node_id = r["node_id"].get<std::int64_t>();
      // The write lock is taken before the node is read again, so previous_status cannot go stale
      // before the update. A node already rejected is skipped, which keeps its first withdrawal
      // record from being overwritten.
      store::ImmediateTx tx(con);
      if (auto node = con.query_one("SELECT status, props FROM graph_nodes WHERE id = ?", {node_id});
          node && node->get_text("status") != "rejected") {
        ordered_json props = ft_parse(node->opt_text("props"));
        if (!props.is_object()) props = ordered_json::object();
        props[WITHDRAWAL_KEY] = {{"reason", REASON}, {"at", now}, {"previous_status", node->get_text("status")}};
        con.exec("UPDATE graph_nodes SET status = 'rejected', updated_at = ?, props = ? WHERE id = ?",
                 {now, props.dump(), node_id});
      }
      tx.commit();
    }
    // Read afresh, because the plan holds only ids. A case that has gone since then is skipped and
    // not counted.
    const auto c = con.query_one("SELECT state, result FROM responsibilities WHERE id = ?", {case_id});
    if (!c) continue;
    responsibility::Transition t;
    t.result = ordered_json{{"reason", REASON},
                            {"at", now},
                            {"previous_state", c->get_text("state")},
                            {"previous_result", c->get_text("result")}};
    responsibility::transition(con, clock, case_id, "cancelled", t);
    ++withdrawn;
  }
  return {{"withdrawn", withdrawn}, {"protected", plan["protected"].size()}};
}

}  // namespace kavio::first_threads
