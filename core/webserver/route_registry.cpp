// How the window's route rows match a request and are bound at start.
#include "webserver/route_registry.hpp"

#include <cstdint>
#include <mutex>

#include "http/routes.hpp"
#include "util/seams.hpp"

namespace kavio::webserver {

namespace {

// A row's own handler wins over a registered one; an empty result leaves the row open for a later
// bind.
RouteHandler handler_of(const ListedRow& row) {
  if (row.handler) return row.handler;
  if (const http::RouteFn fn = http::registered_route(row.method, row.path))
    return [fn](WindowServer& server, Exchange& ex) { fn(server, ex); };
  return {};
}

// Rows are made once, so a bound row's address stays; a row without a
// handler takes the one its concern registered since.
void bind_rows(std::vector<RouteRow>& rows, std::span<const ListedRow> listed) {
  if (rows.empty()) {
    rows.reserve(listed.size());
    for (const auto& r : listed) rows.push_back(RouteRow{r.method, r.path, r.match, handler_of(r)});
    return;
  }
  // Pairs rows by index, so the listed rows must keep their length and order between calls. A
  // handler already set is never replaced.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!rows[i].handler) rows[i].handler = handler_of(listed[i]);
}

struct Tables {
  std::mutex mu;
  std::vector<RouteRow> rows, extra;
  // The start value equals no real count, so the first call binds even when nothing has
  // registered.
  std::size_t bound_at = SIZE_MAX;   // the registrations counted when last bound
};

Tables& tables() {
  static Tables t;
  std::lock_guard lock(t.mu);
  const std::size_t registered = http::route_registrations();
  // Rebinds only when the registration count has moved, so a concern that registers late still
  // fills its row on the next call.
  if (registered != t.bound_at) {
    bind_rows(t.rows, LISTED_ROUTE_ROWS());
    bind_rows(t.extra, LISTED_EXTRA_ROWS());
    t.bound_at = registered;
  }
  return t;
}

}  // namespace

bool route_table_served() {
  const Tables& t = tables();
  for (const auto* rows : {&t.rows, &t.extra})
    for (const auto& r : *rows)
      if (!r.handler) return false;
  return true;
}

// Filled once every concern has registered its rows.
KAVIO_SEAM("webserver.route_table", route_table_served());

std::span<const RouteRow> ROUTE_TABLE() { return tables().rows; }
std::span<const RouteRow> WINDOW_EXTRA_ROWS() { return tables().extra; }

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
      // The length test stops the two parts from sharing a slash: "/api/modules/connections" is 24
      // characters, starts and ends as asked, but falls short of 13 + 12 = 25.
      return target.size() >= pre.size() + post.size() && target.starts_with(pre) && target.ends_with(post);
    }
  }
  return false;
}

RouteRegistry::RouteRegistry(const HandlerChoice& choose) {
  std::size_t get_seen = 0;
  auto bind = [&](const RouteRow& row) {
    // When a choice is given its answer is final: an empty one does not fall back to the row's own
    // handler.
    RouteHandler h = choose ? choose(row) : row.handler;
    const bool get = row.method == "GET";
    auto& rows = !get ? post_rows_ : get_seen < GET_ROWS_BEFORE_STATIC ? get_front_ : get_rows_;
    // Counted even when the row has no handler; otherwise an unbound front row would let the third
    // GET row move ahead of the static files.
    if (get) ++get_seen;
    if (h) rows.push_back(BoundRoute{&row, std::move(h)});
  };
  // Table rows go in before the extra ones, and find takes the first match, so a table row wins
  // where both match.
  for (const auto& row : ROUTE_TABLE()) bind(row);
  for (const auto& row : WINDOW_EXTRA_ROWS()) bind(row);
}

const BoundRoute* RouteRegistry::find(const std::vector<BoundRoute>& rows, const Request& req) {
  for (const auto& r : rows) {
    // The pointer refers into the registry's own vector and is good only while the registry lives.
    if (route_matches(r.row->match, r.row->path, req)) return &r;
  }
  return nullptr;
}

}  // namespace kavio::webserver
