// graph_knowledge: the one write adapter of the seven knowledge views
// (person_profile, goals, state_estimates, memory_items, behavior_changes,
// obligations, hypotheses). Each view reads records from props._model of
// graph nodes; the views' INSTEAD OF triggers (migration 0131) turn plain
// SQL writes into node writes, owner connections and feed rows, so SQL
// through a view and this adapter behave alike. The adapter adds what SQLite
// does not offer on views: next ids, upsert semantics and owner locks.
//
// Contract: nothing here commits; insert and put open BEGIN IMMEDIATE when
// the caller holds no transaction, so reading the highest id and inserting
// are one write transaction that the caller commits or rolls back. No model
// or network call. Field checks raise util::ValueError before any write.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/db.hpp"
#include "util/clock.hpp"

namespace kavio::graph {

struct Node;

struct Collection {
  std::string view;
  std::string key_column;
  std::string key_prefix;
  std::string node_type;
  std::string corrected_field;
  std::vector<std::string> columns;
};

// The seven collections, in the order of the table above.
const std::vector<Collection>& COLLECTIONS();
// ValueError "unknown knowledge collection".
const Collection& collection(std::string_view view);

// A record's key: an integer id, or the text key of person_profile and
// state_estimates.
using RecordKey = std::variant<std::int64_t, std::string>;
std::string key_text(const RecordKey& key);

// A read over one view. Exactly one read-only statement is accepted. The
// first fetch outside a transaction leaves one `knowledge.<collection>`
// lookup receipt naming the record nodes read (when there is a node or a
// turn id); a receipt that cannot be written is reported on standard error
// and the rows still return.
class KnowledgeReader {
 public:
  KnowledgeReader(KnowledgeReader&&) noexcept = default;
  KnowledgeReader& operator=(KnowledgeReader&&) noexcept = default;
  explicit KnowledgeReader(store::Stmt stmt, store::Db* con = nullptr, std::string collection = {})
      : stmt_(std::move(stmt)), con_(con), collection_(std::move(collection)) {}
  std::vector<store::Row> fetchall();
  std::optional<store::Row> fetchone();
  // Hands rows to `take` until it returns false or the rows run out; the
  // receipt names the rows handed over, so a reader that stops early names
  // only what it read.
  void fetch_while(const std::function<bool(const store::Row&)>& take);

 private:
  void record_trace(const std::vector<store::Row>& rows);
  store::Stmt stmt_;
  store::Db* con_ = nullptr;
  std::string collection_;
  bool traced_ = false;
};

// ValueError "expected a personal knowledge read" unless the collection is
// known and the SQL is one read-only SELECT statement with nothing after it.
KnowledgeReader select(store::Db& con, std::string_view collection, std::string_view sql,
                       const std::vector<store::Param>& params = {});

// values: a JSON object of view columns; lists and objects are stored as
// their JSON text.
RecordKey insert(store::Db& con, std::string_view collection, const nlohmann::ordered_json& values);
RecordKey put(store::Db& con, std::string_view collection, const nlohmann::ordered_json& values,
              const nlohmann::ordered_json* match = nullptr, bool preserve_confirmed = false);
bool update(store::Db& con, std::string_view collection, const RecordKey& key,
            const nlohmann::ordered_json& values);

// The owner's value for a record node; false when the node is no record of
// a known collection. ValueError "state must be a number between 0 and 1"
// for a state value outside 0..1 (nothing written then).
bool correct(store::Db& con, const util::Clock& clock, const Node& node, const nlohmann::ordered_json& value);

}  // namespace kavio::graph
