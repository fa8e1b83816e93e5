// memory_policy: the authority and the effect of the owner's memory changes.
// A `memory.note` whose parameters carry `memory_operation` is the owner's
// write, correction or forget; owner_change proves its authority again when
// it runs and applies it to the memory ledger together with everything that
// rested on the retired facts. protected_owner_change is the one way to
// change a memory taken from a local chat turn.
//
// The memory ledger, the responsibility cases and the day plan live in
// rooms above this one: they reach it through MemorySeam, installed once at
// start-up by the app from memory::owner_change_seam. Without a seam an owner
// change fails in the open.
//
// Contract: owner_change runs inside the outbox's open transaction and never
// commits; every refusal raises util::ValueError carrying its code before
// anything is written. protected_owner_change needs a connection with no
// open transaction.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::actions::memory_policy {

inline constexpr const char* OWNER_CHANGE = "owner_chat_memory_change";
inline constexpr const char* PROTECTED_BODY = "Owner requested a local memory change.";

// One memory item as the policy reads it; the derived values are the
// memory ledger's own.
struct Fact {
  std::int64_t id = 0;
  std::string key, kind, value, source_ref, status;
  std::string evidence = "[]";   // JSON list text
  std::string revision, trust, category, key_identity;
  bool confirmed = false, current = false, local_only = false;
};

struct Turn {
  std::int64_t id = 0;
  std::string created_at, question;
};

struct NewFact {
  std::string key, value, kind;
  std::vector<std::string> evidence;
  std::string source_ref;
  std::optional<std::string> valid_until;
};

struct MemorySeam {
  std::function<std::optional<Fact>(store::Db&, const util::Clock&, std::int64_t id)> fact;
  // Every active item.
  std::function<std::vector<Fact>(store::Db&, const util::Clock&)> active;
  std::function<bool(store::Db&, const util::Clock&, std::int64_t id, const std::optional<std::string>& module,
                     bool local)>
      visible;
  std::function<bool(store::Db&, std::int64_t id)> local_source_matches;
  // The chat turn a local chat reference names, its digest checked.
  std::function<std::optional<Turn>(store::Db&, std::string_view ref)> chat_source;
  std::function<std::string(const Turn&)> chat_source_ref;
  std::function<std::string(std::string_view key)> key_identity;
  std::function<std::string(std::string_view kind)> category;
  // Writes one confirmed item (confidence 1) inside the open transaction.
  std::function<std::int64_t(store::Db&, const util::Clock&, const NewFact&)> remember;
  // The premise change of the responsibility cases, not committing:
  // (actions to reject, gaps to close).
  std::function<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>(
      store::Db&, const util::Clock&, const std::vector<std::int64_t>& node_ids, const std::string& change,
      const std::string& detail)>
      record_premise_change;
  // Retires draft day-plan blocks citing one of the references.
  std::function<void(store::Db&, const util::Clock&, const std::vector<std::string>& refs)> retire_draft_blocks;
};

void set_memory_seam(MemorySeam seam);
bool memory_seam_installed();

// "owner:chat-memory:<64 hex>" in full.
bool owner_reference(std::string_view ref);

// Applies one executing owner memory action; the id of the written item, or
// of the forgotten one. row: the outbox row as get_action gives it.
std::int64_t owner_change(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& row,
                          const nlohmann::ordered_json& params);

// Proposes (or finds, by the request key) and executes the protected change
// of a local-only memory the owner selected in the window. The action id.
std::int64_t protected_owner_change(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                    const std::string& operation, std::int64_t memory_id,
                                    std::int64_t owner_turn_id, const std::string& request_key,
                                    const std::optional<std::string>& expected_revision = std::nullopt);

}  // namespace kavio::actions::memory_policy
