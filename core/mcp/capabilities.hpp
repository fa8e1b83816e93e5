// The local catalogue of what the owner's connections offer: one listing
// entry per connection with its tools and listed-only items, the tools the
// judgement may choose, a ranked index of them within a character budget,
// and the one bounded read a responsibility case may make through an
// approved read tool. Discovery confers nothing: a tool is offered only while
// the owner's approval binds its reviewed fingerprint.
//
// Every call runs on the caller's connection and thread. Nothing here shows
// credentials; only read_for_judgement runs a tool.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "mcp/invoke.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::mcp::capabilities {

inline constexpr std::size_t INDEX_BUDGET = 24000;
inline constexpr std::size_t READ_EXCERPT_CHARS = 16000;
inline constexpr const char* READ_EXCERPT_NOTE = " [response excerpt; additional content saved locally]";

// (tool, action type) of the native action server.
const std::vector<std::pair<std::string, std::string>>& NATIVE_ACTION_TYPES();

// One entry per mcp_connections row in id order; a missing inventory lists
// no capabilities.
Json listing(store::Db& con);

// The selected tools of enabled, non-native connections that are not
// owner-scoped web ones: connection_id, tool, title, description, mode,
// schema_hash, input_schema, action_type "mcp.call".
Json available_tools(store::Db& con);

// The tools ranked by relevance to the query (score descending, then
// connection id, then tool; scores by catalogue_rank), as many as fit the
// budget of JSON characters.
Json index(const Json& tools, const std::string& query, std::size_t budget = INDEX_BUDGET);

// For whatsapp.send, whether the sender is enabled with a selected, ready
// account; true for every other type. Readiness for discovery only.
bool native_action_available(const Json& cfg, const std::string& action_type);

// Appends one step to the case's log; returns the step's seq.
using StepRecorder = std::function<std::int64_t(store::Db& con, std::int64_t case_id, const std::string& tool,
                                                const Json& arguments, const Json& result)>;

struct JudgementRead {
  std::string ref;    // agent_step:<case>:<seq>
  std::string line;   // "MCP source <id>, tool <tool>: <excerpt>"
};

// One bounded read of a selected read tool with params {connection_id, tool,
// schema_hash, arguments}. Refusals before anything is recorded are
// AuthorityError read_binding_changed, action_arguments_invalid (also for
// arguments that carry personal values) or collection_disabled; after the
// pending step is recorded the client's failures pass through.
JudgementRead read_for_judgement(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t case_id,
                                 const Json& params, const StepRecorder& record,
                                 const ReadCall& read = default_read_call());

}  // namespace kavio::mcp::capabilities
