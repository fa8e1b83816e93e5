// The living canvas's duty page: GET /api/living/duties answers the roster's
// snapshot; POST passes the owner's duty settings object to the roster, runs
// one due duty at once and answers a fresh snapshot (400 with the owner's
// text for a refused object, nothing written then).
#pragma once

namespace kavio::webserver {

class WindowServer;
class Exchange;

void living_duties(WindowServer& server, Exchange& ex);   // GET and POST /api/living/duties

}  // namespace kavio::webserver
