// The living canvas's duty page: GET /api/living/duties answers the roster's
// snapshot; POST passes the owner's duty settings object to the roster, runs
// one due duty at once and answers a fresh snapshot (400 with the owner's
// text for a refused object, nothing written then).
#pragma once

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::responsibility {

void living_duties(http::RouteHost& server, http::Exchange& ex);   // GET and POST /api/living/duties

// Binds the duty page's rows of the window's route table.
void register_duty_routes();

}  // namespace kavio::responsibility
