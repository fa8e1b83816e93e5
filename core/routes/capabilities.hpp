// The window's capability routes: the stored capability snapshot (collected
// afresh when older than capabilities::ROUTE_FRESH_SECONDS, and always for
// the owner's recheck) and the Brains page with its usage and egress. The
// credential probe of the Brains page is cached on the host per model.
#pragma once

#include "capabilities/registry.hpp"

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::capability_routes {

using http::Exchange;
using http::RouteHost;

// The probes' command runner on a host: Keychain questions go to the host's
// own Keychain runner, every other command runs as a child.
capabilities::Runner host_runner(RouteHost& server);

void get_capabilities(RouteHost& server, Exchange& ex);           // GET /api/capabilities
void get_capabilities_recheck(RouteHost& server, Exchange& ex);   // GET /api/capabilities?recheck=1
void get_brains(RouteHost& server, Exchange& ex);                 // GET /api/brains

// Binds the capability rows of the window's route table.
void register_capability_routes();

}  // namespace kavio::routes::capability_routes
