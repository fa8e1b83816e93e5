// The window routes a concern registers: each binds a handler written
// against RouteHost to one row of the window's route table (method and path
// as the table writes them; the table says how a row matches).
//
// Contract:
// - register_route() is called at start-up, by each concern's registration
//   function that the composition root calls, before the first server is
//   made; a second, different handler for one row throws std::logic_error.
// - registered_route() answers the handler bound to a row, or null.
// - route_registrations() counts the rows bound so far, so a table built
//   from them can tell when it is stale.
// - register_server_start() adds a step every window server takes once it
//   is bound, before it serves (a concern's routes loading what they keep);
//   server_starts() lists them in the order first registered.
// - All are safe from several threads.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "http/frame.hpp"
#include "http/route_host.hpp"

namespace kavio::http {

using RouteFn = void (*)(RouteHost&, Exchange&);

void register_route(std::string_view method, std::string_view path, RouteFn handler);
RouteFn registered_route(std::string_view method, std::string_view path);
std::size_t route_registrations();

using StartFn = void (*)(RouteHost&);
void register_server_start(StartFn start);
std::vector<StartFn> server_starts();

}  // namespace kavio::http
