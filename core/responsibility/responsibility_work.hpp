// Responsibility work: an admitted document case written as one bounded,
// receipted work item (`responsibility_prepare`) and a dated evidence wait
// handed back to the judgement queue for its exact revision
// (`responsibility_wait`). One step per `run_one` call; the case stays the
// domain truth and a wait never sends anything itself.
//
// Contract:
// - Every operation runs on the caller's connection and thread and expects
//   no transaction to be open; each write takes BEGIN IMMEDIATE itself.
// - Preparation sits above this room: its production, the source basis, the
//   wait basis, the draft check and repair admission reach it through Hooks,
//   installed once at start before any work pass. Without hooks no document
//   is produced and no draft counts as an artifact.
// - The neighbours' guards (goal step, meeting brief, social attention) and
//   their situations reach it through Guards; a missing guard passes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::responsibility_work {

inline constexpr const char* PREPARE = "responsibility_prepare";
inline constexpr const char* WAIT = "responsibility_wait";
inline constexpr int RETRY_LIMIT = 3;
inline constexpr int WORKING_SECONDS = 1200;
inline constexpr std::size_t MIN_ARTIFACT_CHARS = 80;

struct Hooks {
  // Preparation's document production: the state reached.
  std::function<std::string(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&, std::int64_t case_id,
                            const std::string& request, const nlohmann::ordered_json& situation,
                            const std::function<bool()>& current)>
      produce;
  // The source basis of a case over the situation's graph reads.
  std::function<nlohmann::ordered_json(store::Db&, const nlohmann::ordered_json& case_record,
                                       const nlohmann::ordered_json& situation)>
      source_basis;
  // The evidence-wait basis of a case.
  std::function<nlohmann::ordered_json(store::Db&, const nlohmann::ordered_json& case_record)> wait_basis;
  // A draft row passes the document shape check.
  std::function<bool(const nlohmann::ordered_json& draft)> draft_shape_ok;
  // A draft row's basis is current.
  std::function<bool(store::Db&, const util::Clock&, const nlohmann::ordered_json& draft)> draft_basis_current;
  // One bounded repair admission of a malformed document, or none.
  std::function<std::optional<nlohmann::ordered_json>(store::Db&, const util::Clock&)> admit_repair;
  // The availability failure receipts of a case's current source generation.
  std::function<std::vector<nlohmann::ordered_json>(store::Db&, const nlohmann::ordered_json& case_record)>
      availability_receipts;
  // The source version repair admission counts a case by.
  std::function<std::string(store::Db&, const nlohmann::ordered_json& case_record)> repair_version;
  // The semantic fingerprint of a row ("semantic:" and its digest without `updated_at`).
  std::function<std::string(const nlohmann::ordered_json& row)> fingerprint;
};
// The installed hooks (a copy).
Hooks installed_hooks();
void set_hooks(Hooks hooks);

using CaseTest = std::function<bool(store::Db&, const util::Clock&, const nlohmann::ordered_json& case_record)>;
using CaseSituation = std::function<std::optional<nlohmann::ordered_json>(
    store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&, const nlohmann::ordered_json& case_record)>;
struct Guards {
  CaseTest goal_step;         // none: goal_work::case_current
  CaseTest meeting_brief;     // none: meeting_brief::case_current
  CaseTest social_attention;  // none: social_attention::case_current
  CaseSituation meeting_brief_situation;     // none: meeting_brief::situation
  CaseSituation social_attention_situation;  // none: social_attention::situation
  // The goal step's source read of a selected goal case; none: goal_work::source_read.
  CaseSituation goal_source_read;
  // The playbook offer after a verified document; a refusal is ignored.
  std::function<void(store::Db&, const util::Clock&, const nlohmann::ordered_json& receipt)> offer_playbook;
};
void set_guards(Guards guards);
// The installed guards (a copy).
Guards installed_guards();

// The installed playbook offer for a verified document's receipt; a failing
// offer undoes its own writes only.
void _offer_playbook(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& receipt);
// A `prepare` case with payload `deliverable` exactly true and no approved draft.
bool _admitted(const nlohmann::ordered_json& case_record);
// The artifact record of the case's current draft, or none.
std::optional<nlohmann::ordered_json> current_artifact(store::Db& con, const util::Clock& clock,
                                                const nlohmann::ordered_json& case_record);
// Rules 2 and 4: the live case is open without an action with the copy's
// source pair and payload, and its node is active with that exact change row.
bool source_pair_current(store::Db& con, const nlohmann::ordered_json& case_record);
// All four rules, the guards and thread care included.
bool source_current(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& case_record);

// SHA-256 hex of the sorted-key readable JSON text of a list.
std::string digest(const nlohmann::ordered_json& parts);
// One bounded graph read of a registered query from the anchors at `at`, as
// a record that can be run again the same way: {"query", "anchor_ids",
// "at", "node_ids", "edge_ids"}, the last two the rows its facts name. An
// unknown query reads nothing.
nlohmann::ordered_json bounded_read(store::Db& con, const std::string& query_id,
                                    const std::vector<std::int64_t>& anchor_ids, util::Instant at);
// The situation handed to preparation: the neighbours' when they offer one,
// else {"preparation_context": [bounded reads], "evidence", "lines"}.
nlohmann::ordered_json situation(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                 const nlohmann::ordered_json& case_record);
std::string document_version(store::Db& con, const nlohmann::ordered_json& case_record,
                             const nlohmann::ordered_json& situation);
std::string wait_version(store::Db& con, const nlohmann::ordered_json& case_record);

// Step 4 of run_one: the ids of the cases a step may take, in their order
// (owner reasons first, then wake or creation time, then id).
std::vector<std::int64_t> candidates(store::Db& con, const util::Clock& clock);
// One step's receipt, or none when nothing was worked.
std::optional<nlohmann::ordered_json> run_one(store::Db& con, const nlohmann::ordered_json& cfg,
                                              const util::Clock& clock);
// The document step for one case; `parked_id` names the parked item that runs it.
std::optional<nlohmann::ordered_json> document_step(store::Db& con, const nlohmann::ordered_json& cfg,
                                                    const util::Clock& clock,
                                                    const nlohmann::ordered_json& case_record,
                                                    std::optional<std::int64_t> parked_id = std::nullopt);
std::optional<nlohmann::ordered_json> wait_step(store::Db& con, const nlohmann::ordered_json& cfg,
                                                const util::Clock& clock, const nlohmann::ordered_json& case_record);

// Test seam: called with "produced" once preparation has returned (its
// draft committed) and before the document item is finished.
void set_step_hook_for_testing(std::function<void(std::string_view step)> hook);

// Through the hooks: none or empty without them.
std::vector<nlohmann::ordered_json> _availability_receipts(store::Db& con, const nlohmann::ordered_json& case_record);
std::string _repair_version(store::Db& con, const nlohmann::ordered_json& case_record);

// Source nodes held by document work, unique: parked work's first.
std::vector<std::int64_t> reserved_sources(store::Db& con, const util::Clock& clock);
bool only_pending_documents(store::Db& con, const util::Clock& clock, const std::vector<std::int64_t>& case_ids);

}  // namespace kavio::responsibility_work

namespace kavio::responsibility {
// Keeps document retry admissions within their selected-work budget; the
// ids of the cases held for a document retry.
std::set<std::int64_t> reconcile_document_repairs(store::Db& con, const util::Clock& clock,
                                                  std::optional<std::int64_t> case_id = std::nullopt);
}  // namespace kavio::responsibility
