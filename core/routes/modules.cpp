/*
 * Each handler opens a connection, passes it to a plain function of the modules room and writes
 * out what comes back, so the rules and the refusals are decided there. The POST handlers read the
 * body before they open the database, and end with no answer of their own if there is none.
 */
#include "routes/modules.hpp"

#include <nlohmann/json.hpp>

#include "http/frame.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"
#include "modules/routes.hpp"
#include "store/db.hpp"

namespace kavio::routes::module_routes {

namespace {

// The status travels with the body, so a refusal and a success leave by the same way.
void answer(Exchange& ex, const modules::routes::Answer& a) { ex.json(a.body, a.status); }

}  // namespace

void get_modules(RouteHost& server, Exchange& ex) {
  // Nothing closes the connection by hand: it lives until the handler returns, after the answer is
  // written.
  store::Db con = server.con();
  answer(ex, modules::routes::get_modules(con));
}

void post_modules(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  answer(ex, modules::routes::post_modules(con, server.clock(), *raw));
}

void get_module_connections(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  // The whole path goes in, since the module's id is one of its segments.
  answer(ex, modules::routes::get_connections(con, ex.request().path));
}

void get_settings_modules(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  answer(ex, modules::routes::get_settings(con, *server.cfg()));
}

void post_settings_modules(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  answer(ex, modules::routes::post_settings(con, server.clock(), *server.cfg(), *raw));
}

void register_module_routes() {
  http::register_route("GET", "/api/modules/<id>/connections", get_module_connections);
  http::register_route("GET", "/api/modules", get_modules);
  http::register_route("GET", "/api/settings/modules", get_settings_modules);
  http::register_route("POST", "/api/settings/modules", post_settings_modules);
  http::register_route("POST", "/api/modules", post_modules);
}

}  // namespace kavio::routes::module_routes
