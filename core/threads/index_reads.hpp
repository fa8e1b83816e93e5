// Request-local bulk reads: the small questions every thread view asks of
// hundreds of matters (this message, that node, the receipt under this key,
// the cases on that source), answered from a few `WHERE id IN (...)` reads
// and whole-table reads made once per request. Every answer equals the one
// its single-row query gives; a lookup that was not primed falls back to
// that query, so a missed prime costs one statement and never a different
// answer.
//
// Contract:
// - One object per request, over the request's connection (never its own),
//   used on that connection's thread only. It caches, so it must not be
//   kept across a write on the connection: readers only.
// - Unknown table names are programming errors: std::invalid_argument
//   "not a primed table: <table>" / "not a source-keyed table: <table>".
//   Absent rows and receipts answer none, never an error.
// - node() builds a fresh record on every call; about_people() and
//   readings() hand out copies.
// - clear_memo() drops the derived answers kept in `memo` and `view_memo`
//   and nothing else.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agenda/event_roles.hpp"
#include "responsibility/local_message_context.hpp"
#include "store/db.hpp"

namespace kavio::threads::index_reads {

inline constexpr std::size_t CHUNK = 500;

// Tables readable by id and primable.
const std::vector<std::string>& ROW_TABLES();
// Tables readable whole, grouped by source_node_id.
const std::vector<std::string>& SOURCE_TABLES();
// The kinds of conversation window: before, after, latest.
const std::vector<std::string>& WINDOW_KINDS();

// A graph node with its props and evidence decoded ({} and [] when the
// stored text does not decode to that type).
struct NodeRecord {
  store::Row row;
  nlohmann::ordered_json props;
  nlohmann::ordered_json evidence;
};

// The text values a JSON column holds as json_each yields them: the items of
// a list, the values of an object, or the value itself; texts only, nothing
// for text that is not JSON.
std::vector<std::string> json_text_values(const std::optional<std::string>& raw);

class IndexReads : public local_message_context::IndexReads, public agenda::event_roles::IndexReads {
 public:
  explicit IndexReads(store::Db& con);
  IndexReads(const IndexReads&) = delete;
  IndexReads& operator=(const IndexReads&) = delete;
  ~IndexReads() override;

  store::Db& connection() { return con_; }

  // Derived answers that cannot change within the request, under their
  // readers' own keys.
  nlohmann::ordered_json memo = nlohmann::ordered_json::object();
  // The thread views' own answers, one typed map each. A reader holds its
  // entry while the call it memoises adds entries of other maps: these maps
  // never move an entry, where a new family in `memo` can move them all.
  struct ViewMemo {
    std::map<std::string, nlohmann::ordered_json> beginning;        // node|zone|case ids,
    std::map<std::string, std::vector<std::string>> conversation;   // source \x1f chat id
    std::map<std::string, std::string> source_title;                // node|zone
  };
  ViewMemo view_memo;
  void clear_memo() {
    memo = nlohmann::ordered_json::object();
    view_memo = {};
  }

  // ---- rows by id ----
  void prime(const std::string& table, const std::vector<std::optional<std::int64_t>>& ids);
  void prime(const std::string& table, const std::vector<std::int64_t>& ids);
  std::optional<store::Row> row(const std::string& table, std::int64_t id);
  std::optional<NodeRecord> node(std::int64_t id);
  // The cached row itself, or null when absent; valid while this object lives.
  const store::Row* peek(const std::string& table, std::int64_t id);
  // The row lookup of the local message context's provenance walk.
  std::optional<store::Row> lookup(const std::string& table, std::int64_t id);

  // ---- nodes by natural key ----
  void prime_node_keys(const std::vector<std::pair<std::string, std::string>>& keys);
  std::optional<NodeRecord> node_by_key(const std::string& type, const std::string& key);
  // The same node's row alone, without decoding its props and evidence.
  std::optional<store::Row> node_row_by_key(const std::string& type, const std::string& key);
  std::optional<std::int64_t> node_id_by_key(const std::string& type, const std::string& key);

  // ---- receipts ----
  void prime_kv(const std::string& prefix);
  std::optional<std::string> kv(const std::string& key);

  // ---- whole tables ----
  // source node id -> its rows in id order.
  const std::map<std::int64_t, std::vector<store::Row>>& by_source(const std::string& table);
  // The thread's cases as threads::thread_cases gives them, from the one
  // whole read of responsibilities.
  std::vector<store::Row> thread_cases(std::int64_t node);
  std::optional<store::Row> change(std::int64_t node);
  std::optional<store::Row> preference(std::int64_t node);
  std::optional<store::Row> care_row(std::int64_t node);
  std::optional<store::Row> sender_class(const std::string& sender);
  std::optional<store::Row> permission(const std::string& source);
  std::vector<store::Row> event_role_rows(const std::vector<std::string>& refs);
  std::vector<store::Row> responsibility_questions(std::int64_t case_id);
  std::vector<store::Row> obligation_rows(std::int64_t id);
  std::optional<store::Row> obligation(std::int64_t id);
  std::optional<store::Row> obligation_by_evidence(const std::string& text);
  const store::Row* peek_obligation_by_evidence(const std::string& text);
  std::vector<store::Row> live_obligations_citing(std::int64_t message);
  std::vector<store::Row> open_promises_citing(std::int64_t message);

  // ---- people a claim is about ----
  void prime_about_people(const std::vector<std::int64_t>& nodes);
  std::vector<std::string> about_people(std::int64_t node);

  // ---- message readings ----
  void prime_readings(const std::vector<std::int64_t>& messages);
  std::vector<store::Row> readings(std::int64_t message);

  // ---- events recording a message ----
  void prime_message_events(const std::vector<std::int64_t>& messages);
  std::vector<store::Row> message_events(std::int64_t message);

  // ---- conversation windows ----
  // std::invalid_argument "not a window kind: <kind>" for another kind.
  void prime_windows(const std::string& kind, int limit, const std::vector<std::int64_t>& targets);
  std::vector<store::Row> window(const std::string& kind, int limit, std::int64_t target);

  // ---- first reply after the owner's own message ----
  void prime_replies(const std::vector<std::int64_t>& messages);
  std::optional<store::Row> reply(std::int64_t mine);

  // The local message context's windows and the stored event roles,
  // answered from the reads above.
  local_message_context::IndexReads::Windows windows_of(store::Db& con, const store::Row& target) override;
  void prime_targets(store::Db& con, const std::vector<store::Row>& targets) override;
  agenda::event_roles::Judgements event_roles(const std::vector<std::string>& refs) override;

 private:
  using Rows = std::vector<store::Row>;
  // A whole-table read: its rows in read order and, per key, the
  // positions of the rows filed under it.
  struct Grouped {
    Rows rows;
    std::map<std::string, std::vector<std::size_t>> by_key;
  };
  Rows filed_under(const std::string& name, const std::vector<std::string>& keys);
  const Grouped& table(const std::string& name);
  const Rows& obligation_scan();
  std::optional<store::Row> first_of(const std::string& name, const std::string& key);
  NodeRecord record_of(const store::Row& row) const;

  store::Db& con_;
  // (table, id) -> row, or none for a remembered absence.
  std::map<std::string, std::map<std::int64_t, std::optional<store::Row>>> rows_;
  std::map<std::string, std::optional<std::string>> kv_;
  std::set<std::string> kv_prefixes_;
  std::map<std::string, std::map<std::int64_t, Rows>> by_source_;
  std::map<std::string, Grouped> tables_;
  std::optional<Rows> obligation_scan_;
  // evidence text -> position of the first obligation row holding it.
  std::optional<std::map<std::string, std::size_t>> obligation_evidence_;
  std::optional<std::map<std::int64_t, Rows>> rehomed_;   // cases by thread_node_id
  std::optional<std::map<std::int64_t, Rows>> memory_by_id_;
  std::map<std::pair<std::string, std::string>, std::optional<std::int64_t>> node_keys_;
  std::map<std::int64_t, std::vector<std::string>> about_;
  std::map<std::int64_t, Rows> readings_;
  std::map<std::int64_t, Rows> message_events_;
  // (kind, limit) -> target -> member ids.
  std::map<std::pair<std::string, int>, std::map<std::int64_t, std::vector<std::int64_t>>> windows_;
  std::map<std::int64_t, std::optional<std::int64_t>> replies_;
};

}  // namespace kavio::threads::index_reads
