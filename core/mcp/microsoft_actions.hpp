// The Microsoft action connection of one signed-in account: the core's own
// action server (one tool, microsoft_send_email) registered as a local MCP
// connection and approved for that tool alone. Sending stays with the
// action outbox; this only makes the tool proposable.
#pragma once

#include <string>

#include "keychain/keychain.hpp"
#include "mcp/client.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::mcp::microsoft_actions {

inline constexpr const char* TOOL = "microsoft_send_email";
inline constexpr const char* INSTALLATION_CHANGED = "Microsoft action installation changed; review the connection";
inline constexpr const char* TOOLS_CHANGED = "Microsoft action tools changed; review the connection";

// stdio, local, this executable with mcp-microsoft-action-serve --config
// <cfg_path> --account <account>, 45 s, and an environment of places only:
// HOME, PATH, LANG and the secret-store layer's variables, never a secret.
Json manifest(const std::string& cfg_path, const std::string& account);

// Registers, discovers and approves the connection; its id. Refusals are
// connections::InvalidRequest with the two texts above.
std::string enable(store::Db& con, const util::Clock& clock, const std::string& cfg_path, const std::string& account,
                   const platform::keychain::KeychainRunner& runner);
// Disables the account's connection; an empty account or no row does nothing.
void disable(store::Db& con, const util::Clock& clock, const std::string& account);

}  // namespace kavio::mcp::microsoft_actions
