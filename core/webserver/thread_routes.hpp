// The window routes of the owner's threads: the index and one thread's
// detail, his operations, inputs, files and instructions. They parse the
// request, hand it to the threads room and map a refusal to HTTP (404 for a
// missing thread or input, 400 for every other owner message).
#pragma once

namespace kavio::http {
class Exchange;
}

namespace kavio::webserver {

class WindowServer;
using http::Exchange;

void get_threads(WindowServer& server, Exchange& ex);          // /api/threads and /api/threads/detail
void post_thread_update(WindowServer& server, Exchange& ex);   // /api/threads/update
void post_thread_input(WindowServer& server, Exchange& ex);   // /api/threads/inputs and .../remove
void post_thread_instruct(WindowServer& server, Exchange& ex); // /api/threads/instruct
void post_thread_file(WindowServer& server, Exchange& ex);    // /api/threads/files?node_id=
void get_thread_file(WindowServer& server, Exchange& ex);     // /api/threads/files/<id>


}  // namespace kavio::webserver
