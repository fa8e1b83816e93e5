// Preparation repair: a bounded number of further attempts for an admitted
// document that failed validation. `begin_generation` reserves one attempt
// per model call, bound to the source version; `admit_one` schedules one
// retry of a document parked with "invalid_preparation" (1 minute after the
// first repair, 5 after later ones, two repairs per source version) and then
// blocks it. Attempts and repairs are counted per source node and version
// across all cases of the node. Never calls a model and never acts.
//
// Contract: every gate is one immediate transaction on the caller's
// connection that re-reads the case before writing; a moved case is left
// alone. Database errors roll back and pass on.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::preparation_repair {

inline constexpr const char* TOOL = "preparation_validation_repair";
inline constexpr const char* ATTEMPT_TOOL = "preparation_validation_attempt";
inline constexpr int MAX_REPAIRS = 2;
inline constexpr int MAX_ATTEMPTS = 3;
inline constexpr const char* VALIDATION_PENDING = "preparation_validation_retry_pending";
inline constexpr const char* VALIDATION_EXHAUSTED = "preparation_validation_exhausted";
const std::map<std::string, std::string>& TERMINAL_REASONS();

// A `prepare` case with payload `deliverable` exactly true and no approved draft.
bool admitted_document(const nlohmann::ordered_json& case_record);
// The document work's source test: the live case is open without an action,
// with the same source pair and payload, and its node's change row has the
// exact pair.
bool source_current(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& case_record);
// The evidence-wait basis of a case: the semantic fingerprint of its source
// node and, per local message context item of its evidence, its reference,
// source revision and source fingerprint.
nlohmann::ordered_json evidence_wait_basis(store::Db& con, const nlohmann::ordered_json& case_record);

std::string _version(store::Db& con, const nlohmann::ordered_json& case_record);

// none: go ahead (one attempt reserved, or nothing to reserve); else the
// state to return.
std::optional<std::string> begin_generation(store::Db& con, const util::Clock& clock,
                                            const nlohmann::ordered_json& case_record,
                                            const std::function<bool()>& validator = {});

std::optional<nlohmann::ordered_json> admit_one(store::Db& con, const util::Clock& clock);

bool awaiting_retry(const nlohmann::ordered_json& case_record, const std::string& now);

}  // namespace kavio::preparation_repair
