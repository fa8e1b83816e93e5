/*
 * Adapts JSON requests to the packet builder, the reply policy, the preflight and the case
 * recorder, and turns their results back into JSON. Each call checks that the request is an object
 * before doing anything else, then reads its fields through helpers that raise one shared error
 * for a value of the wrong kind. Nothing is kept between calls; the database, configuration and
 * clock come from the caller.
 */
#include "chat/verify/harness_calls.hpp"

#include "chat/verify/chat_reasoning.hpp"
#include "chat/verify/reasoning_cases.hpp"
#include "chat/verify/response_policy.hpp"
#include "util/errors.hpp"
#include "util/json_values.hpp"

namespace kavio::chat::harness {

using nlohmann::ordered_json;

namespace {

[[noreturn]] void harness_malformed() { throw util::ValueError("malformed request"); }

const ordered_json& harness_object(const ordered_json& request) {
  if (!request.is_object()) harness_malformed();
  return request;
}

// A value of another kind is a malformed request, not a fallback.
std::string harness_text(const ordered_json& obj, const char* key, const std::string& fallback = "") {
  return util::text_or_refused(obj, key, harness_malformed).value_or(fallback);
}

// Absent and null both read as false. Nothing is converted: 1 or "true" is malformed, so a
// mistyped flag cannot quietly change the check.
bool harness_flag(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) harness_malformed();
  return it->get<bool>();
}

}  // namespace

ordered_json packet(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json& request) {
  const auto& r = harness_object(request);
  return build_packet(con, cfg, clock, harness_text(r, "question")).as_dict();
}

ordered_json enforce(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json& request) {
  const auto& r = harness_object(request);
  const std::string text = harness_text(r, "text");
  const bool require_candidate = harness_flag(r, "require_candidate");
  // Presence of either key selects the check without a packet, even when its value is null; a
  // `question` in the same request is then not read.
  if (r.contains("allowed_evidence_refs") || r.contains("capability_states")) {
    std::vector<std::string> allowed;
    if (auto it = r.find("allowed_evidence_refs"); it != r.end() && !it->is_null()) {
      if (!it->is_array()) harness_malformed();
      for (const auto& e : *it) {
        if (!e.is_string()) harness_malformed();
        allowed.push_back(e.get<std::string>());
      }
    }
    // Keeps "no states given" (nullopt) apart from "{}", which becomes an empty map.
    std::optional<std::map<std::string, std::string>> states;
    if (auto it = r.find("capability_states"); it != r.end() && !it->is_null()) {
      if (!it->is_object()) harness_malformed();
      states.emplace();
      for (auto s = it->begin(); s != it->end(); ++s) {
        if (!s->is_string()) harness_malformed();
        (*states)[s.key()] = s->get<std::string>();
      }
    }
    return enforce_model_reply(text, allowed, states, nullptr, require_candidate).as_dict();
  }
  const auto p = build_packet(con, cfg, clock, harness_text(r, "question"));
  return enforce_model_reply(text, {}, std::nullopt, &p, require_candidate).as_dict();
}

ordered_json preflight(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json& request) {
  // Called for its check alone; no field of the request is used.
  harness_object(request);
  const auto result = chat::preflight(con, cfg, clock);
  return result ? result->as_dict() : ordered_json();
}

ordered_json record(store::Db& con, const util::Clock& clock, const ordered_json& request) {
  const auto& r = harness_object(request);
  auto a = r.find("assessment");
  // Raised outside the try below, so a missing assessment escapes as an exception instead of
  // becoming an {"error"} answer.
  if (a == r.end() || !a->is_object()) harness_malformed();
  CaseRecord c;
  c.source_kind = harness_text(r, "source_kind");
  c.source_id = harness_text(r, "source_id");
  c.response_kind = harness_text(r, "response_kind");
  c.response_id = harness_text(r, "response_id");
  c.model = harness_text(r, "model");
  // The assessment's own words: `disposition` is the decision.
  c.decision = harness_text(*a, "disposition", harness_text(*a, "decision"));
  c.purpose = harness_text(*a, "purpose");
  c.rationale = harness_text(*a, "rationale");
  // The default applies to an absent key only. An absent confidence becomes null, which
  // record_case refuses as not a number; an absent list becomes [], which it accepts, while a null
  // list stays null and is refused.
  c.confidence = a->value("confidence", ordered_json());
  c.evidence_refs = a->value("evidence_refs", ordered_json::array());
  c.disputed_claims = a->value("disputed_claims", ordered_json::array());
  c.required_capabilities = a->value("required_capabilities", ordered_json::array());
  c.brain = harness_text(*a, "brain");
  c.next_move = harness_text(*a, "next_move");
  c.next_move_class = harness_text(*a, "next_move_class");
  c.candidate_action_id = harness_text(*a, "candidate_action_id");
  // The field reads stay outside because harness_malformed throws this same ValueError type;
  // inside, malformed requests would come back as answers.
  try {
    return ordered_json{{"id", record_case(con, clock, c)}};
  } catch (const util::ValueError& e) {
    return ordered_json{{"error", std::string(e.what())}};
  }
}

}  // namespace kavio::chat::harness
