// The window routes of the owner's thread inputs, files and instructions:
// they parse the request, hand it to threads::inputs or threads::instruct
// and map a refusal to HTTP (404 for a missing thread or input, 400 for
// every other owner message).
#pragma once

namespace kavio::webserver {

class WindowServer;
class Exchange;

void post_thread_input(WindowServer& server, Exchange& ex);   // /api/threads/inputs and .../remove
void post_thread_instruct(WindowServer& server, Exchange& ex); // /api/threads/instruct
void post_thread_file(WindowServer& server, Exchange& ex);    // /api/threads/files?node_id=
void get_thread_file(WindowServer& server, Exchange& ex);     // /api/threads/files/<id>

}  // namespace kavio::webserver
