// playbooks: exact-scope procedures in the memory ledger. For one scope (a
// module id, or `general`) and one applicability tag, an ordered list of one
// to six short steps. An owner rule is saved only from the owner's own
// literal wording; a suggestion is derived only from document work that was
// completed, reviewed as useful and is still current, and enters the ledger
// only through an ordinary, tainted memory.note action the policy approves.
// An owner rule always wins. Steps are shown locally and never enter a
// model's packet; nothing here grants a permission to act.
//
// Contract: owner_save and propose_suggestion open BEGIN IMMEDIATE (the
// caller holds no transaction) and commit; from_action runs inside the note
// executor's write and never commits; read writes nothing. Refusals are
// util::ValueError with the fixed messages below.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/db.hpp"
#include "util/clock.hpp"

namespace kavio::memory::playbooks {

inline constexpr const char* OWNER_KIND = "playbook_owner";
inline constexpr const char* SUGGESTION_KIND = "playbook_suggestion";
inline constexpr std::size_t MAX_STEPS = 6;
inline constexpr std::size_t MAX_STEP_CHARS = 180;

inline constexpr const char* BAD_TAG = "Select an exact playbook scope and applicability key";
inline constexpr const char* BAD_STEPS = "Provide one to six ordinary steps";
inline constexpr const char* BAD_STEP = "Each step must be a short line of text";
inline constexpr const char* NO_RECEIPT = "A verified document work receipt is required";
inline constexpr const char* NOT_CURRENT = "The reviewed artifact is no longer current";
inline constexpr const char* NO_REVIEW = "The artifact has no useful review receipt";
inline constexpr const char* NO_GRANTS = "The artifact's source grants are unavailable";
inline constexpr const char* OTHER_SCOPE = "The reviewed work belongs to a different scope";
inline constexpr const char* NOT_EXCERPTS = "Suggested steps must be excerpts of the reviewed work";
inline constexpr const char* OWNER_SET = "The owner has already set this standing rule";
inline constexpr const char* NO_AUTHORITY = "The suggestion has no current memory action authority";
inline constexpr const char* CHANGED = "The playbook proposal or its source changed";
inline constexpr const char* OWNER_REQUIRED = "The owner's selected scope and authored steps are required";
inline constexpr const char* OTHER_RULE = "This owner request already saved a different rule";
inline constexpr const char* SELECT_CURRENT = "Select the current standing rule before correcting it";

const std::vector<std::string>& MEMORY_KINDS();
const std::vector<std::string>& VERIFIED_WORK_KINDS();

// A lower-case ASCII letter, then up to 63 of lower-case letters, digits, _ and -.
bool is_tag(const std::string& text);
std::string key(const std::string& scope, const std::string& applicability);
// The checked steps, trimmed and scrubbed; ValueError otherwise.
std::vector<std::string> checked_steps(store::Db& con, const nlohmann::ordered_json& steps);
// {"steps":[...]} compact, non-ASCII kept.
std::string body(const std::vector<std::string>& steps);

// The steps of the first "## Procedure: <tag>" section of a document body,
// with the tag; none when there is no such section or it is not a plain
// list of one to six items.
struct Procedure {
  std::string tag;
  std::vector<std::string> steps;
};
std::optional<Procedure> procedure_section(const std::string& text);

// {status, memory_id?, scope, applicability, steps?, evidence_refs,
// action_authority false, local_only? }.
nlohmann::ordered_json read(store::Db& con, const util::Clock& clock, const std::string& scope,
                            const std::string& applicability);

std::int64_t owner_save(store::Db& con, const util::Clock& clock, const std::string& scope,
                        const std::string& applicability, const nlohmann::ordered_json& steps,
                        const std::string& owner_request, const std::string& request_key,
                        const nlohmann::ordered_json& selection,
                        std::optional<std::int64_t> expected_memory_id = std::nullopt);

std::int64_t propose_suggestion(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                const nlohmann::ordered_json& work_id, const std::string& scope,
                                const std::string& applicability, const nlohmann::ordered_json& steps);
// An action id, or none when the reviewed document holds no procedure
// section; ValueError when the work's proof fails.
std::optional<std::int64_t> suggest_verified(store::Db& con, const nlohmann::ordered_json& cfg,
                                             const util::Clock& clock, const nlohmann::ordered_json& work_id);
// The suggestion's memory id for an executing tainted memory.note action.
std::int64_t from_action(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& row,
                         const nlohmann::ordered_json& params);

// Neighbours above this room that judge the reviewed document. Unset, no
// work proves.
struct Seams {
  std::function<std::optional<std::string>(const std::string& kind, const std::string& title, const std::string& body)>
      document_problem;
  std::function<bool(store::Db&, const store::Row& draft, const util::Clock&)> basis_current;
  std::function<bool(store::Db&, const std::vector<std::string>& refs, const util::Clock&)> proactive_allowed;
};
void set_seams(Seams seams);
Seams& seams();

// The responsibility lane's guard that offers a playbook from each verified
// document it finishes (a refusal is ignored there); the app hands it over.
std::function<void(store::Db&, const util::Clock&, const nlohmann::ordered_json& receipt)> playbook_offer();

}  // namespace kavio::memory::playbooks
