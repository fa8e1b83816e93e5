/*
 * Connects the window server to the companion service and to the test notification in the
 * settings. Companion requests pass a token check and a body limit, then go to the companion
 * handler with a host built for that one request. The test notification gets two hooks instead,
 * one asking whether the companion can receive and one queueing the message.
 */
#include "routes/companion.hpp"

#include <nlohmann/json.hpp>

#include "companion/helper.hpp"
#include "companion/keys.hpp"
#include "deliver/channels.hpp"
#include "deliver/companion_queue.hpp"
#include "companion/routes.hpp"
#include "companion/service.hpp"
#include "components/components.hpp"
#include "deliver/test_notification.hpp"
#include "store/db.hpp"
#include "http/frame.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"
#include "http/settings_writer.hpp"

namespace kavio::routes::companion_routes {

using http::MAX_JSON_BODY;
using http::Request;
using nlohmann::ordered_json;
namespace cr = companion::routes;

namespace {

cr::Host companion_host_for(RouteHost& server) {
  cr::Host host;
  // The callbacks hold the server by reference and ask it again at each call, so settings changed
  // during a request are seen; the host must not outlive the server.
  host.cfg = [&server] { return server.cfg(); };
  host.clock = &server.clock();
  host.token = server.token();
  host.port = server.port();
  host.con = [&server] { return server.con(); };
  host.persist_cfg = [&server](const ordered_json& o) { http::persist_cfg_override(server, o); };
  host.keys = std::make_shared<companion::Keychain>(server.keychain_runner());
  host.exe_dir = components::executable_dir();
  return host;
}

// True when the path is under /api/companion/ (and was answered).
bool dispatch_companion(RouteHost& server, Exchange& ex) {
  const Request& req = ex.request();
  if (!cr::is_companion_path(req.path)) return false;
  if (!server.token() || server.token()->empty()) {
    // The body is read off before refusing, or its bytes would be taken for the next request on a
    // kept-alive connection.
    ex.drain_for_keepalive(MAX_JSON_BODY);
    ex.deny(403, cr::NO_TOKEN);
    return true;
  }
  std::string body;
  if (req.method == "POST") {
    auto raw = ex.read_body(cr::MAX_COMPANION_BODY, 400, cr::NEEDS_ATTENTION);
    // Still true: the path belongs here even when there is no body to handle.
    if (!raw) return true;
    body = std::move(*raw);
  }
  cr::Host host = companion_host_for(server);
  const cr::Answer a = cr::handle(host, req.method, req.path, body);
  if (a.status != 200) {
    // An error answer without its own text falls back to the general one.
    ex.deny(a.status, a.body.value("error", std::string(cr::NEEDS_ATTENTION)));
  } else {
    ex.json(a.body);
  }
  return true;
}

// A paired phone and a ready helper; the test row in one immediate transaction.
deliver::CompanionTest companion_test_hooks(RouteHost& server) {
  deliver::CompanionTest t;
  t.ready = [&server] {
    store::Db con = server.con();
    const bool paired = companion::status(con, server.clock()).value("paired", false);
    // Pairing is checked first, so the helper is not looked at when no phone is paired.
    return paired && companion::helper_ready(*server.cfg(), components::executable_dir());
  };
  t.enqueue = [&server] {
    store::Db con = server.con();
    store::ImmediateTx tx(con);
    deliver::companion_queue::Enqueue e;
    e.title = deliver::TEST_TITLE;
    e.body = deliver::TEST_BODY;
    // The key is fixed, so repeated tests share one key; the row lives for 600 seconds, or ten
    // minutes.
    e.dedupe_key = "settings-notification-test";
    e.ttl_seconds = 600;
    // The commit is left to tx, so if enqueue throws, the transaction ends without having been
    // committed.
    e.commit = false;
    deliver::companion_queue::enqueue(con, server.clock(), e);
    tx.commit();
  };
  return t;
}

}  // namespace

void companion_row(RouteHost& server, Exchange& ex) { dispatch_companion(server, ex); }

void post_test_notification(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  // The token is tested for presence before it is read, and an empty one counts as none.
  const bool has_token = server.token() && !server.token()->empty();
  const auto a = deliver::test_notification(*server.cfg(), has_token, *raw, deliver::channel_router(),
                                            companion_test_hooks(server));
  if (a.status != 200) return ex.deny(a.status, a.error);
  ex.json(a.body);
}

// Both methods share one handler, which passes the method on and reads a body only for POST.
void register_companion_routes() {
  http::register_route("GET", "/api/companion/", companion_row);
  http::register_route("POST", "/api/companion/", companion_row);
  http::register_route("POST", "/api/settings/test-notification", post_test_notification);
}

}  // namespace kavio::routes::companion_routes
