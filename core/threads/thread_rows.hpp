// Small row readers shared by the thread facts: a column as text or integer,
// a node record, single-row lookups that go through the request's bulk reads
// when given, and stored references parsed into (kind, id) pairs.
//
// Contract: readers only, on the caller's connection and thread. Tables are
// named by the code, never by stored text. Unreadable JSON reads as empty.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "threads/index_reads.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::threads::rows {

using index_reads::IndexReads;
using index_reads::NodeRecord;

// The obligation ledger's marker for the owner as debtor or creditor (the
// ledger lives in a room above this one).
inline constexpr const char* LEDGER_OWNER = "owner";

// Integers in decimal, text as stored; none for NULL, reals, blobs and a missing column.
std::optional<std::string> text_of(const store::Row& row, std::string_view column);
std::string text_or(const store::Row& row, std::string_view column, std::string fallback = "");
std::optional<std::int64_t> int_of(const store::Row& row, std::string_view column);

NodeRecord record_of(const store::Row& row);
std::string node_type(const NodeRecord& n);
std::int64_t node_id(const NodeRecord& n);

std::optional<NodeRecord> node(store::Db& con, std::int64_t id, IndexReads* reads);
std::optional<NodeRecord> node_by_key(store::Db& con, const std::string& type, const std::string& key,
                                      IndexReads* reads);
// The node's row alone (props and evidence left encoded).
std::optional<store::Row> node_row(store::Db& con, std::int64_t id, IndexReads* reads);
std::optional<store::Row> node_row_by_key(store::Db& con, const std::string& type, const std::string& key,
                                          IndexReads* reads);
// `table` is one of index_reads::ROW_TABLES().
std::optional<store::Row> row(store::Db& con, const std::string& table, std::int64_t id, IndexReads* reads);
std::optional<store::Row> obligation_by_evidence(store::Db& con, const std::string& text, IndexReads* reads);
std::vector<store::Row> cases_of(store::Db& con, std::int64_t node, IndexReads* reads);

// The text elements of a list (JSON text or an already parsed list).
std::vector<std::string> text_list(const nlohmann::ordered_json& value);

// A reference whose id is all digits: its canonical kind (util::refs) and number.
struct Pair {
  std::string kind;
  std::int64_t id = 0;
};
std::optional<Pair> pair_of(std::string_view ref);
// The digit references of an evidence value (JSON text or list), in order.
std::vector<Pair> pairs_of(const nlohmann::ordered_json& evidence);
std::vector<Pair> pairs_of_text(std::string_view evidence);

// What anchoring needs of a node: its id, type and status.
struct NodeFacts {
  std::int64_t id = 0;
  std::string type;
  std::string status;
};
std::optional<NodeFacts> node_facts(store::Db& con, std::int64_t id, IndexReads* reads);
std::optional<NodeFacts> node_facts_by_key(store::Db& con, const std::string& type, const std::string& key,
                                           IndexReads* reads);

bool is_kind(const Pair& p, std::string_view a, std::string_view b);

}  // namespace kavio::threads::rows
