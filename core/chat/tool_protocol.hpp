// tool_protocol: the envelope the assistant's models answer with. A model never
// calls a tool; inspect_response decides, without running anything, whether a
// reply is a final answer, a complete and schema-valid batch of tool calls, a
// narration or other-reply intent, or a broken attempt, and correction_prompt
// writes the text that lets the model repair a broken one. Whether authority
// covers a call, and what a tool does, are decided elsewhere.
//
// Contract: pure functions, no storage, no model, no effect; nothing raised
// for any model text. A ToolSpec compiles its schema once when made with
// tool_spec(); copies share the compiled form, and inspect_response is safe
// from several threads on one catalogue.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavio::util::jsonschema { class Schema; }

namespace kavio::chat::tool_protocol {

inline constexpr std::size_t MAX_ERRORS = 8;
inline constexpr std::size_t DEFAULT_MAX_CALLS = 3;

// One catalogue entry. `parameters` is a JSON Schema object (type object,
// properties, required, additionalProperties false).
struct ToolSpec {
  std::string name;
  std::string description;
  nlohmann::ordered_json parameters;
  std::shared_ptr<const util::jsonschema::Schema> compiled;   // filled by tool_spec()
  // {"name", "description", "parameters"}: the entry as the model sees it.
  nlohmann::ordered_json as_json() const;
};

// Compiles the schema (util::jsonschema::SchemaError for one it refuses).
ToolSpec tool_spec(std::string name, std::string description, nlohmann::ordered_json parameters);
// A catalogue entry from its JSON form ({"name", "description", "parameters"});
// util::ValueError when a field is missing or of the wrong kind.
ToolSpec tool_spec_from_json(const nlohmann::ordered_json& entry);

struct ToolCall {
  std::string name;
  nlohmann::ordered_json arguments;
};

// A checked tool request: the calls in order and the owner plan when sent.
struct ToolEnvelope {
  std::optional<nlohmann::ordered_json> owner_plan;
  std::vector<ToolCall> tool_calls;
};

struct ToolResponse {
  std::string kind;                                // final, calls, narration, ordinary_reply, invalid
  std::optional<nlohmann::ordered_json> payload;   // calls: the envelope; narration / ordinary_reply: the intent
  std::vector<std::string> errors;                 // invalid only, at most MAX_ERRORS
  // The envelope of a `calls` response; none for every other kind.
  std::optional<ToolEnvelope> envelope() const;
};

// What every tool returns: {status, data, evidence_refs, untrusted?, error?,
// reason?, freshness?, observed_at?, ...}. A dynamic object, since each
// catalogue adds keys of its own.
using ToolResult = nlohmann::ordered_json;

// {"status": status, "data": null, "evidence_refs": []}.
ToolResult result(std::string_view status);

// Classifies one model reply.
ToolResponse inspect_response(std::string_view draft, const std::vector<ToolSpec>& catalogue,
                              std::size_t max_calls = DEFAULT_MAX_CALLS, bool allow_narration = false);
// A draft of any JSON value: one that is not text is invalid, a string is
// classified as text.
ToolResponse inspect_draft(const nlohmann::ordered_json& draft, const std::vector<ToolSpec>& catalogue,
                              std::size_t max_calls = DEFAULT_MAX_CALLS, bool allow_narration = false);

// The paragraph appended to the next request after an invalid reply.
std::string correction_prompt(const std::vector<std::string>& errors);

// The fixed texts of the classification.
inline constexpr const char* NOT_TEXT = "Response must be text containing a final answer or tool JSON.";
inline constexpr const char* NARRATION_REQUIRED =
    "Choose a checked reply intent, an other_reply envelope, or a tool batch before returning.";
inline constexpr const char* INVALID_JSON = "Tool request must be valid JSON with no duplicate keys or non-finite numbers.";
inline constexpr const char* NOT_ONE_OBJECT = "Tool request must be one JSON object.";
inline constexpr const char* REPLY_ONLY_MIXED = "A reply-only intent must be separate from tool calls and answer prose.";
inline constexpr const char* OTHER_REPLY_BASIS =
    "An other_reply must declare only a general_knowledge or clarification basis.";
inline constexpr const char* MIXED_ENVELOPE =
    "Tool envelope accepts only owner_plan and tool_calls; do not mix final text with calls.";
inline constexpr const char* OWNER_PLAN_OBJECT = "owner_plan must be a JSON object matching the owner-plan contract.";

}  // namespace kavio::chat::tool_protocol
