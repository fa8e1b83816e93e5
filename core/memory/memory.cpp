/*
 * Stores memories as rows of the memory_items collection and decides which of them a reader may
 * see. Writes scrub key and value first; reads turn rows into MemoryRow, class them by where they
 * came from and fold rows with the same normalized key and category together. Two readers build on
 * this: active_memories walks an ordered query and stops at a limit, while ranked weighs all
 * active rows and applies the installed citation check. Rejected rows stay in the ledger as
 * tombstones that both readers consult. Inside a display scope, ranked can reuse the active rows
 * of an earlier call while their stamp still matches.
 */
#include "memory/memory.hpp"
#include "memory/memory_formation.hpp"
#include "memory/preferences.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <tuple>
#include <unordered_set>

#include <sqlite3.h>

#include "graph/knowledge.hpp"
#include "privacy/checked_slot.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/read_snapshot.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/seams.hpp"
#include "util/text.hpp"

namespace kavio::memory {

using nlohmann::ordered_json;

// A condition to embed in a query over chat_turns, since it refers to that table's id from inside
// the subquery. One matching protected-window entry is enough to exclude the turn; entries whose
// value is not valid JSON exclude nothing.
const char* const SHAREABLE_CHAT_TURN =
    "NOT EXISTS (SELECT 1 FROM sys_kv WHERE sys_kv.key LIKE 'memory.protected-window:%' "
    "AND json_valid(sys_kv.value) AND json_extract(sys_kv.value, '$.turn_id') = chat_turns.id)";

namespace {

// row_from looks columns up by name, so their order is free, but a column left out here turns
// silently into a default value. build_active_read_sql lists the same names and has to stay in
// step.
constexpr const char* COLUMNS =
    "id, created_at, updated_at, key, kind, value, confidence, user_confirmed, evidence, source_ref, "
    "valid_from, valid_until, status";

// NULL and blobs both come out as empty text, so a caller that must tell NULL from an empty string
// has to test for it first, as from() and until() do.
std::string text_of(const store::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return util::float_repr(*d);
  return "";
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Folds A to Z only; other bytes must match exactly, so the result does not depend on the locale.
bool starts_with_ascii_nocase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char a = s[i], b = p[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

bool blank(std::string_view s) { return privacy::strip(s).empty(); }

// Parsed evidence list, none when the text is not a JSON array.
std::optional<ordered_json> evidence_list(const std::string& text) {
  // The false argument makes bad JSON come back as a discarded value instead of an exception, so
  // one malformed evidence text cannot abort a whole read.
  ordered_json v = ordered_json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return std::nullopt;
  return v;
}

// The clause is pasted into the SQL as it stands, so values belong in params and not in the text.
std::vector<MemoryRow> read_rows(store::Db& con, const std::string& where_and_order,
                                 const std::vector<store::Param>& params = {}) {
  auto reader = graph::select(con, "memory_items",
                              std::string("SELECT ") + COLUMNS + " FROM memory_items " + where_and_order, params);
  std::vector<MemoryRow> out;
  for (const auto& r : reader.fetchall()) out.push_back(row_from(r));
  return out;
}

// The memory_items view's columns and trust rank spelled over graph_nodes
// itself, exactly as idx_graph_nodes_memory_rank (migration 0580) has them:
// SQLite matches an index expression only when the query writes the same
// expression over the table, never over a view's columns. The rank is
// trust_rank(trust(row)); MemoryTrustRankMatchesTheLedger keeps them equal.
constexpr const char* MEMORY_RANK_SQL =
    "(CASE"
    " WHEN substr(json_extract(props, '$._model.source_ref'), 1, 10) = 'assistant:'"
    " OR json_extract(props, '$._model.kind') IN ('estimate', 'recommendation') THEN 0"
    " WHEN json_extract(props, '$._model.user_confirmed') = 1 THEN 4"
    " WHEN json_extract(props, '$._model.kind') IN ('inferred', 'observed_pattern', 'observed_duration') THEN 3"
    " WHEN substr(json_extract(props, '$._model.source_ref'), 1, 8) = 'message:'"
    " OR substr(json_extract(props, '$._model.source_ref'), 1, 9) = 'messages:' THEN 2"
    " ELSE 1"
    " END)";

// The name goes into the SQL unescaped, so pass fixed field names only. The spelling also has to
// stay the same as in the index expression, or SQLite stops using the index.
std::string memory_field(std::string_view name) {
  return "json_extract(props, '$._model." + std::string(name) + "')";
}

// Ids named by the result of a tainted memory.note action: such a note must
// carry support rows, so without them its memory is unsupported.
std::unordered_set<std::int64_t> tainted_note_targets(store::Db& con) {
  std::unordered_set<std::int64_t> ids;
  if (!con.has_table("action_outbox")) return ids;
  for (const auto& r : con.query(
           "SELECT result FROM action_outbox WHERE action_type = 'memory.note' AND tainted = 1 AND result IS NOT NULL")) {
    std::string res = text_of(r[0]);
    // The result may be bare or quoted: both memory:42 and "memory:42" lead to id 42.
    if (res.size() >= 2 && res.front() == '"') {   // stored as a JSON string
      ordered_json v = ordered_json::parse(res, nullptr, false);
      if (v.is_string()) res = v.get<std::string>();
    }
    if (!starts_with(res, "memory:")) continue;
    const std::string digits = res.substr(7);
    // Any number of up to 18 digits fits a 64-bit integer, so std::stoll below cannot throw for
    // overflow; longer ids are passed over.
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    ids.insert(std::stoll(digits));
  }
  return ids;
}

// Support rows decide when there are any; else a tainted note's target is
// unsupported (the set is read once per reader).
bool supported_by(store::Db& con, const std::unordered_set<std::int64_t>& tainted, std::int64_t id) {
  if (const auto held = memory_formation::support_rows_hold(con, id)) return *held;
  return !tainted.count(id);
}

// Active rows as active_memories takes them: trust rank, then confirmed,
// newest, highest id; the same rows the view's ORDER BY user_confirmed,
// updated_at, id gives, stably sorted by rank.
std::string build_active_read_sql(bool exclude_preferences) {
  std::string sql = "SELECT ";
  const char* names[] = {"id", "created_at", "updated_at", "key", "kind", "value", "confidence",
                         "user_confirmed", "evidence", "source_ref", "valid_from", "valid_until", "status"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (i) sql += ", ";
    sql += memory_field(names[i]) + " AS " + names[i];
  }
  const std::string kind = memory_field("kind"), confirmed = memory_field("user_confirmed");
  sql += " FROM graph_nodes WHERE type = 'claim' AND " + memory_field("collection") + " = 'memory_items' AND " +
         memory_field("status") + " = 'active' AND " + kind + " NOT IN ('playbook_owner', 'playbook_suggestion')";
  // Leaves out confirmed preferences only; a preference marked unconfirmed still comes through as
  // an ordinary row. context_lines asks for this because it takes its preference lines from the
  // preferences module.
  if (exclude_preferences) sql += " AND NOT (" + kind + " = 'preference' AND " + confirmed + " = 1)";
  // The order carries meaning for active_memories: the first acceptable row of a key wins, so
  // stronger classes have to arrive before weaker ones.
  sql += std::string(" ORDER BY ") + MEMORY_RANK_SQL + " DESC, " + confirmed + " DESC, " + memory_field("updated_at") +
         " DESC, " + memory_field("id") + " DESC";
  return sql;
}

}  // namespace

// The text is fixed per flag: built once, not at every read.
const std::string& active_read_sql(bool exclude_preferences) {
  static const std::string texts[2] = {build_active_read_sql(false), build_active_read_sql(true)};
  return texts[exclude_preferences ? 1 : 0];
}

// SQLite may hand back the number as an integer or a real, so both are accepted; NULL or text
// counts as 0.0.
double MemoryRow::confidence_value() const {
  if (const auto* d = std::get_if<double>(&confidence)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&confidence)) return static_cast<double>(*i);
  return 0.0;
}

// Exactly 1 confirms a row. NULL, text and other numbers do not, which agrees with the "= 1" test
// in MEMORY_RANK_SQL.
bool MemoryRow::confirmed() const {
  if (const auto* i = std::get_if<std::int64_t>(&user_confirmed)) return *i == 1;
  if (const auto* d = std::get_if<double>(&user_confirmed)) return *d == 1.0;
  return false;
}

// None stands for NULL alone; an empty stored text comes back as an empty string. current() and
// window_text() treat both as an open bound.
std::optional<std::string> MemoryRow::from() const {
  if (std::holds_alternative<std::nullptr_t>(valid_from)) return std::nullopt;
  return text_of(valid_from);
}

std::optional<std::string> MemoryRow::until() const {
  if (std::holds_alternative<std::nullptr_t>(valid_until)) return std::nullopt;
  return text_of(valid_until);
}

// Columns the query did not select are tolerated and leave the field empty or at its default, so
// the same function serves narrower queries too.
MemoryRow row_from(const store::Row& r) {
  MemoryRow m;
  auto text = [&](const char* name) { return r.has(name) ? text_of(r[name]) : std::string(); };
  if (r.has("id")) {
    if (const auto* i = std::get_if<std::int64_t>(&r["id"])) m.id = *i;
  }
  m.created_at = text("created_at");
  m.updated_at = text("updated_at");
  m.key = text("key");
  m.kind = text("kind");
  m.value = text("value");
  if (r.has("confidence")) m.confidence = r["confidence"];
  if (r.has("user_confirmed")) m.user_confirmed = r["user_confirmed"];
  // evidence is normalized to an empty list for NULL, so this flag is what still tells a missing
  // list from a stored empty one.
  m.evidence_null = !r.has("evidence") || r.is_null("evidence");
  m.evidence = m.evidence_null ? "[]" : text_of(r["evidence"]);
  m.source_ref = text("source_ref");
  if (r.has("valid_from")) m.valid_from = r["valid_from"];
  if (r.has("valid_until")) m.valid_until = r["valid_until"];
  m.status = text("status");
  return m;
}

// ---------------------------------------------------------------- writes

std::int64_t remember(store::Db& con, const util::Clock& clock, const RememberArgs& a) {
  // Thrown before anything is scrubbed or written, so a refused memory leaves no trace. Whitespace
  // alone counts as blank.
  if (blank(a.key) || blank(a.value)) throw util::ValueError("memory needs both key and value");
  const std::string now = util::iso_utc(clock.now());
  ordered_json evidence = ordered_json::array();
  for (const auto& e : a.evidence) evidence.push_back(e);
  // Scrubbed once and used for both the stored key and the match below; matching on the raw key
  // would miss rows whose key was changed by scrubbing.
  const std::string key = privacy::scrub(con, a.key, false);
  ordered_json values = ordered_json::object();
  values["created_at"] = now;
  values["updated_at"] = now;
  values["key"] = key;
  values["kind"] = a.kind;
  values["value"] = privacy::scrub(con, a.value, false);
  values["confidence"] = a.confidence;
  values["user_confirmed"] = a.user_confirmed ? 1 : 0;
  values["evidence"] = util::readable_json(evidence);
  values["source_ref"] = a.source_ref;
  values["valid_from"] = a.valid_from ? ordered_json(*a.valid_from) : ordered_json(nullptr);
  values["valid_until"] = a.valid_until ? ordered_json(*a.valid_until) : ordered_json(nullptr);
  values["status"] = "active";

  graph::RecordKey id;
  // Without a start bound each call inserts a new row, even when key and value repeat, and the
  // readers fold the duplicates. With one, put gets key, source_ref and valid_from as the match
  // that identifies the row.
  if (!a.valid_from) {
    id = graph::insert(con, "memory_items", values);
  } else {
    ordered_json match = ordered_json::object();
    match["key"] = key;
    match["source_ref"] = a.source_ref;
    match["valid_from"] = *a.valid_from;
    id = graph::put(con, "memory_items", values, &match);
  }
  // With commit off, the write stays in the caller's transaction and is kept or rolled back
  // together with the caller's other work.
  if (a.commit) con.commit();
  return std::get<std::int64_t>(id);
}

// Changes the status and keeps the row, because forgotten_keys later needs the rejected ones. The
// commit at the end runs even when no row was found, so it also commits whatever the caller had
// pending on this connection.
bool retire(store::Db& con, const util::Clock& clock, std::int64_t memory_id, const std::string& status) {
  if (status != "expired" && status != "rejected" && status != "superseded")
    throw util::ValueError("invalid memory retirement status");
  auto found = graph::select(con, "memory_items", "SELECT id FROM memory_items WHERE id = ? AND status = 'active'",
                             {memory_id})
                   .fetchone();
  if (found) {
    ordered_json values = ordered_json::object();
    values["status"] = status;
    values["updated_at"] = util::iso_utc(clock.now());
    graph::update(con, "memory_items", graph::RecordKey(memory_id), values);
  }
  con.commit();
  return found.has_value();
}

// ---------------------------------------------------------------- classes

std::string trust(const MemoryRow& r) {
  // The order of these tests is the rule: assistant output is recognized before confirmation, so a
  // confirmed row with an assistant: source still ranks 0, while a confirmed row from a message
  // becomes owner. MEMORY_RANK_SQL tests in the same order and must change together with this.
  if (starts_with(r.source_ref, "assistant:") || r.kind == "estimate" || r.kind == "recommendation")
    return "assistant_output";
  if (r.confirmed()) return "owner";
  if (r.kind == "inferred" || r.kind == "observed_pattern" || r.kind == "observed_duration") return "inferred";
  if (starts_with(r.source_ref, "message:") || starts_with(r.source_ref, "messages:")) return "outside_text";
  return "unverified";
}

// assistant_output, and any name not listed, falls to 0, the weakest rank.
int trust_rank(const std::string& c) {
  if (c == "owner") return 4;
  if (c == "inferred") return 3;
  if (c == "outside_text") return 2;
  if (c == "unverified") return 1;
  return 0;
}

// Reduces a key to its case-folded words joined by single spaces, so that spellings of one key
// compare equal. "Inferred:Sleep_Hours" folds to "inferred:sleep_hours", loses the prefix and
// becomes "sleep hours", the same as "sleep-hours". A key without letters or digits gives an empty
// identity.
std::string key_identity(std::string_view key) {
  std::string folded = privacy::casefold(key);
  std::string_view k = folded;
  // Tested after folding, so the prefix is dropped whatever its case. An inferred memory thereby
  // competes with a stated one on the same key.
  if (starts_with(k, "inferred:")) k.remove_prefix(9);
  std::string out, run;
  std::size_t i = 0;
  auto flush = [&] {
    if (run.empty()) return;
    if (!out.empty()) out += ' ';
    out += run;
    run.clear();
  };
  while (i < k.size()) {
    const std::size_t start = i;
    // next_cp moves i past one code point, so the bytes from start to i are that whole character
    // and multi-byte letters are never split.
    const char32_t cp = privacy::next_cp(k, i);
    if (cp != U'_' && privacy::is_letter_or_digit(cp)) run.append(k.substr(start, i - start));
    else flush();
  }
  flush();
  return out;
}

// The two duration kinds keep a category of their own, so an estimated and a reported duration for
// one key can stand beside each other and beside a claim; all other kinds share one slot per key.
std::string category(std::string_view kind) {
  if (kind == "estimated_duration" || kind == "reported_duration") return std::string(kind);
  return "claim";
}

DedupKey dedup_key(const MemoryRow& r) { return {key_identity(r.key), category(r.kind)}; }

// Collects the keys the owner asked to forget. Rejection alone is not enough: the evidence must
// hold a forgotten marker, so a row rejected for another reason does not block later memories on
// its key. With local set, the chat-local marker counts as well.
std::set<DedupKey> forgotten_keys(store::Db& con, bool local) {
  std::set<DedupKey> out;
  for (const auto& r : read_rows(con, "WHERE status = 'rejected'")) {
    auto ev = evidence_list(r.evidence);
    if (!ev) continue;
    for (const auto& e : *ev) {
      if (!e.is_string()) continue;
      const auto& s = e.get_ref<const std::string&>();
      if (starts_with_ascii_nocase(s, "owner:chat-memory-forgotten:") ||
          (local && starts_with_ascii_nocase(s, "owner:chat-local-forgotten:"))) {
        out.insert(dedup_key(r));
        break;
      }
    }
  }
  return out;
}

// A fingerprint of the row's content: a change to any listed field, updated_at included, gives
// another hash. Element order and value types are part of the hashed text, so rearranging the
// array changes every revision. created_at is not covered.
std::string revision(const MemoryRow& r) {
  auto val = [](const store::Value& v) -> ordered_json {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    return nullptr;
  };
  ordered_json arr = ordered_json::array({r.id, r.key, r.value, r.kind, r.status, val(r.confidence),
                                          val(r.user_confirmed), r.source_ref, r.evidence, r.updated_at,
                                          val(r.valid_from), val(r.valid_until)});
  return util::sha256_hex(util::readable_json(arr));
}

// ---------------------------------------------------------------- local chat sources

bool local_only(const MemoryRow& r) { return starts_with(r.source_ref, "owner:chat-local:"); }

// Turn 7 created at T gives owner:chat-local:7@T# followed by the 64 hex digits of the question's
// hash. chat_source takes this format apart and must change with it.
std::string chat_source_ref(std::int64_t turn_id, std::string_view created_at, std::string_view question) {
  return "owner:chat-local:" + std::to_string(turn_id) + "@" + std::string(created_at) + "#" +
         util::sha256_hex(question);
}

// Resolves a reference to its chat turn, or to none if it is malformed or no longer describes the
// stored turn. The syntax is checked in full before the database is touched.
std::optional<ChatTurn> chat_source(store::Db& con, std::string_view ref) {
  constexpr std::string_view prefix = "owner:chat-local:";
  if (!starts_with(ref, prefix)) return std::nullopt;
  std::string_view rest = ref.substr(prefix.size());
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  // Refusing a leading zero leaves each turn one valid spelling and rules out id 0.
  if (n == 0 || n > 19 || rest[0] == '0' || n >= rest.size() || rest[n] != '@') return std::nullopt;
  const std::string digits(rest.substr(0, n));
  // Both texts have 19 digits, so comparing them as strings orders them as numbers; this keeps
  // std::stoll in range.
  if (n == 19 && digits > "9223372036854775807") return std::nullopt;
  const std::int64_t id = std::stoll(digits);
  std::string_view tail = rest.substr(n + 1);
  const std::size_t hash = tail.find('#');
  if (hash == std::string_view::npos || hash == 0 || tail.size() - hash - 1 != 64) return std::nullopt;
  for (char c : tail.substr(hash + 1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  if (!con.has_table("chat_turns")) return std::nullopt;
  auto row = con.query_one("SELECT id, created_at, question FROM chat_turns WHERE id = ?", {id});
  if (!row) return std::nullopt;
  ChatTurn t{id, text_of((*row)["created_at"]), text_of((*row)["question"])};
  // Rebuilding the reference from the stored row compares time and question hash at once, so a
  // turn edited since, or an id now used by another turn, no longer resolves.
  if (chat_source_ref(t.id, t.created_at, t.question) != ref) return std::nullopt;
  return t;
}

// The value must be the question itself, scrubbed and trimmed as a whole; a summary or an excerpt
// of it does not match.
bool local_source_matches(store::Db& con, const MemoryRow& r) {
  auto turn = chat_source(con, r.source_ref);
  if (!turn) return false;
  return r.value == privacy::strip(privacy::scrub(con, turn->question, false));
}

std::string chat_semantic_ref(std::string_view source_ref) {
  return "owner:chat-local-semantic-v1:" + util::sha256_hex(source_ref);
}

// The marker is derived from this row's own source_ref, so one copied from a memory with a
// different source does not verify it.
bool chat_semantic_verified(const MemoryRow& r) {
  auto ev = evidence_list(r.evidence);
  if (!ev) return false;
  const std::string marker = chat_semantic_ref(r.source_ref);
  return std::any_of(ev->begin(), ev->end(), [&](const ordered_json& e) { return e.is_string() && e == marker; });
}

bool supported(store::Db& con, std::int64_t memory_id) { return memory_formation::supported(con, memory_id); }

// ---------------------------------------------------------------- readers

bool current(const MemoryRow& r, const util::Clock* clock) {
  // A null clock skips the time window and leaves the status as the only test.
  if (r.status != "active") return false;
  if (!clock) return true;
  const util::Instant now = clock->now();
  auto bound = [](const std::optional<std::string>& t, std::optional<util::Instant>& out) {
    // A missing or empty bound is open, but one that cannot be parsed makes the row not current,
    // so a damaged date never widens the window.
    if (!t || t->empty()) return true;
    out = util::parse_iso_instant(*t, false);
    return out.has_value();
  };
  std::optional<util::Instant> start, end;
  if (!bound(r.from(), start) || !bound(r.until(), end)) return false;
  // The start is inclusive and the end exclusive: a memory valid from 10:00 until 12:00 holds at
  // 10:00 and no longer at 12:00, so adjoining windows do not overlap.
  return (!start || *start <= now) && (!end || now < *end);
}

std::vector<MemoryRow> active_memories(store::Db& con, const util::Clock* clock, int limit, bool exclude_preferences) {
  std::vector<MemoryRow> out;
  if (limit <= 0) return out;
  const auto forgotten = forgotten_keys(con, false);
  const auto tainted = tainted_note_targets(con);
  std::set<DedupKey> taken;
  // Rows arrive strongest class first (the index's order, no sort), so the
  // read stops as soon as `limit` rows are taken.
  auto reader = graph::select(con, "memory_items", active_read_sql(exclude_preferences));
  reader.fetch_while([&](const store::Row& row) {
    MemoryRow r = row_from(row);
    const std::string cls = trust(r);
    DedupKey dk = dedup_key(r);
    if (taken.count(dk)) return true;
    // A forgotten key stays closed to inferred and other weaker rows, yet the owner can bring it
    // back by confirming a memory on it.
    if (forgotten.count(dk) && cls != "owner") return true;
    if (local_only(r) || cls == "assistant_output" || !current(r, clock)) return true;
    if (!r.confirmed() && !supported_by(con, tainted, r.id)) return true;
    // The key is claimed only once a row has passed every test. If the strongest row has expired,
    // a weaker current one on the same key can still take the place.
    taken.insert(std::move(dk));
    out.push_back(std::move(r));
    // False ends the fetch: with a limit of 2 the first row continues and the second stops.
    return static_cast<int>(out.size()) < limit;
  });
  return out;
}

// Carries its own leading space so callers can append it directly. With only an end U the text is
// " (? to U)".
std::string window_text(const MemoryRow& r) {
  const auto f = r.from(), u = r.until();
  const bool has_f = f && !f->empty(), has_u = u && !u->empty();
  if (!has_f && !has_u) return "";
  return " (" + (has_f ? *f : std::string("?")) + " to " + (has_u ? *u : std::string("?")) + ")";
}

std::vector<std::string> context_lines(store::Db& con, const util::Clock& clock, int limit) {
  // Preference lines come first and do not count toward the limit, which bounds the other memories
  // only.
  std::vector<std::string> lines = preferences::context_lines(con, clock);
  for (const auto& r : active_memories(con, &clock, limit, true)) {
    const std::string cls = trust(r);
    std::string conf;
    if (cls == "owner") {
      conf = "confirmed by owner";
    } else {
      std::string name = cls;
      std::replace(name.begin(), name.end(), '_', ' ');
      conf = name + "; conf=" + util::two_decimals(r.confidence_value());
      if (r.kind == "observed_pattern" && !r.confirmed()) {
        auto ev = evidence_list(r.evidence);
        // The count is the length of the evidence list, and 0 if that is not a JSON array. The
        // wording keeps a pattern seen a few times from reading as an established trait.
        conf += "; " + std::to_string(ev ? ev->size() : 0) + " observations in available history, not a general trait";
      }
    }
    lines.push_back("- " + r.key + ": " + r.value + window_text(r) + " [" + r.kind + "; " + conf + "]");
  }
  return lines;
}

namespace {
// A function-local static is built on first use, so a setter that runs during static
// initialization elsewhere finds it ready. The batch slot below works the same way.
CitationCheck& memory_citation_check() {
  static CitationCheck check;
  return check;
}
CitationBatch& memory_citation_batch() {
  static CitationBatch batch;
  return batch;
}

// Chat-local rows are settled here and never reach the citation check: the caller must allow local
// rows, the row must be confirmed or carry its semantic marker, and its turn must still match. For
// other rows an empty check means hidden, so nothing shows before one is installed.
bool visible_by(store::Db& con, const util::Clock& clock, const MemoryRow& r, const std::optional<std::string>& module,
                bool local, const CitationCheck& check) {
  if (!current(r, &clock)) return false;
  if (local_only(r)) {
    if (!local) return false;
    return (r.confirmed() || chat_semantic_verified(r)) && local_source_matches(con, r);
  }
  // Any other row also needs the chat citation check, which resolves its
  // evidence down to sources the module may use.
  return check && check(con, clock, r, module);
}
}  // namespace

bool visible(store::Db& con, const util::Clock& clock, const MemoryRow& r, const std::optional<std::string>& module,
             bool local) {
  return visible_by(con, clock, r, module, local, memory_citation_check());
}

void set_citation_check(CitationCheck check) { memory_citation_check() = std::move(check); }
KAVIO_SEAM("memory.citation_check", memory_citation_check());
// Optional: while no batch is installed, or it returns an empty function, ranked falls back to the
// check set above.
void set_citation_batch(CitationBatch batch) { memory_citation_batch() = std::move(batch); }
KAVIO_SEAM("memory.citation_batch", memory_citation_batch());

namespace {

// What a read of the active rows saw: the graph's revision (its triggers move
// it with every node written, by any connection, and a rollback takes it back
// with the rows) and the schema. Equal stamps mean equal committed rows.
struct ActiveRowsStamp {
  std::string identity;
  std::int64_t revision = -1, schema = -1;
  bool operator==(const ActiveRowsStamp&) const = default;
};

struct KeptActiveRows {
  ActiveRowsStamp stamp;
  std::vector<MemoryRow> rows;
};

// None, for a missing table or row, tells active_rows to read afresh and keep nothing.
std::optional<ActiveRowsStamp> active_rows_stamp(store::Db& con) {
  if (!con.has_table("graph_revision")) return std::nullopt;
  const auto row = con.query_one("SELECT identity, revision FROM graph_revision WHERE id = 1");
  if (!row) return std::nullopt;
  return ActiveRowsStamp{row->get_text("identity"), row->get_int("revision"),
                         con.scalar_int("PRAGMA schema_version").value_or(-1)};
}

// The active rows, newest first. Inside a display scope (a job's whole run) a
// read is kept and reused while its stamp holds: a planning pass ranks the
// same ledger more than once. Rows read while this connection's transaction
// holds writes are never kept: they are not committed.
std::shared_ptr<const std::vector<MemoryRow>> active_rows(store::Db& con) {
  // Newest first matters to ranked, which lets the earlier of two equally strong rows win.
  static const std::string WHERE = "WHERE status = 'active' ORDER BY updated_at DESC, id DESC";
  std::shared_ptr<const void>* slot = privacy::display_batch_checked_slot(con, "memory.active_rows");
  // There is no slot outside a display scope. An open write transaction skips the kept rows in
  // both directions: its own changes must be seen, and must not be left behind for later reads.
  const auto stamp =
      slot && sqlite3_txn_state(con.handle(), "main") != SQLITE_TXN_WRITE ? active_rows_stamp(con) : std::nullopt;
  if (!stamp) return std::make_shared<const std::vector<MemoryRow>>(read_rows(con, WHERE));
  if (*slot) {
    auto kept = std::static_pointer_cast<const KeptActiveRows>(*slot);
    // The returned pointer addresses the rows but shares ownership of the whole kept object, so
    // they stay alive even if the slot is replaced while a caller is using them.
    if (kept->stamp == *stamp) return {kept, &kept->rows};
  }
  // The stamp was taken before this read. A write landing between the two leaves an older stamp on
  // newer rows, which merely causes another read next time.
  auto fresh = std::make_shared<const KeptActiveRows>(KeptActiveRows{*stamp, read_rows(con, WHERE)});
  *slot = fresh;
  return {fresh, &fresh->rows};
}

}  // namespace

std::vector<MemoryRow> ranked(store::Db& con, const util::Clock& clock, const std::optional<std::string>& module,
                              bool local) {
  // The rows and their citation checks are read in one snapshot when the
  // caller holds no transaction: each check is many small reads.
  const store::ReadSnapshot snapshot(con);
  // A batch gives one check for this whole ranking, made for this module, in place of the general
  // per-row check.
  const CitationCheck once = memory_citation_batch() ? memory_citation_batch()(con, clock, module) : CitationCheck{};
  const CitationCheck& check = once ? once : memory_citation_check();
  // Keep this pointer for the whole function: rows is a reference into what it owns.
  const auto kept_rows = active_rows(con);
  const std::vector<MemoryRow>& rows = *kept_rows;
  const auto plain = forgotten_keys(con, false);
  std::set<DedupKey> both;
  if (local) {
    both = plain;
    const auto l = forgotten_keys(con, true);
    both.insert(l.begin(), l.end());
  }
  struct Group {
    std::size_t first_seen = 0;
    std::tuple<int, double> strength{-1, 0.0};
    std::optional<std::size_t> row;
  };
  std::map<std::tuple<std::string, std::string, bool>, Group> groups;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const MemoryRow& r = rows[i];
    const std::string cls = trust(r);
    DedupKey dk = dedup_key(r);
    // A chat-local forgotten marker blocks only chat-local rows; a row from another source on the
    // same key is held back by the plain marker alone.
    const auto& tomb = (local && local_only(r)) ? both : plain;
    if (tomb.count(dk) && cls != "owner") continue;
    // The last part keeps assistant output in a group of its own, so it neither displaces a claim
    // on the same key nor is hidden by one. One key and category can therefore yield two results.
    auto gk = std::make_tuple(dk.first, dk.second, cls == "assistant_output");
    // Tuples compare rank first and confidence second: an inferred row at 0.4 (3, 0.4) beats
    // outside text at 0.9 (2, 0.9).
    const std::tuple<int, double> strength{trust_rank(cls), r.confidence_value()};
    auto it = groups.find(gk);
    // Done before the visibility check because that check is the costly part. On equal strength
    // the row already held, which is the newer one, stays.
    if (it != groups.end() && it->second.row && it->second.strength >= strength) continue;
    if (!visible_by(con, clock, r, module, local, check)) continue;
    // A group is created only for a visible row, so hidden rows neither take a place nor affect
    // the order. A stronger row found later replaces the row but keeps the group's first_seen.
    if (it == groups.end()) it = groups.emplace(gk, Group{seen++, {}, {}}).first;
    it->second.strength = strength;
    it->second.row = i;
  }
  std::vector<const Group*> ordered;
  for (const auto& [k, g] : groups)
    if (g.row) ordered.push_back(&g);
  // Strongest first; on a tie, the group whose first visible row was newer comes first.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Group* a, const Group* b) {
    if (a->strength != b->strength) return a->strength > b->strength;
    return a->first_seen < b->first_seen;
  });
  std::vector<MemoryRow> out;
  // Copied out, since the rows may belong to a kept read that other callers share.
  for (const Group* g : ordered) out.push_back(rows[*g->row]);
  return out;
}

}  // namespace kavio::memory
