// The window routes of the owner's threads: the index and one thread's
// detail, his operations, inputs, files and instructions. They parse the
// request, hand it to the threads room and map a refusal to HTTP (404 for a
// missing thread or input, 400 for every other owner message).
#pragma once

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::thread_routes {

using http::Exchange;
using http::RouteHost;

void get_threads(RouteHost& server, Exchange& ex);          // /api/threads and /api/threads/detail
void post_thread_update(RouteHost& server, Exchange& ex);   // /api/threads/update
void post_thread_input(RouteHost& server, Exchange& ex);   // /api/threads/inputs and .../remove
void post_thread_instruct(RouteHost& server, Exchange& ex); // /api/threads/instruct
void post_thread_file(RouteHost& server, Exchange& ex);    // /api/threads/files?node_id=
void get_thread_file(RouteHost& server, Exchange& ex);     // /api/threads/files/<id>



// Binds the threads rows of the window's route table.
void register_thread_routes();
}  // namespace kavio::routes::thread_routes
