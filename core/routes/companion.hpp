// The window's side of the companion routes: the frame (token gate, the
// body read within the companion's cap) around companion::routes under
// /api/companion/, and the Settings test notice, whose companion half is a
// paired phone and a ready helper.
#pragma once

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::companion_routes {

using http::Exchange;
using http::RouteHost;

// Any GET or POST under /api/companion/.
void companion_row(RouteHost& server, Exchange& ex);
// POST /api/settings/test-notification: the owner's test notice through the
// configured channel; no row is kept.
void post_test_notification(RouteHost& server, Exchange& ex);

// Binds the companion rows and the test notice of the window's route table.
void register_companion_routes();

}  // namespace kavio::routes::companion_routes
