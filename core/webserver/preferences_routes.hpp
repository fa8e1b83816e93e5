// GET and POST /api/preferences: the preferences the owner taught, listed,
// added, corrected and forgotten from the window's mind page. Stricter than
// the frame's loopback rule: a request that names an Origin must come from
// this very server address.
#pragma once

namespace kavio::http {
class Exchange;
}

namespace kavio::webserver {

class WindowServer;
using http::Exchange;

inline constexpr const char* PREFERENCES_WINDOW_ONLY = "Use Preferences from the Kavio window.";

// One handler for both methods: a GET reads, a POST applies one operation
// ({operation: add, text} | {operation: correct, id, text} | {operation:
// forget, id}) and answers the fresh list. A refusal writes nothing.
void preferences_route(WindowServer& server, Exchange& ex);

}  // namespace kavio::webserver
