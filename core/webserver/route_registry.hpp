// The window's route registry: every row the dispatcher may reach, in the
// order it tries them, each with its method, path and match kind.
//
// Contract:
// - ROUTE_TABLE() is the window's whole route table (GET rows, then POST
//   rows, each in dispatch order), each row naming its handler; the rows are
//   listed in window_dispatch.cpp, with the window's own handlers beside
//   them. A row whose handler lives with its concern is listed without one
//   and names the handler that concern registered (http/routes.hpp); a row
//   neither lists nor registered has none. WINDOW_EXTRA_ROWS() are the few
//   reads and writes the window's own pages call beyond it, tried after the
//   table.
// - A RouteRegistry binds every row to a handler once, at server start: the
//   row's own, or the one a HandlerChoice picks; a row left without one
//   answers as unknown.
// - The registry is immutable after construction and safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webserver/window_server.hpp"

namespace kavio::webserver {

using WindowFn = void (*)(WindowServer&, Exchange&);

// A row as window_dispatch.cpp lists it; no handler: its concern registers one.
struct ListedRow {
  std::string_view method;
  std::string_view path;
  RouteMatch match;
  WindowFn handler;
};
std::span<const ListedRow> LISTED_ROUTE_ROWS();
std::span<const ListedRow> LISTED_EXTRA_ROWS();

struct RouteRow {
  std::string_view method;         // "GET" or "POST"
  std::string_view path;           // the pattern row: its shape
  RouteMatch match;
  RouteHandler handler;            // none: the row answers as unknown
};

std::span<const RouteRow> ROUTE_TABLE();
std::span<const RouteRow> WINDOW_EXTRA_ROWS();
// Whether every row of both has a handler: once every concern has
// registered its rows.
bool route_table_served();
// GET rows tried before the redirects and the static files (the companion
// prefix and /auth); the rest come after them.
inline constexpr std::size_t GET_ROWS_BEFORE_STATIC = 2;

// "GET /api/health": the key a row's handler is found by.
std::string row_key(std::string_view method, std::string_view path);

// How a row compares a request: whole target, path part, path prefix, or the
// module-connections pattern.
bool route_matches(RouteMatch match, std::string_view path, const Request& req);

struct BoundRoute {
  const RouteRow* row;
  RouteHandler handler;
};

class RouteRegistry {
 public:
  // `choose` empty: each row's own handler.
  explicit RouteRegistry(const HandlerChoice& choose = {});

  // The first bound row of that part that matches, or null.
  const BoundRoute* find_get_before_static(const Request& req) const { return find(get_front_, req); }
  const BoundRoute* find_get(const Request& req) const { return find(get_rows_, req); }
  const BoundRoute* find_post(const Request& req) const { return find(post_rows_, req); }

  static const BoundRoute* find(const std::vector<BoundRoute>& rows, const Request& req);

 private:
  std::vector<BoundRoute> get_front_, get_rows_, post_rows_;
};

}  // namespace kavio::webserver
