// How the window's route rows match a request and are bound at start.
#include "webserver/route_registry.hpp"

namespace kavio::webserver {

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
