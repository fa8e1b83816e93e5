// GET and POST /api/preferences: the preferences the owner taught, listed,
// added, corrected and forgotten from the window's mind page. Stricter than
// the frame's loopback rule: a request that names an Origin must come from
// this very server address.
#pragma once

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::preference_routes {

using http::Exchange;
using http::RouteHost;

inline constexpr const char* PREFERENCES_WINDOW_ONLY = "Use Preferences from the Kavio window.";

// One handler for both methods: a GET reads, a POST applies one operation
// ({operation: add, text} | {operation: correct, id, text} | {operation:
// forget, id}) and answers the fresh list. A refusal writes nothing.
void preferences_route(RouteHost& server, Exchange& ex);


// Binds the preferences rows of the window's route table.
void register_preference_routes();

}  // namespace kavio::routes::preference_routes
