/*
 * Decides whether a stored fact may be used, by following its citations down to things that stand
 * by themselves, such as a message from a permitted source. A list passes only when no citation in
 * it fails and at least one is grounded in this way. One recursive resolver does the walk for the
 * single calls, the reusable check and the memory hooks; it remembers permission answers for its
 * whole life, so it should not be kept across a permission change. Within the walk a missing row
 * or an undecodable evidence list refuses the citation. Other functions gather evidence for the
 * walk or hash the permissions, so that a later change shows.
 */
#include "chat/verify/grants.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string_view>
#include <variant>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "accounts/source_permissions.hpp"
#include "chat/agent_runtime.hpp"
#include "graph/utility_facts.hpp"
#include "llm/inference.hpp"
#include "memory/memory.hpp"
#include "memory/memory_formation.hpp"
#include "modules/scope.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/crypto.hpp"
#include "util/iso_time.hpp"
#include "util/strict_json.hpp"

namespace kavio::chat::grants {

using nlohmann::ordered_json;

namespace {

// Returns the stored flags as they are. No row gives no answer, which source_permitted turns into
// the default for that source.
class OrdinaryGrants final : public GrantReader {
 public:
  std::optional<std::pair<bool, bool>> flags(store::Db& con, std::string_view source) const override {
    auto row = accounts::read(con, source);
    if (!row) return std::nullopt;
    return std::make_pair(row->collect, row->derive);
  }
};

// Background work sees a grant only where the owner allowed proactive use.
class ProactiveGrants final : public GrantReader {
 public:
  std::optional<std::pair<bool, bool>> flags(store::Db& con, std::string_view source) const override {
    auto row = accounts::read(con, source);
    if (!row) return std::nullopt;
    // Both flags are returned as false instead of no answer, because no answer would send
    // source_permitted to the source's default, which could be a yes.
    if (!row->proactive) return std::make_pair(false, false);
    return std::make_pair(row->collect, row->derive);
  }
};

// A positive integer written in digits only.
std::optional<std::int64_t> grants_positive(std::string_view id) {
  // INT64_MAX has 19 digits, so longer text cannot fit and is refused before any arithmetic.
  // Leading zeros are accepted within that length: 007 gives 7.
  if (id.empty() || id.size() > 19) return std::nullopt;
  std::int64_t v = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests for overflow before multiplying. For 9223372036854775808 the value so far is
    // 922337203685477580 and the limit for a last digit of 8 is 922337203685477579, so it is
    // refused. With a last digit of 7 the limit is 922337203685477580 and the number passes.
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (v < 1) return std::nullopt;
  return v;
}

// One item that is not text spoils the whole list, so a damaged citation is never dropped
// silently. An empty array gives an empty list, which callers treat differently from none.
std::optional<std::vector<std::string>> grants_list_of_strings(const ordered_json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Returns a value only for a text column that is present. NULL and numbers come back as none and
// are not converted.
std::optional<std::string> grants_text(const store::Row& row, const char* name) {
  if (!row.has(name)) return std::nullopt;
  const auto& v = row[name];
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

// Not the store's integer reads: exactly 1, 1.0, "1" or "true" is set, anything else is not.
bool grants_flag(const store::Row& row, const char* name) {
  if (!row.has(name)) return false;
  const auto& v = row[name];
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i == 1;
  if (const auto* d = std::get_if<double>(&v)) return *d == 1.0;
  if (const auto* s = std::get_if<std::string>(&v)) return *s == "1" || *s == "true";
  return false;
}

// Despite the name, any JSON value can come back. Missing or malformed text becomes JSON null
// without an exception, so callers must test for an object or array before using it.
ordered_json grants_object(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto v = ordered_json::parse(*text, nullptr, false);
  return v.is_discarded() ? ordered_json(nullptr) : v;
}

// Keeps the order of first appearance. The scan is linear, which suits short evidence lists.
void grants_add_unique(std::vector<std::string>& out, const std::string& ref) {
  for (const auto& r : out)
    if (r == ref) return;
  out.push_back(ref);
}

}  // namespace

// Outside the unnamed namespace: RefsCheck::Impl, which the header declares,
// holds a Resolver.
struct Verdict {
  // No citation below this point failed. One that is still being resolved further up counts as
  // valid, so this alone does not permit anything.
  bool valid = false;
  // At least one path ended in something that needs no further evidence. A ring of records citing
  // each other stays valid but never becomes grounded.
  bool grounded = false;
};
constexpr Verdict DENY{false, false};

// One call of refs_allowed: the cache, the citations under resolution, the
// visit count and the prepared statements live exactly as long as the call.
class Resolver {
 public:
  // The view and the module are kept as references, and so is the clock, so the caller has to keep
  // all three alive as long as the resolver.
  Resolver(const SourceView& view, const std::optional<std::string>& module, const util::Clock& clock)
      : view_(view), module_(module), now_(clock.now()), clock_(clock) {}

  // Each list is judged afresh; only the permission answers and the prepared
  // statements outlive it.
  bool allowed(const std::vector<std::string>& refs) {
    done_.clear();
    in_progress_.clear();
    message_sources_.clear();
    visits_ = 0;
    // An empty list proves nothing and is refused at the top level, whatever an empty list may
    // mean inside a confirmed record.
    if (refs.empty()) return false;
    const Verdict v = combine(refs, 1);
    return v.valid && v.grounded;
  }

  // The `memory:<id>` citation of a row the caller read in this snapshot,
  // judged as allowed() judges it but on that row instead of a second read.
  bool allowed_row(const memory::MemoryRow& row) {
    // The pointer is valid only during this call, as the row belongs to the caller. It is cleared
    // on the exception path too, otherwise a later check could read a row that is gone.
    held_row_ = &row;
    try {
      const bool ok = allowed({"memory:" + std::to_string(row.id)});
      held_row_ = nullptr;
      return ok;
    } catch (...) {
      held_row_ = nullptr;
      throw;
    }
  }

  // Support answers for many rows read in one snapshot: which memories have
  // support rows and which tainted notes name a memory, each read once. Only
  // for a caller that writes nothing between its checks.
  void hold_support() {
    // Filled completely before it is assigned, so a query that throws leaves the resolver without
    // partial support data.
    HeldSupport h;
    for (const auto& r : view_.con.query("SELECT DISTINCT memory_id FROM memory_support"))
      if (const auto* id = std::get_if<std::int64_t>(&r[0])) h.with_rows.insert(*id);
    // The table may be absent. The flag is kept so that supported() can skip the lookup in tainted
    // results.
    h.outbox = view_.con.has_table("action_outbox");
    if (h.outbox)
      for (const auto& r : view_.con.query("SELECT result FROM action_outbox WHERE action_type = 'memory.note'"
                                           " AND tainted = 1 AND typeof(result) = 'text'"))
        if (const auto* text = std::get_if<std::string>(&r[0])) h.tainted_results.insert(*text);
    support_ = std::move(h);
  }

  // Asks once per source and keeps the answer for the life of the resolver, across lists. A
  // permission changed in between is not seen for a source already asked about.
  bool permitted(const std::string& source) {
    auto it = permitted_.find(source);
    if (it != permitted_.end()) return it->second;
    const bool ok = source_permitted(view_, source, module_);
    permitted_.emplace(source, ok);
    return ok;
  }

  // Absent or empty, owner and message pass; anything else must be permitted.
  bool source_test(const std::optional<std::string>& source) {
    if (!source || source->empty() || *source == "owner" || *source == "message") return true;
    return permitted(*source);
  }

 private:
  // One failed citation refuses the whole list, while one grounded citation is enough to ground
  // it. A list holding a permitted message and a deleted one is therefore refused.
  Verdict combine(const std::vector<std::string>& refs, int depth) {
    prefetch_messages(refs);
    Verdict out{true, false};
    // The views point into refs, which outlives the set. Skipping repeats here also keeps them
    // from being counted as visits.
    std::unordered_set<std::string_view> seen;
    for (const auto& ref : refs) {
      if (!seen.insert(ref).second) continue;
      const Verdict v = visit(ref, depth);
      if (!v.valid) return DENY;
      out.grounded = out.grounded || v.grounded;
    }
    return out;
  }

  // A nested list: empty leaves the decision to `empty_grants`.
  Verdict nested(const std::vector<std::string>& refs, int depth, bool empty_grants) {
    // This is where the owner's confirmation counts: a confirmed promise with an empty evidence
    // list passes, an unconfirmed one does not. As soon as the list has an entry, confirmation has
    // no say and the citations decide.
    if (refs.empty()) return empty_grants ? Verdict{true, true} : DENY;
    return combine(refs, depth + 1);
  }

  Verdict visit(const std::string& ref, int depth) {
    // The depth limit bounds the recursion and the visit limit below bounds the total work for one
    // list. Going over either one is a refusal, not a partial answer.
    if (ref.empty() || ref.size() > MAX_REF_CHARS || depth > MAX_REF_DEPTH) return DENY;
    // Breaks cycles. If memory:5 cites only itself, the inner visit is valid but not grounded, the
    // outer verdict is the same, and allowed() returns false.
    if (in_progress_.count(ref)) return Verdict{true, false};
    // Checked before the counter, so a citation shared by many records costs one visit.
    if (auto it = done_.find(ref); it != done_.end()) return it->second;
    if (++visits_ > MAX_REF_VISITS) return DENY;
    in_progress_.insert(ref);
    Verdict v;
    try {
      v = resolve(ref, depth);
    } catch (...) {
      // The mark must go on an exception as well, or the citation would look like part of a cycle
      // from then on.
      in_progress_.erase(ref);
      throw;
    }
    in_progress_.erase(ref);
    done_.emplace(ref, v);
    return v;
  }

  // The sources of every message a list cites, read in one statement: the
  // commonest leaf of a citation is a message, and a list may cite hundreds.
  void prefetch_messages(const std::vector<std::string>& refs) {
    std::vector<std::int64_t> wanted;
    for (const auto& ref : refs) {
      const auto colon = ref.find(':');
      if (colon == std::string::npos || ref.size() > MAX_REF_CHARS) continue;
      const std::string_view kind = std::string_view(ref).substr(0, colon);
      if (kind != "message" && kind != "messages") continue;
      const auto n = grants_positive(std::string_view(ref).substr(colon + 1));
      // Numbers already fetched for this list are skipped, so nested lists that cite the same
      // messages do not query them again.
      if (n && !message_sources_.count(*n) && std::find(wanted.begin(), wanted.end(), *n) == wanted.end())
        wanted.push_back(*n);
    }
    if (wanted.size() < 2) return;   // one is read where it is visited
    auto st = view_.con.prepare("SELECT id, source FROM messages WHERE id IN (SELECT value FROM json_each(?))");
    // The ids travel as one JSON array, so a single bound parameter serves a list of any length.
    st.bind(1, ordered_json(wanted).dump());
    // A missing row or a source that is not text is refused like a single read would be.
    for (const auto id : wanted) message_sources_.emplace(id, std::nullopt);
    while (st.step()) {
      const store::Row r = st.row();
      message_sources_[r.get_int("id")] = grants_text(r, "source");
    }
  }

  std::optional<store::Row> row(const char* sql, const std::vector<store::Param>& params) {
    // The key is the address of the SQL text and not its content. Pass string literals only: a
    // temporary string would leave a dangling key.
    auto it = stmts_.find(sql);
    if (it == stmts_.end()) it = stmts_.emplace(sql, view_.con.prepare(sql)).first;
    store::Stmt& st = it->second;
    st.reset();
    st.clear_bindings();
    st.bind_all(params);
    // The row is copied out and the statement reset before returning. Resolving a row often leads
    // to another of the same kind, and that inner call reuses this very statement.
    std::optional<store::Row> out;
    if (st.step()) out = st.row();
    st.reset();
    return out;
  }

  Verdict resolve(const std::string& ref, int depth) {
    // Splits at the first colon only, so the id part may itself contain colons. Text without a
    // colon, such as a bare label, is no citation and is refused.
    const auto colon = ref.find(':');
    if (colon == std::string::npos) return DENY;
    const std::string kind = ref.substr(0, colon);
    const std::string id = ref.substr(colon + 1);

    if (kind == "owner") {
      // An owner citation is grounded by its form alone, with no row to look up. Those starting
      // with chat-local: are the exception and never count as evidence.
      if (id.empty() || id.rfind("chat-local:", 0) == 0) return DENY;
      return Verdict{true, true};
    }
    if (kind == "graph_change") return graph_change(id, depth);
    if (kind == "person_profile") return person_profile(id, depth);

    const auto number = grants_positive(id);
    // Singular and plural names lead to the same rows. A kind outside this list is refused, so a
    // new kind needs an entry here as well as a branch below.
    static const std::set<std::string> NUMERIC = {
        "entity",   "entities",    "message",    "messages", "intake_decisions", "intake_reasoning",
        "memory",   "memory_items", "promise",   "promises", "obligation",       "obligations",
        "event",    "events",      "graph_edge", "graph_edges", "graph_node",    "graph_nodes"};
    if (!NUMERIC.count(kind) || !number) return DENY;
    const std::int64_t n = *number;

    if (kind == "entity" || kind == "entities")
      return row("SELECT 1 FROM entities WHERE id = ?", {n}) ? Verdict{true, true} : DENY;
    if (kind == "message" || kind == "messages") {
      // A prefetched entry without a source stands for a missing row or a source that is not text,
      // and is refused without a second query.
      if (auto it = message_sources_.find(n); it != message_sources_.end())
        return it->second && permitted(*it->second) ? Verdict{true, true} : DENY;
      auto r = row("SELECT source FROM messages WHERE id = ?", {n});
      if (!r) return DENY;
      const auto source = grants_text(*r, "source");
      return source && permitted(*source) ? Verdict{true, true} : DENY;
    }
    // An intake row is never evidence by itself. It must name a source_ref, and that citation has
    // to pass in its place.
    if (kind == "intake_decisions" || kind == "intake_reasoning") {
      auto r = kind == "intake_decisions" ? row("SELECT source, source_ref FROM intake_decisions WHERE id = ?", {n})
                                          : row("SELECT source, source_ref FROM intake_reasoning WHERE id = ?", {n});
      if (!r || !source_test(grants_text(*r, "source"))) return DENY;
      const auto source_ref = grants_text(*r, "source_ref");
      if (!source_ref || source_ref->empty()) return DENY;
      return combine({*source_ref}, depth + 1);
    }
    if (kind == "memory" || kind == "memory_items") return memory(n, depth);
    if (kind == "promise" || kind == "promises") {
      auto r = row("SELECT source, provenance, user_confirmed FROM promises WHERE id = ?", {n});
      if (!r || !source_test(grants_text(*r, "source"))) return DENY;
      auto refs = decoded_refs(grants_text(*r, "provenance"));
      // Undecodable provenance is refused even when the owner confirmed the promise. Confirmation
      // helps only where the list could be read and is empty.
      if (!refs) return DENY;
      return nested(*refs, depth, grants_flag(*r, "user_confirmed"));
    }
    if (kind == "obligation" || kind == "obligations") {
      auto r = row("SELECT source, evidence, user_confirmed FROM obligations WHERE id = ?", {n});
      if (!r || !source_test(grants_text(*r, "source"))) return DENY;
      auto refs = decoded_refs(grants_text(*r, "evidence"));
      if (!refs) return DENY;
      return nested(*refs, depth, grants_flag(*r, "user_confirmed"));
    }
    if (kind == "event" || kind == "events") {
      auto r = row("SELECT source, payload FROM events WHERE id = ?", {n});
      if (!r) return DENY;
      const auto source = grants_text(*r, "source");
      if (!source || !permitted(*source)) return DENY;
      auto refs = _event_evidence_refs(*source, grants_object(grants_text(*r, "payload")));
      if (!refs) return DENY;
      // An event with no citations passes, because the permission of its source was checked just
      // above. Any citation it does carry must still pass.
      return nested(*refs, depth, true);
    }
    if (kind == "graph_edge" || kind == "graph_edges") {
      auto r = row("SELECT src_id, dst_id, props, evidence FROM graph_edges WHERE id = ?", {n});
      if (!r) return DENY;
      const ordered_json props = grants_object(grants_text(*r, "props"));
      // Missing or malformed props are refused, since the edge's source could not be checked
      // without them.
      if (!props.is_object()) return DENY;
      if (!props_source_ok(props)) return DENY;
      auto refs = decoded_refs(grants_text(*r, "evidence"));
      if (!refs) return DENY;
      if (auto it = props.find("source_ref"); it != props.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        refs->push_back(it->get<std::string>());
      // Both end nodes are always added, so an edge is usable only if its nodes are. The list can
      // therefore never be empty, and combine is called directly.
      refs->push_back("graph_node:" + std::to_string(r->get_int("src_id")));
      refs->push_back("graph_node:" + std::to_string(r->get_int("dst_id")));
      return combine(*refs, depth + 1);
    }
    return graph_node(n, depth);
  }

  // The source test over a props object; a source that is not text is unreadable.
  bool props_source_ok(const ordered_json& props) {
    auto it = props.find("source");
    if (it == props.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    return source_test(it->get<std::string>());
  }

  // The id has the form node@instant, optionally followed by # and a number: 12@instant#3 resolves
  // as graph_node:12. The instant and the number are checked for their form only; whether the
  // change exists is not looked up.
  Verdict graph_change(const std::string& id, int depth) {
    const auto at = id.find('@');
    if (at == std::string::npos) return DENY;
    const auto node = grants_positive(std::string_view(id).substr(0, at));
    std::string instant = id.substr(at + 1);
    const auto hash = instant.find('#');
    if (hash != std::string::npos) {
      if (!grants_positive(std::string_view(instant).substr(hash + 1))) return DENY;
      instant.resize(hash);
    }
    if (!node || !util::parse_iso_instant(instant, false)) return DENY;
    return combine({"graph_node:" + std::to_string(*node)}, depth + 1);
  }

  Verdict person_profile(const std::string& key, int depth) {
    if (key.empty()) return DENY;
    auto r = row("SELECT evidence, user_confirmed FROM person_profile WHERE key = ?", {key});
    if (!r) return DENY;
    auto refs = decoded_refs(grants_text(*r, "evidence"));
    if (!refs) return DENY;
    return nested(*refs, depth, grants_flag(*r, "user_confirmed"));
  }

  Verdict memory(std::int64_t n, int depth) {
    std::optional<memory::MemoryRow> read;
    // Only the memory handed to allowed_row() is taken from the held row. Other memories met on
    // the way are read from the database.
    if (!held_row_ || held_row_->id != n) {
      auto r = row("SELECT id, key, kind, value, confidence, user_confirmed, evidence, source_ref, valid_from,"
                   " valid_until, status, created_at, updated_at FROM memory_items WHERE id = ?",
                   {n});
      if (!r) return DENY;
      read = memory::row_from(*r);
    }
    const memory::MemoryRow& m = read ? *read : *held_row_;
    // The next four tests refuse a memory regardless of its evidence or confirmation: by kind, by
    // a chat-local owner origin, by no longer being current on the clock, and by lost support.
    if (m.kind == "playbook_owner" || m.kind == "playbook_suggestion") return DENY;
    if (m.source_ref.rfind("owner:chat-local:", 0) == 0) return DENY;
    if (!memory::current(m, &clock_)) return DENY;
    if (!supported(n)) return DENY;
    // Evidence that is not text (NULL, a number) is row_from's text of it, which no list parses from.
    auto refs = decoded_refs(m.evidence_null ? std::nullopt : std::optional<std::string>(m.evidence));
    if (!refs) return DENY;
    if (!m.source_ref.empty()) refs->push_back(m.source_ref);
    // Confirmation carries the memory only if evidence and source_ref are both empty. With
    // source_ref message:4 the list has one entry, and that message decides.
    return nested(*refs, depth, m.confirmed());
  }

  bool supported(std::int64_t n) {
    // Without held data the memory module answers for the one row. With it, support rows decide
    // first if they give an answer; otherwise the memory fails only when a tainted note names it.
    if (!support_) return memory::supported(view_.con, n);
    if (support_->with_rows.count(n))
      if (const auto held = memory::memory_formation::support_rows_hold(view_.con, n)) return *held;
    if (!support_->outbox) return true;
    const std::string ref = "memory:" + std::to_string(n);
    // A result may hold the citation bare or as a JSON string, so memory:12 is looked up both
    // without and with quotation marks.
    return !support_->tainted_results.count(ref) && !support_->tainted_results.count("\"" + ref + "\"");
  }

  Verdict graph_node(std::int64_t n, int depth) {
    auto r = row("SELECT type, props, evidence, user_confirmed FROM graph_nodes WHERE id = ?", {n});
    if (!r) return DENY;
    const ordered_json props = grants_object(grants_text(*r, "props"));
    if (!props.is_object()) return DENY;
    if (!props_source_ok(props)) return DENY;
    auto refs = decoded_refs(grants_text(*r, "evidence"));
    if (!refs) return DENY;
    const bool confirmed = grants_flag(*r, "user_confirmed");
    if (r->get_text("type") == "goal") {
      std::optional<std::string> marker;
      // A goal whose _model has id 7 may list goals:7, which points back at itself. That kind is
      // not resolvable, so leaving it in the list would refuse the goal.
      if (auto m = props.find("_model"); m != props.end() && m->is_object()) {
        if (auto id = m->find("id"); id != m->end() && (id->is_number_integer() || id->is_string()))
          marker = "goals:" + (id->is_string() ? id->get<std::string>() : std::to_string(id->get<std::int64_t>()));
      }
      std::vector<std::string> kept;
      for (auto& ref : *refs) {
        if (marker && ref == *marker) continue;
        // These two labels have no colon and would fail as citations. They are dropped only on a
        // confirmed goal, where an emptied list passes by confirmation; on an unconfirmed goal
        // they stay and cause a refusal.
        if (confirmed && (ref == "direct_owner_input" || ref == "owner_input")) continue;
        kept.push_back(std::move(ref));
      }
      *refs = std::move(kept);
    }
    if (auto it = props.find("source_ref"); it != props.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      refs->push_back(it->get<std::string>());
    return nested(*refs, depth, confirmed);
  }

  const SourceView& view_;
  const std::optional<std::string>& module_;
  util::Instant now_;
  const util::Clock& clock_;
  std::unordered_set<std::string> in_progress_;
  std::unordered_map<std::string, Verdict> done_;
  std::unordered_map<std::string, bool> permitted_;
  std::unordered_map<std::int64_t, std::optional<std::string>> message_sources_;   // id -> text source, if any
  std::map<const char*, store::Stmt> stmts_;
  int visits_ = 0;
  const memory::MemoryRow* held_row_ = nullptr;
  struct HeldSupport {
    std::unordered_set<std::int64_t> with_rows;   // memories with support rows
    bool outbox = false;
    std::unordered_set<std::string> tainted_results;
  };
  std::optional<HeldSupport> support_;
};

namespace {

// A missing table gives an empty array, the same as a table without rows. Values are stored by
// position, so the column order in the SQL is part of the signature.
ordered_json signature_rows(store::Db& con, std::string_view table, std::string_view sql) {
  auto out = ordered_json::array();
  if (!con.has_table(table)) return out;
  for (const auto& row : con.query(sql)) {
    auto item = ordered_json::array();
    for (std::size_t i = 0; i < row.size(); ++i) item.push_back(store::value_json(row[i]));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

const GrantReader& ordinary_grants() {
  static const OrdinaryGrants g;
  return g;
}

const GrantReader& proactive_grants() {
  static const ProactiveGrants g;
  return g;
}

bool remote_allowed(const ordered_json& cfg) {
  if (!llm::inference::remote(cfg) || !llm::inference::consent(cfg)) return false;
  // A failure while reading the model settings counts as not allowed, so callers need not catch
  // it.
  try {
    const ordered_json seat = llm::inference::model(cfg);
    return seat.is_object() && !seat.empty();
  } catch (const std::exception&) {
    return false;
  }
}

// Two gates must both open. The owner's grant needs collect and derive together, or the source's
// default where no row exists; then the module scope must read the source, or the named module
// must be among its readers.
bool source_permitted(const SourceView& view, std::string_view source, const std::optional<std::string>& module) {
  const auto flags = view.grants.flags(view.con, source);
  const bool granted = flags ? (flags->first && flags->second) : accounts::default_for(source);
  if (!granted) return false;
  if (!module) return modules::scope::reads_source(view.con, std::string(source));
  const auto reading = modules::scope::modules_for_source(view.con, std::string(source));
  return std::find(reading.begin(), reading.end(), *module) != reading.end();
}

bool refs_allowed(const SourceView& view, const std::vector<std::string>& refs, const std::optional<std::string>& module,
                   const util::Clock* clock) {
  Resolver resolver(view, module, util::clock_or_system(clock));
  return resolver.allowed(refs);
}

// The module is a copy owned here, and it is declared before the resolver because the resolver
// keeps a reference to it. The view is not copied, so the caller's view must outlive the check.
struct RefsCheck::Impl {
  Impl(const SourceView& view, std::optional<std::string> m, const util::Clock* clock)
      : module(std::move(m)), resolver(view, module, util::clock_or_system(clock)) {}
  std::optional<std::string> module;
  Resolver resolver;
};

RefsCheck::RefsCheck(const SourceView& view, const std::optional<std::string>& module, const util::Clock* clock)
    : impl_(std::make_unique<Impl>(view, module, clock)) {}
// Defined here because the implementation type is complete only in this place, which destroying
// the unique_ptr requires.
RefsCheck::~RefsCheck() = default;
bool RefsCheck::allowed(const std::vector<std::string>& refs) { return impl_->resolver.allowed(refs); }

bool refs_allowed(const SourceView& view, const ordered_json& refs, const std::optional<std::string>& module,
                   const util::Clock* clock) {
  auto list = grants_list_of_strings(refs);
  // Anything but an array of texts is refused before a resolver is built.
  if (!list) return false;
  return refs_allowed(view, *list, module, clock);
}

MemoryChecks memory_checks() {
  MemoryChecks c;
  c.citation = [](store::Db& con, const util::Clock& clock, const memory::MemoryRow& row,
                  const std::optional<std::string>& module) {
    return refs_allowed(ordinary_view(con), std::vector<std::string>{"memory:" + std::to_string(row.id)}, module,
                         &clock);
  };
  c.citation_batch = [](store::Db& con, const util::Clock& clock, const std::optional<std::string>& module) {
    // The ranking's rows and checks share one snapshot: each row is judged
    // on what the ranking read, and support is read once for all of them.
    struct Held {
      Held(store::Db& con, const std::optional<std::string>& m, const util::Clock& clock)
          : view(ordinary_view(con)), module(m), resolver(view, module, clock) {}
      // The order of these members matters: the resolver refers to the view and the module, so
      // both must be built before it and destroyed after it.
      SourceView view;
      std::optional<std::string> module;
      Resolver resolver;
    };
    // Shared ownership lets the returned function be copied while all copies use the same caches.
    // The connection and the clock are not owned and must outlive it.
    auto held = std::make_shared<Held>(con, module, clock);
    held->resolver.hold_support();
    // Only the row is used. The connection, clock and module passed here are ignored in favour of
    // those the batch was made with, so a batch must not be reused for another module.
    return [held](store::Db&, const util::Clock&, const memory::MemoryRow& row, const std::optional<std::string>&) {
      return held->resolver.allowed_row(row);
    };
  };
  c.refs_allowed = [](store::Db& con, const util::Clock& clock, const std::vector<std::string>& refs,
                      const std::optional<std::string>& module) {
    return refs_allowed(ordinary_view(con), refs, module, &clock);
  };
  return c;
}

bool graph_node_allowed(const SourceView& view, std::int64_t node_id, const util::Clock* clock) {
  auto r = view.con.query_one("SELECT type, props, evidence, user_confirmed FROM graph_nodes WHERE id = ?", {node_id});
  if (!r) return false;
  const ordered_json props = grants_object(grants_text(*r, "props"));
  if (props.is_object()) {
    if (auto it = props.find("source"); it != props.end() && it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      if (!s.empty() && s != "owner" && !source_permitted(view, s)) return false;
    }
  }
  const std::string type = r->get_text("type");
  // Goals go through the resolver, whose goal branch removes the self-citation and the owner
  // labels before judging the rest.
  if (type == "goal") return refs_allowed(view, std::vector<std::string>{"graph_node:" + std::to_string(node_id)}, std::nullopt, clock);
  auto refs = decoded_refs(grants_text(*r, "evidence"));
  if (!refs) return false;
  std::vector<std::string> list;
  for (const auto& ref : *refs) grants_add_unique(list, ref);
  if (props.is_object()) {
    if (auto it = props.find("source_ref"); it != props.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      grants_add_unique(list, it->get<std::string>());
  }
  // With nothing cited, places and people pass even when unconfirmed. The resolver is stricter:
  // there an uncited node needs confirmation whatever its type.
  if (list.empty()) return grants_flag(*r, "user_confirmed") || type == "place" || type == "person";
  return refs_allowed(view, list, std::nullopt, clock);
}

bool graph_fact_allowed(const SourceView& view, const graph::utility::GraphFact& fact, const util::Clock* clock) {
  // A step without evidence is not refused here; it then rests on the checks of its two end nodes
  // below.
  for (const auto& step : fact.path)
    if (!step.evidence.empty() && !refs_allowed(view, step.evidence, std::nullopt, clock)) return false;
  std::set<std::int64_t> checked;
  auto node_ok = [&](std::int64_t id) {
    // A repeated node can answer true because the first failure has already ended the function.
    // Nodes shared by neighbouring steps are thus judged once.
    if (!checked.insert(id).second) return true;
    return graph_node_allowed(view, id, clock);
  };
  if (!node_ok(fact.anchor_id) || !node_ok(fact.node_id)) return false;
  for (const auto& step : fact.path)
    if (!node_ok(step.src_id) || !node_ok(step.dst_id)) return false;
  return true;
}

// None means the payload cannot be trusted to name its evidence, and the event is refused. An
// empty list means nothing is cited, and the event rests on its source's permission.
std::optional<std::vector<std::string>> _event_evidence_refs(std::string_view source, const ordered_json& payload) {
  if (!payload.is_object()) return std::nullopt;
  std::vector<std::string> out;
  auto text = [&](const char* key) -> std::string {
    auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto it = payload.find("provenance"); it != payload.end()) {
    if (it->is_string()) {
      const std::string label = it->get<std::string>();
      const std::string provider = text("provider");
      bool identity = false;
      // A calendar event may carry a provider label where citations are expected. With provenance
      // google, provider google and both record fields filled, the label is left out and the list
      // can stay empty.
      if (source == "calendar" && !text("source_record_id").empty() && !text("calendar").empty()) {
        if (label == "google" || label == "mac" || label == "microsoft") identity = provider == label;
        else if (label == "caldav") {
          auto p = payload.find("provider");
          // For caldav the provider must be absent, null or empty, as this label is not repeated
          // there.
          identity = p == payload.end() || p->is_null() || (p->is_string() && p->get_ref<const std::string&>().empty());
        }
      }
      // A label that does not match stays in the list. Having no colon, a bare one such as google
      // is then refused by the resolver.
      if (!identity) out.push_back(label);
    } else if (it->is_array()) {
      auto list = grants_list_of_strings(*it);
      if (!list) return std::nullopt;
      out = std::move(*list);
    } else {
      return std::nullopt;
    }
  }
  if (auto it = payload.find("source_ref"); it != payload.end()) {
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    out.push_back(it->get<std::string>());
  }
  return out;
}

// Gathers citations from the node, its care record and its latest responsibilities. If a later
// source is unreadable the whole result is emptied instead of shortened, and refs_allowed refuses
// an empty list, so a gap cannot pass as full evidence.
std::vector<std::string> thread_provenance(store::Db& con, std::int64_t node_id) {
  auto node = con.query_one("SELECT props, evidence FROM graph_nodes WHERE id = ?", {node_id});
  if (!node) return {};
  std::vector<std::string> out;
  auto add_all = [&](const ordered_json& list) {
    for (const auto& item : list)
      if (item.is_string()) grants_add_unique(out, item.get<std::string>());
  };
  const ordered_json evidence = grants_object(grants_text(*node, "evidence"));
  if (evidence.is_array()) add_all(evidence);
  const ordered_json props = grants_object(grants_text(*node, "props"));
  if (props.is_object())
    if (auto it = props.find("source_ref"); it != props.end() && it->is_string()) grants_add_unique(out, it->get<std::string>());
  if (con.has_table("thread_care")) {
    if (auto care = con.query_one("SELECT evidence_json FROM thread_care WHERE node_id = ?", {node_id})) {
      const ordered_json list = grants_object(grants_text(*care, "evidence_json"));
      if (!list.is_array()) return {};
      add_all(list);
    }
  }
  for (const auto& r : con.query("SELECT evidence FROM responsibilities WHERE source_node_id = ?"
                                 " ORDER BY updated_at DESC, id DESC LIMIT ?",
                                 {node_id, THREAD_PROVENANCE_CASES})) {
    const auto text = grants_text(r, "evidence");
    if (!text) return {};
    const ordered_json list = grants_object(text);
    // Parsing turns malformed text into null, so the text itself is compared to tell it from a
    // stored null. The stored null adds nothing, while malformed text empties the result.
    if (list.is_discarded() || (list.is_null() && *text != "null")) return {};
    if (list.is_array()) add_all(list);
  }
  return out;
}

// Strict parsing, all or nothing: absent text, malformed JSON, a value that is no array and an
// item that is no text all give none. The text [] gives an empty list.
std::optional<std::vector<std::string>> decoded_refs(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = util::try_parse_strict_json(*text);
  if (!v) return std::nullopt;
  return grants_list_of_strings(*v);
}

std::optional<std::vector<std::string>> decoded_refs(const ordered_json& value) {
  // A JSON string is taken as an encoded list and not as one citation, so the string memory:3
  // gives none while the array holding it gives one entry.
  if (value.is_string()) return decoded_refs(std::optional<std::string>(value.get<std::string>()));
  return grants_list_of_strings(value);
}

std::string permission_signature(store::Db& con, const nlohmann::ordered_json& cfg) {
  // Both keys start as null, so a missing setting and an explicit null give the same signature.
  ordered_json inference = {{"mode", nullptr}, {"private_text_consent", nullptr}};
  if (cfg.is_object()) {
    auto it = cfg.find("inference");
    if (it != cfg.end() && it->is_object()) {
      for (const char* key : {"mode", "private_text_consent"}) {
        auto v = it->find(key);
        if (v != it->end()) inference[key] = *v;
      }
    }
  }
  // The queries are ordered so that equal permissions always give equal text and thus an equal
  // hash. Changing the shape of this document changes every signature, and records compared
  // against an older one would no longer match.
  const ordered_json doc = {
      {"inference", inference},
      {"sources", signature_rows(con, "source_permissions",
                                 "SELECT source, collect, derive, proactive FROM source_permissions ORDER BY source")},
      {"modules", signature_rows(con, "advocate_modules", "SELECT id, enabled FROM advocate_modules ORDER BY id")},
      {"bindings", signature_rows(con, "module_sources",
                                  "SELECT module, source, enabled FROM module_sources ORDER BY module, source")}};
  return util::sha256_hex(agent_runtime::canonical_text(doc));
}

}  // namespace kavio::chat::grants
