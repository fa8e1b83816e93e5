/*
 * Reads node, obligation and case data for the thread code and turns stored references into pairs.
 * The lookups take an optional IndexReads: when it is given it answers and the connection goes
 * unused, otherwise a query runs on the connection. Column text passes through text_of, so NULL
 * and a missing column look alike to callers. Evidence stored as text is first scanned in place,
 * and only what that scan declines goes to the full JSON parser; both routes end in pair_of, which
 * decides what counts as a reference.
 */
#include "threads/thread_rows.hpp"

#include "threads/read_statements.hpp"
#include "store/db.hpp"
#include "threads/thread_cases.hpp"
#include "threads/threads.hpp"
#include "util/refs.hpp"

namespace kavio::threads::rows {

using nlohmann::ordered_json;
using store::Row;

std::optional<std::string> text_of(const Row& row, std::string_view column) {
  const store::Value* v = row.find(column);
  if (!v) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(v)) return std::to_string(*i);
  return std::nullopt;
}

std::string text_or(const Row& row, std::string_view column, std::string fallback) {
  auto t = text_of(row, column);
  return t ? *t : fallback;
}

std::optional<std::int64_t> int_of(const Row& row, std::string_view column) { return row.find_int(column); }

// Keeps the whole row beside the decoded columns. The fallbacks differ in shape, an empty object
// for props and an empty list for evidence, to suit key lookup and iteration.
NodeRecord record_of(const Row& row) {
  NodeRecord n;
  n.row = row;
  n.props = parsed_or(text_of(row, "props"), ordered_json::object());
  n.evidence = parsed_or(text_of(row, "evidence"), ordered_json::array());
  return n;
}

std::string node_type(const NodeRecord& n) { return text_or(n.row, "type"); }
// A row without an integer id gives 0, so 0 has to be read as "no id" and not as a node.
std::int64_t node_id(const NodeRecord& n) { return int_of(n.row, "id").value_or(0); }

std::optional<NodeRecord> node(store::Db& con, std::int64_t id, IndexReads* reads) {
  if (reads) return reads->node(id);
  auto r = con.query_one("SELECT * FROM graph_nodes WHERE id = ?", {id});
  if (!r) return std::nullopt;
  return record_of(*r);
}

std::optional<NodeRecord> node_by_key(store::Db& con, const std::string& type, const std::string& key,
                                      IndexReads* reads) {
  if (reads) return reads->node_by_key(type, key);
  auto r = con.query_one(read_statements::NODE_BY_KEY, {type, key});
  if (!r) return std::nullopt;
  return record_of(*r);
}

std::optional<Row> node_row(store::Db& con, std::int64_t id, IndexReads* reads) {
  if (reads) return reads->row("graph_nodes", id);
  return con.query_one("SELECT * FROM graph_nodes WHERE id = ?", {id});
}

std::optional<Row> node_row_by_key(store::Db& con, const std::string& type, const std::string& key, IndexReads* reads) {
  if (reads) return reads->node_row_by_key(type, key);
  return con.query_one(read_statements::NODE_BY_KEY, {type, key});
}

std::optional<Row> row(store::Db& con, const std::string& table, std::int64_t id, IndexReads* reads) {
  if (reads) return reads->lookup(table, id);
  const auto& tables = index_reads::ROW_TABLES();
  // A table name cannot be a bound parameter and is joined into the SQL below, so it must match
  // the fixed list first. This check runs only on the query path.
  if (std::find(tables.begin(), tables.end(), table) == tables.end())
    throw std::invalid_argument("not a primed table: " + table);
  return con.query_one("SELECT * FROM " + table + " WHERE id = ?", {id});
}

std::optional<Row> obligation_by_evidence(store::Db& con, const std::string& text, IndexReads* reads) {
  if (reads) return reads->obligation_by_evidence(text);
  // Evidence is compared as one whole text, so the same references in another order or spacing do
  // not match. Among duplicates the lowest id wins.
  return con.query_one("SELECT * FROM obligations WHERE evidence = ? ORDER BY id LIMIT 1", {text});
}

std::vector<Row> cases_of(store::Db& con, std::int64_t node, IndexReads* reads) {
  return reads ? reads->thread_cases(node) : thread_cases(con, node);
}

std::vector<std::string> text_list(const ordered_json& value) {
  ordered_json list = value;
  // A string value is taken as encoded JSON and decoded once. Elements that are not strings are
  // dropped: ["a", 3, "b"] gives a and b.
  if (value.is_string()) list = parsed_or(value.get<std::string>(), ordered_json::array());
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& e : list)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::optional<Pair> pair_of(std::string_view ref) {
  auto r = util::refs::parse(ref);
  // Eighteen digits reach at most 999999999999999999, which fits in int64; nineteen can pass its
  // limit of 9223372036854775807, so longer ids are refused.
  if (!r || !r->number || r->id.size() > 18) return std::nullopt;
  return Pair{r->kind, *r->number};
}

// Order and duplicates are kept; elements that pair_of declines are skipped.
std::vector<Pair> pairs_of(const ordered_json& evidence) {
  std::vector<Pair> out;
  for (const auto& t : text_list(evidence))
    if (auto p = pair_of(t)) out.push_back(*p);
  return out;
}

namespace {

// The texts of a JSON list of plain strings (no escapes); none for anything
// else, which the full parser then reads.
std::optional<std::vector<std::string_view>> plain_string_list(std::string_view t) {
  // The views point into t, so its text must outlive the returned list.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto ws = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\t' || t[i] == '\r')) ++i;
  };
  ws();
  if (i >= t.size() || t[i] != '[') return std::nullopt;
  ++i;
  ws();
  // An empty list is a result, not none, so the caller does not parse it again. Only whitespace
  // may follow the bracket.
  if (i < t.size() && t[i] == ']') return ++i, ws(), i == t.size() ? std::optional(out) : std::nullopt;
  while (i < t.size()) {
    ws();
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    const std::size_t start = ++i;
    while (i < t.size() && t[i] != '"') {
      // An escape would need decoding and raw control characters are invalid in JSON strings. The
      // cast keeps UTF-8 bytes from 0x80 up from comparing as negative where char is signed.
      if (t[i] == '\\' || static_cast<unsigned char>(t[i]) < 0x20) return std::nullopt;
      ++i;
    }
    if (i >= t.size()) return std::nullopt;
    out.push_back(t.substr(start, i - start));
    ++i;
    ws();
    if (i < t.size() && t[i] == ',') {
      ++i;
      // Another string must follow the comma, so ["a",] ends in none.
      continue;
    }
    if (i < t.size() && t[i] == ']') {
      ++i;
      ws();
      return i == t.size() ? std::optional(out) : std::nullopt;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<NodeFacts> facts_of(const Row& r) {
  auto id = int_of(r, "id");
  // A row without an id yields no facts, while a missing type or status only reads as empty text.
  if (!id) return std::nullopt;
  return NodeFacts{*id, text_or(r, "type"), text_or(r, "status")};
}

}  // namespace

std::vector<Pair> pairs_of_text(std::string_view evidence) {
  if (auto list = plain_string_list(evidence)) {
    std::vector<Pair> out;
    for (auto t : *list)
      if (auto p = pair_of(t)) out.push_back(*p);
    return out;
  }
  // The text is wrapped as a JSON string value, not parsed here, because text_list does the
  // decoding.
  return pairs_of(ordered_json(std::string(evidence)));
}

std::optional<NodeFacts> node_facts(store::Db& con, std::int64_t id, IndexReads* reads) {
  if (reads) {
    // Borrows the row by pointer; facts_of copies out the fields, so the result does not depend on
    // it.
    const Row* r = reads->peek("graph_nodes", id);
    return r ? facts_of(*r) : std::nullopt;
  }
  auto r = con.query_one("SELECT id, type, status FROM graph_nodes WHERE id = ?", {id});
  return r ? facts_of(*r) : std::nullopt;
}

std::optional<NodeFacts> node_facts_by_key(store::Db& con, const std::string& type, const std::string& key,
                                           IndexReads* reads) {
  if (reads) {
    auto id = reads->node_id_by_key(type, key);
    return id ? node_facts(con, *id, reads) : std::nullopt;
  }
  auto r = con.query_one(read_statements::NODE_FACTS_BY_KEY, {type, key});
  return r ? facts_of(*r) : std::nullopt;
}

bool is_kind(const Pair& p, std::string_view a, std::string_view b) { return p.kind == a || p.kind == b; }

}  // namespace kavio::threads::rows
