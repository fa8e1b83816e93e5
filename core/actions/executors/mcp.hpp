// The MCP call executor: one call of a tool on a server the owner connected
// and reviewed as an action tool. The reviewed binding (the tool's name
// bound to the fingerprint of the definition the owner saw) is checked when
// the action is proposed and again when the claimed row runs; the arguments
// are validated against the tool's own input schema, and the tool is called
// exactly once. Nothing a server announces widens what is bound. Works on
// the caller's connection; failures are mcp::AuthorityError or
// mcp::ConnectionFailure carrying a code.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::actions::executors::mcp {

inline constexpr std::size_t MAX_RESULT_BYTES = 8'388'608;

// The proposal check; changes nothing.
void validate_proposal(store::Db& con, const nlohmann::ordered_json& params);

// Runs the claimed `executing` row; "MCP tool completed; response digest
// <fingerprint>". The connection's health, heartbeat and receipt are written
// uncommitted on success (the outbox commits them with the row), and
// committed at once on a failure after the session started.
std::string execute(store::Db& con, const util::Clock& clock, std::int64_t action_id);

// Arguments against a definition's inputSchema (2020-12, nothing fetched);
// any failure, a missing or broken schema included, is
// "action_arguments_invalid".
void _validate_arguments(const nlohmann::ordered_json& tool, const nlohmann::ordered_json& arguments);

}  // namespace kavio::actions::executors::mcp
