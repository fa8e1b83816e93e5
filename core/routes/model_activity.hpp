// GET /api/model-activity: the model calls in flight and of late, with the
// line saying why background local work rests, if it does.
#pragma once

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::model_activity_routes {

using http::Exchange;
using http::RouteHost;

void get_model_activity(RouteHost& server, Exchange& ex);

// Binds the model activity row of the window's route table.
void register_model_activity_routes();

}  // namespace kavio::routes::model_activity_routes
