/*
 * Answers both methods of the duty page with a roster snapshot. A POST first parses the body,
 * saves it through configure and runs one step, so the snapshot may already hold a new outcome.
 */
#include "responsibility/duty_routes.hpp"

#include <nlohmann/json.hpp>

#include "responsibility/duty_roster.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "http/frame.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"

namespace kavio::responsibility {

using http::Exchange;
using http::MAX_JSON_BODY;
using nlohmann::ordered_json;

void living_duties(http::RouteHost& server, Exchange& ex) {
  const auto cfg = server.cfg();
  if (ex.request().method == "POST") {
    auto raw = ex.read_body(MAX_JSON_BODY);
    if (!raw) return;
    ordered_json body;
    try {
      body = ordered_json::parse(*raw);
    } catch (const nlohmann::json::parse_error& e) {
      return ex.deny(400, e.what());
    }
    if (!body.is_object()) return ex.deny(400, "Expected a duty object");
    store::Db con = server.con();
    // Only ValueError turns into a 400; other exceptions leave the handler.
    try {
      duty_roster::configure(con, *cfg, server.clock(), body);
    } catch (const util::ValueError& e) {
      con.close();
      return ex.deny(400, e.what());
    }
    // Runs at most one item, which need not belong to the duty just saved, and ignores the step
    // record because the snapshot shows the result.
    duty_roster::run_one(con, *cfg, server.clock());
    const ordered_json snap = duty_roster::snapshot(con, *cfg);
    con.close();
    return ex.json(snap);
  }
  store::Db con = server.con();
  const ordered_json snap = duty_roster::snapshot(con, *cfg);
  con.close();
  ex.json(snap);
}

void register_duty_routes() {
  http::register_route("GET", "/api/living/duties", living_duties);
  http::register_route("POST", "/api/living/duties", living_duties);
}

}  // namespace kavio::responsibility
