// The window's read routes over the views room: GET /api/window, /api/stage,
// /api/stage/stream and /api/system-map; GET /api/horizon (the field
// with the graph node behind each event), /api/inside/items and
// /api/inside/item (the inside page), and the living canvas's scene,
// permissions, activity and recorded calls under /api/living/. Reads only; the connection is
// closed before the reply goes out.
#pragma once

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::view_routes {

using http::Exchange;
using http::RouteHost;

void get_horizon(RouteHost& server, Exchange& ex);
// The forward view, the stage with one stream's popup, and the system map.
void get_window(RouteHost& server, Exchange& ex);
void get_stage(RouteHost& server, Exchange& ex);
void get_stage_stream(RouteHost& server, Exchange& ex);
void get_system_map(RouteHost& server, Exchange& ex);
void get_inside_items(RouteHost& server, Exchange& ex);
void get_inside_item(RouteHost& server, Exchange& ex);
// The held messages of the inside page, and its "Try again": body
// {"ref": "messages:<id>"}; 404 when that message is not held.
void get_inside_held(RouteHost& server, Exchange& ex);
void post_inside_held_retry(RouteHost& server, Exchange& ex);
// One capture at a time per process; later requests wait their turn.
void get_living_scene(RouteHost& server, Exchange& ex);
void get_living_permissions(RouteHost& server, Exchange& ex);
void get_living_activity(RouteHost& server, Exchange& ex);
void get_living_activity_call(RouteHost& server, Exchange& ex);

// Binds the read-model rows of the window's route table (window, stage,
// horizon, inside, living canvas, system map).
void register_view_routes();

}  // namespace kavio::routes::view_routes
