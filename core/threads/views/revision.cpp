/*
 * Turns everything that should mark a thread as changed into one SHA-256 fingerprint.
 * _revision_rows gathers the stored rows for many nodes at once, and _revision appends selected
 * care and engagement fields before hashing the text of the whole array. The result depends on
 * order: moving a query, reordering columns or adding a field changes the fingerprint even when
 * the data is the same. Queries that can return several rows per node are therefore sorted, and
 * rows shared between nodes are filed under each of them.
 */
#include "threads/views/revision.hpp"

#include <algorithm>
#include <set>

#include "store/db.hpp"
#include "threads/care/care_markers.hpp"
#include "threads/views/engagement_view.hpp"
#include "threads/thread_cases.hpp"
#include "util/crypto.hpp"
#include "util/fingerprint_text.hpp"
#include "util/json_text.hpp"

namespace kavio::threads::revision {

using nlohmann::ordered_json;

namespace {

// Anything other than text or a number, SQL NULL included, becomes JSON null, so each column keeps
// its place in the array.
ordered_json value_of(const store::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return nullptr;
}

// Columns from `first` on, as one JSON array.
ordered_json row_array(const store::Stmt& st, int first) {
  ordered_json out = ordered_json::array();
  for (int i = first; i < st.column_count(); ++i) out.push_back(value_of(st.value(i)));
  return out;
}

// Ids travel as one JSON text parameter, for example [3,7], so the SQL stays the same for any
// number of them. An empty list matches no rows.
std::string id_list(const std::vector<std::int64_t>& ids) {
  return util::compact_json(ordered_json(ids));
}

// The numbered parameter lets one bind serve a statement that uses the list twice, as the case
// query does.
constexpr const char* IN_LIST = " IN (SELECT value FROM json_each(?1))";

}  // namespace

Pieces _revision_rows(store::Db& con, const std::vector<std::int64_t>& nodes_in) {
  std::vector<std::int64_t> nodes(nodes_in);
  // Sorted and without repeats, so that a node passed twice is handled once.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  Pieces out;
  // Each requested node gets an array up front, so one without any rows still appears in the
  // result.
  for (auto n : nodes) out[n] = ordered_json::array();
  const std::string node_ids = id_list(nodes);
  const std::set<std::int64_t> wanted(nodes.begin(), nodes.end());

  // The thread's cases: born on the node or re-homed onto it.
  std::map<std::int64_t, std::vector<std::int64_t>> cases_of;   // node -> case ids in id order
  std::map<std::int64_t, std::vector<std::int64_t>> nodes_of;   // case -> nodes
  std::map<std::int64_t, std::set<std::int64_t>> actions_of;    // node -> action ids
  {
    // The first four columns only file and filter the row; the piece starts at `id`, column 4. A
    // column inserted before it shifts all the indexes used below.
    auto st = con.prepare(std::string("SELECT source_node_id, thread_node_id, action_id, work_key, id, updated_at, state, "
                                      "result, operation_payload FROM responsibilities WHERE source_node_id") +
                          IN_LIST + " OR thread_node_id" + IN_LIST + " ORDER BY id");
    st.bind(1, node_ids);
    while (st.step()) {
      if (!st.is_null(3)) {
        const std::string key = st.get_text(3);
        // Skipped before the case is registered, so its steps, questions and action are left out
        // through this case as well.
        if (key.rfind("standing-duty:", 0) == 0 || key.rfind("tomorrow-plan:", 0) == 0) continue;
      }
      const auto id = st.get_int(4);
      // The OR matches a row when either column is wanted, so each is checked again: source 5 and
      // thread 9 with only 5 requested files under 5 alone. The set keeps a case whose two columns
      // agree from being filed twice.
      std::set<std::int64_t> homes;
      for (int c = 0; c < 2; ++c)
        if (!st.is_null(c) && wanted.count(st.get_int(c))) homes.insert(st.get_int(c));
      const ordered_json piece = row_array(st, 4);
      for (auto n : homes) {
        out[n].push_back(piece);
        cases_of[n].push_back(id);
        nodes_of[id].push_back(n);
        if (!st.is_null(2)) actions_of[n].insert(st.get_int(2));
      }
    }
  }
  // Column 0 must be the node id; it picks the array and is left out of the piece.
  auto by_node = [&](const std::string& sql) {
    auto st = con.prepare(sql);
    st.bind(1, node_ids);
    while (st.step()) out[st.get_int(0)].push_back(row_array(st, 1));
  };
  // 2-4. Drafts, instructions and comparisons of the node.
  by_node(std::string("SELECT source_node_id, id, version, disposition FROM prepared_drafts WHERE source_node_id") +
          IN_LIST + " ORDER BY source_node_id, id");
  // consumed_at is included, so consuming an instruction changes the fingerprint although its body
  // stays the same.
  by_node(std::string("SELECT source_node_id, id, body, target_draft_id, target_draft_version, consumed_at FROM "
                      "thread_instructions WHERE source_node_id") +
          IN_LIST + " ORDER BY source_node_id, id");
  by_node(std::string("SELECT source_node_id, id, assessment FROM thread_comparisons WHERE source_node_id") + IN_LIST +
          " ORDER BY source_node_id, id");
  // The graph change row.
  by_node(std::string("SELECT node_id, at, revision, considered_at, outcome FROM graph_changes WHERE node_id") + IN_LIST);

  std::vector<std::int64_t> case_ids;
  // The map is keyed by case id, so a case with two homes is listed once and the ids come out in
  // order.
  for (const auto& [id, homes] : nodes_of) case_ids.push_back(id);
  const std::string cases_text = id_list(case_ids);
  // The actions of the cases, by action id, once per node.
  {
    // An action shared by several nodes is fetched once here and filed under each of them below.
    std::set<std::int64_t> all;
    for (const auto& [n, ids] : actions_of) all.insert(ids.begin(), ids.end());
    auto st = con.prepare(std::string("SELECT id, status, executed_at, updated_at, params, failure, result FROM "
                                      "action_outbox WHERE id") +
                          IN_LIST + " ORDER BY id");
    st.bind(1, id_list(std::vector<std::int64_t>(all.begin(), all.end())));
    std::map<std::int64_t, ordered_json> rows;
    while (st.step()) rows[st.get_int(0)] = row_array(st, 0);
    // Pieces follow action id order within a node. An action id without a row adds nothing.
    for (const auto& [n, ids] : actions_of)
      for (auto a : ids)
        if (auto it = rows.find(a); it != rows.end()) out[n].push_back(it->second);
  }
  // 7-8. The cases' steps and gated questions, filed under each home of the case.
  auto by_case = [&](const std::string& sql, int case_column) {
    // `case_column` is the position of the case id among the selected columns. Unlike the gate
    // query below, that column stays in the piece.
    auto st = con.prepare(sql);
    st.bind(1, cases_text);
    std::map<std::int64_t, std::vector<ordered_json>> per_node;
    while (st.step()) {
      const ordered_json piece = row_array(st, 0);
      // The query is limited to ids taken from nodes_of, so this lookup finds the homes recorded
      // earlier.
      for (auto n : nodes_of[st.get_int(case_column)]) per_node[n].push_back(piece);
    }
    for (auto& [n, list] : per_node)
      for (auto& p : list) out[n].push_back(std::move(p));
  };
  by_case(std::string("SELECT responsibility_id, seq, created_at, tool, arguments, result FROM agent_steps WHERE "
                      "responsibility_id") +
              IN_LIST + " ORDER BY responsibility_id, seq",
          0);
  {
    // The gate id leads the selected columns only to file the row; it is dropped.
    auto st = con.prepare(std::string("SELECT gate_id, id, stage, answered_at, answer, choices FROM inbox_questions "
                                      "WHERE gate_kind = 'responsibility' AND gate_id") +
                          IN_LIST + " ORDER BY id");
    st.bind(1, cases_text);
    std::map<std::int64_t, std::vector<ordered_json>> per_node;
    // Same filing as by_case, except that the piece starts at column 1.
    while (st.step()) {
      const ordered_json piece = row_array(st, 1);
      for (auto n : nodes_of[st.get_int(0)]) per_node[n].push_back(piece);
    }
    for (auto& [n, list] : per_node)
      for (auto& p : list) out[n].push_back(std::move(p));
  }
  // The owner's standing choices. A row that holds none (the first seen
  // mark creates one) is no choice: marking a thread seen must not move it.
  by_node(std::string("SELECT source_node_id, modules, closed_at, trashed_at, paused_until, ice_level FROM "
                      "thread_preferences WHERE source_node_id") +
          IN_LIST +
          " AND NOT (modules IS NULL AND closed_at IS NULL AND trashed_at IS NULL AND paused_until IS NULL AND "
          "ice_level IS NULL)");
  return out;
}

// Escaping non-ASCII characters is part of the hashed form; changing that option would change the
// fingerprint of text that contains them.
std::string revision_text(const ordered_json& pieces) { return util::fingerprint_text(pieces, util::NonAscii::Escape); }

// `rows` and `engagement` may be passed in ready-made or left as nullptr to be read here. What is
// passed must match what would be read, or the same thread gets two different fingerprints.
std::string _revision(store::Db& con, const util::Clock& clock, std::int64_t node, const ordered_json& care,
                      const ordered_json* engagement, const ordered_json* rows, thread_care::MarkerContext* context) {
  ordered_json pieces = rows ? *rows : _revision_rows(con, {node})[node];
  // Anything but an array is replaced, as the pieces below are appended with push_back.
  if (!pieces.is_array()) pieces = ordered_json::array();
  // Copies the named keys in the given order and writes null for missing ones. Other keys do not
  // affect the fingerprint, and a missing key counts the same as a null one.
  auto pick = [](const ordered_json& from, std::initializer_list<const char*> keys) {
    ordered_json o = ordered_json::object();
    for (const char* k : keys) o[k] = from.contains(k) ? from[k] : ordered_json();
    return o;
  };
  // Care that is not current adds no piece, so edits to outdated care leave the fingerprint alone.
  if (care.is_object() && care.contains("current") && care["current"] == true)
    pieces.push_back(pick(care, {"title", "summary", "primary_module", "related_modules", "importance", "lifecycle",
                                 "protected"}));
  // A pointer to a null value means the caller knows there is no engagement, and nothing is
  // computed; only nullptr triggers the projection.
  ordered_json view = engagement ? *engagement
                                 : engagement_view::_engagement_projection(con, nullptr, clock, node, nullptr, true, context);
  if (view.is_object())
    pieces.push_back(pick(view, {"mode", "current", "protected", "work_admitted", "disposition", "duty", "status",
                                 "watch_for"}));
  return util::sha256_hex(revision_text(pieces));
}

}  // namespace kavio::threads::revision
