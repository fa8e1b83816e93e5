// harness_calls: the reply-verification calls of the test harness: one JSON
// request in, one JSON answer out, over a real profile. A malformed request
// raises util::ValueError("malformed request") (the harness exits 2 on it); a
// refusal of record_case answers {"error": <message>}.
#pragma once

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat::harness {

// {question} -> the packet's dictionary form.
nlohmann::ordered_json packet(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                              const nlohmann::ordered_json& request);
// {text, question, require_candidate} -> the policy result, checked against
// the packet of that question; with `allowed_evidence_refs` and
// `capability_states` instead of a question, checked without a packet.
nlohmann::ordered_json enforce(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                               const nlohmann::ordered_json& request);
// {} -> the reconciliation result, or null.
nlohmann::ordered_json preflight(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                 const nlohmann::ordered_json& request);
// {assessment: {...}, source_kind, source_id, response_kind, response_id, model} -> {id}.
nlohmann::ordered_json record(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& request);

}  // namespace kavio::chat::harness
