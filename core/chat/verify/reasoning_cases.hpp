// reasoning_cases: the append-only, privacy-bounded record of one verified
// owner-facing reasoning decision (answer, ask, abstain or stay silent), with
// its purpose, confidence, the references it relied on or found disputed, the
// capabilities it needed and what it proposed next. It never holds the owner's
// request, source text, rows or outside identifiers: only references in the
// internal form and two short texts, held to the owner's writing policy and
// aliased before they are stored.
//
// record_case validates everything before it writes, inserts one row and
// commits the caller's connection (which also commits whatever the caller
// wrote before). It raises util::ValueError with the first failed rule's
// message and writes nothing then; a writing-policy failure that the
// deterministic repair cannot mend propagates as LanguagePolicyError.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat {

inline constexpr std::size_t MAX_REFS = 64;
inline constexpr std::size_t MAX_REF_LENGTH = 180;
inline constexpr std::size_t MAX_TEXT_LENGTH = 800;
inline constexpr std::size_t MAX_MODEL_LENGTH = 160;

const std::vector<std::string>& DECISIONS();
const std::vector<std::string>& PURPOSES();
const std::vector<std::string>& BRAINS();
const std::vector<std::string>& NEXT_MOVE_CLASSES();

// One decision to record. The lists and the confidence are JSON values so
// that what arrives from outside is checked as it came (a text in place of
// a list, a boolean for a number).
struct CaseRecord {
  std::string source_kind, source_id, response_kind, response_id;
  std::string decision, purpose;
  std::string rationale;
  nlohmann::ordered_json confidence = 0.0;
  nlohmann::ordered_json evidence_refs = nlohmann::ordered_json::array();
  nlohmann::ordered_json disputed_claims = nlohmann::ordered_json::array();
  nlohmann::ordered_json required_capabilities = nlohmann::ordered_json::array();
  std::string brain, model, next_move;
  std::string candidate_action_id, next_move_class;
};

std::int64_t record_case(store::Db& con, const util::Clock& clock, const CaseRecord& record);

// Records an assessment by its members alone, so that this room does not
// depend on the response policy: `disposition`, `purpose`, `rationale`,
// `confidence`, the three reference lists, `brain`, `next_move`,
// `next_move_class` and, when the type has one, `candidate_action_id`.
template <class Assessment>
std::int64_t record_assessment(store::Db& con, const util::Clock& clock, const Assessment& a,
                               const std::string& source_kind, const std::string& source_id,
                               const std::string& response_kind, const std::string& response_id,
                               const std::string& model = "") {
  auto list = [](const auto& v) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& s : v) out.push_back(s);
    return out;
  };
  CaseRecord r;
  r.source_kind = source_kind;
  r.source_id = source_id;
  r.response_kind = response_kind;
  r.response_id = response_id;
  r.decision = a.disposition;
  r.purpose = a.purpose;
  r.rationale = a.rationale;
  r.confidence = a.confidence;
  r.evidence_refs = list(a.evidence_refs);
  r.disputed_claims = list(a.disputed_claims);
  r.required_capabilities = list(a.required_capabilities);
  r.brain = a.brain;
  r.model = model;
  r.next_move = a.next_move;
  r.next_move_class = a.next_move_class;
  if constexpr (requires { a.candidate_action_id; }) r.candidate_action_id = a.candidate_action_id;
  return record_case(con, clock, r);
}

}  // namespace kavio::chat
