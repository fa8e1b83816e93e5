// The window's read routes over the views room: GET /api/horizon (the field
// with the graph node behind each event), /api/inside/items and
// /api/inside/item (the inside page). Reads only; the connection is
// closed before the reply goes out.
#pragma once

namespace kavio::webserver {

class WindowServer;
class Exchange;

namespace view_routes {

void get_horizon(WindowServer& server, Exchange& ex);
void get_inside_items(WindowServer& server, Exchange& ex);
void get_inside_item(WindowServer& server, Exchange& ex);

}  // namespace view_routes
}  // namespace kavio::webserver
