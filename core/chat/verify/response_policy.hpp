// response_policy: whether a model-drafted reply may reach the owner. The model
// appends one machine block naming a candidate move of the reasoning packet
// (or, without a packet, declaring its decision) and the evidence it cites;
// code verifies the declaration, strips every machine marker and replaces a
// draft that fails by a fixed honest reply holding no model text.
// enforce_model_reply never throws for any draft.
//
// The second half holds the structured consistency checks: custody facts
// read from calendar records, the handover-continuity validator, and the
// deterministic reconciliation reply in the same result shape.
//
// Everything but custody_facts, collect_consistency_issues and preflight is
// pure and safe from any thread; those read on the caller's connection.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chat/verify/chat_reasoning.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat {

inline constexpr const char* OPEN_MARKER = "[[kavio-reasoning]]";
inline constexpr const char* CLOSE_MARKER = "[[/kavio-reasoning]]";
inline constexpr double ANSWER_MINIMUM_CONFIDENCE = 0.55;
inline constexpr std::size_t MAX_ASSESSMENT_TEXT = 800;
inline constexpr std::size_t MAX_LIST_ENTRIES = 64;
inline constexpr std::size_t MAX_LIST_ENTRY_LENGTH = 180;

extern const char* const CANDIDATE_PROMPT;
extern const char* const PURPOSE_PROMPT;

// Capability states in which nothing can be answered.
bool capability_state_unusable(const std::string& state);

struct PurposeDecision {
  std::string purpose;   // learn, reduce_work, insufficient
  bool accepted = false;
  std::string source;
  std::vector<std::string> reason_codes;
  nlohmann::ordered_json as_dict() const;
};

struct ReasoningAssessment {
  std::string disposition;   // answer, clarify, abstain
  std::string purpose;
  std::string rationale;
  double confidence = 0;
  std::vector<std::string> evidence_refs, disputed_claims, required_capabilities;
  std::string next_move;
  std::string next_move_class;
  bool verified = false;
  std::string brain;   // local, cloud, deterministic, deterministic_fallback
  std::string candidate_action_id;
  // Sentences the claims check replaced ({effect, claim, replacement}); shown
  // as `claims_replaced` only when there are any.
  std::vector<nlohmann::ordered_json> claims_replaced;
  nlohmann::ordered_json as_dict() const;
};

// ---- structured consistency facts --------------------------------------

struct StructuredFact {
  std::string kind;   // custody.owner_has_children, custody.handover
  std::chrono::year_month_day day;
  std::string value;
  std::string source_ref;
  std::string owner_text;
  nlohmann::ordered_json as_dict() const;
  bool operator==(const StructuredFact&) const = default;
};

struct ConsistencyIssue {
  std::string code;
  std::string scope;
  std::string severity = "blocking";
  std::vector<StructuredFact> facts;   // exactly two, the earlier first
  std::vector<std::string> reason_codes;
  std::string correction_instruction;
  nlohmann::ordered_json as_dict() const;
};

struct PolicyResult {
  std::string reply;   // machine markers removed
  PurposeDecision decision;
  ReasoningAssessment reasoning;
  std::vector<ConsistencyIssue> issues;   // only in a reconciliation reply
  nlohmann::ordered_json as_dict() const;
};

// The selection contract when require_candidate is set; otherwise the
// purpose contract, followed by the turn's evidence references when given.
std::string prompt_block(const std::vector<std::string>& allowed_evidence_refs = {}, bool require_candidate = false);

PolicyResult enforce_model_reply(const std::string& text, const std::vector<std::string>& allowed_evidence_refs = {},
                                 const std::optional<std::map<std::string, std::string>>& capability_states = std::nullopt,
                                 const ChatReasoningPacket* reasoning_packet = nullptr, bool require_candidate = false);

std::string semantic_rewrite_prompt(const std::string& draft, const PolicyResult& result);

PolicyResult accept_local_reply(const std::string& reply, const std::string& route,
                                const std::vector<std::string>& evidence_refs = {},
                                const std::string& next_move = "Use the returned result.", double confidence = 1.0);

// Every reasoning block, every purpose-marker shape and any stray marker
// removed; ends trimmed.
std::string clean_markers(const std::string& text);

// The fixed reply of a refused draft.
std::string refusal_reply(const std::string& code);

// ---- consistency checks -------------------------------------------------

inline constexpr const char* CUSTODY_PRESENCE = "custody.owner_has_children";
inline constexpr const char* CUSTODY_HANDOVER = "custody.handover";
inline constexpr const char* CUSTODY_CONTINUITY = "custody_handover_continuity";

// "to_coparent", "to_owner" or none, from the payload's declared fields only.
std::optional<std::string> _typed_handover_direction(const nlohmann::ordered_json& payload);

// Today's and tomorrow's custody facts in the configured zone; none when no
// custody calendar is named or none of its events was ever stored.
std::vector<StructuredFact> custody_facts(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
std::vector<ConsistencyIssue> find_consistency_issues(const std::vector<StructuredFact>& facts);
std::vector<ConsistencyIssue> collect_consistency_issues(store::Db& con, const nlohmann::ordered_json& cfg,
                                                         const util::Clock& clock);
PolicyResult reconcile_issue(const ConsistencyIssue& issue);
std::optional<PolicyResult> preflight(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

}  // namespace kavio::chat
