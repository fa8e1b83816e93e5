/*
 * Turns the results of background reads into a receipt, and later gives the evidence back only
 * while that receipt still holds. Capturing follows the references in each result to database rows
 * and stores a fingerprint per read and per row. The light test compares rows, grants and work
 * bases with the present; the full test also checks consent and repeats the reads. Failures travel
 * as HandoffChanged with a fixed reason word, and the hooks for preparation and care turn them
 * into an empty or false answer. A case may pass its own id, so that changes to its own row do not
 * void its receipt.
 */
#include "assistant/handoff.hpp"

#include <algorithm>
#include <set>

#include "assistant/context.hpp"
#include "assistant/loop.hpp"
#include "chat/verify/grants.hpp"
#include "consequence/feedback.hpp"
#include "graph/nodes.hpp"
#include "graph/validity.hpp"
#include "graph/utility.hpp"
#include "preparation/basis.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "threads/care/care_seams.hpp"
#include "threads/threads.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::assistant::handoff {

using nlohmann::ordered_json;
using store::Db;
using store::Row;

namespace {

using HoRow = std::pair<std::string, std::string>;

// Eighteen digits at most keeps the value below the 64-bit limit, so std::stoll cannot overflow on
// an accepted id. Empty text, signs and spaces are refused.
bool ho_numeric(const std::string& s) {
  return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string::npos;
}

// Returns a pointer into the static table list, or null for a table outside it. Callers use the
// null as the test for a permitted table.
const std::string* ho_id_column(const std::string& table) {
  for (const auto& [t, c] : TABLES())
    if (t == table) return &c;
  return nullptr;
}

// The table must be one of TABLES(), since the lookup is dereferenced without a test. Tables such
// as person_profile are keyed by text and bind the id as it stands.
bool ho_text_keyed(const std::string& table) { return *ho_id_column(table) != "id"; }

// JSON text length in code points, measured as the loop bounds its reads.
std::size_t ho_chars(const ordered_json& v) {
  // With NonAscii::Keep an accented letter counts as one character and not as a six-character
  // escape.
  return privacy::char_count(util::json_text(v, util::JsonForm::Compact, util::NonAscii::Keep));
}

// An unknown table, a malformed numeric id and an absent row all give nullopt; the caller cannot
// tell them apart.
std::optional<ordered_json> ho_row(Db& con, const std::string& table, const std::string& id) {
  const std::string* column = ho_id_column(table);
  if (!column) return std::nullopt;
  // Table and column come from the fixed list above, never from the receipt.
  const std::string sql = "SELECT * FROM " + table + " WHERE " + *column + " = ?";
  std::optional<store::Row> row;
  if (!ho_text_keyed(table)) {
    if (!ho_numeric(id)) return std::nullopt;
    row = con.query_one(sql, {static_cast<std::int64_t>(std::stoll(id))});
  } else {
    row = con.query_one(sql, {id});
  }
  if (!row) return std::nullopt;
  return store::row_json(*row);
}

// An absent row is digested as JSON null, so it too has a definite fingerprint.
std::string ho_fingerprint_of(const std::string& table, const std::optional<ordered_json>& row) {
  if (!row) return loop::digest(ordered_json());
  ordered_json v = *row;
  // A graph row that was only touched, with no other column changed, keeps its fingerprint. In the
  // other tables every column counts.
  if (table == "graph_nodes" || table == "graph_edges") v.erase("updated_at");
  return loop::digest(v);
}

// A JSON list of text; anything else counts as none.
std::vector<std::string> ho_ref_list(const ordered_json& v) {
  ordered_json list = v;
  // The column may hold JSON text or an already parsed value. Parsing without exceptions turns
  // broken text into a discarded value, which then fails the array test.
  if (v.is_string()) list = ordered_json::parse(v.get<std::string>(), nullptr, false);
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    // One item that is not text voids the whole list: ["message:1", 5] gives no references, not
    // one.
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Takes text or a parsed value like the list reader; anything but an object becomes an empty
// object, so callers can look up keys at once.
ordered_json ho_object_column(const ordered_json& v) {
  ordered_json obj = v;
  if (v.is_string()) obj = ordered_json::parse(v.get<std::string>(), nullptr, false);
  return obj.is_object() ? obj : ordered_json::object();
}

// The references a row holds, in the order they are queued.
std::vector<std::string> ho_held_refs(const std::string& table, const ordered_json& row) {
  std::vector<std::string> out;
  auto add_all = [&](const std::vector<std::string>& refs) { out.insert(out.end(), refs.begin(), refs.end()); };
  for (const char* column : {"evidence", "evidence_refs", "source_refs", "provenance"})
    if (row.contains(column)) add_all(ho_ref_list(row[column]));
  if (row.contains("source_ref") && row["source_ref"].is_string() && !row["source_ref"].get<std::string>().empty())
    out.push_back(row["source_ref"].get<std::string>());
  // Nested objects can carry references of their own. An empty source_ref from here has no colon,
  // so row_of later gives no row for it and the walk passes over it.
  for (const char* column : {"props", "payload"}) {
    if (!row.contains(column)) continue;
    const ordered_json obj = ho_object_column(row[column]);
    if (obj.contains("provenance") && obj["provenance"].is_array()) add_all(ho_ref_list(obj["provenance"]));
    if (obj.contains("source_ref") && obj["source_ref"].is_string()) out.push_back(obj["source_ref"].get<std::string>());
  }
  // An edge depends on both its ends, so a change to either node also shows up in the receipt.
  if (table == "graph_edges")
    for (const char* end : {"src_id", "dst_id"})
      if (row.contains(end) && row[end].is_number_integer())
        out.push_back("graph_node:" + std::to_string(row[end].get<std::int64_t>()));
  return out;
}

// Unlike ho_ref_list, this skips items that are not text and keeps the rest, and it does not parse
// text.
std::vector<std::string> ho_text_refs(const ordered_json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// Keeps the order of first appearance, which a set would lose; the search is linear in the list
// length.
void ho_add_once(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// Only a JSON integer counts; a node_id given as the text "12" yields nothing.
std::optional<std::int64_t> ho_node_arg(const ordered_json& args) {
  auto it = args.find("node_id");
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// The references whose grants must still hold for one read.
std::vector<std::string> ho_permission_refs(const std::string& tool, const ordered_json& args,
                                            const ordered_json& result) {
  std::vector<std::string> out;
  // Responsibilities and prepared drafts are not put to the grant test, but capture still walks
  // and fingerprints them through the evidence references. A match of rfind at position 0 is a
  // prefix test.
  for (const auto& ref : ho_text_refs(result.value("evidence_refs", ordered_json())))
    if (ref.rfind("responsibility:", 0) != 0 && ref.rfind("prepared_draft:", 0) != 0) ho_add_once(out, ref);
  // A work tool names its node in the arguments, so the node is added even when the result does
  // not cite it.
  if (loop::is_work_tool(tool))
    if (const auto node = ho_node_arg(args)) ho_add_once(out, "graph_node:" + std::to_string(*node));
  // Each fact depends on its two nodes and on each edge between them. A fact with anchor 3, node 9
  // and a path over edge 4 adds graph_node:3, graph_node:9 and graph_edge:4.
  if (tool == "graph_follow" && result.contains("data") && result["data"].is_array()) {
    for (const auto& fact : result["data"]) {
      if (!fact.is_object()) continue;
      for (const char* key : {"anchor_id", "node_id"})
        if (fact.contains(key) && fact[key].is_number_integer())
          ho_add_once(out, "graph_node:" + std::to_string(fact[key].get<std::int64_t>()));
      if (fact.contains("path") && fact["path"].is_array())
        for (const auto& step : fact["path"])
          if (step.is_object() && step.contains("edge_id") && step["edge_id"].is_number_integer())
            ho_add_once(out, "graph_edge:" + std::to_string(step["edge_id"].get<std::int64_t>()));
    }
  }
  return out;
}

bool ho_known_tool(const ordered_json& v) {
  if (!v.is_string()) return false;
  const auto& tools = TOOLS();
  return std::find(tools.begin(), tools.end(), v.get<std::string>()) != tools.end();
}

// Works on a copy, so the stored basis is untouched. For case 7 the key responsibility:7 is
// dropped, which lets the case change without voiding its own receipt.
ordered_json ho_without(ordered_json basis, std::optional<std::int64_t> case_id) {
  if (case_id && basis.is_object()) basis.erase("responsibility:" + std::to_string(*case_id));
  return basis;
}

bool ho_initial(const ordered_json& entry) {
  return entry.value("initial_context", false) == true || entry.value("tool", std::string()) == "initial_baseline";
}

// The entry read again: a work tool's stored snapshot (tested against its
// fingerprint), an initial read from an initial-only briefing, any other
// through the read path.
ordered_json ho_reread(Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json& entry) {
  const std::string tool = entry.at("tool").get<std::string>();
  if (loop::is_work_tool(tool)) {
    const ordered_json& snapshot = entry.at("work_snapshot");
    // A work snapshot is not read again. This comparison only shows that the stored copy is
    // intact; whether it is still up to date is decided by the work basis in basis_current.
    if (loop::read_fingerprint(snapshot) != entry.at("fingerprint")) throw HandoffChanged("work_snapshot_changed");
    return snapshot;
  }
  if (ho_initial(entry)) return loop::initial_read(con, cfg, clock, tool);
  return loop::read(con, cfg, clock, tool, entry.at("arguments"));
}

// The size limits of capture are tested again because a receipt can come back from stored text, as
// in care_hold. A receipt without a version compares as null and is refused.
bool ho_well_formed(const ordered_json& receipt) {
  if (!receipt.is_object() || receipt.value("version", ordered_json()) != VERSION) return false;
  const auto reads = receipt.find("reads");
  const auto rows = receipt.find("rows");
  return reads != receipt.end() && reads->is_array() && reads->size() <= MAX_READS && rows != receipt.end() &&
         rows->is_array() && rows->size() <= MAX_ROWS;
}

bool ho_current(Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json& receipt,
                std::optional<std::int64_t> case_id) {
  if (!chat::grants::remote_allowed(cfg)) return false;
  // Rows and grants are tested before any read is repeated, so a changed row ends the test without
  // running the tools.
  if (!basis_current(con, clock, receipt, case_id)) return false;
  for (const auto& entry : receipt["reads"]) {
    const ordered_json result = ho_reread(con, cfg, clock, entry);
    // ho_reread has already compared the snapshot with its fingerprint and throws on a difference,
    // so nothing is left to compare here.
    if (loop::is_work_tool(entry["tool"].get<std::string>())) continue;
    // Capture leaves denied results out, so a denial now means that permission was lost since
    // then.
    if (result.is_object() && result.value("status", ordered_json()) == "permission_denied") return false;
    if (loop::read_fingerprint(result) != entry.at("fingerprint")) return false;
  }
  return true;
}

// The current test; an altered work snapshot raises work_snapshot_changed
// unless `quiet`.
bool ho_current_checked(Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json& receipt,
                        std::optional<std::int64_t> case_id, bool quiet) {
  try {
    return ho_current(con, cfg, clock, receipt, case_id);
  } catch (const HandoffChanged&) {
    // A quiet caller gets a plain false. Otherwise the exception passes on, so that
    // work_snapshot_changed is not replaced by the more general reason.
    if (quiet) return false;
    throw;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

// Each reason thrown in this code is listed here; a new throw needs its word added.
const std::vector<std::string>& REASONS() {
  static const std::vector<std::string> reasons = {
      "invalid_read_budget",   "invalid_read_receipt",         "unsupported_dependency",
      "missing_dependency",    "dependency_budget_exceeded",   "work_snapshot_budget_exceeded",
      "work_snapshot_changed", "assistant_evidence_changed",   "assistant_evidence_denied"};
  return reasons;
}

// This list is also the barrier for SQL: table and column names are joined into the query text, so
// they must stay fixed literals. A column other than id marks a table keyed by text.
const std::vector<std::pair<std::string, std::string>>& TABLES() {
  static const std::vector<std::pair<std::string, std::string>> tables = {
      {"graph_nodes", "id"},      {"graph_edges", "id"},      {"messages", "id"},
      {"events", "id"},           {"person_profile", "key"},  {"memory_items", "id"},
      {"promises", "id"},         {"obligations", "id"},      {"intake_reasoning", "id"},
      {"intake_decisions", "id"}, {"responsibilities", "id"}, {"prepared_drafts", "id"},
      {"agendas", "id"},          {"agenda_blocks", "id"},    {"state_estimates", "state_key"},
      {"entities", "id"}};
  return tables;
}

// Maps the singular kind used in references to its table. Tables without an entry here can still
// be referenced by their own name through row_of.
const std::vector<std::pair<std::string, std::string>>& REFERENCE_KINDS() {
  static const std::vector<std::pair<std::string, std::string>> kinds = {
      {"graph_node", "graph_nodes"},   {"graph_edge", "graph_edges"},        {"message", "messages"},
      {"event", "events"},             {"memory", "memory_items"},           {"promise", "promises"},
      {"obligation", "obligations"},   {"responsibility", "responsibilities"}, {"prepared_draft", "prepared_drafts"},
      {"entity", "entities"}};
  return kinds;
}

const std::vector<std::string>& TOOLS() {
  static const std::vector<std::string> tools = [] {
    // The copy leaves the background list itself unchanged; the extra name stands for the initial
    // briefing, which is not a tool offered there.
    std::vector<std::string> t = context::BACKGROUND_READ_TOOLS();
    t.push_back("initial_baseline");
    return t;
  }();
  return tools;
}

// Three outcomes: message:12 gives messages and 12; capabilities:snapshot has no known table and
// gives nullopt, which the walk skips; message:x has a known table but a malformed id and throws.
// Only the first colon splits, so a text key may contain colons itself.
std::optional<std::pair<std::string, std::string>> row_of(const std::string& ref) {
  const auto colon = ref.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string kind = ref.substr(0, colon);
  std::string id = ref.substr(colon + 1);
  std::string table;
  if (kind == "graph_change") {
    // graph_change:<node>@<at>#<revision> names the node.
    const auto at = id.find('@');
    if (at == std::string::npos) throw HandoffChanged("unsupported_dependency");
    id = id.substr(0, at);
    table = "graph_nodes";
  } else {
    for (const auto& [k, t] : REFERENCE_KINDS())
      if (k == kind) table = t;
    // Accepts a table name as the kind, which the walk needs for references such as agendas:3 and
    // state_estimates:<key>.
    if (table.empty() && ho_id_column(kind)) table = kind;
    if (table.empty()) return std::nullopt;
  }
  // The table is known to be listed by now, as ho_text_keyed requires.
  if (id.empty() || (!ho_text_keyed(table) && !ho_numeric(id))) throw HandoffChanged("unsupported_dependency");
  return std::make_pair(table, id);
}

std::string row_fingerprint(Db& con, const std::string& table, const std::string& id) {
  return ho_fingerprint_of(table, ho_row(con, table, id));
}

// Follows references depth first and adds each row found to rows, which capture shares between all
// reads of one receipt. On an exception rows may be partly extended, so the caller must drop it.
void collect_dependencies(Db& con, const std::vector<std::string>& refs, const ordered_json& result,
                          std::vector<HoRow>& rows) {
  std::vector<std::string> stack = refs;
  const ordered_json data = result.is_object() ? result.value("data", ordered_json()) : ordered_json();
  // Plans, their blocks and state items appear in the result data by id, so they are queued from
  // there in addition to the cited references.
  if (data.is_object()) {
    if (data.contains("plans") && data["plans"].is_array())
      for (const auto& plan : data["plans"]) {
        if (!plan.is_object()) continue;
        if (plan.contains("id") && plan["id"].is_number_integer())
          stack.push_back("agendas:" + std::to_string(plan["id"].get<std::int64_t>()));
        if (plan.contains("blocks") && plan["blocks"].is_array())
          for (const auto& block : plan["blocks"])
            if (block.is_object() && block.contains("id") && block["id"].is_number_integer())
              stack.push_back("agenda_blocks:" + std::to_string(block["id"].get<std::int64_t>()));
      }
    const ordered_json state = data.value("current_state", ordered_json());
    if (state.is_object() && state.contains("items") && state["items"].is_array())
      for (const auto& item : state["items"])
        if (item.is_object() && item.contains("state_key") && item["state_key"].is_string())
          stack.push_back("state_estimates:" + item["state_key"].get<std::string>());
  }
  std::set<std::string> visited;
  std::set<HoRow> known(rows.begin(), rows.end());
  while (!stack.empty()) {
    const std::string ref = stack.back();
    stack.pop_back();
    // Rows can refer to each other in a circle; handling each reference once makes the walk end.
    if (!visited.insert(ref).second) continue;
    // References and rows share one budget, so references that lead to no row use it up too. This
    // bounds the work of the walk as well as the size of the receipt.
    if (visited.size() + known.size() > MAX_ROWS) throw HandoffChanged("dependency_budget_exceeded");
    const auto target = row_of(ref);
    if (!target) continue;
    // A known row had its own references queued when it was added, so it is not expanded again.
    // This also covers two spellings of one row, such as message:5 and messages:5.
    if (known.count(*target)) continue;
    const auto row = ho_row(con, target->first, target->second);
    // Evidence that rests on an absent row cannot be rechecked later, so the whole capture fails.
    if (!row) throw HandoffChanged("missing_dependency");
    known.insert(*target);
    rows.push_back(*target);
    for (const auto& held : ho_held_refs(target->first, *row)) stack.push_back(held);
  }
}

ordered_json capture(const ordered_json& read_results, Db& con, const util::Clock& clock) {
  if (!read_results.is_array() || read_results.size() > MAX_READS) throw HandoffChanged("invalid_read_budget");
  ordered_json reads = ordered_json::array();
  std::vector<HoRow> rows;
  for (const auto& obs : read_results) {
    if (!obs.is_object() || !obs.contains("tool") || !ho_known_tool(obs["tool"]) || !obs.contains("arguments") ||
        !obs["arguments"].is_object() || !obs.contains("result") || !obs["result"].is_object())
      throw HandoffChanged("invalid_read_receipt");
    const std::string tool = obs["tool"].get<std::string>();
    const ordered_json& args = obs["arguments"];
    const ordered_json& result = obs["result"];
    // A denied result leaves no entry and no rows, and its references are not even looked at.
    if (result.value("status", ordered_json()) == "permission_denied") continue;
    const ordered_json refs_value = result.value("evidence_refs", ordered_json::array());
    if (!refs_value.is_array()) throw HandoffChanged("invalid_read_receipt");
    std::vector<std::string> refs;
    for (const auto& r : refs_value) {
      if (!r.is_string()) throw HandoffChanged("invalid_read_receipt");
      ho_add_once(refs, r.get<std::string>());
    }
    const std::vector<std::string> permission_refs = ho_permission_refs(tool, args, result);
    std::vector<std::string> walk = refs;
    // Rows needed only for permission are walked as well, so a changed edge on a followed path
    // voids the receipt even when it was not cited.
    for (const auto& p : permission_refs) ho_add_once(walk, p);
    collect_dependencies(con, walk, result, rows);
    ordered_json entry = {{"tool", tool},
                          {"arguments", args},
                          {"fingerprint", loop::read_fingerprint(result)},
                          {"refs", refs},
                          {"permission_refs", permission_refs},
                          {"initial_context", obs.value("initial_context", false) == true}};
    if (loop::is_work_tool(tool)) {
      // The snapshot is stored whole inside the receipt, so its size is limited before it is
      // added.
      if (ho_chars(result) > MAX_WORK_SNAPSHOT_CHARS) throw HandoffChanged("work_snapshot_budget_exceeded");
      entry["work_snapshot"] = result;
      // Records the state behind the work result now; basis_current computes it again from the
      // same references and node and compares the two.
      entry["work_basis"] = loop::work_basis(con, clock, refs, ho_node_arg(args));
    }
    reads.push_back(std::move(entry));
  }
  if (rows.size() > MAX_ROWS) throw HandoffChanged("dependency_budget_exceeded");
  // Sorting makes the row order independent of the order in which the walk reached them.
  std::sort(rows.begin(), rows.end());
  ordered_json fingerprints = ordered_json::array();
  for (const auto& [table, id] : rows)
    fingerprints.push_back({{"table", table}, {"id", id}, {"fingerprint", row_fingerprint(con, table, id)}});
  ordered_json receipt = {{"version", VERSION},
                          {"captured_at", util::iso_utc(clock.now())},
                          {"reads", reads},
                          {"rows", fingerprints}};
  // A trial run: a receipt that cannot be written as JSON text is refused now, and not when
  // someone later tries to store it.
  try {
    (void)util::json_text(receipt, util::JsonForm::Compact, util::NonAscii::Keep);
  } catch (const util::ValueError&) {
    throw HandoffChanged("invalid_read_receipt");
  }
  return receipt;
}

// Tests the receipt without repeating any read. It gets no configuration, so it cannot test
// consent; ho_current does that first. The listed exceptions, such as one from a field of the
// wrong type, count as not current.
bool basis_current(Db& con, const util::Clock& clock, const ordered_json& receipt, std::optional<std::int64_t> case_id) {
  try {
    if (!ho_well_formed(receipt)) return false;
    // One instant serves all rows, so two rows with the same end time cannot get different answers
    // in one test.
    const util::Instant now = clock.now();
    const auto& spec = graph::utility::query_spec("chat.connected_context");
    for (const auto& entry : receipt["rows"]) {
      if (!entry.is_object()) return false;
      const ordered_json table_v = entry.value("table", ordered_json());
      const ordered_json id_v = entry.value("id", ordered_json());
      const ordered_json fp = entry.value("fingerprint", ordered_json());
      if (!table_v.is_string() || !id_v.is_string() || !fp.is_string()) return false;
      const std::string table = table_v.get<std::string>(), id = id_v.get<std::string>();
      if (!ho_id_column(table)) return false;
      // The row of the case itself is expected to change while the case is worked on, so it is
      // left out.
      if (case_id && table == "responsibilities" && id == std::to_string(*case_id)) continue;
      const auto row = ho_row(con, table, id);
      // A row deleted since capture is refused outright, although an absent row has a fingerprint
      // too.
      if (!row || ho_fingerprint_of(table, row) != fp.get<std::string>()) return false;
      if (row->contains("valid_until") && (*row)["valid_until"].is_string() &&
          !(*row)["valid_until"].get<std::string>().empty()) {
        const auto until = graph::parse_window_time((*row)["valid_until"].get<std::string>());
        // Time can run out without any change to the row, which the fingerprint cannot show. The
        // end is exclusive: a row valid until 09:00:00 is refused at exactly 09:00:00. A time that
        // cannot be parsed is refused as well.
        if (!until || *until <= now) return false;
      }
      if (table == "graph_nodes" || table == "graph_edges") {
        // The fingerprint already notices a change of status; this also refuses a row that was
        // inactive when it was captured.
        if (row->value("status", ordered_json()) != "active") return false;
      }
      if (table == "graph_nodes") {
        // std::stoll is given digits only here, since ho_row found no row for any other id. The
        // policy is tested against the present time, so its answer may change while the row does
        // not.
        const auto node = graph::get_node(con, std::stoll(id));
        if (!node || !graph::utility::passes_policy(*node, spec, now)) return false;
      }
    }
    for (const auto& entry : receipt["reads"]) {
      if (!entry.is_object() || !ho_known_tool(entry.value("tool", ordered_json()))) return false;
      const ordered_json perms = entry.value("permission_refs", ordered_json::array());
      if (!perms.is_array()) return false;
      std::vector<std::string> refs;
      for (const auto& p : perms) {
        if (!p.is_string()) return false;
        refs.push_back(p.get<std::string>());
      }
      // Grants are asked anew because they can be withdrawn without touching a row. A read with no
      // permission references has nothing to ask.
      if (!refs.empty() && !context::proactive_refs_allowed(con, refs, &clock)) return false;
      if (entry.contains("work_basis")) {
        const ordered_json& stored = entry["work_basis"];
        if (!stored.is_object()) return false;
        const ordered_json args = entry.value("arguments", ordered_json::object());
        if (!args.is_object()) return false;
        std::vector<std::string> basis_refs;
        for (const auto& r : entry.value("refs", ordered_json::array())) {
          if (!r.is_string()) return false;
          basis_refs.push_back(r.get<std::string>());
        }
        const ordered_json now_basis = loop::work_basis(con, clock, basis_refs, ho_node_arg(args));
        // Keys are sorted on both sides so that their order does not count, and the case's own
        // entry is dropped from both.
        if (util::sorted_keys(ho_without(now_basis, case_id)) != util::sorted_keys(ho_without(stored, case_id)))
          return false;
      }
    }
    return true;
  } catch (const HandoffChanged&) {
    return false;
  } catch (const nlohmann::json::exception&) {
    return false;
  } catch (const util::ValueError&) {
    return false;
  } catch (const std::invalid_argument&) {
    return false;
  } catch (const std::out_of_range&) {
    return false;
  }
}

// Tests the receipt, rebuilds the evidence lines from fresh reads and tests again. It throws on
// any change, so a caller gets the whole evidence or none.
Packet hydrate(Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json& receipt,
               std::optional<std::int64_t> case_id) {
  if (!ho_current_checked(con, cfg, clock, receipt, case_id, false))
    throw HandoffChanged("assistant_evidence_changed");
  Packet packet;
  packet.receipt = receipt;
  for (const auto& entry : receipt["reads"]) {
    const ordered_json result = ho_reread(con, cfg, clock, entry);
    if (!result.is_object()) continue;
    const ordered_json status = result.value("status", ordered_json());
    if (status == "permission_denied") throw HandoffChanged("assistant_evidence_denied");
    // A result with another status can still match its fingerprint; it stays in the receipt but
    // adds no line and no references.
    if (status != "ok") continue;
    const ordered_json shown = {{"tool", entry["tool"]}, {"arguments", entry["arguments"]}, {"result", result}};
    packet.lines.push_back(LINE_PREFIX + util::json_text(shown, util::JsonForm::Readable, util::NonAscii::Keep));
    for (const auto& ref : ho_text_refs(result.value("evidence_refs", ordered_json()))) ho_add_once(packet.refs, ref);
  }
  // Rows or grants may change while the reads run, so the lines are handed on only if the receipt
  // still holds after them.
  if (!ho_current_checked(con, cfg, clock, receipt, case_id, false))
    throw HandoffChanged("assistant_evidence_changed");
  // The configuration and the receipt are copied, but the connection and the clock are held by
  // reference and must outlive the packet. Later consent changes in the caller's configuration are
  // not seen by this copy.
  packet.current = [&con, cfg, &clock, receipt, case_id] {
    return ho_current_checked(con, cfg, clock, receipt, case_id, true);
  };
  return packet;
}

bool validate(Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json& receipt,
              std::optional<std::int64_t> case_id) {
  try {
    const Packet packet = hydrate(con, cfg, clock, receipt, case_id);
    // The lines are thrown away; only the answer counts. The receipt is tested once more after the
    // two tests within hydrate.
    return packet.current();
  } catch (const HandoffChanged&) {
    return false;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

preparation::HandoffHooks preparation_hooks() {
  preparation::HandoffHooks hooks;
  // Turns a changed receipt into nullopt, so preparation needs to know nothing of HandoffChanged.
  // The case id is given, so the case's own row is left out of the comparison.
  hooks.hydrate = [](Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json& receipt,
                     std::int64_t case_id) -> std::optional<preparation::HandoffEvidence> {
    try {
      Packet packet = hydrate(con, cfg, clock, receipt, case_id);
      return preparation::HandoffEvidence{std::move(packet.lines), std::move(packet.refs), std::move(packet.current)};
    } catch (const HandoffChanged&) {
      return std::nullopt;
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
  };
  // This hook is given no configuration, so it can run only the light test; the full one comes
  // with the evidence in its current function.
  hooks.current = [](Db& con, const util::Clock& clock, const ordered_json& receipt, std::int64_t case_id) {
    return basis_current(con, clock, receipt, case_id);
  };
  return hooks;
}

// Returns a test that answers true only if the case carries a receipt that still holds. Every
// missing or malformed part gives false.
threads::thread_care::AssistantHold care_hold() {
  return [](Db& con, const util::Clock& clock, std::int64_t node, const Row& c, const std::optional<Row>& change) {
    const auto payload = threads::parsed_or(c.opt_text("operation_payload"), ordered_json::object());
    const auto it = payload.find("_assistant_handoff");
    if (it == payload.end() || !it->is_object()) return false;
    const ordered_json& receipt = *it;
    const auto reads = receipt.find("reads");
    // A receipt with no reads and no rows would pass basis_current because there is nothing to
    // compare, so it is refused here.
    if (reads == receipt.end() || !reads->is_array() || reads->empty()) return false;
    const auto captured = receipt.find("captured_at");
    if (captured == receipt.end() || !threads::parse_time(*captured)) return false;
    const auto changed_at = c.opt_text("source_changed_at").value_or("");
    const auto revision = c.opt_int("source_revision").value_or(0);
    // Both time and revision must match: a change with the same time but revision 3 against 2 is a
    // different source state. In that case, or with no change given, the feedback record decides
    // whether the source still counts as preserved.
    const bool same_source = change && change->opt_text("at") == changed_at && change->opt_int("revision") == revision;
    if (!same_source && !consequence_feedback::preserves_source(con, node, changed_at, revision)) return false;
    if (!basis_current(con, clock, receipt, c.get_int("id"))) return false;
    // The receipt covers only what was read. The case's own source node and evidence need the
    // proactive grant too, so they are asked separately.
    std::vector<std::string> refs{threads::source_ref(node)};
    const auto evidence = threads::parsed_or(c.opt_text("evidence"), ordered_json::array());
    for (const auto& e : evidence)
      if (e.is_string()) refs.push_back(e.get<std::string>());
    return context::proactive_refs_allowed(con, refs, &clock);
  };
}

}  // namespace kavio::assistant::handoff
