// POST /api/chat/protected-memory: the window's correct or forget of one
// protected (local chat) memory, handed to the chat memory tools. Only a
// server with a launch token serves it, and only to a same-origin window.
#pragma once

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::protected_memory_routes {

using http::Exchange;
using http::RouteHost;

inline constexpr const char* PROTECTED_MEMORY_WINDOW_ONLY = "Use Talk from the authenticated Kavio window.";
inline constexpr const char* PROTECTED_MEMORY_INVALID = "Invalid local memory change.";

void post_chat_protected_memory(RouteHost& server, Exchange& ex);


// Binds the protected memory row of the window's route table.
void register_protected_memory_routes();

}  // namespace kavio::routes::protected_memory_routes
