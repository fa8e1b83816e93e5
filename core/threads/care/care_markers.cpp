/*
 * Gathers what is recorded around one graph node (its row, cases, actions, instructions, drafts,
 * edges, events, messages, obligations and promises) and hashes it, so that a change in those
 * inputs shows up as a different text. A MarkerContext loads the open commitments, indexes them by
 * reference and caches lookups; an IndexContext adds bulk reads with a memo shared by the
 * functions that take them. References flow from the node's and cases' evidence through the
 * context to messages, and both sets then select the linked commitments. source_snapshot returns
 * the collected data with its hashes, and the last functions derive citations and time boundaries
 * from that snapshot. After the database changes, refresh must run before a context is used again.
 */
#include "threads/care/care_markers.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "responsibility/local_message_context.hpp"
#include "store/row_json.hpp"
#include "threads/care/care_review.hpp"
#include "threads/care/care_seams.hpp"
#include "threads/index_reads.hpp"
#include "threads/thread_cases.hpp"
#include "threads/threads.hpp"
#include "util/crypto.hpp"
#include "util/fingerprint_text.hpp"
#include "util/refs.hpp"
#include "util/json_values.hpp"

namespace kavio::threads::thread_care {

using nlohmann::ordered_json;
using store::Row;
namespace lmc = local_message_context;

// The list is a function-local static, built on the first call, so other static initialisers can
// call this without depending on initialisation order. The returned reference stays valid for the
// life of the program.
const std::vector<std::string>& MODULES() {
  static const std::vector<std::string> v{"health", "work", "family", "finance", "admin", "social", "home", "recovery"};
  return v;
}

const std::vector<std::string>& PROTECTED_ACTION_STATES() {
  static const std::vector<std::string> v{"proposed", "approved", "executing"};
  return v;
}

// Equal values must give equal text for the hash to be comparable, so the JSON passed in has to be
// assembled the same way wherever two fingerprints are compared.
std::string fingerprint(const ordered_json& value) { return util::sha256_hex(util::fingerprint_text(value)); }

namespace {

// Top-level keys of the memo in IndexReads. Edges and markers are stored there as objects keyed by
// node id in decimal text, while the routing entry is one string. Clearing the memo drops the
// three together.
constexpr const char* EDGES_MEMO = "thread_care.edges";
constexpr const char* MARKER_MEMO = "thread_care.marker";
constexpr const char* ROUTING_MEMO = "thread_care.routing";

// These node columns enter both the revision and the marker. A column left out can change without
// moving either hash, and adding or removing one changes the hash input for existing nodes.
const char* const NODE_FIELDS[] = {"id",     "type",           "node_key",   "label",       "props",  "confidence",
                                   "evidence", "user_confirmed", "valid_from", "valid_until", "status", "updated_at"};
// The full case as the snapshot shows it and as the revision hashes it. action_id and evidence are
// also read by later steps, to find actions and commitment references, so they cannot be dropped
// as mere display data.
const char* const CASE_FIELDS[] = {"id",       "updated_at", "state",     "judgment",
                                   "rationale", "evidence",   "action_id", "source_revision"};
// The part of a case that counts for the marker. A change confined to judgment, rationale or
// source_revision moves the snapshot's revision but leaves the marker alone. These names must also
// be in CASE_FIELDS, because a name missing there would be hashed as a constant null.
const char* const CASE_MARKER_FIELDS[] = {"id", "updated_at", "state", "evidence", "action_id"};
const char* const ACTION_FIELDS[] = {"id", "status", "updated_at", "executed_at", "failure", "result"};
const char* const INSTRUCTION_FIELDS[] = {"id", "body", "target_draft_id", "target_draft_version", "consumed_at"};
const char* const DRAFT_FIELDS[] = {"id",          "version",     "title",      "kind",
                                    "rationale",   "disposition", "decided_at", "source_revision"};
// The snapshot's revision hashes the payload as it stands, while marker_events replaces it with
// its digest.
const char* const EVENT_FIELDS[] = {"id", "ts", "ts_end", "source", "type", "payload"};

// Besides being hashed, evidence, opened_by and id are what load uses to index the row, so they
// must stay in this list.
constexpr const char* OBLIGATION_COLUMNS =
    "id, state, what, tau, evidence, opened_by, updated_at, confidence, user_confirmed, tau_basis, created_at, "
    "closed_by, debtor";
// load needs id and provenance from this list to index a promise; the row as a whole goes into the
// hashes.
constexpr const char* PROMISE_COLUMNS = "id, status, due_by, user_confirmed, provenance, what, made_on, source, direction";

// Shared by the single-node and the bulk edge query so that their rows carry the same columns in
// the same order. Both queries must use the aliases e for the edge, s for its source node and d
// for its destination node.
constexpr const char* EDGE_SELECT =
    "e.id AS id, e.src_id AS src_id, e.dst_id AS dst_id, e.type AS type, e.props AS props, e.evidence AS evidence, "
    "e.valid_from AS valid_from, e.valid_until AS valid_until, e.status AS status, e.updated_at AS updated_at, "
    "s.label AS src_label, s.props AS src_props, d.label AS dst_label, d.props AS dst_props";

// A column missing from the row becomes null instead of being left out, so the result has the same
// keys for each row and callers can index them without checking.
ordered_json pick(const Row& r, const char* const* begin, const char* const* end) {
  ordered_json o = ordered_json::object();
  for (auto it = begin; it != end; ++it) {
    const store::Value* v = r.find(*it);
    o[*it] = v ? store::value_json(*v) : ordered_json();
  }
  return o;
}

template <std::size_t N>
ordered_json pick(const Row& r, const char* const (&fields)[N]) {
  return pick(r, fields, fields + N);
}

// Drops the names and keeps the values by position. Reordering the field list therefore changes
// the result, and with it any hash made from it.
template <std::size_t N>
ordered_json values_of(const ordered_json& o, const char* const (&fields)[N]) {
  ordered_json out = ordered_json::array();
  for (const char* f : fields) out.push_back(o.contains(f) ? o[f] : ordered_json());
  return out;
}

// Integers come back as decimal text, so a column holding 42 gives "42". A missing column, NULL,
// or a value of another type gives no result.
std::optional<std::string> row_text(const Row& r, const char* col) {
  const store::Value* v = r.find(col);
  if (!v) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(v)) return std::to_string(*i);
  return std::nullopt;
}

// The text items of a stored JSON list (empty when it is not one).
std::vector<std::string> ref_list(const ordered_json& raw) {
  // Takes either a JSON array or text that holds one. Items that are not text are skipped, so
  // ["messages:5", 7] yields just "messages:5".
  ordered_json v = raw;
  if (raw.is_string()) v = parsed_or(raw.get<std::string>(), ordered_json::array());
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Goes through row_text, so a NULL or missing column gives an empty list and not an error.
std::vector<std::string> ref_list(const Row& r, const char* col) {
  auto t = row_text(r, col);
  return t ? ref_list(ordered_json(*t)) : std::vector<std::string>{};
}

// A direct message ref: "message:" or "messages:" and digits.
std::optional<std::string> direct_message(const std::string& ref) {
  // The colon is part of each prefix, so "messages:7" does not match the first one and is tried
  // against the second.
  for (const char* p : {"message:", "messages:"}) {
    const std::string prefix = p;
    if (ref.rfind(prefix, 0) != 0) continue;
    const std::string rest = ref.substr(prefix.size());
    // Eighteen digits fit in a signed 64-bit integer, so the stoll below cannot overflow. One bad
    // character makes the whole reference not direct.
    if (rest.empty() || rest.size() > 18 || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    // Going through a number strips leading zeros: "message:007" becomes "messages:7", so two
    // spellings of one message compare equal.
    return "messages:" + std::to_string(std::stoll(rest));
  }
  return std::nullopt;
}

// Three gives "?,?,?" for an SQL IN list. Zero gives an empty text, so callers return early when
// they have no ids.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

ordered_json ids_json(const std::vector<std::int64_t>& ids) {
  ordered_json a = ordered_json::array();
  for (auto i : ids) a.push_back(i);
  return a;
}

ordered_json rows_json(const std::vector<Row>& rows, const char* const* begin, const char* const* end) {
  ordered_json out = ordered_json::array();
  for (const auto& r : rows) out.push_back(pick(r, begin, end));
  return out;
}

template <std::size_t N>
ordered_json rows_json(const std::vector<Row>& rows, const char* const (&fields)[N]) {
  return rows_json(rows, fields, fields + N);
}

// An array in the fixed order at, revision, reason. source_snapshot takes it apart again by
// position, so the two must change together. A node with no change row gives JSON null.
ordered_json change_json(const std::optional<Row>& r) {
  if (!r) return nullptr;
  return ordered_json::array({store::value_json((*r)["at"]), store::value_json((*r)["revision"]), store::value_json((*r)["reason"])});
}

ordered_json node_fields(const Row& node) {
  ordered_json o = pick(node, NODE_FIELDS);
  return o;
}

// Seven slots: count, highest id and latest updated_at of the outgoing edges, the same three for
// the incoming ones, then the latest updated_at among the nodes at the other end. These are the
// values _edge_watermark gives for a node without active edges, so both routes hash alike.
ordered_json empty_watermark() { return ordered_json::array({0, 0, "", 0, 0, "", ""}); }

// The cases as the snapshot lists them.
ordered_json cases_of(store::Db& con, std::int64_t node, index_reads::IndexReads* reads) {
  return rows_json(reads ? reads->thread_cases(node) : thread_cases(con, node), CASE_FIELDS);
}

// The set removes duplicates, as several cases may point at one action, and yields ascending ids.
// Cases whose action_id is null are passed over.
std::vector<std::int64_t> action_ids(const ordered_json& cases) {
  std::set<std::int64_t> ids;
  for (const auto& c : cases)
    if (c["action_id"].is_number_integer()) ids.insert(c["action_id"].get<std::int64_t>());
  return {ids.begin(), ids.end()};
}

ordered_json actions_of(store::Db& con, const ordered_json& cases, index_reads::IndexReads* reads) {
  const auto ids = action_ids(cases);
  ordered_json out = ordered_json::array();
  // Without this return the query below would be built with an empty IN list.
  if (ids.empty()) return out;
  if (reads) {
    // The whole id list is handed over before the single-row reads. The loop then follows the
    // ascending ids, matching the ORDER BY of the plain query, and in both routes an action
    // without a row is left out.
    reads->prime("action_outbox", ids);
    for (auto id : ids)
      if (auto r = reads->row("action_outbox", id)) out.push_back(pick(*r, ACTION_FIELDS));
    return out;
  }
  std::vector<store::Param> params(ids.begin(), ids.end());
  return rows_json(con.query("SELECT id, status, updated_at, executed_at, failure, result FROM action_outbox WHERE id IN (" +
                                 placeholders(ids.size()) + ") ORDER BY id",
                             params),
                   ACTION_FIELDS);
}

// With bulk reads the rows come grouped by source node. A node absent from that grouping has no
// instructions and gives an empty array, just as the query does when it finds nothing.
ordered_json instructions_of(store::Db& con, std::int64_t node, index_reads::IndexReads* reads) {
  if (reads) {
    const auto& by = reads->by_source("thread_instructions");
    auto it = by.find(node);
    return it == by.end() ? ordered_json::array() : rows_json(it->second, INSTRUCTION_FIELDS);
  }
  return rows_json(con.query("SELECT id, body, target_draft_id, target_draft_version, consumed_at FROM thread_instructions "
                             "WHERE source_node_id = ? ORDER BY id",
                             {node}),
                   INSTRUCTION_FIELDS);
}

// Works like instructions_of: a grouped lookup with bulk reads, a query for one node without them,
// and an empty array when there are no drafts.
ordered_json drafts_of(store::Db& con, std::int64_t node, index_reads::IndexReads* reads) {
  if (reads) {
    const auto& by = reads->by_source("prepared_drafts");
    auto it = by.find(node);
    return it == by.end() ? ordered_json::array() : rows_json(it->second, DRAFT_FIELDS);
  }
  return rows_json(con.query("SELECT id, version, title, kind, rationale, disposition, decided_at, source_revision "
                             "FROM prepared_drafts WHERE source_node_id = ? ORDER BY id",
                             {node}),
                   DRAFT_FIELDS);
}

std::optional<Row> change_row(store::Db& con, std::int64_t node, index_reads::IndexReads* reads) {
  if (reads) return reads->change(node);
  return con.query_one("SELECT at, revision, reason FROM graph_changes WHERE node_id = ?", {node});
}

// Commitment refs: the distinct usable refs of the node's evidence, then of
// each case's, the first 256.
std::vector<std::string> commitment_refs(const ordered_json& node_evidence, const ordered_json& cases) {
  // Order matters here, because callers take a prefix of this list as the source references: the
  // node's own evidence goes first and survives the cut. Empty, oversized and repeated references
  // are skipped without using up a place.
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::vector<std::string>& refs) {
    for (const auto& r : refs) {
      if (out.size() >= MAX_COMMITMENT_REFS) return;
      if (r.empty() || r.size() > MAX_REF || !seen.insert(r).second) continue;
      out.push_back(r);
    }
  };
  add(ref_list(node_evidence));
  for (const auto& c : cases) add(ref_list(c.contains("evidence") ? c["evidence"] : ordered_json()));
  return out;
}

// Clamps to the list's size, so asking for more than there is returns the whole list.
std::vector<std::string> first_refs(const std::vector<std::string>& refs, std::size_t n) {
  return {refs.begin(), refs.begin() + static_cast<std::ptrdiff_t>(std::min(n, refs.size()))};
}

// The conversation window of the resolved refs.
std::vector<ordered_json> source_messages(store::Db& con, const std::vector<std::string>& resolved,
                                          const util::Clock* clock, const std::string& zone,
                                          index_reads::IndexReads* reads) {
  std::vector<std::string> messages, phones;
  // Phone conversations are resolved by a different call than messages, so the references are
  // split by prefix while keeping their order within each group.
  for (const auto& r : resolved) (r.rfind("phone_conversations:", 0) == 0 ? phones : messages).push_back(r);
  lmc::Options opt;
  opt.clock = clock;
  opt.time_zone = zone;
  opt.reads = reads;
  if (phones.empty()) {
    opt.limit = 8;
    return lmc::for_message_refs(con, messages, opt);
  }
  // With phone conversations present the message limit drops from 8 to 4. The phone options are
  // copied after this assignment, so they carry the limit of 4 too.
  opt.limit = 4;
  auto items = lmc::for_message_refs(con, messages, opt);
  lmc::Options phone = opt;
  // The phone lookup is made without the bulk reads, even when the message lookup uses them.
  phone.reads = nullptr;
  // Results whose reference is not a phone conversation are dropped, so this call cannot add
  // messages beyond those selected above. A missing ref counts as empty and is dropped as well.
  for (auto& it : lmc::for_refs(con, phones, phone))
    if (util::optional_text(it, "ref").value_or("").rfind("phone_conversations:", 0) == 0)
      items.push_back(std::move(it));
  return items;
}

// Reduces the items to pairs of reference and fingerprint. This is what the hashes see of the
// messages, not the items themselves.
ordered_json signature_json(const std::vector<ordered_json>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& [ref, fp] : lmc::signature(items)) out.push_back(ordered_json::array({ref, fp}));
  return out;
}

ordered_json commitments_json(const std::vector<Row>& rows) {
  ordered_json out = ordered_json::array();
  for (const auto& r : rows) out.push_back(store::row_json(r));
  return out;
}

// Replacing the payload by its digest keeps the marker's input small while a changed payload still
// changes the marker. A payload that is not text is hashed as an empty one.
ordered_json marker_events(const ordered_json& events) {
  ordered_json out = ordered_json::array();
  for (const auto& e : events) {
    const auto payload = e["payload"].is_string() ? e["payload"].get<std::string>() : std::string();
    out.push_back(ordered_json::array({e["id"], e["ts"], e["ts_end"], e["source"], e["type"], util::sha256_hex(payload)}));
  }
  return out;
}

// A table name cannot be bound as a query parameter and is joined into the SQL text instead, so
// anything other than lowercase letters and underscores throws before a statement is built.
void check_table_name(const std::string& t) {
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
    throw std::invalid_argument("not a provenance table: " + t);
}

// The edges and watermark of a node, from the memo after priming when there
// are bulk reads, else read directly.
std::pair<ordered_json, ordered_json> edges_and_watermark(store::Db& con, std::int64_t node,
                                                          index_reads::IndexReads* reads) {
  // Without bulk reads this costs separate queries for the node. With them, priming must come
  // before the lookup, because it guarantees an entry even for a node with no edges.
  if (!reads) return {_edges(con, node), _edge_watermark(con, node)};
  _prime_edges(*reads, {node});
  const auto& e = reads->memo[EDGES_MEMO][std::to_string(node)];
  return {e["edges"], e["watermark"]};
}

}  // namespace

// Brings singular and plural kinds to one spelling, so "promise:12" and "promises:12" share the
// key "promises:12". The index and the lookups both go through here; a key built any other way
// could miss its entry. Oversized or unparsable references give no key.
std::optional<std::string> ref_key(const std::string& ref) {
  if (ref.size() > MAX_REF) return std::nullopt;
  const auto p = util::refs::parse(ref);
  if (!p) return std::nullopt;
  std::string kind = p->kind;
  if (kind == "obligation") kind = "obligations";
  else if (kind == "promise") kind = "promises";
  else if (kind == "graph_edge") kind = "graph_edges";
  return kind + ":" + (p->number ? std::to_string(*p->number) : p->id);
}

// ---- contexts ----

MarkerContext::MarkerContext(store::Db& con, std::optional<ordered_json> cfg) : MarkerContext(con, std::move(cfg), false) {}

// reads_ is a plain pointer to the object held by owned_reads_ and is set just for bulk contexts.
// Functions here test it for null to choose between bulk reads and single queries.
MarkerContext::MarkerContext(store::Db& con, std::optional<ordered_json> cfg, bool bulk) : con_(con), cfg_(std::move(cfg)) {
  if (bulk) {
    owned_reads_ = std::make_unique<index_reads::IndexReads>(con);
    reads_ = owned_reads_.get();
  }
  load();
}

// Defaulted here, where IndexReads is a complete type, as destroying the owned object requires.
MarkerContext::~MarkerContext() = default;

// Reads the open commitments and indexes them by reference. The indexes map a key to commitment
// ids and their positions in the vectors, so vectors and indexes must be rebuilt together; a stale
// position would select the wrong row.
void MarkerContext::load() {
  // The cast gives numeric order even if ids are stored as text, where "10" would otherwise sort
  // before "9".
  obligations_ = con_.query(std::string("SELECT ") + OBLIGATION_COLUMNS +
                            " FROM obligations WHERE state IN ('requested', 'promised') ORDER BY CAST(id AS INTEGER)");
  promises_ = con_.query(std::string("SELECT ") + PROMISE_COLUMNS +
                         " FROM promises WHERE status IN ('open', 'renegotiated') ORDER BY id");
  obligations_by_ref_.clear();
  promises_by_ref_.clear();
  auto file = [](auto& index, const std::string& ref, std::int64_t id, std::size_t pos) {
    // Inner maps are keyed by id, so filing one commitment twice under the same reference leaves a
    // single entry. References that give no key are ignored.
    if (auto k = ref_key(ref)) index[*k].emplace(id, pos);
  };
  for (std::size_t i = 0; i < obligations_.size(); ++i) {
    const Row& o = obligations_[i];
    const auto id = o.find_count("id");
    if (!id) continue;
    // An obligation can be reached by its evidence, its opening message or its own reference. With
    // id 5, evidence ["messages:9"] and opened_by 9, it is filed once under "messages:9" and once
    // under "obligations:5".
    for (const auto& r : ref_list(o, "evidence")) file(obligations_by_ref_, r, *id, i);
    if (auto m = o.find_count("opened_by")) file(obligations_by_ref_, "messages:" + std::to_string(*m), *id, i);
    file(obligations_by_ref_, "obligations:" + std::to_string(*id), *id, i);
  }
  for (std::size_t i = 0; i < promises_.size(); ++i) {
    const Row& p = promises_[i];
    const auto id = p.find_count("id");
    if (!id) continue;
    for (const auto& r : ref_list(p, "provenance")) file(promises_by_ref_, r, *id, i);
    file(promises_by_ref_, "promises:" + std::to_string(*id), *id, i);
  }
}

// Drops what was cached from the database and reloads the commitments. References returned earlier
// by the catalogue methods are invalid afterwards.
MarkerContext& MarkerContext::refresh() {
  message_refs_.clear();
  whole_.clear();
  rows_.clear();
  catalog_.reset();
  enabled_.reset();
  load();
  return *this;
}

// Read on first use and kept until refresh, so changes to the modules are not seen in between.
const std::vector<modules::Module>& MarkerContext::full_catalog() {
  if (!catalog_) catalog_ = modules::catalog(con_);
  return *catalog_;
}

const std::vector<modules::Module>& MarkerContext::module_catalog() {
  if (!enabled_) {
    // The empty list is set up before filtering, so a catalogue with no enabled module is
    // remembered too and not filtered again on each call.
    enabled_.emplace();
    for (const auto& m : full_catalog())
      if (m.enabled) enabled_->push_back(m);
  }
  return *enabled_;
}

std::optional<Row> MarkerContext::provenance_row(const std::string& table, std::int64_t id) {
  check_table_name(table);
  // These two tables are read whole on first use, and later lookups are answered from memory. A
  // table that does not exist is cached as empty, so its absence is not checked again until
  // refresh.
  if (table == "obligations" || table == "memory_items") {
    auto it = whole_.find(table);
    if (it == whole_.end()) {
      std::map<std::int64_t, Row> all;
      if (con_.has_table(table))
        for (auto& r : con_.query("SELECT * FROM " + table))
          if (auto i = r.find_count("id")) all.emplace(*i, std::move(r));
      it = whole_.emplace(table, std::move(all)).first;
    }
    auto r = it->second.find(id);
    return r == it->second.end() ? std::nullopt : std::optional<Row>(r->second);
  }
  const auto key = std::make_pair(table, id);
  auto it = rows_.find(key);
  // Other tables are cached row by row. A row that was not found is stored as an empty optional,
  // so a repeated miss costs no further query.
  if (it == rows_.end()) {
    std::optional<Row> r;
    if (con_.has_table(table)) r = con_.query_one("SELECT * FROM " + table + " WHERE id = ?", {id});
    it = rows_.emplace(key, std::move(r)).first;
  }
  return it->second;
}

std::vector<std::string> MarkerContext::message_refs(const std::vector<std::string>& refs) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& r : refs)
    if (seen.insert(r).second) kept.push_back(r);
  // The cache key is the list without duplicates in its original order. The same references in
  // another order form a separate entry, as the order of the result can differ.
  auto it = message_refs_.find(kept);
  if (it != message_refs_.end()) return it->second;
  std::vector<std::string> out;
  bool direct = true;
  for (const auto& r : kept)
    if (!direct_message(r)) direct = false;
  // If each reference names a message directly, nothing has to be read: ["message:5",
  // "messages:5"] becomes ["messages:5"]. An empty list also takes this route. One reference of
  // another kind sends the whole list to the resolver.
  if (direct) {
    std::set<std::string> canon;
    for (const auto& r : kept)
      if (auto c = direct_message(r); canon.insert(*c).second) out.push_back(*c);
  } else {
    // The resolver's row lookups go through provenance_row, so they share its cache with later
    // calls.
    out = lmc::message_refs(con_, kept, [this](const std::string& t, std::int64_t id) { return provenance_row(t, id); });
  }
  message_refs_.emplace(kept, out);
  return out;
}

std::pair<std::vector<Row>, std::vector<Row>> MarkerContext::linked_commitments(const std::vector<std::string>& refs,
                                                                              const std::string& node_key) {
  // Keyed by commitment id, so one reached through several references appears once, and the rows
  // come out in ascending id order whatever the order of refs.
  std::map<std::int64_t, std::size_t> obl, pro;
  for (const auto& r : refs) {
    const auto k = ref_key(r);
    if (!k) continue;
    if (auto it = obligations_by_ref_.find(*k); it != obligations_by_ref_.end()) obl.insert(it->second.begin(), it->second.end());
    if (auto it = promises_by_ref_.find(*k); it != promises_by_ref_.end()) pro.insert(it->second.begin(), it->second.end());
  }
  // The node's own key links a commitment just when it names an obligation or promise. A key such
  // as "messages:9" adds nothing here, although the same text in refs would.
  if (const auto k = ref_key(node_key)) {
    if (k->rfind("obligations:", 0) == 0)
      if (auto it = obligations_by_ref_.find(*k); it != obligations_by_ref_.end()) obl.insert(it->second.begin(), it->second.end());
    if (k->rfind("promises:", 0) == 0)
      if (auto it = promises_by_ref_.find(*k); it != promises_by_ref_.end()) pro.insert(it->second.begin(), it->second.end());
  }
  std::pair<std::vector<Row>, std::vector<Row>> out;
  for (const auto& [id, pos] : obl) out.first.push_back(obligations_[pos]);
  for (const auto& [id, pos] : pro) out.second.push_back(promises_[pos]);
  return out;
}

// Passing true makes the base class create the bulk reads, which is why the methods below use
// reads_ without a null check.
IndexContext::IndexContext(store::Db& con, std::optional<ordered_json> cfg) : MarkerContext(con, std::move(cfg), true) {}

MarkerContext& IndexContext::refresh() {
  // The memo holds markers computed from the earlier commitments, so it has to go as well;
  // otherwise _marker would keep returning them after the reload.
  reads_->clear_memo();
  return MarkerContext::refresh();
}

std::optional<Row> IndexContext::provenance_row(const std::string& table, std::int64_t id) {
  // These four tables are answered by the bulk reads, and the rest fall back to the base class and
  // its caches.
  if (table == "promises" || table == "graph_nodes" || table == "intake_decisions" || table == "intake_reasoning")
    return reads_->lookup(table, id);
  return MarkerContext::provenance_row(table, id);
}

// ---- reads ----

ordered_json _edges(store::Db& con, std::int64_t node) {
  // Descending order with the limit picks the six active edges with the highest ids, and the
  // reverse loop then lists them in ascending order. An edge from the node to itself matches the
  // OR condition as one row, so it appears once.
  auto rows = con.query(std::string("SELECT ") + EDGE_SELECT +
                            " FROM graph_edges e JOIN graph_nodes s ON s.id = e.src_id JOIN graph_nodes d ON d.id = e.dst_id "
                            "WHERE e.status = 'active' AND (e.src_id = ?1 OR e.dst_id = ?1) ORDER BY e.id DESC LIMIT 6",
                        {node});
  ordered_json out = ordered_json::array();
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) out.push_back(store::row_json(*it));
  return out;
}

// Covers the node's active edges without the limit of six, so a change to an edge that _edges
// leaves out can still show. Two outgoing edges with ids 4 and 9 make the array start with 2, 9.
ordered_json _edge_watermark(store::Db& con, std::int64_t node) {
  ordered_json w = ordered_json::array();
  for (const char* side : {"src_id", "dst_id"}) {
    // An aggregate without GROUP BY returns one row even when nothing matches, so the result can
    // be dereferenced directly. COALESCE turns the NULL of an empty MAX into 0 or an empty text.
    auto r = *con.query_one(std::string("SELECT COUNT(*) AS n, COALESCE(MAX(id), 0) AS top, COALESCE(MAX(updated_at), '') AS at "
                                        "FROM graph_edges WHERE status = 'active' AND ") +
                                side + " = ?",
                            {node});
    w.push_back(store::value_json(r["n"]));
    w.push_back(store::value_json(r["top"]));
    w.push_back(store::value_json(r["at"]));
  }
  // The seventh slot follows the neighbours, so relabelling a connected node, with its updated_at
  // moved forward, is noticed although no edge changed.
  w.push_back(*con.scalar_text(
      "SELECT COALESCE(MAX(o.updated_at), '') FROM graph_edges e "
      "JOIN graph_nodes o ON o.id = CASE WHEN e.src_id = ?1 THEN e.dst_id ELSE e.src_id END "
      "WHERE e.status = 'active' AND (e.src_id = ?1 OR e.dst_id = ?1)",
      {node}));
  return w;
}

// Fills the memo with edges and watermark for many nodes in a few queries per chunk, in the shape
// that _edges and _edge_watermark return for one node. A change to either of those has to be made
// here too, or the marker would depend on the route taken.
void _prime_edges(index_reads::IndexReads& reads, const std::vector<std::int64_t>& nodes) {
  // This reference points into an ordered JSON object backed by a vector, so no new top-level memo
  // key may be added while it is in use.
  auto& memo = reads.memo[EDGES_MEMO];
  if (!memo.is_object()) memo = ordered_json::object();
  // Nodes already in the memo are skipped and repeated ones collapse, so priming again with the
  // same nodes runs no query.
  std::set<std::int64_t> todo;
  for (auto n : nodes)
    if (!memo.contains(std::to_string(n))) todo.insert(n);
  if (todo.empty()) return;
  store::Db& con = reads.connection();
  const std::vector<std::int64_t> ids(todo.begin(), todo.end());
  // With a chunk size of 2, five ids would be handled as two, two and one; min keeps the last
  // slice inside the vector.
  for (std::size_t at = 0; at < ids.size(); at += EDGE_CHUNK) {
    const std::vector<std::int64_t> chunk(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                          ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + EDGE_CHUNK)));
    // The ids travel as one JSON text that json_each unpacks, so the number of bound parameters
    // stays at one whatever the chunk's size.
    const std::string list = ids_json(chunk).dump();
    std::map<std::int64_t, ordered_json> edges, marks;
    // Nodes without active edges return no rows below. Filling in defaults first gives them a
    // valid entry, which also marks them as done for the next call.
    for (auto n : chunk) {
      edges[n] = ordered_json::array();
      marks[n] = empty_watermark();
    }
    // UNION removes the duplicate that an edge from a node to itself would produce by matching
    // both halves. Ranking within each node applies the limit of six per node, which a plain LIMIT
    // could not do for several nodes at once.
    auto rows = con.query(
        std::string("WITH ids(n) AS (SELECT value FROM json_each(?1)), "
                    "touch AS (SELECT ids.n AS node, g.id AS eid FROM ids JOIN graph_edges g ON g.src_id = ids.n AND g.status = 'active' "
                    "UNION SELECT ids.n, g.id FROM ids JOIN graph_edges g ON g.dst_id = ids.n AND g.status = 'active'), "
                    "ranked AS (SELECT node, eid, ROW_NUMBER() OVER (PARTITION BY node ORDER BY eid DESC) AS rn FROM touch) "
                    "SELECT ranked.node AS node, ") +
            EDGE_SELECT +
            " FROM ranked JOIN graph_edges e ON e.id = ranked.eid JOIN graph_nodes s ON s.id = e.src_id "
            "JOIN graph_nodes d ON d.id = e.dst_id WHERE ranked.rn <= 6 ORDER BY ranked.node, e.id",
        {list});
    for (const auto& r : rows) {
      ordered_json o = store::row_json(r);
      const auto n = o["node"].get<std::int64_t>();
      // The node column just sorts rows into their lists. _edges does not return it, so leaving it
      // in would make the hashed edges differ.
      o.erase("node");
      edges[n].push_back(std::move(o));
    }
    // Side 0 fills slots 0 to 2 from the outgoing edges and side 1 fills slots 3 to 5 from the
    // incoming ones. A side with no edges returns no group and keeps its defaults.
    int side = 0;
    for (const char* col : {"src_id", "dst_id"}) {
      for (const auto& r : con.query(std::string("SELECT ") + col +
                                         " AS n, COUNT(*) AS c, MAX(id) AS top, MAX(updated_at) AS at FROM graph_edges "
                                         "WHERE status = 'active' AND " + col + " IN (SELECT value FROM json_each(?1)) GROUP BY " + col,
                                     {list})) {
        auto& w = marks[r.get_int("n")];
        w[side * 3] = store::value_json(r["c"]);
        w[side * 3 + 1] = store::value_json(r["top"]);
        w[side * 3 + 2] = r.is_null("at") ? ordered_json("") : store::value_json(r["at"]);
      }
      ++side;
    }
    // Finds the latest updated_at at the far ends for slot 6. An edge from a node to itself comes
    // from the first half, with the node as its own neighbour, and the last condition keeps the
    // second half from repeating it.
    for (const auto& r : con.query(
             "WITH ids(n) AS (SELECT value FROM json_each(?1)), "
             "ends AS (SELECT ids.n AS n, g.dst_id AS other FROM ids JOIN graph_edges g ON g.src_id = ids.n AND g.status = 'active' "
             "UNION ALL SELECT ids.n, g.src_id FROM ids JOIN graph_edges g ON g.dst_id = ids.n AND g.status = 'active' "
             "AND g.src_id <> ids.n) "
             "SELECT ends.n AS n, MAX(o.updated_at) AS at FROM ends JOIN graph_nodes o ON o.id = ends.other GROUP BY ends.n",
             {list}))
      marks[r.get_int("n")][6] = r.is_null("at") ? ordered_json("") : store::value_json(r["at"]);
    for (auto n : chunk) memo[std::to_string(n)] = ordered_json{{"edges", std::move(edges[n])}, {"watermark", std::move(marks[n])}};
  }
}

// Picks the event references out of a mixed list and returns those rows by ascending id, without
// duplicates. Other kinds and oversized references are skipped, and an id with no row is left out.
ordered_json _event_rows(store::Db& con, const std::vector<std::string>& refs, index_reads::IndexReads* reads) {
  std::set<std::int64_t> ids;
  for (const auto& r : refs)
    if (r.size() <= MAX_REF)
      if (auto n = util::refs::id_of(r, "events")) ids.insert(*n);
  ordered_json out = ordered_json::array();
  if (ids.empty()) return out;
  const std::vector<std::int64_t> list(ids.begin(), ids.end());
  if (reads) {
    reads->prime("events", list);
    for (auto id : list)
      if (auto r = reads->row("events", id)) out.push_back(pick(*r, EVENT_FIELDS));
    return out;
  }
  std::vector<store::Param> params(list.begin(), list.end());
  return rows_json(con.query("SELECT id, ts, ts_end, source, type, payload FROM events WHERE id IN (" +
                                 placeholders(list.size()) + ") ORDER BY id",
                             params),
                   EVENT_FIELDS);
}

// ---- markers ----

std::string _routing_marker(MarkerContext& context) {
  // The result does not depend on a node, so with bulk reads it is computed once and reused until
  // the memo is cleared. Without them it is computed on each call.
  auto* reads = context.reads();
  if (reads && reads->memo.contains(ROUTING_MEMO)) return reads->memo[ROUTING_MEMO].get<std::string>();
  const auto& seam = engagement_seam();
  ordered_json mods = ordered_json::array();
  // The constant true stands in the enabled position, since module_catalog has already left out
  // disabled modules. Disabling a module therefore changes the marker by removing its entry.
  for (const auto& m : context.module_catalog()) mods.push_back(ordered_json::array({m.id, m.label, m.description, true}));
  ordered_json duties = ordered_json::array();
  // Duties are listed whether enabled or not, with their state beside the id, so switching one
  // changes the marker. A context without configuration passes a null pointer.
  const auto& cfg = context.configuration();
  for (const auto& d : seam.duties) {
    const auto id = d.value("id", std::string());
    duties.push_back(ordered_json::array({id, seam.duty_enabled(context.connection(), cfg ? &*cfg : nullptr, id)}));
  }
  const std::string marker = fingerprint(ordered_json::array({std::move(mods), std::move(duties)}));
  if (reads) reads->memo[ROUTING_MEMO] = marker;
  return marker;
}

// Hashes the node's inputs into its marker. Values the caller supplies in parts are used as they
// are and the others are read, through the bulk reads if the context has them. A supplied JSON
// null still counts as supplied. With details given, the intermediate lists are handed back as
// well.
std::string _compute_marker(store::Db& con, std::int64_t node, const std::optional<Row>& node_row, const MarkerParts& parts,
                            MarkerContext& context, ordered_json* details) {
  auto* reads = context.reads();
  std::optional<Row> n = node_row;
  if (!n) {
    if (reads) {
      if (auto rec = reads->node(node)) n = rec->row;
    } else {
      n = con.query_one("SELECT * FROM graph_nodes WHERE id = ?", {node});
    }
  }
  // MISSING takes the place of a hash when the node does not exist, and details is left untouched,
  // so callers must test for it before reading details.
  if (!n) return MISSING;
  const ordered_json change = parts.change ? *parts.change : change_json(change_row(con, node, reads));
  const ordered_json cases = parts.cases ? *parts.cases : cases_of(con, node, reads);
  const ordered_json instructions = parts.instructions ? *parts.instructions : instructions_of(con, node, reads);
  const ordered_json drafts = parts.drafts ? *parts.drafts : drafts_of(con, node, reads);
  ordered_json edges, watermark;
  // Both values come from one read, so it is skipped just when both were supplied. If one was, the
  // pair is read and that one then overrides it.
  if (parts.edges && parts.edge_watermark) {
    edges = *parts.edges;
    watermark = *parts.edge_watermark;
  } else {
    std::tie(edges, watermark) = edges_and_watermark(con, node, reads);
    if (parts.edges) edges = *parts.edges;
    if (parts.edge_watermark) watermark = *parts.edge_watermark;
  }
  // Actions are found through the cases' action_id, so the cases must be settled first.
  const ordered_json actions = parts.actions ? *parts.actions : actions_of(con, cases, reads);
  const ordered_json node_json = node_fields(*n);
  // Commitments are matched on the longer list, while events are read just for its first
  // MAX_EVIDENCE entries.
  const auto crefs = commitment_refs(node_json["evidence"], cases);
  const auto srefs = first_refs(crefs, MAX_EVIDENCE);
  const ordered_json events = _event_rows(con, srefs, reads);
  const auto mrefs = context.message_refs(crefs);
  ordered_json signature;
  if (parts.message_signature) signature = *parts.message_signature;
  else signature = signature_json(source_messages(con, mrefs, nullptr, "UTC", reads));
  ordered_json obligations, promises;
  if (parts.obligations && parts.promises) {
    obligations = *parts.obligations;
    promises = *parts.promises;
  } else {
    // Both the raw references and the messages they resolve to are used, as an obligation may be
    // filed under a message that the evidence reaches only indirectly.
    std::vector<std::string> linked = crefs;
    linked.insert(linked.end(), mrefs.begin(), mrefs.end());
    auto [o, p] = context.linked_commitments(linked, row_text(*n, "node_key").value_or(""));
    obligations = parts.obligations ? *parts.obligations : commitments_json(o);
    promises = parts.promises ? *parts.promises : commitments_json(p);
  }
  ordered_json marker_cases = ordered_json::array();
  for (const auto& c : cases) marker_cases.push_back(values_of(c, CASE_MARKER_FIELDS));
  ordered_json m = ordered_json::object();
  // Part of the hash, so a new contract revision changes the markers even when no stored data has
  // changed.
  m["care_contract"] = CARE_CONTRACT_REVISION();
  m["node"] = node_json;
  m["change"] = change;
  m["cases"] = marker_cases;
  m["instructions"] = instructions;
  m["drafts"] = drafts;
  m["edges"] = edges;
  m["actions"] = actions;
  m["messages"] = signature;
  m["obligations"] = obligations;
  m["promises"] = promises;
  m["edge_watermark"] = watermark;
  m["commitment_refs"] = crefs;
  m["events"] = marker_events(events);
  if (details) {
    (*details)["source_refs"] = srefs;
    (*details)["commitment_refs"] = crefs;
    (*details)["message_refs"] = mrefs;
    (*details)["cases"] = cases;
    (*details)["actions"] = actions;
    (*details)["obligations"] = obligations;
    (*details)["promises"] = promises;
  }
  return fingerprint(m);
}

std::string _marker(store::Db& con, std::int64_t node, const std::optional<Row>& node_row, const MarkerParts& parts,
                    MarkerContext& context, ordered_json* details) {
  // Results are memoised just for bulk contexts and calls without supplied parts. The memo key is
  // the node id alone, so a marker built from a caller's own values must not be stored under it,
  // and a node_row passed on a later call has no effect once an entry exists.
  auto* reads = context.reads();
  const bool bare = !parts.change && !parts.cases && !parts.actions && !parts.instructions && !parts.drafts &&
                    !parts.edges && !parts.edge_watermark && !parts.message_signature && !parts.obligations &&
                    !parts.promises;
  if (!reads || !bare) return _compute_marker(con, node, node_row, parts, context, details);
  // The memo is an ordered map over a vector: computing may add keys, so
  // references into it are taken only after.
  const auto key = std::to_string(node);
  if (!reads->memo[MARKER_MEMO].is_object()) reads->memo[MARKER_MEMO] = ordered_json::object();
  if (!reads->memo[MARKER_MEMO].contains(key)) {
    // Details are collected even if this caller did not ask for them, because a later call may
    // want them from the memo.
    ordered_json d = ordered_json::object();
    const auto m = _compute_marker(con, node, node_row, parts, context, &d);
    reads->memo[MARKER_MEMO][key] = ordered_json{{"marker", m}, {"details", std::move(d)}};
  }
  const auto& entry = reads->memo[MARKER_MEMO][key];
  // Replaces the caller's object as a whole, unlike the direct route, which sets single keys in
  // it.
  if (details) *details = entry["details"];
  return entry["marker"].get<std::string>();
}

std::vector<std::string> _marker_message_refs(MarkerContext& context, std::int64_t node) {
  ordered_json d = ordered_json::object();
  // The missing case is tested first because no message_refs are recorded for it, and converting
  // the absent value to a list would throw.
  if (_marker(context.connection(), node, std::nullopt, {}, context, &d) == MISSING) return {};
  return d["message_refs"].get<std::vector<std::string>>();
}

// ---- the snapshot ----

ordered_json source_snapshot(store::Db& con, std::int64_t node, const util::Clock* clock, const std::string& zone,
                              MarkerContext* context) {
  // Declared at function level so that a context created here lives until the end; the context
  // pointer refers to it from then on.
  std::unique_ptr<MarkerContext> own;
  if (!context) {
    own = std::make_unique<MarkerContext>(con);
    context = own.get();
  }
  // The node's own data is read straight from the database, even if the context has bulk reads.
  // Commitments and resolved messages still come from the context, as of its last load.
  auto n = con.query_one("SELECT * FROM graph_nodes WHERE id = ?", {node});
  if (!n) return nullptr;
  const ordered_json change = change_json(change_row(con, node, nullptr));
  const ordered_json cases = cases_of(con, node, nullptr);
  const ordered_json actions = actions_of(con, cases, nullptr);
  const ordered_json instructions = instructions_of(con, node, nullptr);
  const ordered_json drafts = drafts_of(con, node, nullptr);
  const ordered_json watermark = _edge_watermark(con, node);
  const ordered_json edges = _edges(con, node);
  const ordered_json node_json = node_fields(*n);
  const auto crefs = commitment_refs(node_json["evidence"], cases);
  const auto srefs = first_refs(crefs, MAX_EVIDENCE);
  const ordered_json events = _event_rows(con, srefs, nullptr);
  const auto mrefs = context->message_refs(crefs);
  // Unlike _compute_marker reading for itself, this uses the caller's clock and time zone.
  const auto items = source_messages(con, mrefs, clock, zone, nullptr);
  const ordered_json signature = signature_json(items);
  bool phone = false;
  for (const auto& r : mrefs)
    if (r.rfind("phone_conversations:", 0) == 0) phone = true;
  std::vector<std::string> linked = crefs;
  linked.insert(linked.end(), mrefs.begin(), mrefs.end());
  auto [o, p] = context->linked_commitments(linked, row_text(*n, "node_key").value_or(""));
  const ordered_json obligations = commitments_json(o), promises = commitments_json(p);

  // The revision hashes more than the marker does: cases with judgment and rationale, and events
  // with their full payload. The marker has the contract revision and the commitment references
  // instead. So either hash can change while the other stays the same.
  ordered_json rev = ordered_json::object();
  rev["node"] = node_json;
  rev["change"] = change;
  rev["cases"] = cases;
  rev["actions"] = actions;
  rev["obligations"] = obligations;
  rev["promises"] = promises;
  rev["events"] = events;
  rev["edge_watermark"] = watermark;
  rev["instructions"] = instructions;
  rev["drafts"] = drafts;
  rev["edges"] = edges;
  rev["messages"] = signature;

  // Handing over what was just read makes the marker describe the same data as this snapshot and
  // saves repeating those queries. Events are read again, as parts has no place for them.
  MarkerParts parts;
  parts.change = change;
  parts.cases = cases;
  parts.actions = actions;
  parts.instructions = instructions;
  parts.drafts = drafts;
  parts.edges = edges;
  parts.edge_watermark = watermark;
  parts.message_signature = signature;
  parts.obligations = obligations;
  parts.promises = promises;
  const std::string marker = _compute_marker(con, node, n, parts, *context);

  ordered_json s = ordered_json::object();
  s["node"] = store::row_json(*n);
  // Turns the positional array from change_json into named fields: 0 is at, 1 is revision, 2 is
  // reason.
  s["change"] = change.is_null() ? ordered_json() : ordered_json{{"at", change[0]}, {"revision", change[1]}, {"reason", change[2]}};
  s["cases"] = cases;
  s["actions"] = actions;
  s["instructions"] = instructions;
  s["drafts"] = drafts;
  s["edges"] = edges;
  s["edge_watermark"] = watermark;
  s["commitment_refs"] = crefs;
  s["source_refs"] = srefs;
  s["events"] = events;
  s["message_refs"] = mrefs;
  s["messages"] = ordered_json(items);
  s["message_signature"] = signature;
  s["phone_source"] = phone;
  s["obligations"] = obligations;
  s["promises"] = promises;
  s["revision"] = fingerprint(rev);
  s["marker"] = marker;
  s["routing_marker"] = _routing_marker(*context);
  return s;
}

// ---- what a review is offered ----

std::vector<std::string> _evidence_refs(const ordered_json& snapshot) {
  // Order decides what survives the cap of MAX_CITATIONS: the node itself, then its source
  // references, then messages. Repeated, empty and oversized references take no place.
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& r) {
    if (out.size() < MAX_CITATIONS && !r.empty() && r.size() <= MAX_REF && seen.insert(r).second) out.push_back(r);
  };
  if (snapshot["node"]["id"].is_number_integer()) add(source_ref(snapshot["node"]["id"].get<std::int64_t>()));
  for (const auto& r : snapshot["source_refs"])
    if (r.is_string()) add(r.get<std::string>());
  const auto& items = snapshot["messages"];
  // Takes the last four messages: with ten items the loop covers indexes 6 to 9. The size test
  // matters because subtracting from a smaller unsigned size would wrap around.
  const std::size_t from = items.size() > 4 ? items.size() - 4 : 0;
  for (std::size_t i = from; i < items.size(); ++i)
    if (auto r = util::optional_text(items[i], "ref")) add(*r);
  return out;
}

// Collects the points in time at which something around the node ends or falls due, in a fixed
// order: node, edges, events, obligations, promises. It expects an object shaped like the one
// source_snapshot returns. Edge 12 with an end gives the id "edge:12:valid_until" and the source
// "graph_edge:12".
ordered_json boundary_candidates_all(const ordered_json& snapshot) {
  ordered_json out = ordered_json::array();
  auto add = [&](const std::string& id, const std::string& at, const std::string& source, const char* kind) {
    out.push_back(ordered_json{{"id", id}, {"at", at}, {"source", source}, {"kind", kind}});
  };
  const auto& node = snapshot["node"];
  const std::string nid = node["id"].is_number_integer() ? std::to_string(node["id"].get<std::int64_t>()) : "";
  // A missing key is read as null, and a time that does not parse adds no candidate. Parsed times
  // are written back in UTC form.
  if (auto t = parse_time(node.value("valid_until", ordered_json())))
    add("node:" + nid + ":valid_until", util::iso_utc(*t), "graph_node:" + nid, "source_valid_until");
  for (const auto& e : snapshot["edges"])
    if (auto t = parse_time(e.value("valid_until", ordered_json()))) {
      const auto id = e["id"].dump();
      add("edge:" + id + ":valid_until", util::iso_utc(*t), "graph_edge:" + id, "relationship_valid_until");
    }
  for (const auto& e : snapshot["events"])
    if (auto t = parse_time(e.value("ts_end", ordered_json()))) {
      const auto id = e["id"].dump();
      add("events:" + id + ":ts_end", util::iso_utc(*t), "events:" + id, "root_event_end");
    }
  for (const auto& o : snapshot["obligations"])
    if (auto tau = util::optional_text(o, "tau"); tau && !tau->empty()) {
      // An obligation's id may be text, and dump would put quotes around it and spoil the
      // reference.
      const auto id = o["id"].is_string() ? o["id"].get<std::string>() : o["id"].dump();
      add("obligations:" + id + ":tau", *tau, "obligations:" + id, "due_not_expiry");
    }
  for (const auto& p : snapshot["promises"])
    if (auto due = util::optional_text(p, "due_by"); due && !due->empty()) {
      const auto id = p["id"].dump();
      add("promises:" + id + ":due_by", *due, "promises:" + id, "due_not_expiry");
    }
  return out;
}

// Keeps the first eight in collection order, not the eight earliest, so with many candidates the
// promises at the end are dropped first.
ordered_json _boundary_candidates(const ordered_json& snapshot) {
  ordered_json all = boundary_candidates_all(snapshot);
  if (all.size() > 8) all.erase(all.begin() + 8, all.end());
  return all;
}

// Finds the earliest time strictly after now. With now at 10:00 and candidates at 09:00, 12:00 and
// 11:00 the result is 11:00. No later time gives no result.
std::optional<std::string> _next_boundary(const ordered_json& snapshot, util::Instant now) {
  std::optional<util::Instant> best;
  auto consider = [&](const ordered_json& v) {
    auto t = parse_time(v);
    if (t && *t > now && (!best || *t < *best)) best = *t;
  };
  // Uses the uncut list, so a ninth candidate can still be the next boundary. Event starts are
  // weighed here as well, although they are not among the candidates. Texts that do not parse are
  // ignored.
  for (const auto& c : boundary_candidates_all(snapshot)) consider(c["at"]);
  for (const auto& e : snapshot["events"]) consider(e.value("ts", ordered_json()));
  if (!best) return std::nullopt;
  return util::iso_utc(*best);
}

}  // namespace kavio::threads::thread_care
