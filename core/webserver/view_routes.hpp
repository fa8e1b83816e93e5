// The window's read routes over the views room: GET /api/window, /api/stage,
// /api/stage/stream and /api/system-map; GET /api/horizon (the field
// with the graph node behind each event), /api/inside/items and
// /api/inside/item (the inside page), and the living canvas's scene,
// permissions, activity and recorded calls under /api/living/. Reads only; the connection is
// closed before the reply goes out.
#pragma once

#include "views/living_preview.hpp"

namespace kavio::http {
class Exchange;
}

namespace kavio::webserver {

class WindowServer;
using http::Exchange;

namespace view_routes {

// The canvas graph's labels by the window's display rules.
views::living_preview::NodeLabel canvas_label();

void get_horizon(WindowServer& server, Exchange& ex);
// The forward view, the stage with one stream's popup, and the system map.
void get_window(WindowServer& server, Exchange& ex);
void get_stage(WindowServer& server, Exchange& ex);
void get_stage_stream(WindowServer& server, Exchange& ex);
void get_system_map(WindowServer& server, Exchange& ex);
void get_inside_items(WindowServer& server, Exchange& ex);
void get_inside_item(WindowServer& server, Exchange& ex);
// The held messages of the inside page, and its "Try again": body
// {"ref": "messages:<id>"}; 404 when that message is not held.
void get_inside_held(WindowServer& server, Exchange& ex);
void post_inside_held_retry(WindowServer& server, Exchange& ex);
// One capture at a time per process; later requests wait their turn.
void get_living_scene(WindowServer& server, Exchange& ex);
void get_living_permissions(WindowServer& server, Exchange& ex);
void get_living_activity(WindowServer& server, Exchange& ex);
void get_living_activity_call(WindowServer& server, Exchange& ex);

}  // namespace view_routes
}  // namespace kavio::webserver
