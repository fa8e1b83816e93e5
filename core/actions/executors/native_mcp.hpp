// The native action client: the one way an external action's effect leaves
// the core, through the private action server started per call. It calls
// only the ten listed tools, once, and accepts only an answer that is a
// receipt for exactly that action. Its record of the last call is kept per
// thread, so concurrent executions in one process never see each other's
// receipts; nothing else is shared. call touches no database;
// refresh_inventory writes the `native-actions` connection row on the
// caller's connection and commits at once.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }
namespace kavio::mcp { class ClientSession; }

namespace kavio::actions::executors::native_mcp {

inline constexpr const char* CONNECTION_ID = "native-actions";
inline constexpr int TIMEOUT_SECONDS = 35;

// The ten tools, in the server's order.
const std::vector<std::string>& TOOLS();

struct LastCall {
  std::optional<nlohmann::ordered_json> inventory;   // the server's tools, when a call succeeded
  std::optional<nlohmann::ordered_json> result;      // the answer of that call
};

void clear_last_call();
const LastCall& last_call();
// The last successful call's answer when it was an object, else {}.
nlohmann::ordered_json last_result();
// The last successful call's inventory, else {}.
nlohmann::ordered_json last_inventory();

// The server description: server_command's `mcp-action-serve` on stdio,
// 35 s, an environment of HOME, PATH, LANG, QUENDO_CONFIG and the two
// password variables when this process holds them.
nlohmann::ordered_json manifest(const nlohmann::ordered_json& cfg);
// What the client reads from the program it runs in, handed over once at
// start-up.
struct Needs {
  // The program that answers `mcp-action-serve`; empty (a program that does
  // not serve the verb): every call fails before anything starts.
  std::string server_command;
};
void init(Needs needs);
// The program the manifest starts: the test override when set, else the
// one init handed over.
std::string server_command();
// The test override of the program and of its limit (a stalled stand-in is
// killed sooner); an empty path clears both.
void set_server_command(const std::string& path, int timeout_seconds = TIMEOUT_SECONDS);

// Whether value is a receipt of tool for these arguments.
bool _valid_receipt(const std::string& tool, const nlohmann::ordered_json& arguments,
                    const nlohmann::ordered_json& value);

// Calls one tool and returns its answer after the receipt check. Raises
// mcp::AuthorityError "action_tool_not_authorised" (no process) or
// "action_tool_unavailable" (not listed); mcp::ConnectionFailure
// "connection_failed" before the call, "action_failed_or_uncertain" after.
nlohmann::ordered_json call(const nlohmann::ordered_json& cfg, const std::string& tool,
                            const nlohmann::ordered_json& arguments);

// The tools the present settings can use, in a fixed order.
std::vector<std::string> configured_tools(const nlohmann::ordered_json& cfg);

// {tools: {name: definition}} of an open session; discovery_limit past 32
// pages or 8 MiB.
nlohmann::ordered_json tools_inventory(::kavio::mcp::ClientSession& session);

// Rediscovers the server's tools when due; true when a fresh inventory was
// written. Never raises: a failure leaves the row degraded with a retry time.
bool refresh_inventory(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                       int interval_seconds = 300);

}  // namespace kavio::actions::executors::native_mcp
