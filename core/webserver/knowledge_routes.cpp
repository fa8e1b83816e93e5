/*
 * Answers the graph explorer's GET requests by handing parsed query values to the graph functions
 * and sending their results as JSON. A handler opens its own store connection, lets the graph
 * function build the whole reply, closes the connection and only then writes to the exchange, so
 * no connection stays open while the answer is sent. The route tables are built on the first call
 * and returned by reference for the life of the process.
 */
#include "webserver/knowledge_routes.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "store/db.hpp"
#include "webserver/graph_display.hpp"
#include "webserver/graph_map.hpp"
#include "webserver/http_frame.hpp"
#include "webserver/window_server.hpp"

namespace kavio::webserver {

using nlohmann::ordered_json;

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// The first value of a key, or none.
std::optional<std::string> first_value(const Query& q, const std::string& key) {
  for (const auto& [k, v] : q)
    if (k == key) return v;
  return std::nullopt;
}

void answer(Exchange& ex, const GraphReply& reply) {
  // A reply other than 200 must carry a string under "error", since get throws on another type.
  // The return keeps the body from being sent as well.
  if (reply.status != 200) return ex.deny(reply.status, reply.body["error"].get<std::string>());
  ex.json(reply.body);
}

void get_graph_search(WindowServer& server, Exchange& ex) {
  const Query q = parse_query(ex.request().query);
  const std::string term = graph_search_term(first_value(q, "q").value_or(""));
  // A term that comes out empty is answered before a connection is opened.
  if (term.empty()) return ex.json({{"nodes", ordered_json::array()}});
  store::Db con = server.con();
  ordered_json body = graph_search(con, term);
  con.close();
  ex.json(body);
}

void get_graph_node(WindowServer& server, Exchange& ex) {
  const Query q = parse_query(ex.request().query);
  store::Db con = server.con();
  GraphReply reply = graph_node(con, first_value(q, "id").value_or(""));
  con.close();
  answer(ex, reply);
}

void get_graph_map(WindowServer& server, Exchange& ex) {
  const Query q = parse_query(ex.request().query);
  store::Db con = server.con();
  GraphReply reply = graph_map(con, q, server.clock().now());
  con.close();
  answer(ex, reply);
}

}  // namespace

const std::vector<Route>& KNOWLEDGE_GET_ROUTES() {
  static const std::vector<Route> routes = {
      {"/api/graph/search", RouteMatch::Path, get_graph_search},
      {"/api/graph/node", RouteMatch::Path, get_graph_node},
      {"/api/graph/map", RouteMatch::Path, get_graph_map},
  };
  return routes;
}

const std::vector<Route>& KNOWLEDGE_POST_ROUTES() {
  static const std::vector<Route> routes = {};
  return routes;
}

}  // namespace kavio::webserver
