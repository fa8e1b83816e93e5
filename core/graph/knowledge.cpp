/*
 * Reads and writes personal knowledge records through one SQL view per collection, and keeps the
 * owner's corrections from being overwritten by unconfirmed values. The COLLECTIONS table ties a
 * view to its key, graph node and permitted columns, and the writers take the names they put into
 * SQL from it or check them against it. Reads pass the guard in select and then a KnowledgeReader,
 * which attempts one trace per reader once rows are fetched. Among the writes, correct marks a
 * node as owner-corrected, and put honours that mark. No write commits here: insert and put open a
 * transaction if none is open and leave it to the caller.
 */
#include "graph/knowledge.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cxxabi.h>
#include <iostream>
#include <mutex>
#include <typeinfo>
#include <unordered_set>

#include "graph/feed.hpp"
#include "graph/nodes.hpp"
#include "graph/trace.hpp"
#include "graph/utility.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::graph {

using nlohmann::ordered_json;
using store::Db;
using store::Param;
using store::Row;

// Each entry holds the view, key column, node key prefix, node type, the field a correction
// replaces, and the permitted columns. The column list is also the whitelist for names joined into
// SQL, so a new view column must be added here before it can be written. Three views share the
// node type "claim" and are told apart by prefix: memory item 7 is "claim:memory:7".
const std::vector<Collection>& COLLECTIONS() {
  static const std::vector<Collection> v{
      {"person_profile", "key", "profile:", "claim", "value",
       {"key", "value", "confidence", "user_confirmed", "evidence", "updated_at"}},
      {"goals", "id", "goal:", "goal", "title",
       {"id", "title", "domain", "priority", "status", "created_at", "purpose", "desired_outcome", "next_action",
        "obstacle", "confidence", "evidence", "user_confirmed", "success_metrics", "theme_links"}},
      {"state_estimates", "state_key", "state:", "state", "value",
       {"state_key", "value", "confidence", "evidence_refs", "user_confirmed", "updated_at"}},
      {"memory_items", "id", "claim:memory:", "claim", "value",
       {"id", "key", "kind", "value", "confidence", "user_confirmed", "evidence", "source_ref", "valid_from",
        "valid_until", "status", "created_at", "updated_at"}},
      {"behavior_changes", "id", "behavior_change:", "intention", "desired_behavior",
       {"id", "created_at", "updated_at", "source_ref", "behavior_key", "cue", "current_behavior",
        "desired_behavior", "why", "procedure", "status", "confidence", "evidence", "next_review_at"}},
      {"obligations", "id", "obligation:", "obligation", "what",
       {"id", "debtor", "creditor", "what", "source", "state", "opened_by", "closed_by", "tau", "tau_basis",
        "kappa", "phi", "confidence", "evidence", "user_confirmed", "temporal_role", "created_at",
        "updated_at"}},
      {"hypotheses", "id", "claim:hypothesis:", "claim", "statement",
       {"id", "x", "y", "lag", "rho", "n", "p_adj", "statement", "status", "evidence", "created_at",
        "decided_at"}},
  };
  return v;
}

// The match is exact, and an unknown view throws. The reference points into the static list, so it
// stays valid for the life of the program.
const Collection& collection(std::string_view view) {
  for (const auto& c : COLLECTIONS())
    if (c.view == view) return c;
  throw util::ValueError("unknown knowledge collection");
}

std::string key_text(const RecordKey& key) {
  if (std::holds_alternative<std::int64_t>(key)) return std::to_string(std::get<std::int64_t>(key));
  return std::get<std::string>(key);
}

namespace {

bool has_column(const Collection& c, const std::string& name) {
  return std::find(c.columns.begin(), c.columns.end(), name) != c.columns.end();
}

// The writers join these key names straight into SQL text, so each must be a listed column. An
// empty object is refused too, as it would leave a statement with no columns.
void check_fields(const Collection& c, const ordered_json& values) {
  if (!values.is_object() || values.empty()) throw util::ValueError("unknown knowledge field");
  for (auto it = values.begin(); it != values.end(); ++it)
    if (!has_column(c, it.key())) throw util::ValueError("unknown knowledge field");
}

// Arrays and objects have no SQL type of their own and are stored as compact JSON text. Booleans
// are tested apart from numbers because JSON keeps them distinct.
Param to_param(const ordered_json& v) {
  if (v.is_null()) return Param(nullptr);
  if (v.is_boolean()) return Param(v.get<bool>());
  if (v.is_number_integer()) return Param(static_cast<long long>(v.get<std::int64_t>()));
  if (v.is_number_unsigned()) return Param(static_cast<long long>(v.get<std::uint64_t>()));
  if (v.is_number_float()) return Param(v.get<double>());
  if (v.is_string()) return Param(v.get<std::string>());
  return Param(util::compact_json(v));
}

Param key_param(const RecordKey& key) {
  if (std::holds_alternative<std::int64_t>(key)) return Param(static_cast<long long>(std::get<std::int64_t>(key)));
  return Param(std::get<std::string>(key));
}

// The record key a value names, when it names one.
std::optional<RecordKey> key_of(const Collection& c, const ordered_json& v) {
  // Null means no key was named, which lets insert choose an id.
  if (v.is_null()) return std::nullopt;
  if (c.key_column == "id") {
    if (v.is_number_integer() || v.is_number_unsigned()) return RecordKey(v.get<std::int64_t>());
    // A whole float such as 3.0 is taken as 3, while 3.5 falls through to the error below.
    if (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>())
      return RecordKey(static_cast<std::int64_t>(v.get<double>()));
    if (v.is_string()) {
      const std::string s = v.get<std::string>();
      char* end = nullptr;
      // The whole text must be used up: "12" gives 12, but "12a" stops at the "a" and, like empty
      // text, ends in the error.
      const long long n = std::strtoll(s.c_str(), &end, 10);
      if (!s.empty() && end && *end == '\0') return RecordKey(static_cast<std::int64_t>(n));
    }
    throw util::ValueError("knowledge record id must be an integer");
  }
  if (v.is_string()) return RecordKey(v.get<std::string>());
  // For a text key, a value that is not a string is keyed by its JSON text, so the number 5
  // becomes "5".
  return RecordKey(util::compact_json(v));
}

// Reads the key back from a result row. Text in an id column goes through key_of and can throw as
// it does there; NULL yields no key.
std::optional<RecordKey> key_of_row(const Collection& c, const Row& r) {
  const auto& v = r[c.key_column];
  if (std::holds_alternative<std::int64_t>(v)) return RecordKey(std::get<std::int64_t>(v));
  if (std::holds_alternative<double>(v)) return RecordKey(static_cast<std::int64_t>(std::get<double>(v)));
  if (std::holds_alternative<std::string>(v)) {
    if (c.key_column == "id") return key_of(c, ordered_json(std::get<std::string>(v)));
    return RecordKey(std::get<std::string>(v));
  }
  return std::nullopt;
}

// Null, arrays and objects count as false.
bool truthy(const ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return false;
}

// A missing field counts as unconfirmed, so a writer has to state confirmation outright to get
// past an owner's lock.
bool confirmed(const ordered_json& values) {
  auto it = values.find("user_confirmed");
  return it != values.end() && truthy(*it);
}

// One above the highest id stored in this collection's nodes: ids 3 and 7 give 8, an empty
// collection gives 1. The collection is part of the filter because node types are shared. The
// caller must already hold the write transaction, or two writers could read the same maximum.
std::int64_t next_id(Db& con, const Collection& c) {
  return con
      .scalar_int("SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 "
                  "FROM graph_nodes WHERE type = ? AND json_extract(props, '$._model.collection') = ?",
                  {c.node_type, c.view})
      .value_or(1);
}

std::optional<Node> record_node(Db& con, const Collection& c, const RecordKey& key) {
  return get_node_by_key(con, c.node_type, c.key_prefix + key_text(key));
}

// BEGIN IMMEDIATE takes the write lock up front, so what is read next cannot be changed by another
// connection before the write. A transaction already open is joined as it stands.
void begin_knowledge_write(Db& con) {
  if (!con.in_transaction()) con.begin_immediate();
}

// The cast matters: isspace is undefined for negative char values, which bytes above 127 can be.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return std::isspace(static_cast<unsigned char>(ch)); });
}

}  // namespace

// ---------------------------------------------------------------- reads

namespace {

// The unqualified class name of an exception, for one-line reports.
std::string knowledge_error_class(const std::exception& e) {
  int status = 0;
  // The demangled name is allocated with malloc, hence the free after copying. On failure the
  // pointer is null, which free accepts, and the mangled name is used.
  char* raw = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && raw ? raw : typeid(e).name();
  std::free(raw);
  // Cuts at the last "::", so "a::b::Error" becomes "Error".
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

void KnowledgeReader::record_trace(const std::vector<Row>& rows) {
  if (traced_ || !con_) return;
  // Set before the work starts, so a reader that fetches again, or whose trace failed, does not
  // try a second time.
  traced_ = true;
  try {
    // The trace writes to the same connection; inside an open transaction it would become part of
    // the caller's work, so it is skipped.
    if (con_->in_transaction()) return;
    const Collection& c = collection(collection_);
    const auto& spec = utility::query_spec("knowledge." + c.view);
    std::vector<std::int64_t> anchors;
    for (const auto& r : rows) {
      // Anchors stop at the spec's result limit, however many rows were read.
      if (anchors.size() >= static_cast<std::size_t>(spec.max_results)) break;
      // A query need not select the key column; such rows give no anchor.
      if (!r.has(c.key_column)) continue;
      const auto key = key_of_row(c, r);
      if (!key) continue;
      if (auto node = record_node(*con_, c, *key)) anchors.push_back(node->id);
    }
    const auto scope = graph::trace::current();
    // An empty read is still recorded when it belongs to a turn; with neither anchors nor a turn
    // there is nothing to record.
    if (anchors.empty() && !scope.turn_id) return;
    const auto started = std::chrono::steady_clock::now();
    const util::SystemClock clock;
    auto facts = utility::execute_query(*con_, spec, anchors, clock.now());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    utility::_record_lookup(*con_, spec, anchors, facts, clock.now(), ms, "sqlite", scope.turn_id);
  } catch (const std::exception& e) {
    // The rows are already in hand, so a failed trace is reported by exception class alone and the
    // read still succeeds.
    std::cerr << "Knowledge trace unavailable (" << knowledge_error_class(e) << ")\n";
  }
}

std::vector<Row> KnowledgeReader::fetchall() {
  std::vector<Row> rows;
  while (stmt_.step()) rows.push_back(stmt_.row());
  record_trace(rows);
  return rows;
}

// The row on which take returns false has been shown to the caller, so it is kept and counts for
// the trace.
void KnowledgeReader::fetch_while(const std::function<bool(const Row&)>& take) {
  std::vector<Row> rows;
  while (stmt_.step()) {
    rows.push_back(stmt_.row());
    if (!take(rows.back())) break;
  }
  stmt_.reset();   // a reader that stopped early holds no read open while the receipt is written
  record_trace(rows);
}

// Repeated calls step on through the result, but only the first one traces, with its single row or
// with none.
std::optional<Row> KnowledgeReader::fetchone() {
  if (!stmt_.step()) {
    record_trace({});
    return std::nullopt;
  }
  auto row = stmt_.row();
  record_trace({row});
  return row;
}

namespace {

// Read texts that passed the guard, shared by every connection and thread;
// the code's few fixed texts fit, and a full set only stops remembering.
constexpr std::size_t GUARD_PASSES_KEPT = 256;

// The set may only be touched while lock is held; the two helpers below are its only users and
// both take it.
struct GuardPasses {
  std::mutex lock;
  std::unordered_set<std::string> texts;
};

GuardPasses& guard_passes() {
  static GuardPasses passes;
  return passes;
}

// The match is on the exact text: one more blank makes a different text, which goes through the
// full check.
bool guard_passed(std::string_view sql) {
  GuardPasses& g = guard_passes();
  std::lock_guard<std::mutex> hold(g.lock);
  return g.texts.count(std::string(sql)) != 0;
}

void remember_guard_pass(std::string_view sql) {
  GuardPasses& g = guard_passes();
  std::lock_guard<std::mutex> hold(g.lock);
  // Past the limit a text is simply not stored and is checked in full each time, with the same
  // outcome. Two threads that pass the same text together store it once.
  if (g.texts.size() < GUARD_PASSES_KEPT) g.texts.emplace(sql);
}

}  // namespace

// Checks the collection name and the leading word, then runs the guard, then prepares and binds. A
// refusal at any of these checks raises the same error, so the caller does not learn which one
// failed. The reader keeps a pointer to con, which must outlive it.
KnowledgeReader select(Db& con, std::string_view coll, std::string_view sql, const std::vector<Param>& params) {
  const bool known = std::any_of(COLLECTIONS().begin(), COLLECTIONS().end(),
                                 [&](const Collection& c) { return c.view == coll; });
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string head;
  // Takes at most six characters in upper case, so "  select" passes while "WITH" or a shorter
  // text does not. It is only a first filter: "SELECTX" gets through here and fails when compiled.
  for (std::size_t j = i; j < sql.size() && j < i + 6; ++j)
    head.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[j]))));
  if (!known || head != "SELECT") throw util::ValueError("expected a personal knowledge read");
  // The guard itself: exactly one statement, nothing after it, and SQLite's
  // own verdict that it writes nothing. The verdict depends on the text
  // alone, so a text that passed once is not compiled a second time for it.
  con.check_thread();
  // A statement belongs to one connection, so a remembered text is still prepared here; only the
  // extra guard compile is saved. That prepare can fail on a connection that lacks a table, and is
  // reported as the same refusal.
  if (guard_passed(sql)) {
    std::optional<store::Stmt> st;
    try {
      st.emplace(con.prepare(sql));
    } catch (const store::SqliteError&) {
      throw util::ValueError("expected a personal knowledge read");
    }
    st->bind_all(params);
    return KnowledgeReader(std::move(*st), &con, std::string(coll));
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // SQLite compiles the first statement only and points tail just past it. For "SELECT 1; DELETE
  // FROM t" the tail is " DELETE FROM t", which the blank check below refuses.
  const int rc = sqlite3_prepare_v2(con.handle(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK || !raw) {
    if (raw) sqlite3_finalize(raw);
    throw util::ValueError("expected a personal knowledge read");
  }
  const bool read_only = sqlite3_stmt_readonly(raw) != 0;
  // The length comes from the pointers because a string_view need not end in a null byte.
  const std::string_view rest = tail ? std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail))
                                     : std::string_view();
  // Finalized before the verdict is acted on, so the throw below leaks nothing.
  sqlite3_finalize(raw);
  if (!read_only || !is_blank(rest)) throw util::ValueError("expected a personal knowledge read");
  // Reached only after both checks have passed, which is what lets later calls skip them.
  remember_guard_pass(sql);
  // A trace never changes what is read.
  auto st = con.prepare(sql);
  st.bind_all(params);
  return KnowledgeReader(std::move(st), &con, std::string(coll));
}

// ---------------------------------------------------------------- writes

RecordKey insert(Db& con, std::string_view coll, const ordered_json& values_in) {
  const Collection& c = collection(coll);
  // Checked before the transaction begins, so unknown fields do not leave one open.
  check_fields(c, values_in);
  ordered_json values = values_in;
  begin_knowledge_write(con);
  std::optional<RecordKey> key;
  // A key given as null counts as absent: an id collection then gets the next id, any other raises
  // an error.
  if (values.contains(c.key_column)) key = key_of(c, values[c.key_column]);
  if (!key && c.key_column == "id") {
    key = RecordKey(next_id(con, c));
    values["id"] = std::get<std::int64_t>(*key);
  }
  if (!key) throw util::ValueError("knowledge record key required");
  // Writes the key back in its settled form, so an id passed as the text "12" is stored as the
  // integer 12.
  values[c.key_column] = c.key_column == "id" ? ordered_json(std::get<std::int64_t>(*key))
                                              : ordered_json(std::get<std::string>(*key));
  std::string cols, marks;
  std::vector<Param> params;
  // Names, marks and parameters grow in one loop, so their positions agree: fields key and value
  // give "(key, value) VALUES (?, ?)".
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += it.key();   // a checked column name of the view
    marks += "?";
    params.push_back(to_param(*it));
  }
  con.exec("INSERT INTO " + c.view + "(" + cols + ") VALUES (" + marks + ")", params);
  return *key;
}

// Returns false when no record has the key. It does not look at the owner's lock or at
// confirmation and opens no transaction; put and correct deal with the lock around it.
bool update(Db& con, std::string_view coll, const RecordKey& key, const ordered_json& values) {
  const Collection& c = collection(coll);
  check_fields(c, values);
  if (!con.scalar_int("SELECT 1 FROM " + c.view + " WHERE " + c.key_column + " = ?", {key_param(key)}))
    return false;
  std::string sets;
  std::vector<Param> params;
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (!sets.empty()) sets += ", ";
    sets += it.key() + " = ?";
    params.push_back(to_param(*it));
  }
  // The key is bound last because the WHERE mark follows all the SET marks.
  params.push_back(key_param(key));
  con.exec("UPDATE " + c.view + " SET " + sets + " WHERE " + c.key_column + " = ?", params);
  return true;
}

// Looks for a record by match, or by its key when none is given, then inserts, updates or leaves
// it alone. The key comes back in each of these cases, so the result does not tell whether
// anything was written.
RecordKey put(Db& con, std::string_view coll, const ordered_json& values, const ordered_json* match_in,
              bool preserve_confirmed) {
  const Collection& c = collection(coll);
  check_fields(c, values);
  ordered_json match;
  if (match_in) {
    match = *match_in;
  } else {
    if (!values.contains(c.key_column)) throw util::ValueError("knowledge record key required");
    match = ordered_json::object();
    match[c.key_column] = values[c.key_column];
  }
  // The match names go into SQL as well, so they pass the same whitelist.
  check_fields(c, match);
  begin_knowledge_write(con);

  std::string where;
  std::vector<Param> params;
  // Each column is compared with IS, so a null in match finds rows where the column is NULL; "="
  // would find none.
  for (auto it = match.begin(); it != match.end(); ++it) {
    if (!where.empty()) where += " AND ";
    where += it.key() + " IS ?";
    params.push_back(to_param(*it));
  }
  auto found = con.query_one("SELECT * FROM " + c.view + " WHERE " + where + " LIMIT 1", params);
  if (!found) {
    // No row matched, yet a node may exist for the key. If the owner has corrected it, an
    // unconfirmed write must not insert the record again.
    if (match.contains(c.key_column)) {
      if (auto k = key_of(c, match[c.key_column])) {
        auto node = record_node(con, c, *k);
        if (node && node->owner_corrected() && !confirmed(values)) return *k;
      }
    }
    return insert(con, coll, values);
  }
  const auto key = key_of_row(c, *found);
  if (!key) throw util::ValueError("knowledge record key required");
  auto node = record_node(con, c, *key);
  const bool locked = node && node->owner_corrected();
  // Not every view has user_confirmed, hypotheses for one, so the column's presence is tested
  // before its value is read.
  const bool record_confirmed = found->has("user_confirmed") && !found->is_null("user_confirmed") &&
                                [&] {
                                  const auto& v = (*found)["user_confirmed"];
                                  if (std::holds_alternative<std::int64_t>(v)) return std::get<std::int64_t>(v) != 0;
                                  if (std::holds_alternative<double>(v)) return std::get<double>(v) != 0;
                                  return false;
                                }();
  // The two rules differ: preserve_confirmed keeps a confirmed record even against confirmed
  // values, while the owner's lock gives way to values that carry user_confirmed.
  if ((preserve_confirmed && record_confirmed) || (locked && !confirmed(values))) return *key;
  // The key and the creation date belong to the existing record and are dropped. If nothing else
  // was given, there is no update.
  ordered_json rest = values;
  rest.erase("created_at");
  rest.erase(c.key_column);
  if (!rest.empty()) update(con, coll, *key, rest);
  return *key;
}

// Writes the owner's value into the record behind a node and then locks the node. False means the
// node does not lead to a knowledge record: no model data, an unknown collection or no key. A
// state value outside its range throws before anything is written.
bool correct(Db& con, const util::Clock& clock, const Node& node, const ordered_json& value) {
  const ordered_json props = node.props();
  auto mit = props.find("_model");
  if (mit == props.end() || !mit->is_object()) return false;
  const auto cit = mit->find("collection");
  if (cit == mit->end() || !cit->is_string()) return false;
  const Collection* cp = nullptr;
  // Searched by hand because collection() throws on an unknown name, while here that only means
  // false.
  for (const auto& c : COLLECTIONS())
    if (c.view == cit->get<std::string>()) cp = &c;
  if (!cp) return false;
  const Collection& c = *cp;
  const auto kit = mit->find(c.key_column);
  if (kit == mit->end()) return false;
  const auto key = key_of(c, *kit);
  if (!key) return false;

  ordered_json field_value = value;
  if (c.view == "state_estimates") {
    // NaN stands for "no number found" and fails the range check below. A number or numeric text
    // is accepted: " 0.7 " gives 0.7, while "0.7x", empty text and 1.2 are refused.
    double v = NAN;
    if (value.is_number() && !value.is_boolean()) {
      v = value.get<double>();
    } else if (value.is_string()) {
      const std::string s = value.get<std::string>();
      const char* b = s.c_str();
      while (*b && std::isspace(static_cast<unsigned char>(*b))) ++b;
      char* end = nullptr;
      v = std::strtod(b, &end);
      if (end == b) v = NAN;
      while (end && *end && std::isspace(static_cast<unsigned char>(*end))) ++end;
      if (end && *end) v = NAN;
    }
    if (!std::isfinite(v) || v < 0.0 || v > 1.0) throw util::ValueError("state must be a number between 0 and 1");
    field_value = v;
  }
  const std::string now = util::iso_utc(clock.now());
  ordered_json values = ordered_json::object();
  values[c.corrected_field] = field_value;
  // The branches follow the column lists, since update rejects a field the view lacks. Hypotheses
  // have no confidence or user_confirmed, so the verdict goes into status and decided_at;
  // behavior_changes lacks user_confirmed, and goals lacks updated_at.
  if (c.view == "hypotheses") {
    values["status"] = "confirmed";
    values["decided_at"] = now;
  } else {
    values["confidence"] = 1.0;
    if (c.view != "behavior_changes") values["user_confirmed"] = 1;
    if (c.view != "goals") values["updated_at"] = now;
  }
  if (c.view == "obligations") values["temporal_role"] = "unknown";
  update(con, c.view, *key, values);

  // Lock the record against unconfirmed writes.
  auto current = get_node(con, node.id);
  // The node is read again after the update, so the props written back start from its current
  // state and not from the caller's older copy. If it is gone, there is nothing left to lock.
  if (!current) return true;
  ordered_json p = current->props();
  // Worked out before p is changed. Correcting an already locked record still stores the new value
  // and time, but adds no further node_changed note here.
  const bool moved = current->user_confirmed != 1 || !p.contains("owner_corrected") || p["owner_corrected"] != 1 ||
                     (c.view == "obligations" && (!p.contains("temporal_role") || p["temporal_role"] != "unknown"));
  p["owner_corrected"] = 1;
  if (c.view == "obligations") p["temporal_role"] = "unknown";
  // Sets the confirmation and the owner_corrected mark in one statement, so the two cannot drift
  // apart.
  con.exec("UPDATE graph_nodes SET user_confirmed = 1, props = ?, updated_at = ? WHERE id = ?",
           {util::compact_json(p), now, node.id});
  if (moved) note_change(con, now, node.id, "node_changed");
  return true;
}

}  // namespace kavio::graph
