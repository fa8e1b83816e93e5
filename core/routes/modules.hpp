// The window's work-area routes over the modules room's plain functions:
// the catalogue and its change, one module's connections, and the settings
// block with its change. Each request on its own connection.
#pragma once

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::module_routes {

using http::Exchange;
using http::RouteHost;

void get_modules(RouteHost& server, Exchange& ex);              // GET /api/modules
void post_modules(RouteHost& server, Exchange& ex);             // POST /api/modules
void get_module_connections(RouteHost& server, Exchange& ex);   // GET /api/modules/<id>/connections
void get_settings_modules(RouteHost& server, Exchange& ex);     // GET /api/settings/modules
void post_settings_modules(RouteHost& server, Exchange& ex);    // POST /api/settings/modules

// Binds the work-area rows of the window's route table.
void register_module_routes();

}  // namespace kavio::routes::module_routes
