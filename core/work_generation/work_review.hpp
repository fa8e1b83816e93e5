// Work review: the bounded second judgement of a generated document. Code
// first checks internal references, durations tied to milestones and what a
// quoted price or duration includes; only a candidate that passes goes to
// the local model, whose answer code validates against the offered
// evidence. Anything short of a validated useful verdict comes back as not
// useful or unsupported with a reason code.
//
// Contract: stores nothing; the local call runs on the caller's thread with
// no transaction open. A malformed model answer raises util::ValueError
// "Invalid work review"; local-call failures pass through.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "work_generation/work_generation.hpp"

namespace kavio::store { class Db; }

namespace kavio::work_review {

extern const char* const SYSTEM;
const std::vector<std::string>& GROUNDING_FIELDS();
const nlohmann::ordered_json& GROUNDING_CHECK();
const nlohmann::ordered_json& SCHEMA();
inline constexpr const char* INVALID_REVIEW = "Invalid work review";
inline constexpr const char* LEAD_TIMES_HEADING = "## Lead times stated in the sources";

// (subject, scope, included)
struct ScopeAssertion {
  std::string subject, scope;
  bool included = false;
  bool operator==(const ScopeAssertion&) const = default;
};
std::vector<ScopeAssertion> _scope_assertions(const std::string& text);
// (verified, checked scope references in the order of refs)
std::pair<bool, std::vector<std::string>> _scope_evidence(const nlohmann::ordered_json& packet,
                                                          const nlohmann::ordered_json& candidate,
                                                          const std::vector<std::string>& refs);

bool timing_comparison(const nlohmann::ordered_json& packet, const nlohmann::ordered_json& candidate);
bool denies_timing(const std::string& body);
std::string with_checked_timing(const nlohmann::ordered_json& packet, const nlohmann::ordered_json& candidate,
                                const std::vector<std::string>& refs);
nlohmann::ordered_json review_schema(const std::vector<std::string>& refs);

nlohmann::ordered_json review(store::Db* con, const nlohmann::ordered_json& cfg, const nlohmann::ordered_json& candidate,
                              const nlohmann::ordered_json& packet, const std::vector<std::string>& refs,
                              const work_generation::LocalExtract& local_extract = {});

}  // namespace kavio::work_review
