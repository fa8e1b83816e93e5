// The State page's routes: GET /api/state (on a read-only connection of its
// own), /api/states/series, /api/states/derived and POST /api/states/check;
// the browsing context (GET /api/context, /api/context/evidence?id=, POST
// /api/context/analyse); the owner insights, arrival progress and activity
// reads; and POST /api/arrival-profile/decide, the owner's decision on one
// first-scan fact.
#pragma once

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::state_routes {

using http::Exchange;
using http::RouteHost;

void get_state(RouteHost& server, Exchange& ex);
void get_states_series(RouteHost& server, Exchange& ex);
void get_states_derived(RouteHost& server, Exchange& ex);
void post_states_check(RouteHost& server, Exchange& ex);
void get_context(RouteHost& server, Exchange& ex);
void get_context_evidence(RouteHost& server, Exchange& ex);
void post_context_analyse(RouteHost& server, Exchange& ex);
void get_user_insights(RouteHost& server, Exchange& ex);
void get_arrival_progress(RouteHost& server, Exchange& ex);
void get_activity(RouteHost& server, Exchange& ex);
void post_arrival_profile_decide(RouteHost& server, Exchange& ex);

// Binds the State page's rows of the window's route table.
void register_state_routes();

}  // namespace kavio::routes::state_routes
