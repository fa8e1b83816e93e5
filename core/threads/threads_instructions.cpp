/*
 * Accepts an owner instruction once per request key and queues its node for consideration.
 * instruct checks the request through the helpers here, creates a task node if none was named,
 * then writes the instruction, the queue entry and the preference changes in one transaction. The
 * checks come before these writes, because the creation of a task node commits on its own and a
 * later rollback cannot undo it. The draft checker is shared state that must be installed before
 * any draft can be targeted.
 */
#include "threads/threads.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <utility>

#include "graph/nodes.hpp"
#include "modules/catalog.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/seams.hpp"

namespace kavio::threads {

using nlohmann::ordered_json;
using util::ValueError;

namespace {

constexpr const char* INSTRUCT_REQUEST_IDENTITY = "A request identity is required";
constexpr const char* INSTRUCT_TEXT = "Write an instruction of up to 4000 characters";
constexpr const char* INSTRUCT_SOURCE = "Thread source unavailable";
constexpr const char* INSTRUCT_BINNED = "Restore this thread before adding an instruction";
constexpr const char* INSTRUCT_SELECT_ALTERNATIVE = "Select a thread alternative";
constexpr const char* INSTRUCT_STALE_ALTERNATIVE = "This alternative needs fresh assessment";
constexpr const char* INSTRUCT_MODULE = "Choose a recognised module";
constexpr const char* INSTRUCT_TWELVE = "This thread already has twelve instructions awaiting consideration";
constexpr const char* INSTRUCT_SELECT_DRAFT = "Select the current version of a draft in this thread";
constexpr const char* INSTRUCT_DRAFT_CHANGED =
    "That draft has changed; reopen its current version before requesting a change";
constexpr const char* INSTRUCT_OTHER_DRAFT = "Another draft revision is already awaiting consideration in this thread";
constexpr const char* INSTRUCT_VERSION_ALONE = "A target version needs a selected draft";
constexpr const char* INSTRUCT_RECONSIDER = "Reconsider this alternative from the current situation: ";

// Held in a function-local static, which is built on first use, so a setter that runs during
// static initialisation still finds it ready.
DraftCurrent& instruct_draft_current() {
  static DraftCurrent check;
  return check;
}

// Clears the index cache on every way out, exceptions and replays included. As the first local of
// instruct it is destroyed last, after the commit or rollback, so an index built from the earlier
// state does not stay cached.
struct InstructIndexGuard {
  InstructIndexGuard() = default;
  InstructIndexGuard(const InstructIndexGuard&) = delete;
  InstructIndexGuard& operator=(const InstructIndexGuard&) = delete;
  ~InstructIndexGuard() { clear_index_cache(); }
};

// An absent key and an explicit null look the same to the callers. A request that is not an object
// has no fields at all and so fails on its missing request key.
ordered_json instruct_field(const ordered_json& request, const char* key) {
  if (!request.is_object()) return ordered_json();
  const auto it = request.find(key);
  return it == request.end() ? ordered_json() : *it;
}

// A whole number that fits a row id; booleans and 2.0 are not.
std::optional<std::int64_t> instruct_whole(const ordered_json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // The JSON library also reports unsigned values as integers. Without this test
  // 9223372036854775808, one above the largest row id, would turn negative in the conversion.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v.get<std::int64_t>();
}

// Looks at the key alone: a repeat with a different text or node still gets the first
// instruction's ids, and the new content is ignored.
std::optional<ordered_json> instruct_replay(store::Db& con, const std::string& key) {
  auto r = con.query_one("SELECT id, source_node_id FROM thread_instructions WHERE request_key = ?", {key});
  if (!r) return std::nullopt;
  return ordered_json{{"ok", true}, {"id", r->get_int("id")}, {"node_id", r->get_int("source_node_id")}};
}

// The label of the chosen alternative of a comparison recorded at the
// node's current change revision.
std::string instruct_alternative(store::Db& con, const ordered_json& node_v, const ordered_json& comparison_v,
                                 const ordered_json& option_v) {
  const auto node = instruct_whole(node_v);
  if (!node) throw ValueError(INSTRUCT_SELECT_ALTERNATIVE);
  const auto comparison = instruct_whole(comparison_v);
  if (!comparison) throw ValueError(INSTRUCT_STALE_ALTERNATIVE);
  const auto row = con.query_one("SELECT source_revision, assessment FROM thread_comparisons WHERE id = ? AND source_node_id = ?",
                                 {*comparison, *node});
  const auto feed = con.query_one("SELECT revision FROM graph_changes WHERE node_id = ?", {*node});
  // The choice holds only while the node is unchanged: a comparison made at revision 7 is refused
  // once the node stands at 8. A missing revision on either side counts as stale, not as a match.
  if (!row || !feed || row->is_null("source_revision") || feed->is_null("revision") ||
      row->get_int("source_revision") != feed->get_int("revision"))
    throw ValueError(INSTRUCT_STALE_ALTERNATIVE);
  // Damaged JSON becomes an empty object, so it ends in the stale refusal below and raises no
  // parse error.
  const ordered_json assessment = parsed_or(row->opt_text("assessment"), ordered_json::object());
  const ordered_json alternatives = assessment.contains("alternatives") ? assessment["alternatives"] : ordered_json();
  const auto option = instruct_whole(option_v);
  // Options count from zero in the stored list: with three alternatives, 0 to 2 are valid. The
  // size is cast to signed so that both sides of the comparison have the same type.
  if (!option || !alternatives.is_array() || *option < 0 ||
      *option >= static_cast<std::int64_t>(alternatives.size()))
    throw ValueError(INSTRUCT_STALE_ALTERNATIVE);
  const ordered_json& alt = alternatives[static_cast<std::size_t>(*option)];
  if (!alt.is_object() || (alt.contains("excluded") && alt["excluded"] == true) || !alt.contains("label") ||
      !alt["label"].is_string())
    throw ValueError(INSTRUCT_STALE_ALTERNATIVE);
  return INSTRUCT_RECONSIDER + alt["label"].get<std::string>();
}

struct InstructTarget {
  std::optional<std::int64_t> draft, version;
};

// Gives the draft and version to store with the instruction, or two empty values when no draft was
// selected. A draft needs a named thread, as a task node yet to be created cannot own one.
InstructTarget instruct_target(store::Db& con, const util::Clock& clock, const std::optional<std::int64_t>& node,
                               const ordered_json& draft_v, const ordered_json& version_v) {
  if (draft_v.is_null()) {
    if (!version_v.is_null()) throw ValueError(INSTRUCT_VERSION_ALONE);
    return {};
  }
  const auto draft = instruct_whole(draft_v), version = instruct_whole(version_v);
  if (!draft || !version || *version < 1 || !node) throw ValueError(INSTRUCT_SELECT_DRAFT);
  const auto row = con.query_one("SELECT * FROM prepared_drafts WHERE id = ? AND source_node_id = ?", {*draft, *node});
  const DraftCurrent& current = instruct_draft_current();
  // The order of the tests matters: the row is read only if found, and the checker is called only
  // if installed, since calling an empty std::function throws.
  if (!row || row->get_int("version") != *version || row->get_text("disposition") != "draft" || !current ||
      !current(con, clock, *row))
    throw ValueError(INSTRUCT_DRAFT_CHANGED);
  // Waiting instructions may share one target but not mix targets. With draft 5 version 2 waiting,
  // another request for version 2 passes, while version 3 or draft 6 is refused. The IS NULL test
  // is needed because a comparison with NULL is never true in SQL.
  if (con.scalar_int("SELECT 1 FROM thread_instructions WHERE source_node_id = ? AND consumed_at IS NULL "
                     "AND target_draft_id IS NOT NULL AND (target_draft_id <> ? OR "
                     "target_draft_version IS NULL OR target_draft_version <> ?) LIMIT 1",
                     {*node, *draft, *version}))
    throw ValueError(INSTRUCT_OTHER_DRAFT);
  return {draft, version};
}

}  // namespace

void set_draft_current(DraftCurrent check) { instruct_draft_current() = std::move(check); }
KAVIO_SEAM("threads.draft_current", instruct_draft_current());

bool draft_is_current(store::Db& con, const util::Clock& clock, const store::Row& draft) {
  const DraftCurrent& current = instruct_draft_current();
  // Without an installed checker the answer is false, so an unverified draft is treated as out of
  // date.
  return current && current(con, clock, draft);
}

ordered_json instruct(store::Db& con, const util::Clock& clock, const ordered_json& request, bool preparation_only) {
  InstructIndexGuard index_guard;
  // 1-2. The request identity, and a repeat answered from the first.
  const ordered_json key_v = instruct_field(request, "request_key");
  if (!key_v.is_string()) throw ValueError(INSTRUCT_REQUEST_IDENTITY);
  const std::string key = key_v.get<std::string>();
  const std::size_t key_chars = privacy::char_count(key);
  if (key_chars < 8 || key_chars > 100) throw ValueError(INSTRUCT_REQUEST_IDENTITY);
  // A repeat is answered before any other check, so it still succeeds if the thread has since been
  // binned or has filled up with waiting instructions.
  if (auto again = instruct_replay(con, key)) return *again;

  const ordered_json node_v = instruct_field(request, "node_id");
  const ordered_json comparison_v = instruct_field(request, "comparison_id");
  // The text, unless an alternative is chosen.
  std::string text;
  if (comparison_v.is_null()) {
    const ordered_json t = instruct_field(request, "text");
    if (!t.is_string()) throw ValueError(INSTRUCT_TEXT);
    text = privacy::strip(t.get<std::string>());
    const std::size_t n = privacy::char_count(text);
    if (n < 1 || n > 4000) throw ValueError(INSTRUCT_TEXT);
  }
  // 4-5. The thread.
  std::optional<std::int64_t> node;
  if (!node_v.is_null()) {
    node = instruct_whole(node_v);
    // The bare SELECT 1 yields a value only if a row exists, so the optional result itself serves
    // as the existence test.
    if (!node || !con.scalar_int("SELECT 1 FROM graph_nodes WHERE id = ?", {*node})) throw ValueError(INSTRUCT_SOURCE);
    if (con.scalar_int("SELECT 1 FROM thread_preferences WHERE source_node_id = ? AND trashed_at IS NOT NULL", {*node}))
      throw ValueError(INSTRUCT_BINNED);
  }
  // A chosen alternative becomes the text.
  if (!comparison_v.is_null())
    text = privacy::strip(instruct_alternative(con, node_v, comparison_v, instruct_field(request, "option")));
  // The module.
  const ordered_json module_v = instruct_field(request, "module");
  std::optional<std::string> module;
  if (!module_v.is_null()) {
    if (!module_v.is_string()) throw ValueError(INSTRUCT_MODULE);
    const auto ids = modules::allowed_ids(con);
    if (std::find(ids.begin(), ids.end(), module_v.get<std::string>()) == ids.end()) throw ValueError(INSTRUCT_MODULE);
    module = module_v.get<std::string>();
  }
  // Room on the thread.
  if (node && con.scalar_int("SELECT COUNT(*) FROM thread_instructions WHERE source_node_id = ? AND consumed_at IS NULL",
                             {*node})
                      .value_or(0) >= 12)
    throw ValueError(INSTRUCT_TWELVE);
  // 9-10. A targeted draft.
  const InstructTarget target = instruct_target(con, clock, node, instruct_field(request, "target_draft_id"),
                                                instruct_field(request, "target_draft_version"));

  // From here on only the scrubbed body is used, for the stored instruction and for the new node's
  // label, so the raw text reaches neither.
  const std::string body = privacy::scrub(con, text, false);
  const std::string now = util::iso_utc(clock.now());
  if (!node) {
    // The owner's task node is the graph's own write (it commits).
    ordered_json props = ordered_json{{"owner_instruction", true}};
    if (preparation_only) {
      props["deferred_talk_preparation"] = true;
      props["local_only"] = true;
    }
    graph::Fields f;
    f.label = privacy::cut_chars(body, 180);
    f.confidence = 1.0;
    f.evidence = {"owner:instruction"};
    f.user_confirmed = 1;
    f.queue = false;   // the change below queues it with the instruction's reason
    // The node's key is derived from the request key, so a retry after a failure further down
    // names the same task node again and not a second one.
    node = graph::upsert_node(con, clock, "task", "owner_instruction:" + util::sha256_hex(key), props, f);
  }
  try {
    // A closed thread is reopened inside the transaction, so a failed insert leaves it closed. A
    // binned one was already refused above.
    if (con.scalar_int("SELECT 1 FROM thread_preferences WHERE source_node_id = ? AND closed_at IS NOT NULL", {*node}))
      write_preferences(con, clock, *node, ordered_json{{"closed_at", nullptr}});
    con.exec(
        "INSERT INTO thread_instructions (source_node_id, created_at, body, request_key, target_draft_id, "
        "target_draft_version) VALUES (?, ?, ?, ?, ?, ?)",
        {*node, now, body, key, target.draft, target.version});
    const std::int64_t id = con.last_insert_rowid();
    // A node has a single queue row. If it was considered before, clearing considered_at and
    // outcome makes it wait again, now with the instruction as its reason.
    con.exec(
        "INSERT INTO graph_changes (node_id, at, reason, considered_at, outcome) "
        "VALUES (?, ?, 'owner_instruction', NULL, NULL) "
        "ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, reason = excluded.reason, considered_at = NULL, "
        "outcome = NULL",
        {*node, now});
    if (module) {
      const auto placed = con.query_one("SELECT modules FROM thread_preferences WHERE source_node_id = ?", {*node});
      // The module is only a first placement: a stored choice stays as it is, even an empty list,
      // since only a missing row or a NULL is filled.
      if (!placed || placed->is_null("modules"))
        write_preferences(con, clock, *node, ordered_json{{"modules", ordered_json::array({*module})}});
    }
    con.commit();
    return ordered_json{{"ok", true}, {"id", id}, {"node_id", *node}, {"status", "Queued for consideration"}};
  } catch (const store::SqliteError& e) {
    // The rollback must come before the replay, so that this request's partial writes are gone and
    // the lookup sees the row the other one committed.
    if (con.in_transaction()) con.rollback();
    // Another request with the same key won the insert: answer its row.
    if (e.is_unique_violation()) {
      // Two requests with one key can both pass the early lookup; the loser's insert then fails
      // here and it returns the winner's ids. If the violation came from another constraint, no
      // row is found and the error goes on.
      if (auto again = instruct_replay(con, key)) return *again;
    }
    throw;
  } catch (...) {
    // Rolling back with no open transaction is itself an error in SQLite and would hide the
    // exception being passed on.
    if (con.in_transaction()) con.rollback();
    throw;
  }
}

}  // namespace kavio::threads
