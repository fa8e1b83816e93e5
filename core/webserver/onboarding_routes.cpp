/*
 * Answers the onboarding requests of the window server: a handler opens its own store connection,
 * works through the onboarding modules and writes one JSON reply. The scan commits its own writes
 * together with the prompt finaliser's, while the first-help save has no commit here and relies on
 * the module it calls. The two tables at the end bind paths to handlers.
 */
#include "webserver/onboarding_routes.hpp"

#include <nlohmann/json.hpp>

#include "onboarding/first_scan.hpp"
#include "onboarding/onboarding_help.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "webserver/http_frame.hpp"

namespace kavio::webserver {

using Json = nlohmann::ordered_json;

void get_first_scan(WindowServer& server, Exchange& ex) {
  const auto cfg = server.cfg();
  store::Db con = server.con();
  Json summary;
  try {
    summary = onboarding::first_scan::run(con, *cfg, server.clock());
    if (const auto& finalise = server.params().finalise_prompt) finalise(con, *cfg, server.clock());
    con.commit();
  } catch (...) {
    // The failure may come when no transaction is open, so the rollback is conditional; the
    // rethrow leaves the error reply to the caller.
    if (con.in_transaction()) con.rollback();
    throw;
  }
  Json body = summary;
  body["introduction"] = onboarding::first_scan::introduction(summary);
  // The arrival profile's snapshot joins here once the context views carry it.
  body["profile"] = Json::array();
  ex.json(body);
}

void get_first_help(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  ex.json(onboarding::onboarding_help::snapshot(con, *server.cfg(), server.clock()));
}

void post_first_help(WindowServer& server, Exchange& ex) {
  const auto raw = ex.read_body(MAX_JSON_BODY);
  if (!raw) return;
  // Parsing without exceptions yields a discarded value for malformed text, which becomes a 400 on
  // the next line.
  const Json payload = Json::parse(*raw, nullptr, false);
  if (payload.is_discarded()) return ex.deny(400, onboarding::onboarding_help::NOT_JSON);
  store::Db con = server.con();
  Json snap;
  try {
    snap = onboarding::onboarding_help::save(con, *server.cfg(), server.clock(), payload);
  } catch (const util::ValueError& e) {
    if (con.in_transaction()) con.rollback();
    return ex.deny(400, e.what());
  }
  ex.json(snap);
}

const std::vector<Route>& ONBOARDING_GET_ROUTES() {
  static const std::vector<Route> routes = {
      {"/api/first-scan", RouteMatch::Path, get_first_scan},
      {"/api/onboarding/first-help", RouteMatch::Path, get_first_help},
  };
  return routes;
}

const std::vector<Route>& ONBOARDING_POST_ROUTES() {
  static const std::vector<Route> routes = {
      {"/api/onboarding/first-help", RouteMatch::Target, post_first_help},
  };
  return routes;
}

}  // namespace kavio::webserver
