// The owner's MCP connections page: GET /api/connections (the catalogue, the
// rows with their sign-in status, the capability listing and the tools that
// may be proposed) and POST /api/connections (one operation per request).
// Discovery never grants anything: only the approval operations do. Every
// refusal answers one fixed text; nothing is stored by a refused request.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "webserver/window_server.hpp"

namespace kavio::store { class Db; }

namespace kavio::webserver {

inline constexpr const char* CONNECTION_REQUEST_FAILED =
    "Connection request failed; check manifest, discovery and permissions";

// The connection rows in id order, each with `signin`: its status from
// `known` (by connection id), else null.
nlohmann::ordered_json _connections_with_signin(store::Db& con, const nlohmann::ordered_json& known);

void get_connections(WindowServer& server, Exchange& ex);
void post_connections(WindowServer& server, Exchange& ex);

}  // namespace kavio::webserver
