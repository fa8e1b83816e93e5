// How the window's route rows match a request and are bound at start.
#include "webserver/route_registry.hpp"

#include <mutex>
#include <stdexcept>

#include "util/seams.hpp"

namespace kavio::webserver {

namespace {

std::vector<RouteRow>& table_rows() {
  static std::vector<RouteRow> rows(LISTED_ROUTE_ROWS().begin(), LISTED_ROUTE_ROWS().end());
  return rows;
}

std::vector<RouteRow>& extra_rows() {
  static std::vector<RouteRow> rows(LISTED_EXTRA_ROWS().begin(), LISTED_EXTRA_ROWS().end());
  return rows;
}

std::mutex& register_mu() {
  static std::mutex m;
  return m;
}

bool every_row_named() {
  for (const auto& r : ROUTE_TABLE())
    if (!r.handler) return false;
  for (const auto& r : WINDOW_EXTRA_ROWS())
    if (!r.handler) return false;
  return true;
}

}  // namespace

KAVIO_SEAM("webserver.route_table", every_row_named());

std::span<const RouteRow> ROUTE_TABLE() { return table_rows(); }
std::span<const RouteRow> WINDOW_EXTRA_ROWS() { return extra_rows(); }

void register_route(std::string_view method, std::string_view path, RouteFn handler) {
  std::lock_guard lock(register_mu());
  for (auto* rows : {&table_rows(), &extra_rows()}) {
    for (auto& r : *rows) {
      if (r.method != method || r.path != path) continue;
      if (r.handler && r.handler != handler)
        throw std::logic_error("route " + row_key(method, path) + " has a handler already");
      r.handler = handler;
      return;
    }
  }
  throw std::logic_error("route " + row_key(method, path) + " is not in the route table");
}

std::string row_key(std::string_view method, std::string_view path) {
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  key.append(method).append(" ").append(path);
  return key;
}

bool route_matches(RouteMatch match, std::string_view path, const Request& req) {
  switch (match) {
    case RouteMatch::Target: return req.target == path;
    case RouteMatch::Path: return req.path == path;
    case RouteMatch::Prefix: return std::string_view(req.path).starts_with(path);
    case RouteMatch::ModulesConnections: {
      const std::string_view target = req.target;
      constexpr std::string_view pre = "/api/modules/", post = "/connections";
      return target.size() >= pre.size() + post.size() && target.starts_with(pre) && target.ends_with(post);
    }
  }
  return false;
}

RouteRegistry::RouteRegistry(const HandlerChoice& choose) {
  std::size_t get_seen = 0;
  auto bind = [&](const RouteRow& row) {
    RouteHandler h = choose ? choose(row) : row.handler ? RouteHandler(row.handler) : RouteHandler{};
    const bool get = row.method == "GET";
    auto& rows = !get ? post_rows_ : get_seen < GET_ROWS_BEFORE_STATIC ? get_front_ : get_rows_;
    if (get) ++get_seen;
    if (h) rows.push_back(BoundRoute{&row, std::move(h)});
  };
  for (const auto& row : ROUTE_TABLE()) bind(row);
  for (const auto& row : WINDOW_EXTRA_ROWS()) bind(row);
}

const BoundRoute* RouteRegistry::find(const std::vector<BoundRoute>& rows, const Request& req) {
  for (const auto& r : rows) {
    if (route_matches(r.row->match, r.row->path, req)) return &r;
  }
  return nullptr;
}

}  // namespace kavio::webserver
