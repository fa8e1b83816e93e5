// The window routes of what the assistant knows: the graph explorer's
// search, node inspection and map, the life interview and the owner's own
// text folders (file intake; the read-only corpus file has a file of its
// own). Each handler opens its own connection, answers JSON and closes it.
#pragma once

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes {

using http::Exchange;
using http::RouteHost;

// Handlers of the route table's rows they serve.
namespace knowledge_routes {
void get_graph_search(RouteHost& server, Exchange& ex);
void get_graph_node(RouteHost& server, Exchange& ex);
void get_graph_map(RouteHost& server, Exchange& ex);
void get_graph_tidy(RouteHost& server, Exchange& ex);
void post_graph_tidy_decide(RouteHost& server, Exchange& ex);
void post_mind_identity(RouteHost& server, Exchange& ex);   // confirm and reject
void get_relationship_evidence(RouteHost& server, Exchange& ex);
void post_relationship_decide(RouteHost& server, Exchange& ex);
void post_relationship_role(RouteHost& server, Exchange& ex);
void get_intake_files(RouteHost& server, Exchange& ex);
void post_intake(RouteHost& server, Exchange& ex);   // files and note

// Binds the knowledge rows of the window's route table (graph, mind, intake files).
void register_knowledge_routes();

}  // namespace knowledge_routes
}  // namespace kavio::routes
