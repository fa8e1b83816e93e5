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
// - All three are safe from several threads.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/frame.hpp"
#include "http/route_host.hpp"

namespace kavio::http {

using RouteFn = void (*)(RouteHost&, Exchange&);

void register_route(std::string_view method, std::string_view path, RouteFn handler);
RouteFn registered_route(std::string_view method, std::string_view path);
std::size_t route_registrations();

}  // namespace kavio::http
