// The day page's window routes: GET /api/day, POST /api/day/review,
// /api/day/accept and /api/day/decline, over the agenda room's functions,
// with the chat room's citation checks as the day view's source gate.
#pragma once

#include "agenda/day/day_view.hpp"

namespace kavio::http {
class Exchange;
}

namespace kavio::webserver {

class WindowServer;
using http::Exchange;

namespace day_page {

// The chat citation checks the day view masks blocks by (the app hands them
// to callers without a window request: the companion's snapshot, the
// whole-day review).
agenda::day_view::Gate gate();

void get_day(WindowServer& server, Exchange& ex);
void post_day_review(WindowServer& server, Exchange& ex);
void post_day_accept(WindowServer& server, Exchange& ex);
void post_day_decline(WindowServer& server, Exchange& ex);

}  // namespace day_page
}  // namespace kavio::webserver
