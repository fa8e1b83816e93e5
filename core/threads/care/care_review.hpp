// Thread care review: one bounded model judgement of one living thread over
// its care source snapshot, validated against what code offered and stored
// in thread_care. A reply that fails validation changes no accepted
// assessment; only the attempt is counted. Also the rejection receipt by
// which a reviewer quarantines one accepted review and its input.
//
// Contract:
// - Runs on the caller's connection and thread; never inside an open
//   transaction (the model call holds no lock). Acceptance re-reads under
//   BEGIN IMMEDIATE and writes only when the assistant does not hold the
//   thread, the work attempt's lease stands and the input (revision,
//   marker, routing marker) is unchanged.
// - last_error keeps the failure's kind and, only for this feature's fixed
//   texts, its message: model output, reply bodies and other exception
//   texts never reach the row.
// - Needs the installed care seams (care_seams.hpp): without them the
//   review raises std::logic_error before reading anything.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "modules/catalog.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::threads::thread_care {

class MarkerContext;

inline constexpr const char* PROMPT_CONTRACT_REVISION = "bounded-connected-facts-phone-source-v3";
inline constexpr std::size_t MAX_REVIEW_TEXT = 14000;
inline constexpr int MAX_SAME_INPUT_ATTEMPTS = 2;
inline constexpr const char* PROMPT_BOUND = "bounded thread care context exceeded limit";
inline constexpr const char* ALLOWANCE_TEXT = "daily model allowance exhausted";
inline constexpr const char* MODULE_KEY = "thread_care.module:";
inline constexpr const char* REJECTED_KEY = "thread_care.rejected:";

const std::vector<std::string>& LIFECYCLES();
const std::vector<std::string>& IMPORTANCE();
const std::vector<std::string>& CADENCES();
// The validation messages in rule order ({field} left in place).
const std::vector<std::string>& VALIDATION_MESSAGES();

// The fixed four-part system text (needs the engagement seam for its guide).
const std::string& SYSTEM();
// The care reply schema.
const nlohmann::ordered_json& SCHEMA();
// SHA-256 hex of SYSTEM, the label and {care, engagement} schemas (sorted
// keys, non-ASCII escaped).
const std::string& CARE_CONTRACT_REVISION();

nlohmann::ordered_json _schema(const std::vector<std::string>& module_ids, const std::vector<std::string>& duty_ids,
                               const std::vector<std::string>& evidence_refs);

// The fingerprint of the whole module catalogue (ids, labels,
// descriptions, switches) a placement was recorded against.
std::string _catalog_marker(MarkerContext& context);

std::vector<std::string> owner_names(store::Db& con, const nlohmann::ordered_json& cfg);

// The prompt text; util::ValueError "bounded thread care context exceeded
// limit" above 14,000 characters.
std::string _prompt(const nlohmann::ordered_json& snapshot, const nlohmann::ordered_json& boundaries, util::Instant now,
                    const std::string& zone, const std::vector<modules::Module>& catalogue,
                    const nlohmann::ordered_json& duties, const std::vector<std::string>& names);

// The validated assessment; util::ValueError with the first broken rule's
// message. No module list: the built-in MODULES.
nlohmann::ordered_json _validate(const nlohmann::ordered_json& reply, const nlohmann::ordered_json& snapshot,
                                 const nlohmann::ordered_json& boundaries,
                                 const std::optional<std::vector<std::string>>& module_ids,
                                 const std::vector<std::string>& duty_ids, const std::vector<std::string>& surfaces,
                                 util::Instant produced_at, const std::string& zone);

// {primary_module, related_modules, evidence, source_marker}, or null.
nlohmann::ordered_json _module_decision(store::Db& con, const nlohmann::ordered_json& reply,
                                        const nlohmann::ordered_json& snapshot, const std::vector<std::string>& module_ids);
std::optional<std::string> _module_source_marker(store::Db& con, const nlohmann::ordered_json& snapshot,
                                                 const std::vector<std::string>& refs);
void _store_module_decision(store::Db& con, const util::Clock& clock, MarkerContext& context, std::int64_t node,
                            const nlohmann::ordered_json& snapshot, const nlohmann::ordered_json& decision);

// Replaces the model call: (system text, prompt, schema) -> the reply.
using Judge = std::function<nlohmann::ordered_json(const std::string& system, const std::string& prompt,
                                                   const nlohmann::ordered_json& schema)>;

// skipped, stale, failed, exhausted or reviewed.
std::string _review_due_impl(store::Db& con, const util::Clock& clock, std::int64_t node,
                             const nlohmann::ordered_json& snapshot, const nlohmann::ordered_json& cfg,
                             const Judge& judge = {}, MarkerContext* context = nullptr);

// Writes the row (accepted with an assessment, a failure without) and commits.
void _record(store::Db& con, const util::Clock& clock, std::int64_t node, const nlohmann::ordered_json& snapshot,
             const std::optional<nlohmann::ordered_json>& assessment, const std::optional<std::string>& retry_at,
             const std::optional<std::string>& error);

bool review_rejected(store::Db& con, std::int64_t node, const std::optional<std::string>& marker = std::nullopt,
                     MarkerContext* context = nullptr);
bool reject_assessment(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& node,
                       const nlohmann::ordered_json& expected_marker, const nlohmann::ordered_json& reason,
                       const nlohmann::ordered_json& expected_input_marker = nullptr);

// The text last_error keeps of a failure: its kind, and ": <message>" only
// when the message is one of this feature's fixed texts.
std::string failure_text(const std::exception& e);

}  // namespace kavio::threads::thread_care
