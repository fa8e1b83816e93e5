// work_tools: the owner's own current message as the only authority for a write
// in a chat turn. authorize_owner_plan turns the model's owner_plan hint and
// his literal message into the turn's fixed authority (write tools and target
// phrases, each marked when the model worded it); execute runs one write tool
// through its canonical writer, measured against that authority. No write here
// performs an outside act by itself: outside effects stay with the action
// outbox.
//
// Contract: every refusal is a result {status "rejected", data {},
// evidence_refs [], reason}; only storage errors raise. authorize_owner_plan
// never refuses and writes nothing. execute runs on the caller's connection
// with no transaction open. The seams in Services are set at start-up.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat/tool_protocol.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat::work_tools {

using Json = nlohmann::ordered_json;
using tool_protocol::ToolResult;

// The per-call context the agent loop hands to execute: a copy of the stored
// authority plus what the loop observed earlier in the turn (node_id,
// revision, matter_target_verified, interaction_observed, preference_id ...).
// Never built from tool arguments or retrieved text.
using TargetSelection = Json;

struct IntentRow {
  std::string intent;
  std::vector<std::string> tools;
};

const std::vector<IntentRow>& _INTENTS();
const std::vector<std::string>& REVERSIBLE_TOOLS();
const std::vector<std::string>& _OFFER_TOOLS();
const std::vector<std::string>& _ROUTES();
const std::vector<std::string>& _PLAN_WRITES();

// The turn's OwnerPlanAuthority. con may be null (then owner_worded is the
// plain containment test).
Json authorize_owner_plan(const Json& payload, const Json& owner_request, store::Db* con = nullptr);

// Every write tool the chat model may call, in catalogue order.
std::vector<tool_protocol::ToolSpec> catalogue();

ToolResult execute(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& name, const Json& args,
                   const Json& request_key, const Json& owner_request, const TargetSelection& selection = Json(),
                   const std::function<bool()>& is_cancelled = {});

// Writers that live in rooms above this one or are not built yet. Unset:
// the tool is absent from the catalogue (plans) or answers the fixed refusal.
struct Services {
  // The plan tools: their write specs, and one call.
  std::function<std::vector<tool_protocol::ToolSpec>()> plan_catalogue;
  std::function<ToolResult(store::Db&, const Json& cfg, const util::Clock&, const std::string& name, const Json& args,
                           const Json& request_key, const std::string& owner_request, const Json& selection,
                           const std::function<bool()>& is_cancelled)>
      plan_execute;
};
Services& services();

// The fixed reasons.
inline constexpr const char* UNKNOWN_TOOL = "Unknown tool or invalid arguments";
inline constexpr const char* INVALID_ARGUMENTS = "Invalid tool arguments";
inline constexpr const char* INVALID_REFERENCE = "Invalid reference";
inline constexpr const char* INVALID_TEXT = "Invalid text or route";
inline constexpr const char* INTENT_REQUIRED = "Explicit owner intent is required";
inline constexpr const char* IDENTITY_REQUIRED = "A request identity is required";
inline constexpr const char* EXACT_REQUEST_REQUIRED = "The complete exact owner request is required";

}  // namespace kavio::chat::work_tools
