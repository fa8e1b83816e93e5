/*
 * Fills the action policy's MemorySeam with functions of this ledger, so the policy reaches memory
 * through callbacks and plain values. Reads load a row by id and hand it over as a Fact, and
 * writes take part in the caller's transaction. The functions hold no state: connection and clock
 * arrive with each call.
 */
#include "memory/owner_changes.hpp"

#include "actions/memory_policy.hpp"
#include "agenda/plan_records.hpp"
#include "memory/memory.hpp"
#include "responsibility/responsibility.hpp"

namespace kavio::memory {

namespace {

namespace mp = actions::memory_policy;

// Copies the stored columns and adds what is worked out from them: revision, trust, category and
// topic identity. The current flag depends on the clock, so a Fact describes the moment it was
// built and should not be kept for later.
mp::Fact fact_of(const MemoryRow& r, const util::Clock& clock) {
  mp::Fact f;
  f.id = r.id;
  f.key = r.key;
  f.kind = r.kind;
  f.value = r.value;
  f.source_ref = r.source_ref;
  f.status = r.status;
  f.evidence = r.evidence;
  f.revision = revision(r);
  f.trust = trust(r);
  f.category = category(r.kind);
  f.key_identity = key_identity(r.key);
  f.confirmed = r.confirmed();
  f.current = current(r, &clock);
  f.local_only = local_only(r);
  return f;
}

// Does not filter by status, so a retired row is found too; an unknown id gives an empty result.
std::optional<MemoryRow> read(store::Db& con, std::int64_t id) {
  auto row = con.query_one("SELECT * FROM memory_items WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return row_from(*row);
}

}  // namespace

mp::MemorySeam owner_change_seam() {
  mp::MemorySeam s;
  s.fact = [](store::Db& con, const util::Clock& clock, std::int64_t id) -> std::optional<mp::Fact> {
    auto r = read(con, id);
    if (!r) return std::nullopt;
    return fact_of(*r, clock);
  };
  // Filters on status alone. A row outside its time window is still returned, with its current
  // flag false.
  s.active = [](store::Db& con, const util::Clock& clock) {
    std::vector<mp::Fact> out;
    for (const auto& row : con.query("SELECT * FROM memory_items WHERE status = 'active' ORDER BY id"))
      out.push_back(fact_of(row_from(row), clock));
    return out;
  };
  // A missing row counts as not visible, and the test of r must come first because visible() takes
  // the dereferenced row.
  s.visible = [](store::Db& con, const util::Clock& clock, std::int64_t id, const std::optional<std::string>& module,
                 bool local) {
    auto r = read(con, id);
    return r && visible(con, clock, *r, module, local);
  };
  s.local_source_matches = [](store::Db& con, std::int64_t id) {
    auto r = read(con, id);
    return r && local_source_matches(con, *r);
  };
  s.chat_source = [](store::Db& con, std::string_view ref) -> std::optional<mp::Turn> {
    auto t = chat_source(con, ref);
    if (!t) return std::nullopt;
    return mp::Turn{t->id, t->created_at, t->question};
  };
  s.chat_source_ref = [](const mp::Turn& t) { return chat_source_ref(t.id, t.created_at, t.question); };
  s.key_identity = [](std::string_view key) { return key_identity(key); };
  s.category = [](std::string_view kind) { return category(kind); };
  // The note comes from the owner, hence full confidence and the confirmed flag. With commit off,
  // the memory row and the premise change can stand or fall together in the caller's transaction.
  s.remember = [](store::Db& con, const util::Clock& clock, const mp::NewFact& nf) {
    RememberArgs a;
    a.key = nf.key;
    a.value = nf.value;
    a.kind = nf.kind;
    a.confidence = 1.0;
    a.user_confirmed = true;
    a.evidence = nf.evidence;
    a.source_ref = nf.source_ref;
    a.valid_until = nf.valid_until;
    a.commit = false;
    return remember(con, clock, a);
  };
  s.record_premise_change = [](store::Db& con, const util::Clock& clock, const std::vector<std::int64_t>& nodes,
                               const std::string& change, const std::string& detail) {
    const auto summary = responsibility::record_premise_change(con, clock, nodes, change, detail, false);
    // The first list holds action ids and the second gap ids; both have the same type, so swapping
    // them would still compile.
    std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> out;
    for (const auto& a : summary["action_ids"]) out.first.push_back(a.get<std::int64_t>());
    for (const auto& g : summary["gap_ids"]) out.second.push_back(g.get<std::int64_t>());
    return out;
  };
  s.retire_draft_blocks = [](store::Db& con, const util::Clock& clock, const std::vector<std::string>& refs) {
    agenda::plan_records::invalidate_memory_draft_blocks(con, clock, refs);
  };
  return s;
}

}  // namespace kavio::memory
