// The onboarding routes: GET /api/first-scan (what the machine already shows
// about the owner, scanned afresh on every call) and GET/POST
// /api/onboarding/first-help (the first-help intention).
#pragma once

#include <vector>

#include "webserver/window_server.hpp"

namespace kavio::webserver {

const std::vector<Route>& ONBOARDING_GET_ROUTES();
const std::vector<Route>& ONBOARDING_POST_ROUTES();

void get_first_scan(WindowServer& server, Exchange& ex);
void get_first_help(WindowServer& server, Exchange& ex);
void post_first_help(WindowServer& server, Exchange& ex);

}  // namespace kavio::webserver
