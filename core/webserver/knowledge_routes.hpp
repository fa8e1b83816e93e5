// The window routes of what the assistant knows: the graph explorer's
// search, node inspection and map, the life interview and the owner's own
// text folders (file intake; the read-only corpus file has a file of its
// own). Each handler opens its own connection, answers JSON and closes it.
#pragma once

namespace kavio::http {
class Exchange;
}

namespace kavio::webserver {

class WindowServer;
using http::Exchange;

// Handlers of the route table's rows they serve.
namespace knowledge_routes {
void get_graph_search(WindowServer& server, Exchange& ex);
void get_graph_node(WindowServer& server, Exchange& ex);
void get_graph_map(WindowServer& server, Exchange& ex);
void get_graph_tidy(WindowServer& server, Exchange& ex);
void post_graph_tidy_decide(WindowServer& server, Exchange& ex);
void post_mind_identity(WindowServer& server, Exchange& ex);   // confirm and reject
void get_relationship_evidence(WindowServer& server, Exchange& ex);
void post_relationship_decide(WindowServer& server, Exchange& ex);
void post_relationship_role(WindowServer& server, Exchange& ex);
void get_intake_files(WindowServer& server, Exchange& ex);
void post_intake(WindowServer& server, Exchange& ex);   // files and note
}  // namespace knowledge_routes

}  // namespace kavio::webserver
