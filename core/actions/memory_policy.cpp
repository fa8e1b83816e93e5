/*
 * Carries out a change the owner asked for in stored memory: a new note, a correction or a forget.
 * protected_owner_change serves local-only items: it records a memory.note in the outbox in one
 * transaction, then executes it if the row stands approved. owner_change does the work for a row
 * in a set order: prove authority, ask the policy again, confirm the chosen item is unchanged,
 * write the new fact, retire the old ones, then withdraw what cited them. Both reach the memory
 * ledger through one process-wide set of callbacks, kept behind a mutex and copied at the start of
 * a run.
 */
#include "actions/memory_policy.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "actions/ledger.hpp"
#include "actions/policy.hpp"
#include "gaps/gaps.hpp"
#include "graph/knowledge.hpp"
#include "privacy/regex.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "work/work_scheme.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

using nlohmann::ordered_json;

namespace kavio::actions::memory_policy {

namespace {

constexpr std::string_view OWNER_PREFIX = "owner:chat-memory:";

// A function-local static is built on first use, so code that runs during static initialisation
// still finds a constructed mutex.
std::mutex& seam_mutex() {
  static std::mutex m;
  return m;
}
MemorySeam& seam_slot() {
  static MemorySeam s;
  return s;
}
// Returns a copy, so the lock is released before a callback runs and a run keeps one consistent
// set even if set_memory_seam is called meanwhile.
MemorySeam installed() {
  std::lock_guard lock(seam_mutex());
  return seam_slot();
}

[[noreturn]] void refuse(const char* code) { throw util::ValueError(code); }

// Absent fields arrive here as null and read as false, as do false and integer 0. Other values,
// even an empty string or 0.0, read as true, so an odd "tainted" value leads to a refusal.
bool truthy(const ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  return !v.is_null();
}

// The owner's own turn asks, by its first words, for this very change.
bool instructs(const std::string& question, const std::string& operation) {
  static const privacy::Regex forget(R"(^\s*(?:please\s+)?(?:forget|remove|stop\s+remembering)\b)",
                                     privacy::Regex::Caseless);
  static const privacy::Regex correct(R"(^\s*(?:actually|correction|to\s+correct|i\s+was\s+wrong\s+about)\b)",
                                      privacy::Regex::Caseless);
  // Trailing whitespace goes first so that a question mark followed by a newline is still seen as
  // the last character; a question is never taken as an instruction.
  std::string trimmed = question;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  if (trimmed.empty() || trimmed.back() == '?') return false;
  return (operation == "forget" ? forget : correct).search(question);
}

// Adds entry to a JSON list held as text, keeping the order and the elements already there. With
// "b", ["a"] becomes ["a","b"]; with "a" it stays as it is. Text that does not parse, or is not an
// array, counts as an empty list, because parse is told not to throw.
std::string append_unique(const std::string& evidence_text, const std::string& entry) {
  const auto parsed = ordered_json::parse(evidence_text, nullptr, false);
  ordered_json list = parsed.is_array() ? parsed : ordered_json::array();
  ordered_json merged = ordered_json::array();
  bool seen = false;
  for (const auto& e : list) {
    merged.push_back(e);
    seen = seen || (e.is_string() && e.get<std::string>() == entry);
  }
  if (!seen) merged.push_back(entry);
  return util::readable_json(merged);
}

std::optional<std::int64_t> claim_node(store::Db& con, std::int64_t item_id) {
  return con.scalar_int("SELECT id FROM graph_nodes WHERE type = 'claim' AND node_key = ? LIMIT 1",
                        {"claim:memory:" + std::to_string(item_id)});
}

// The memory.note whose source_refs are exactly [ref], through the index.
std::optional<ordered_json> note_by_reference(store::Db& con, const std::string& ref) {
  // The join also finds notes that cite ref among several others, so each candidate's full list is
  // compared afterwards. The lowest action id wins.
  for (const auto& r : con.query("SELECT r.action_id FROM action_source_refs r JOIN action_outbox a ON a.id = r.action_id"
                                 " WHERE r.ref = ? AND a.action_type = 'memory.note' ORDER BY r.action_id",
                                 {ref})) {
    auto row = ledger::get_action(con, r.get_int("action_id"));
    if (row && ledger::json_list(util::text_of(*row, "source_refs")) == std::vector<std::string>{ref}) return row;
  }
  return std::nullopt;
}

}  // namespace

void set_memory_seam(MemorySeam seam) {
  std::lock_guard lock(seam_mutex());
  seam_slot() = std::move(seam);
}
KAVIO_SEAM("actions.memory_policy.memory_seam.fact", seam_slot().fact);
KAVIO_SEAM("actions.memory_policy.memory_seam.active", seam_slot().active);
KAVIO_SEAM("actions.memory_policy.memory_seam.visible", seam_slot().visible);
KAVIO_SEAM("actions.memory_policy.memory_seam.local_source_matches", seam_slot().local_source_matches);
KAVIO_SEAM("actions.memory_policy.memory_seam.chat_source", seam_slot().chat_source);
KAVIO_SEAM("actions.memory_policy.memory_seam.chat_source_ref", seam_slot().chat_source_ref);
KAVIO_SEAM("actions.memory_policy.memory_seam.key_identity", seam_slot().key_identity);
KAVIO_SEAM("actions.memory_policy.memory_seam.category", seam_slot().category);
KAVIO_SEAM("actions.memory_policy.memory_seam.remember", seam_slot().remember);
KAVIO_SEAM("actions.memory_policy.memory_seam.record_premise_change", seam_slot().record_premise_change);
KAVIO_SEAM("actions.memory_policy.memory_seam.retire_draft_blocks", seam_slot().retire_draft_blocks);

// Looks at the fact callback alone, the same test both change functions make before they start.
bool memory_seam_installed() { return static_cast<bool>(installed().fact); }

bool owner_reference(std::string_view ref) {
  // The full length is 18 + 64 = 82 characters. Testing the size first also keeps the substr and
  // the iterator offset below within the text; uppercase hex digits are refused.
  if (ref.size() != OWNER_PREFIX.size() + 64 || ref.substr(0, OWNER_PREFIX.size()) != OWNER_PREFIX) return false;
  return std::all_of(ref.begin() + OWNER_PREFIX.size(), ref.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::int64_t owner_change(store::Db& con, const util::Clock& clock, const ordered_json& row, const ordered_json& params) {
  const MemorySeam seam = installed();
  if (!seam.fact) throw util::ValueError("memory notes are not wired in this process");
  // 1. Authority, proven again from the row itself.
  const auto refs = ledger::json_list(util::text_of(row, "source_refs"));
  const auto codes = ledger::json_list(util::text_of(row, "reason_codes"));
  // All of these must hold together: untainted, proposed by the user, marked with the owner-change
  // code, and exactly one well-formed reference. The digest part of that reference is cut out
  // again for the forget mark in step 10.
  if (truthy(row.value("tainted", ordered_json())) || util::text_of(row, "proposed_by") != "user" ||
      std::find(codes.begin(), codes.end(), OWNER_CHANGE) == codes.end() || refs.size() != 1 ||
      !owner_reference(refs[0]))
    refuse("owner_memory_authority_unproven");
  const std::string owner_ref = refs[0];
  const std::optional<std::string> module = util::optional_text(params, "memory_module");
  // 2. The owner's policy for memory notes in that scope, now.
  policy::DispositionInput in;
  in.action_type = "memory.note";
  in.proposed_by = "user";
  in.clock = &clock;
  in.params = params;
  in.module = module;
  // Only "forbidden" stops the change here; any other disposition goes on. Asking at execution
  // time makes a policy changed after the proposal count.
  if (policy::disposition(con, in).first == "forbidden") refuse("memory_policy_revoked");
  // 3
  const std::string op = util::text_of(params, "memory_operation");
  if (op != "write" && op != "forget" && op != "correct") refuse("invalid_memory_operation");
  // A string in this field selects the local-only path for the rest of the function; a missing or
  // non-string value means an ordinary change.
  const bool protected_change = params.contains("protected_owner_turn") && params["protected_owner_turn"].is_string();
  // 4-5
  std::optional<Fact> item;
  std::optional<Turn> owner_turn;
  std::string key = util::text_of(params, "key");
  if (op == "write") {
    // A write selects no stored item, and the protected path takes its key and kind from one.
    if (protected_change) refuse("protected_memory_selection_missing");
  } else {
    const auto id = util::optional_int(params, "memory_id");
    if (id) item = seam.fact(con, clock, *id);
    // The revision ties the change to the item as the owner saw it: if it was edited since, the
    // texts differ and nothing is written. The local_only comparison keeps local items off the
    // ordinary path and ordinary items off the protected one.
    if (!item || !item->current || item->local_only != protected_change ||
        item->revision != util::text_of(params, "memory_revision"))
      refuse("owner_memory_basis_changed");
    if (protected_change ? !seam.local_source_matches(con, item->id)
                         : !seam.visible(con, clock, item->id, module, false))
      refuse("owner_memory_basis_changed");
    if (protected_change) {
      // The instruction must come from a later turn than the one the memory was taken from. With
      // source turn 12, turn 12 itself is refused and turn 13 can pass, if its opening words ask
      // for this operation.
      const auto source_turn = seam.chat_source(con, item->source_ref);
      owner_turn = seam.chat_source(con, params["protected_owner_turn"].get<std::string>());
      if (!source_turn || !owner_turn || owner_turn->id <= source_turn->id || !instructs(owner_turn->question, op))
        refuse("protected_owner_turn_not_a_current_change");
      // The parameters built by protected_owner_change hold no key, so the stored item supplies
      // it.
      key = item->key;
    } else if (item->key != key) {
      refuse("owner_memory_basis_changed");
    }
  }
  // 6
  std::vector<Fact> siblings;
  // A local-only item stands alone: no other item is looked up, so nothing else can be retired
  // with it.
  if (protected_change) {
    siblings.push_back(*item);
  } else {
    // Compares key identities rather than raw keys, so differently written keys with one identity
    // count as the same subject. Local-only items are left out.
    const std::string identity = seam.key_identity(key);
    for (auto& f : seam.active(con, clock))
      if (!f.local_only && f.key_identity == identity) siblings.push_back(std::move(f));
  }
  // 7
  const std::string selected = item ? item->category : seam.category(util::text_of(params, "kind"));
  const std::string kind = protected_change ? item->kind : util::text_of(params, "kind");
  // An ordinary correction or forget must name a kind in the stored item's category; otherwise it
  // would act on facts of another category. For a write both sides come from the same kind, so the
  // test passes.
  if (seam.category(kind) != selected) refuse("memory_category_changed");
  std::vector<Fact> same;
  // Moves the facts out of siblings, which must not be read after this loop.
  for (auto& f : siblings)
    if (f.category == selected) same.push_back(std::move(f));
  // 8
  if (op == "write" && std::any_of(same.begin(), same.end(), [](const Fact& f) { return f.current && f.trust == "owner"; }))
    refuse("correct_the_existing_memory");
  // 9
  std::int64_t result = item ? item->id : 0;
  if (op != "forget") {
    NewFact nf;
    nf.key = key;
    // A protected correction stores the whole text of the owner's turn, since its body parameter
    // is just the constant PROTECTED_BODY.
    nf.value = protected_change ? owner_turn->question : util::text_of(params, "body");
    nf.kind = kind;
    nf.evidence = protected_change ? std::vector<std::string>{params["protected_owner_turn"].get<std::string>()} : refs;
    nf.source_ref = protected_change ? params["protected_owner_turn"].get<std::string>() : owner_ref;
    nf.valid_until = util::optional_text(params, "valid_until");
    result = seam.remember(con, clock, nf);
  }
  // A plain write retires nothing, so other items under the same key stay as they are.
  if (op == "write") return result;
  // 10. Retire what the change replaces.
  const std::string now = util::iso_utc(clock.now());
  // The evidence entry left on each retired item. A correction that wrote item 57 leaves
  // "memory_items:57"; a forget leaves a prefix and the 64 hex digits of the owner's reference.
  const std::string mark =
      op == "forget" ? (protected_change ? "owner:chat-local-forgotten:" : "owner:chat-memory-forgotten:") +
                           owner_ref.substr(OWNER_PREFIX.size())
                     : "memory_items:" + std::to_string(result);
  std::vector<Fact> retired;
  std::vector<std::int64_t> nodes;
  for (const auto& f : same) {
    // If remember returned the id of an item already in this list, that item is the replacement
    // and must not be marked superseded by itself.
    if (f.id == result && op == "correct") continue;
    if (protected_change ? !seam.local_source_matches(con, f.id) : !seam.visible(con, clock, f.id, module, false))
      continue;
    ordered_json values = ordered_json::object();
    values["evidence"] = append_unique(f.evidence, mark);
    values["status"] = op == "forget" ? "rejected" : "superseded";
    values["updated_at"] = now;
    graph::update(con, "memory_items", graph::RecordKey(f.id), values);
    // An item may have no claim node, so nodes can be shorter than retired.
    if (auto node = claim_node(con, f.id)) nodes.push_back(*node);
    retired.push_back(f);
  }
  // 11. The work that rested on the retired claims, committed with the row.
  if (!nodes.empty() && seam.record_premise_change) {
    const auto [actions_out, gaps_out] = seam.record_premise_change(
        con, clock, nodes, op == "forget" ? "rejected" : "corrected", "owner changed a memory fact");
    for (auto a : actions_out) ledger::reject_action(con, clock, a, false);
    if (!gaps_out.empty()) gaps::resolve_ids(con, clock, gaps_out, "superseded");
  }
  // 12. Withdrawn references.
  std::vector<std::string> withdrawn;
  auto add = [&](std::string ref) {
    if (std::find(withdrawn.begin(), withdrawn.end(), ref) == withdrawn.end()) withdrawn.push_back(std::move(ref));
  };
  for (const auto& f : retired) {
    add("memory:" + std::to_string(f.id));
    add("memory_items:" + std::to_string(f.id));
  }
  for (auto n : nodes) add("graph_node:" + std::to_string(n));
  // Ordinary claims can also be cited by key, so that spelling is withdrawn too. For a protected
  // change the references carry ids alone, never the key.
  if (!protected_change)
    for (const auto& f : retired)
      if (f.category == "claim") add("memory:" + f.key);
  if (!withdrawn.empty()) {
    ledger::reject_withdrawn_source(con, clock, withdrawn, false);
    work::invalidate_sources(con, clock, withdrawn, "owner_changed_memory");
    if (seam.retire_draft_blocks) seam.retire_draft_blocks(con, clock, withdrawn);
  }
  return result;
}

// Returns the action id even when the row is not approved and therefore was not executed, so
// callers must read its status to learn the outcome.
std::int64_t protected_owner_change(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                    const std::string& operation, std::int64_t memory_id, std::int64_t owner_turn_id,
                                    const std::string& request_key, const std::optional<std::string>& expected_revision) {
  // 1
  if ((operation != "forget" && operation != "correct") || memory_id < 1 || owner_turn_id < 1 || request_key.empty())
    refuse("invalid_protected_memory_intent");
  const MemorySeam seam = installed();
  if (!seam.fact) throw util::ValueError("memory notes are not wired in this process");
  // 2
  const auto item = seam.fact(con, clock, memory_id);
  // A database without the chat table gives an empty result here and ends in the refusal below
  // instead of a query error.
  const auto turn_row = con.has_table("chat_turns")
                            ? con.query_one("SELECT id, created_at, question FROM chat_turns WHERE id = ?", {owner_turn_id})
                            : std::nullopt;
  if (!item || !turn_row || !item->local_only) refuse("protected_memory_selection_missing");
  const Turn turn{turn_row->get_int("id"), turn_row->get_text("created_at"), turn_row->get_text("question")};
  // 3
  ordered_json params = ordered_json::object();
  // The outbox row holds this constant and a turn reference, not the owner's words; owner_change
  // reads those from the turn when it runs.
  params["body"] = PROTECTED_BODY;
  params["memory_operation"] = operation;
  params["memory_id"] = memory_id;
  params["memory_revision"] = expected_revision ? *expected_revision : item->revision;
  params["protected_owner_turn"] = seam.chat_source_ref(turn);
  // Derived from the request key alone, so a repeated request gets the same reference and finds
  // its earlier row. The 64 hex digits give it the form owner_reference demands.
  const std::string ref = std::string(OWNER_PREFIX) + util::sha256_hex("protected:" + request_key);
  // 4. One write transaction: two requests with one key never both propose.
  std::int64_t id = 0;
  {
    store::ImmediateTx tx(con);
    if (const auto existing = note_by_reference(con, ref)) {
      const auto saved = ordered_json::parse(util::text_of(*existing, "params"), nullptr, false);
      bool same = saved.is_object();
      for (const char* k : {"memory_operation", "memory_id", "protected_owner_turn"})
        same = same && saved.value(k, ordered_json()) == params[k];
      // The revision is compared only if the caller gave one. Otherwise params holds the revision
      // read just now, which may have moved since the first request, and a plain repeat would be
      // refused.
      if (expected_revision) same = same && saved.value("memory_revision", ordered_json()) == params["memory_revision"];
      if (!same) refuse("protected_memory_intent_changed");
      id = (*existing)["id"].get<std::int64_t>();
    } else {
      ledger::Proposal p;
      p.action_type = "memory.note";
      p.params = params;
      p.reason_codes = {OWNER_CHANGE};
      p.source_refs = {ref};
      p.proposed_by = "user";
      // Leaves the commit to tx below, so that the lookup and the insert form one step.
      p.commit = false;
      id = ledger::propose_action(con, clock, p);
    }
    tx.commit();
  }
  // 5
  const auto row = ledger::get_action(con, id);
  // A repeat of a request that was already executed skips this block and just returns the same id.
  if (row && util::text_of(*row, "status") == "approved") {
    try {
      ledger::execute_action(con, cfg, clock, id);
    } catch (const std::exception&) {
      // The rollback comes before the second read, so that the read sees committed state and not
      // this call's unfinished writes. If the row is executed by then, the request has been met
      // and the error is dropped; otherwise the original exception goes on.
      if (con.in_transaction()) con.rollback();
      const auto again = ledger::get_action(con, id);
      if (!again || util::text_of(*again, "status") != "executed") throw;
    }
  }
  return id;
}

}  // namespace kavio::actions::memory_policy
