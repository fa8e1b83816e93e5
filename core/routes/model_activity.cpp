/*
 * One GET joins two reads made on the same connection: the snapshot of model calls forms the body,
 * and the foreground lease's rest line is added to it.
 */
#include "routes/model_activity.hpp"

#include <nlohmann/json.hpp>

#include "http/frame.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"
#include "llm/model_activity.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"

namespace kavio::routes::model_activity_routes {

using nlohmann::ordered_json;

void get_model_activity(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  // Held once for both reads, so the snapshot and the rest line go by the same settings.
  const auto cfg = server.cfg();
  ordered_json body = llm::model_activity::snapshot(con, *cfg);
  const auto rest = scheduler::foreground::rest_line(con, *cfg, server.clock());
  // The key is there in every answer, null when nothing rests.
  body["resting"] = rest ? ordered_json(*rest) : ordered_json(nullptr);
  con.close();
  ex.json(body);
}

void register_model_activity_routes() { http::register_route("GET", "/api/model-activity", get_model_activity); }

}  // namespace kavio::routes::model_activity_routes
