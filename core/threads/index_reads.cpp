/*
 * Answers lookups by id, key or source for one request out of maps filled by a few bulk SELECTs.
 * The prime calls load in chunks what is not held yet, and ids a bulk read asked for but did not
 * find are remembered as absent or empty, which keeps "known missing" apart from "not asked".
 * Single reads look in the map first, then run their own query or prime just that one id. Node
 * keys, windows and replies store ids and take the rows from the shared rows_ cache. Nothing
 * cached is refreshed, so a later write would not show in answers already held.
 */
#include "threads/index_reads.hpp"

#include <algorithm>
#include <stdexcept>

#include "store/db.hpp"
#include "threads/thread_cases.hpp"
#include "threads/threads.hpp"

namespace kavio::threads::index_reads {

using nlohmann::ordered_json;
using store::Row;

// The names that may be joined into the SQL text of prime() and row(); a table name cannot be
// bound as a parameter, so check_row_table() tests it against this list first.
const std::vector<std::string>& ROW_TABLES() {
  static const std::vector<std::string> v{"events",       "messages",         "promises",         "graph_edges",
                                          "graph_nodes",  "obligations",      "memory_items",     "action_outbox",
                                          "intake_decisions", "intake_reasoning", "responsibilities"};
  return v;
}

const std::vector<std::string>& SOURCE_TABLES() {
  static const std::vector<std::string> v{"thread_inputs", "prepared_drafts", "responsibilities", "thread_instructions"};
  return v;
}

const std::vector<std::string>& WINDOW_KINDS() {
  static const std::vector<std::string> v{"before", "after", "latest"};
  return v;
}

namespace {

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void check_row_table(const std::string& table) {
  if (!listed(ROW_TABLES(), table)) throw std::invalid_argument("not a primed table: " + table);
}

// A column as the text a key is compared by: integers in decimal, reals and
// text as stored; none for NULL, blobs and a missing column.
std::optional<std::string> key_text(const Row& row, std::string_view column) {
  const store::Value* v = row.find(column);
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return std::to_string(*i);
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* d = std::get_if<double>(v)) {
    // A whole real is written without a fraction, so 7.0 gives "7" and is filed under the same key
    // as the integer 7, while 2.5 gives "2.500000".
    if (*d == static_cast<double>(static_cast<std::int64_t>(*d))) return std::to_string(static_cast<std::int64_t>(*d));
    return std::to_string(*d);
  }
  return std::nullopt;
}

std::string text_or_empty(const Row& row, std::string_view column) { return key_text(row, column).value_or(""); }

// Three gives "?,?,?" and zero gives an empty string.
std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// Splits a list so that one statement binds a bounded number of parameters: 1201 ids at size 500
// give chunks of 500, 500 and 201. An empty list gives no chunks, so callers then run no query at
// all.
template <class T>
std::vector<std::vector<T>> chunks(const std::vector<T>& items, std::size_t size) {
  std::vector<std::vector<T>> out;
  for (std::size_t i = 0; i < items.size(); i += size)
    out.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
                     items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), i + size)));
  return out;
}

// std::unique removes neighbouring duplicates only, so the sort has to come first.
std::vector<std::int64_t> sorted_distinct(std::vector<std::int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool has_chat(const Row& m) { return m.has("chat_id") && !m.is_null("chat_id"); }

bool truthy(const Row& row, std::string_view column) {
  if (auto i = row.find_count(column)) return *i != 0;
  return false;
}

// The kind's member condition and selection order, over target t and member m.
struct WindowSql {
  const char* member;
  const char* order;
  bool newest_first;   // the returned order
};

// Equal times are split by id, so "before" and "after" never share a message, and the target
// itself belongs to "before". "after" and "latest" have the same members but select from opposite
// ends: with messages 11 to 14 following the target and a limit of 2, "after" picks 11 and 12,
// "latest" picks 14 and 13.
WindowSql window_sql(const std::string& kind) {
  if (kind == "before") return {"(m.ts < t.ts OR (m.ts = t.ts AND m.id <= t.id))", "m.ts DESC, m.id DESC", true};
  if (kind == "after") return {"(m.ts > t.ts OR (m.ts = t.ts AND m.id > t.id))", "m.ts, m.id", false};
  if (kind == "latest") return {"(m.ts > t.ts OR (m.ts = t.ts AND m.id > t.id))", "m.ts DESC, m.id DESC", true};
  throw std::invalid_argument("not a window kind: " + kind);
}

// Escapes the LIKE wildcards and the escape character itself, so a prefix such as a_b becomes
// a\_b% and its underscore matches only an underscore. The query using it must name the backslash
// in its ESCAPE clause.
std::string like_prefix(const std::string& prefix) {
  std::string out;
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

}  // namespace

std::vector<std::string> json_text_values(const std::optional<std::string>& raw) {
  std::vector<std::string> out;
  if (!raw) return out;
  // With exceptions switched off, text that is not JSON comes back as a discarded value instead of
  // throwing, and then yields an empty list.
  const auto v = ordered_json::parse(*raw, nullptr, false);
  if (v.is_discarded()) return out;
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_array() || v.is_object()) {
    for (const auto& item : v)
      if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Keeps a reference to the connection, which must therefore outlive this object.
IndexReads::IndexReads(store::Db& con) : agenda::event_roles::IndexReads(con), con_(con) {}
IndexReads::~IndexReads() = default;

// Decodes both JSON columns anew on each call; callers that need just the row use
// node_row_by_key() or peek() to avoid that cost.
NodeRecord IndexReads::record_of(const Row& row) const {
  NodeRecord n;
  n.row = row;
  n.props = parsed_or(key_text(row, "props"), ordered_json::object());
  n.evidence = parsed_or(key_text(row, "evidence"), ordered_json::array());
  return n;
}

// ---- rows by id ----

void IndexReads::prime(const std::string& table, const std::vector<std::optional<std::int64_t>>& ids) {
  std::vector<std::int64_t> known;
  // Empty ids are dropped here, so callers can pass optional columns straight through.
  for (const auto& id : ids)
    if (id) known.push_back(*id);
  prime(table, known);
}

// Reads only the ids that the cache has no entry for. A remembered absence counts as an entry, so
// priming the same missing id twice costs one query.
void IndexReads::prime(const std::string& table, const std::vector<std::int64_t>& ids) {
  check_row_table(table);
  auto& cache = rows_[table];
  std::vector<std::int64_t> wanted;
  for (auto id : sorted_distinct(ids))
    if (!cache.count(id)) wanted.push_back(id);
  for (const auto& chunk : chunks(wanted, CHUNK)) {
    std::vector<store::Param> params(chunk.begin(), chunk.end());
    auto st = con_.prepare("SELECT * FROM " + table + " WHERE id IN (" + placeholders(chunk.size()) + ")");
    st.bind_all(params);
    while (st.step()) {
      Row r = st.row();
      if (auto id = r.find_count("id")) cache.emplace(*id, std::move(r));   // the first row for an id wins
    }
    // This has to follow the read loop: emplace leaves found rows alone and fills just the gaps,
    // whereas run earlier it would block the real rows from being stored.
    for (auto id : chunk) cache.emplace(id, std::nullopt);   // asked and not found: absent
  }
}

// Returns a copy of the cached row, or fetches and caches it. Obligations and memory items are
// served from one read of their whole table, and the other tables by a query for the single id.
std::optional<Row> IndexReads::row(const std::string& table, std::int64_t id) {
  check_row_table(table);
  auto& cache = rows_[table];
  if (auto it = cache.find(id); it != cache.end()) return it->second;
  std::optional<Row> r;
  if (table == "obligations") {
    r = obligation(id);
  } else if (table == "memory_items") {
    // The first miss on memory_items loads the table grouped by id; later misses search that map.
    // Where rows share an id, the first one read is the answer.
    if (!memory_by_id_) {
      memory_by_id_.emplace();
      for (auto& m : con_.query("SELECT * FROM memory_items"))
        if (auto mid = m.find_count("id")) (*memory_by_id_)[*mid].push_back(std::move(m));
    }
    if (auto it = memory_by_id_->find(id); it != memory_by_id_->end() && !it->second.empty()) r = it->second.front();
  } else {
    r = con_.query_one("SELECT * FROM " + table + " WHERE id=?", {id});
  }
  // Stores an empty result too, so an absent id is not looked up again.
  cache.emplace(id, r);
  return r;
}

const Row* IndexReads::peek(const std::string& table, std::int64_t id) {
  check_row_table(table);
  auto& cache = rows_[table];
  auto it = cache.find(id);
  if (it == cache.end()) {
    // The returned copy is ignored; the call is made because row() leaves an entry in the cache
    // for found and absent ids alike. The pointer handed out aims into that entry, which stays in
    // place since std::map does not move its elements when others are added.
    row(table, id);
    it = cache.find(id);
  }
  return it != cache.end() && it->second ? &*it->second : nullptr;
}

std::optional<NodeRecord> IndexReads::node(std::int64_t id) {
  auto r = row("graph_nodes", id);
  if (!r) return std::nullopt;
  return record_of(*r);
}

std::optional<Row> IndexReads::lookup(const std::string& table, std::int64_t id) {
  if (table == "obligations") return obligation(id);
  return row(table, id);
}

// ---- nodes by natural key ----

void IndexReads::prime_node_keys(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::map<std::string, std::vector<std::string>> by_type;
  for (const auto& k : keys)
    if (!node_keys_.count(k)) by_type[k.first].push_back(k.second);
  auto& nodes = rows_["graph_nodes"];
  for (auto& [type, list] : by_type) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    // Each key starts as absent and the read below overwrites those it finds; a key left untouched
    // is then a remembered absence, and node_id_by_key() does not query for it.
    for (const auto& key : list) node_keys_[{type, key}] = std::nullopt;
    for (const auto& chunk : chunks(list, CHUNK)) {
      std::vector<store::Param> params{type};
      params.insert(params.end(), chunk.begin(), chunk.end());
      auto st = con_.prepare("SELECT * FROM graph_nodes WHERE type=? AND node_key IN (" + placeholders(chunk.size()) +
                             ")");
      st.bind_all(params);
      while (st.step()) {
        Row r = st.row();
        auto id = r.find_count("id");
        if (!id) continue;
        // The key must be read from the row before the next statement moves the row away.
        node_keys_[{type, text_or_empty(r, "node_key")}] = *id;
        nodes.emplace(*id, std::move(r));
      }
    }
  }
}

std::optional<NodeRecord> IndexReads::node_by_key(const std::string& type, const std::string& key) {
  auto r = node_row_by_key(type, key);
  if (!r) return std::nullopt;
  return record_of(*r);
}

std::optional<Row> IndexReads::node_row_by_key(const std::string& type, const std::string& key) {
  auto id = node_id_by_key(type, key);
  if (!id) return std::nullopt;
  return row("graph_nodes", *id);
}

// Both outcomes are remembered. A hit also puts the whole row into rows_, so the row() call that
// follows in node_row_by_key() needs no second query.
std::optional<std::int64_t> IndexReads::node_id_by_key(const std::string& type, const std::string& key) {
  if (auto it = node_keys_.find({type, key}); it != node_keys_.end()) return it->second;
  auto r = con_.query_one("SELECT * FROM graph_nodes WHERE type=? AND node_key=?", {type, key});
  if (!r) {
    node_keys_[{type, key}] = std::nullopt;
    return std::nullopt;
  }
  // Taken before the row is moved into the cache below.
  const auto id = r->get_int("id");
  node_keys_[{type, key}] = id;
  rows_["graph_nodes"].emplace(id, std::move(*r));
  return id;
}

// ---- receipts ----

void IndexReads::prime_kv(const std::string& prefix) {
  if (!kv_prefixes_.insert(prefix).second) return;
  auto st = con_.prepare("SELECT key, value FROM sys_kv WHERE key LIKE ? ESCAPE '\\'");
  st.bind(1, like_prefix(prefix));
  while (st.step()) {
    std::optional<std::string> value;
    // A NULL value is stored as none, so kv() gives the same answer for it as for a missing key.
    if (!st.is_null(1)) value = st.get_text(1);
    kv_[st.get_text(0)] = std::move(value);
  }
}

std::optional<std::string> IndexReads::kv(const std::string& key) {
  if (auto it = kv_.find(key); it != kv_.end()) return it->second;
  // A key under a loaded prefix that is not in the map has no row, because the bulk read would
  // have brought it in. For example, after priming "a:", asking for "a:x" runs no statement
  // whether or not it exists.
  for (const auto& p : kv_prefixes_)
    if (key.compare(0, p.size(), p) == 0) return std::nullopt;
  auto v = con_.scalar_text("SELECT value FROM sys_kv WHERE key=?", {key});
  kv_[key] = v;
  return v;
}

// ---- whole tables ----

const std::map<std::int64_t, std::vector<Row>>& IndexReads::by_source(const std::string& table) {
  if (!listed(SOURCE_TABLES(), table)) throw std::invalid_argument("not a source-keyed table: " + table);
  if (auto it = by_source_.find(table); it != by_source_.end()) return it->second;
  auto& out = by_source_[table];
  // The empty entry was already created above, so a table that does not exist answers an empty map
  // and is not checked again.
  if (!con_.has_table(table)) return out;
  auto& cached = rows_["responsibilities"];
  for (auto& r : con_.query("SELECT * FROM " + table + " ORDER BY id")) {
    // Each case is also filed by id, so a later row("responsibilities", id) is answered from this
    // read. It is copied here because the next step moves the row into its group.
    if (table == "responsibilities")
      if (auto id = r.find_count("id")) cached.emplace(*id, r);
    if (auto src = r.find_count("source_node_id")) out[*src].push_back(std::move(r));
  }
  return out;
}

// Joins the cases whose source is this node with those whose thread_node_id points to it from
// another source. A case with source 5 and thread 9 is therefore listed for both nodes.
std::vector<Row> IndexReads::thread_cases(std::int64_t node) {
  const auto& born = by_source("responsibilities");
  if (!rehomed_) {
    rehomed_.emplace();
    // Cases whose thread is their own source are skipped, since the first group holds them already
    // and they would be listed twice.
    for (const auto& [src, rows] : born)
      for (const auto& r : rows)
        if (auto t = r.find_count("thread_node_id"); t && *t != src) (*rehomed_)[*t].push_back(r);
  }
  std::vector<Row> out;
  if (auto it = born.find(node); it != born.end()) out = it->second;
  if (auto it = rehomed_->find(node); it != rehomed_->end()) out.insert(out.end(), it->second.begin(), it->second.end());
  // The two groups are each in id order but their concatenation is not, so the combined list is
  // sorted again.
  std::stable_sort(out.begin(), out.end(), [](const Row& a, const Row& b) { return a.find_count("id") < b.find_count("id"); });
  std::erase_if(out, [](const Row& c) { return internal_case(c); });
  return out;
}

// The named whole-table reads: every row under its key, in read order.
const IndexReads::Grouped& IndexReads::table(const std::string& name) {
  if (auto it = tables_.find(name); it != tables_.end()) return it->second;
  Grouped g;
  auto keep = [&g](Row r, const std::vector<std::string>& keys) {
    // The position is taken before the row is appended, so size() is the index the row is about to
    // get. A row without keys is kept in rows but cannot be reached through by_key.
    for (const auto& k : keys) g.by_key[k].push_back(g.rows.size());
    g.rows.push_back(std::move(r));
  };
  auto file = [&keep](std::vector<Row> rows, const char* column) {
    for (auto& r : rows) {
      // The key is copied out first because the row is moved in the next statement.
      auto k = key_text(r, column);
      keep(std::move(r), k ? std::vector<std::string>{*k} : std::vector<std::string>{});
    }
  };
  auto read = [this](const char* table, const std::string& sql) {
    return con_.has_table(table) ? con_.query(sql) : std::vector<Row>{};
  };
  if (name == "graph_changes") {
    file(read("graph_changes", "SELECT * FROM graph_changes"), "node_id");
  } else if (name == "thread_preferences") {
    file(read("thread_preferences", "SELECT * FROM thread_preferences"), "source_node_id");
  } else if (name == "thread_care") {
    file(read("thread_care", "SELECT * FROM thread_care"), "node_id");
  } else if (name == "mail_sender_class") {
    file(read("mail_sender_class", "SELECT * FROM mail_sender_class"), "sender");
  } else if (name == "source_permissions") {
    file(read("source_permissions", "SELECT * FROM source_permissions"), "source");
  } else if (name == "agenda_event_roles") {
    file(read("agenda_event_roles", "SELECT * FROM agenda_event_roles"), "event_ref");
  } else if (name == "responsibility_questions") {
    file(read("inbox_questions", "SELECT * FROM inbox_questions WHERE gate_kind = 'responsibility' ORDER BY id"),
         "gate_id");
  } else if (name == "live_obligations") {
    for (auto& r : read("obligations", "SELECT * FROM obligations WHERE state IN ('requested','promised')")) {
      // One obligation may be filed under several keys: evidence ["message:7"] with opened_by 7
      // gives "message:7" and "opened_by:7". The prefix on the second keeps a bare id from being
      // mistaken for an evidence text.
      std::vector<std::string> keys = json_text_values(key_text(r, "evidence"));
      if (auto by = key_text(r, "opened_by")) keys.push_back("opened_by:" + *by);
      keep(std::move(r), keys);
    }
  } else if (name == "open_promises") {
    for (auto& r : read("promises", "SELECT * FROM promises WHERE status='open'")) {
      auto keys = json_text_values(key_text(r, "provenance"));
      keep(std::move(r), keys);
    }
  } else {
    throw std::invalid_argument("not a whole-table read: " + name);
  }
  return tables_.emplace(name, std::move(g)).first->second;
}

// Where several rows share a key, the one read first is returned.
std::optional<Row> IndexReads::first_of(const std::string& name, const std::string& key) {
  const auto& g = table(name);
  auto it = g.by_key.find(key);
  if (it == g.by_key.end() || it->second.empty()) return std::nullopt;
  return g.rows[it->second.front()];
}

std::optional<Row> IndexReads::change(std::int64_t node) { return first_of("graph_changes", std::to_string(node)); }
std::optional<Row> IndexReads::preference(std::int64_t node) {
  return first_of("thread_preferences", std::to_string(node));
}
std::optional<Row> IndexReads::care_row(std::int64_t node) { return first_of("thread_care", std::to_string(node)); }
std::optional<Row> IndexReads::sender_class(const std::string& sender) { return first_of("mail_sender_class", sender); }
std::optional<Row> IndexReads::permission(const std::string& source) { return first_of("source_permissions", source); }

std::vector<Row> IndexReads::event_role_rows(const std::vector<std::string>& refs) {
  std::vector<Row> out;
  std::set<std::string> seen;
  for (const auto& ref : refs) {
    // A repeated ref adds its row once, at the place where the ref first appeared.
    if (!seen.insert(ref).second) continue;
    if (auto r = first_of("agenda_event_roles", ref)) out.push_back(std::move(*r));
  }
  return out;
}

agenda::event_roles::Judgements IndexReads::event_roles(const std::vector<std::string>& refs) {
  agenda::event_roles::Judgements out;
  for (const auto& r : event_role_rows(refs)) {
    agenda::event_roles::Judgement j;
    j.claim = text_or_empty(r, "role");
    if (auto s = key_text(r, "subject")) j.subject = *s;
    if (const auto* v = r.find("confidence")) {
      // The confidence column may hold a real or an integer, and both are accepted; for another
      // kind of value the field keeps its default.
      if (const auto* d = std::get_if<double>(v)) j.confidence = *d;
      else if (const auto* i = std::get_if<std::int64_t>(v)) j.confidence = static_cast<double>(*i);
    }
    j.user_confirmed = truthy(r, "user_confirmed");
    out.emplace(text_or_empty(r, "event_ref"), std::move(j));
  }
  return out;
}

std::vector<Row> IndexReads::responsibility_questions(std::int64_t case_id) {
  return filed_under("responsibility_questions", {std::to_string(case_id)});
}

// The one read of the whole table behind the obligation lookups by id and by evidence. The vector
// is not changed once filled, which keeps stored positions and pointers into it valid.
const std::vector<Row>& IndexReads::obligation_scan() {
  if (!obligation_scan_)
    obligation_scan_ = con_.has_table("obligations") ? con_.query("SELECT * FROM obligations") : std::vector<Row>{};
  return *obligation_scan_;
}

std::vector<Row> IndexReads::obligation_rows(std::int64_t id) {
  std::vector<Row> out;
  for (const auto& r : obligation_scan())
    if (r.find_count("id") == id) out.push_back(r);
  return out;
}

std::optional<Row> IndexReads::obligation(std::int64_t id) {
  for (const auto& r : obligation_scan())
    if (r.find_count("id") == id) return r;
  return std::nullopt;
}

std::optional<Row> IndexReads::obligation_by_evidence(const std::string& text) {
  if (const Row* r = peek_obligation_by_evidence(text)) return *r;
  return std::nullopt;
}

// Matches the evidence column as one exact text, not the items inside its JSON. The index is built
// on first use, and emplace keeps the earliest row when several hold the same text.
const Row* IndexReads::peek_obligation_by_evidence(const std::string& text) {
  const auto& scan = obligation_scan();
  if (!obligation_evidence_) {
    obligation_evidence_.emplace();
    for (std::size_t i = 0; i < scan.size(); ++i) {
      const store::Value* v = scan[i].find("evidence");
      if (const auto* s = v ? std::get_if<std::string>(v) : nullptr) obligation_evidence_->emplace(*s, i);
    }
  }
  auto it = obligation_evidence_->find(text);
  return it == obligation_evidence_->end() ? nullptr : &scan[it->second];
}

// The distinct rows filed under the keys, in first-seen order.
std::vector<Row> IndexReads::filed_under(const std::string& name, const std::vector<std::string>& keys) {
  const auto& g = table(name);
  std::vector<Row> out;
  std::set<std::size_t> seen;
  for (const auto& k : keys) {
    auto it = g.by_key.find(k);
    if (it == g.by_key.end()) continue;
    for (auto pos : it->second)
      if (seen.insert(pos).second) out.push_back(g.rows[pos]);
  }
  return out;
}

std::vector<Row> IndexReads::live_obligations_citing(std::int64_t message) {
  const auto m = std::to_string(message);
  // Evidence may cite a message in either of two spellings, and the opener is matched as well; for
  // message 7 the keys are "opened_by:7", "message:7" and "messages:7".
  return filed_under("live_obligations", {"opened_by:" + m, "message:" + m, "messages:" + m});
}

std::vector<Row> IndexReads::open_promises_citing(std::int64_t message) {
  const auto m = std::to_string(message);
  return filed_under("open_promises", {"message:" + m, "messages:" + m});
}

// ---- people a claim is about ----

void IndexReads::prime_about_people(const std::vector<std::int64_t>& nodes) {
  std::vector<std::int64_t> wanted;
  for (auto id : sorted_distinct(nodes))
    if (!about_.count(id)) wanted.push_back(id);
  for (const auto& chunk : chunks(wanted, CHUNK)) {
    // An empty list is set before the query so that a node without people is remembered too;
    // about_people() relies on this when it calls at() after priming.
    for (auto id : chunk) about_[id] = {};
    std::vector<store::Param> params(chunk.begin(), chunk.end());
    auto st = con_.prepare(
        "SELECT e.src_id, n.label FROM graph_edges e JOIN graph_nodes n ON n.id = e.dst_id"
        " WHERE e.src_id IN (" + placeholders(chunk.size()) + ") AND e.type = 'about' AND e.status = 'active'"
        " AND n.status = 'active' AND n.type IN ('person', 'contact') AND n.node_key != 'owner' ORDER BY e.id");
    st.bind_all(params);
    while (st.step()) about_[st.get_int(0)].push_back(st.is_null(1) ? std::string() : st.get_text(1));
  }
}

std::vector<std::string> IndexReads::about_people(std::int64_t node) {
  if (!about_.count(node)) prime_about_people({node});
  return about_.at(node);
}

// ---- message readings ----

void IndexReads::prime_readings(const std::vector<std::int64_t>& messages) {
  std::vector<std::int64_t> wanted;
  for (auto id : sorted_distinct(messages))
    if (!readings_.count(id)) wanted.push_back(id);
  for (const auto& chunk : chunks(wanted, CHUNK)) {
    for (auto id : chunk) readings_[id] = {};
    std::vector<store::Param> params(chunk.begin(), chunk.end());
    auto st = con_.prepare("SELECT * FROM message_readings WHERE message_id IN (" + placeholders(chunk.size()) +
                           ") ORDER BY message_id, user_confirmed DESC, id DESC");
    st.bind_all(params);
    while (st.step()) {
      Row r = st.row();
      readings_[r.get_int("message_id")].push_back(std::move(r));
    }
  }
}

std::vector<Row> IndexReads::readings(std::int64_t message) {
  if (auto it = readings_.find(message); it != readings_.end()) return it->second;
  auto rows = con_.query("SELECT * FROM message_readings WHERE message_id=? ORDER BY user_confirmed DESC, id DESC",
                         {message});
  readings_[message] = rows;
  return rows;
}

// ---- events recording a message ----

void IndexReads::prime_message_events(const std::vector<std::int64_t>& messages) {
  // Events name their message inside the JSON payload, as text of the form "message:7", so the ids
  // are turned into such refs for the query and mapped back through by_ref.
  std::vector<std::string> wanted;
  for (auto id : sorted_distinct(messages))
    if (!message_events_.count(id)) wanted.push_back("message:" + std::to_string(id));
  std::sort(wanted.begin(), wanted.end());
  for (const auto& chunk : chunks(wanted, CHUNK)) {
    std::map<std::string, std::int64_t> by_ref;
    for (const auto& ref : chunk) {
      // Skips the eight characters of "message:", so "message:42" gives 42.
      const auto id = std::stoll(ref.substr(8));
      message_events_[id] = {};
      by_ref[ref] = id;
    }
    std::vector<store::Param> params(chunk.begin(), chunk.end());
    // A payload that is not JSON records no message.
    auto st = con_.prepare(
        "SELECT *, CASE WHEN json_valid(payload) THEN json_extract(payload, '$.source_record_id') END AS _record"
        " FROM events WHERE source = 'message' AND _record IN (" + placeholders(chunk.size()) + ") ORDER BY id");
    st.bind_all(params);
    while (st.step()) {
      Row full = st.row();
      const auto ref = key_text(full, "_record");
      if (!ref || !by_ref.count(*ref)) continue;
      // Drop the helper column: rows are the table's own.
      std::vector<std::string> names;
      std::vector<store::Value> values;
      // Stops one short of the end to leave out _record: of six columns, indexes 0 to 4 are
      // copied.
      for (std::size_t i = 0; i + 1 < full.size(); ++i) {
        names.push_back(full.names()[i]);
        values.push_back(full[i]);
      }
      message_events_[by_ref.at(*ref)].emplace_back(
          std::make_shared<const std::vector<std::string>>(std::move(names)), std::move(values));
    }
  }
}

std::vector<Row> IndexReads::message_events(std::int64_t message) {
  if (!message_events_.count(message)) prime_message_events({message});
  return message_events_.at(message);
}

// ---- conversation windows ----

void IndexReads::prime_windows(const std::string& kind, int limit, const std::vector<std::int64_t>& targets) {
  const WindowSql sql = window_sql(kind);
  auto& filed = windows_[{kind, limit}];
  std::vector<std::int64_t> wanted;
  const auto ids = sorted_distinct(targets);
  prime("messages", ids);
  for (auto id : ids) {
    if (filed.count(id)) continue;
    auto t = row("messages", id);
    // A target with no message row gets no entry; window() then finds nothing filed and returns an
    // empty list.
    if (!t) continue;
    if (!has_chat(*t)) {
      filed[id] = {};   // no chat, no window
      continue;
    }
    wanted.push_back(id);
  }
  std::vector<std::int64_t> members;
  for (const auto& chunk : chunks(wanted, CHUNK)) {
    // The limit is bound first, as ?1, and the plain placeholders are numbered from 2 on, so the
    // ids must follow it. A negative LIMIT means no limit in SQLite, hence the clamp to zero.
    std::vector<store::Param> params{std::max(0, limit)};
    params.insert(params.end(), chunk.begin(), chunk.end());
    auto st = con_.prepare(std::string("SELECT t.id, (SELECT group_concat(x.id) FROM (SELECT m.id AS id FROM messages m"
                                       " WHERE m.source = t.source AND m.chat_id = t.chat_id AND ") +
                           sql.member + " ORDER BY " + sql.order + " LIMIT ?1) x) FROM messages t WHERE t.id IN (" +
                           placeholders(chunk.size()) + ")");
    st.bind_all(params);
    while (st.step()) {
      auto& list = filed[st.get_int(0)];
      list.clear();
      if (st.is_null(1)) continue;
      const std::string text = st.get_text(1);
      std::size_t at = 0;
      // Splits the id list, so "12,9,15" becomes 12, 9 and 15. Its order is not relied on:
      // window() sorts the rows itself.
      while (at < text.size()) {
        auto comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        list.push_back(std::stoll(text.substr(at, comma - at)));
        members.push_back(list.back());
        at = comma + 1;
      }
    }
    for (auto id : chunk) filed.try_emplace(id);
  }
  // One bulk read for the members of all targets; without it window() would fetch each message by
  // its own statement.
  prime("messages", members);
}

std::vector<Row> IndexReads::window(const std::string& kind, int limit, std::int64_t target) {
  const WindowSql sql = window_sql(kind);
  auto& filed = windows_[{kind, limit}];
  if (!filed.count(target)) prime_windows(kind, limit, {target});
  std::vector<Row> out;
  if (auto it = filed.find(target); it != filed.end())
    for (auto id : it->second)
      if (auto r = row("messages", id)) out.push_back(std::move(*r));
  // Sorts by time and then id, in the direction the kind asks for: "before" and "latest" give the
  // newest first, "after" the oldest first. The id settles equal times, which makes the order
  // definite.
  std::sort(out.begin(), out.end(), [&](const Row& a, const Row& b) {
    const auto ka = std::make_pair(text_or_empty(a, "ts"), a.get_int("id"));
    const auto kb = std::make_pair(text_or_empty(b, "ts"), b.get_int("id"));
    return sql.newest_first ? kb < ka : ka < kb;
  });
  return out;
}

// ---- first reply after the owner's own message ----

void IndexReads::prime_replies(const std::vector<std::int64_t>& messages) {
  const auto ids = sorted_distinct(messages);
  prime("messages", ids);
  std::vector<std::int64_t> wanted;
  for (auto id : ids) {
    if (replies_.count(id)) continue;
    auto m = row("messages", id);
    if (m && truthy(*m, "is_from_me") && has_chat(*m)) wanted.push_back(id);
  }
  std::vector<std::int64_t> found;
  for (const auto& chunk : chunks(wanted, CHUNK)) {
    std::vector<store::Param> params(chunk.begin(), chunk.end());
    auto st = con_.prepare(
        "SELECT t.id, (SELECT m.id FROM messages m WHERE m.source = t.source AND m.chat_id = t.chat_id"
        " AND m.ts > t.ts AND m.is_from_me = 0 ORDER BY m.ts LIMIT 1) FROM messages t WHERE t.id IN (" +
        placeholders(chunk.size()) + ")");
    st.bind_all(params);
    while (st.step()) {
      std::optional<std::int64_t> reply;
      if (!st.is_null(1)) {
        reply = st.get_int(1);
        found.push_back(*reply);
      }
      // A message without an answer is stored as none, which reply() returns without asking again.
      replies_[st.get_int(0)] = reply;
    }
  }
  prime("messages", found);
}

std::optional<Row> IndexReads::reply(std::int64_t mine) {
  // A filed entry is final, including an empty one. The query further down runs for messages that
  // were not primed, and its result is not kept, so asking again repeats it.
  if (auto it = replies_.find(mine); it != replies_.end()) {
    if (!it->second) return std::nullopt;
    return row("messages", *it->second);
  }
  auto m = row("messages", mine);
  if (!m) return std::nullopt;
  return con_.query_one("SELECT * FROM messages WHERE source=? AND chat_id=? AND ts>? AND is_from_me=0 ORDER BY ts LIMIT 1",
                        {(*m)["source"], (*m)["chat_id"], (*m)["ts"]});
}

// ---- the local message context's windows ----

local_message_context::IndexReads::Windows IndexReads::windows_of(store::Db&, const Row& target) {
  namespace lmc = local_message_context;
  Windows w;
  const std::int64_t id = target.get_int("id");
  if (!has_chat(target)) {
    // A message outside a chat has no neighbours, so its context is the message alone.
    w.before = {target};
    return w;
  }
  w.before = window("before", static_cast<int>(lmc::BEFORE), id);
  // window() returns "before" newest first; reversing it puts the messages in reading order, with
  // the target last. "latest" is left newest first.
  std::reverse(w.before.begin(), w.before.end());
  w.after = window("after", lmc::AFTER, id);
  w.latest = window("latest", lmc::LATEST, id);
  return w;
}

// The kinds and limits must match those in windows_of(), because windows are filed under both;
// with a different limit the primed entries would not be found and each target would be read
// separately.
void IndexReads::prime_targets(store::Db&, const std::vector<Row>& targets) {
  namespace lmc = local_message_context;
  std::vector<std::int64_t> ids;
  for (const auto& t : targets) ids.push_back(t.get_int("id"));
  prime_windows("before", static_cast<int>(lmc::BEFORE), ids);
  prime_windows("after", lmc::AFTER, ids);
  prime_windows("latest", lmc::LATEST, ids);
}

}  // namespace kavio::threads::index_reads
