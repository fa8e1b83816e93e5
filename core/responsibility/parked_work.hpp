// Parked work: the owner's direction of when an admitted local document case
// is written: parked until a time or an explicit resume, or prepared now,
// each with a deadline after which the selection lapses. One work item of
// kind `owner_parked_prepare` per owner request and case; it holds the
// case's exact revision away from ordinary document work until released.
//
// Contract: runs on the caller's connection and thread with no transaction
// open. `admit` and `resume` are one immediate transaction each and raise
// util::ValueError with the owner-facing texts below before anything is
// written; `run_one`'s first transaction rolls back on any failure.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::parked_work {

inline constexpr const char* KIND = "owner_parked_prepare";
inline constexpr const char* NOT_CURRENT_REVISION = "Select the current revision of the intended responsibility";
inline constexpr const char* OTHER_WORK = "This request already selected different work or its source changed";
inline constexpr const char* NOT_ADMITTED = "Only current, admitted local document work can be scheduled";
inline constexpr const char* ALREADY_ACTIVE = "This work already has an active attempt or park";
inline constexpr const char* UNAVAILABLE = "That parked work is unavailable";
inline constexpr const char* SOURCE_OR_DEADLINE_CHANGED =
    "The source or deadline changed. Read the current matter before starting again";

// The item row (work_items columns by name), after the operation.
nlohmann::ordered_json admit(store::Db& con, const util::Clock& clock, std::int64_t case_id,
                             const std::string& expected_version, const std::string& request_key,
                             const std::optional<std::string>& wake_at, const std::string& deadline, bool park);
nlohmann::ordered_json resume(store::Db& con, const util::Clock& clock, std::int64_t work_id);
std::optional<nlohmann::ordered_json> get(store::Db& con, std::int64_t work_id);
std::optional<nlohmann::ordered_json> case_for(store::Db& con, const nlohmann::ordered_json& row);

// `<source_changed_at>#<source_revision>`.
std::string version(const nlohmann::ordered_json& case_record);
std::string source_ref(std::int64_t case_id);
std::string scope_digest(const nlohmann::ordered_json& case_record);
bool basis_current(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& row,
                   const nlohmann::ordered_json& case_record);
bool current(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& row,
             const nlohmann::ordered_json& case_record);
bool holds(store::Db& con, const nlohmann::ordered_json& case_record, bool active_only = false);
std::optional<nlohmann::ordered_json> selected_retry(store::Db& con, const util::Clock& clock,
                                                     const nlohmann::ordered_json& case_record);
bool repair_budget_exhausted(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& case_record);
std::vector<std::int64_t> reserved_sources(store::Db& con);
std::optional<nlohmann::ordered_json> run_one(store::Db& con, const nlohmann::ordered_json& cfg,
                                              const util::Clock& clock);

}  // namespace kavio::parked_work
