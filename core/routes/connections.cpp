/*
 * Serves the connections page as JSON: a GET assembles the view, and a POST names one operation
 * that operate carries out, most of them ending in a freshly built full view. Helpers refuse by
 * throwing, and post_connections is where those throws become a 400 with a fixed text; the add
 * route instead answers with the registry's own reason. Handlers read the body before they open a
 * database. Sign-in statuses are fetched apart from the rows and joined to them by connection id
 * for the reply.
 */
#include "routes/connections.hpp"

#include <nlohmann/json.hpp>
#include <string_view>

#include "mcp/capabilities.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/client.hpp"
#include "mcp/connections.hpp"
#include "mcp/native_sources.hpp"
#include "mcp/session.hpp"
#include "mcp/signin.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_values.hpp"
#include "http/frame.hpp"
#include "http/routes.hpp"
#include "routes/accounts.hpp"

namespace kavio::routes::connection_routes {

using accounts_routes::mcp_signin_host;
using Json = nlohmann::ordered_json;

namespace {

// A refused operation: answered with the one fixed text, never the cause's.
struct Refused {};

// Keeps the tools whose mode is exactly "action"; with none, the result is an empty array rather
// than null.
Json action_capabilities(store::Db& con) {
  Json out = Json::array();
  for (const auto& t : mcp::capabilities::available_tools(con))
    if (t["mode"] == "action") out.push_back(t);
  return out;
}

// Adds its keys to the whole catalogue object, so `entries` stays at the top level here, while the
// GET puts it under `catalogue`. The statuses are read once, so the rows and the `signin` map
// agree.
Json full_view(RouteHost& server, store::Db& con) {
  const Json known = mcp::signin::statuses(mcp_signin_host(server), &con);
  Json view = mcp::catalogue::catalogue();
  view["connections"] = _connections_with_signin(con, known);
  view["signin"] = known;
  view["capability_connections"] = mcp::capabilities::listing(con);
  view["action_capabilities"] = action_capabilities(con);
  return view;
}

// A missing or non-text value is refused.
const std::string& text_field(const Json& body, const char* key) {
  return util::required_text(body, key, [] { throw Refused{}; });
}

// Refuses only an absent key: a null or wrongly typed value passes, and its type is the caller's
// to check. The test must come first, because reading a missing key of a const object is undefined
// in this JSON library.
const Json& field(const Json& body, const char* key) {
  if (!body.contains(key)) throw Refused{};
  return body[key];
}

bool row_exists(store::Db& con, const std::string& id) {
  return con.scalar_int("SELECT 1 FROM mcp_connections WHERE id = ?", {id}).has_value();
}

// Returns just the inventory and the capability listing, not the full view. An empty id, as when
// the request had none, is refused before the database is asked.
Json discover(RouteHost& server, store::Db& con, const std::string& id) {
  if (id.empty() || !row_exists(con, id)) throw Refused{};
  // A stored manifest is validated again: what is started is what the
  // registry's rules admit today.
  const Json manifest = id.rfind("native-", 0) == 0 ? mcp::native_sources::manifest(*server.cfg())
                                                    : mcp::connections::validate(mcp::connections::stored_manifest(con, id));
  // The listing finishes before anything is written, so a run that throws leaves the stored
  // inventory as it was.
  const Json inventory = mcp::run(
      manifest, [](mcp::ClientSession& s) { return mcp::inventory(s); }, server.keychain_runner());
  mcp::connections::store_inventory(con, id, inventory);
  return Json{{"inventory", inventory}, {"capability_connections", mcp::capabilities::listing(con)}};
}

// Bad JSON arrives as a discarded value, which is not an object, so the first check refuses it
// too. An absent id becomes an empty string, and the branches decide whether that will do.
Json operate(RouteHost& server, store::Db& con, const Json& body) {
  if (!body.is_object()) throw Refused{};
  const std::string op = text_field(body, "operation");
  std::string id;
  if (body.contains("id")) {
    if (!body["id"].is_string()) throw Refused{};
    id = body["id"].get<std::string>();
  }
  const auto& clock = server.clock();
  if (op == "register") {
    const Json& manifest = field(body, "manifest");
    if (!manifest.is_object()) throw Refused{};
    mcp::connections::register_connection(con, clock, id, manifest);
  } else if (op == "disable") {
    if (!row_exists(con, id)) throw Refused{};
    mcp::connections::disable(con, clock, id);
  } else if (op == "approve_actions") {
    mcp::connections::approve_actions(con, clock, id, field(body, "tools"));
  } else if (op == "approve_reads") {
    mcp::connections::approve_reads(con, clock, id, field(body, "tools"));
  } else if (op == "configure_tools") {
    mcp::connections::configure_tools(con, clock, id, field(body, "tools"));
  } else if (op == "discover") {
    return discover(server, con, id);
  } else if (op == "signin" || op == "signout") {
    // A non-text id was refused above, so this catches an absent one. No row is demanded: a
    // catalogue entry can be signed out without ever being registered.
    if (!body.contains("id") || !body["id"].is_string()) throw Refused{};
    auto& host = mcp_signin_host(server);
    Json status = op == "signin" ? mcp::signin::start(host, id) : mcp::signin::signout(host, id);
    // Statuses are read again after the start or sign-out, so the rows show its effect.
    return Json{{"id", id},
                {"signin", std::move(status)},
                {"connections", _connections_with_signin(con, mcp::signin::statuses(host, &con))}};
  } else {
    throw Refused{};
  }
  return full_view(server, con);
}

}  // namespace

Json _connections_with_signin(store::Db& con, const Json& known) {
  Json rows = mcp::connections::list_connections(con);
  for (auto& row : rows) {
    const std::string id = row.value("id", "");
    row["signin"] = known.is_object() && known.contains(id) ? known[id] : Json();
  }
  return rows;
}

void get_connections(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  const Json known = mcp::signin::statuses(mcp_signin_host(server), &con);
  Json body = Json::object();
  body["catalogue"] = mcp::catalogue::catalogue()["entries"];
  body["connections"] = _connections_with_signin(con, known);
  body["signin"] = known;
  body["capability_connections"] = mcp::capabilities::listing(con);
  body["action_capabilities"] = action_capabilities(con);
  ex.json(body);
}

// The reply stays null until operate returns, and that null marks a refusal: the catches fall
// through to one exit, changing at most the text.
void post_connections(RouteHost& server, Exchange& ex) {
  const auto raw = ex.read_body(http::MAX_JSON_BODY);
  if (!raw) return;
  const Json body = Json::parse(*raw, nullptr, false);
  store::Db con = server.con();
  Json reply;
  const char* refusal = CONNECTION_REQUEST_FAILED;
  try {
    reply = operate(server, con, body);
  } catch (const Refused&) {
  } catch (const mcp::connections::InvalidRequest&) {
  } catch (const mcp::ConnectionFailure& e) {
    if (std::string_view(e.code()) == "discovery_limit") refusal = DISCOVERY_TOO_LARGE;
  } catch (const util::ValueError&) {
  }
  if (reply.is_null()) {
    // An operation that threw inside a transaction would leave it open; its partial writes are
    // dropped before the answer goes out.
    if (con.in_transaction()) con.rollback();
    return ex.deny(400, refusal);
  }
  ex.json(reply);
}

// Registers one owner connection, disabled and with nothing approved.
void post_connections_add(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const Json body = Json::parse(*raw, nullptr, false);
  // With both keys required, a size of two rules out extras: {id, manifest, enabled} has three
  // keys and is refused.
  if (body.is_discarded() || !body.is_object() || body.size() != 2 || !body.contains("id") ||
      !body["id"].is_string() || !body.contains("manifest") || !body["manifest"].is_object()) {
    ex.deny(400, "expected JSON {id, manifest}");
    return;
  }
  store::Db con = server.con();
  try {
    mcp::connections::register_connection(con, server.clock(), body["id"].get<std::string>(), body["manifest"]);
  } catch (const mcp::connections::InvalidRequest& e) {
    con.close();
    ex.deny(400, e.what());
    return;
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["connections"] = mcp::connections::list_connections(con);
  // Tools become action capabilities only through their own review screen.
  reply["action_capabilities"] = Json::array();
  con.close();
  ex.json(reply);
}

void register_connection_routes() {
  http::register_route("GET", "/api/connections", get_connections);
  http::register_route("POST", "/api/connections/add", post_connections_add);
  http::register_route("POST", "/api/connections", post_connections);
}

}  // namespace kavio::routes::connection_routes
