// The owner's MCP connections page: GET /api/connections (the catalogue, the
// rows with their sign-in status, the capability listing and the tools that
// may be proposed) and POST /api/connections (one operation per request).
// Discovery never grants anything: only the approval operations do. Every
// refusal answers one fixed text; nothing is stored by a refused request.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "http/frame.hpp"
#include "http/route_host.hpp"

namespace kavio::store { class Db; }

namespace kavio::routes::connection_routes {

using http::Exchange;
using http::RouteHost;

inline constexpr const char* CONNECTION_REQUEST_FAILED =
    "Connection request failed; check manifest, discovery and permissions";
// A discovery stopped at the listing bound (mcp::MAX_LIST_ITEMS items or
// mcp::MAX_RESULT_BYTES of JSON across the listings).
inline constexpr const char* DISCOVERY_TOO_LARGE =
    "The server lists more than Kavio reads (at most 10,000 items and 8 MiB); nothing was stored";

// The connection rows in id order, each with `signin`: its status from
// `known` (by connection id), else null.
nlohmann::ordered_json _connections_with_signin(store::Db& con, const nlohmann::ordered_json& known);

void get_connections(RouteHost& server, Exchange& ex);
void post_connections(RouteHost& server, Exchange& ex);
// POST /api/connections/add: registers one connection {id, manifest},
// disabled and with nothing approved.
void post_connections_add(RouteHost& server, Exchange& ex);

// Binds the connections page's two rows of the window's route table.
void register_connection_routes();

}  // namespace kavio::routes::connection_routes
