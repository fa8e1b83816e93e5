// The mind page's routes: GET /api/mind, GET and POST /api/mind/names (the
// owner's verdict on one waiting unknown name), GET /api/graph/lookups (the
// owner's recent named graph reads) and the owner's corrections of the
// knowledge graph (POST /api/mind/correct, /confirm and the graph's correct,
// confirm and reject), each joined by the ledgers that retire work resting
// on a corrected node.
#pragma once

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::mind_routes {

using http::Exchange;
using http::RouteHost;

void get_mind(RouteHost& server, Exchange& ex);
void get_mind_names(RouteHost& server, Exchange& ex);
void post_mind_names(RouteHost& server, Exchange& ex);
void get_graph_lookups(RouteHost& server, Exchange& ex);
void post_graph_correction(RouteHost& server, Exchange& ex);

// Binds the mind and graph rows of the window's route table.
void register_mind_routes();

}  // namespace kavio::routes::mind_routes
