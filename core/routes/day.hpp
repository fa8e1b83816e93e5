// The day page's window routes: GET /api/day, POST /api/day/review,
// /api/day/accept and /api/day/decline, over the agenda room's functions,
// with the chat room's citation checks as the day view's source gate.
#pragma once

#include "agenda/day/day_view.hpp"

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::day_page {

using http::Exchange;
using http::RouteHost;

// The chat citation checks the day view masks blocks by (the app hands them
// to callers without a window request: the companion's snapshot, the
// whole-day review).
agenda::day_view::Gate gate();

void get_day(RouteHost& server, Exchange& ex);
void post_day_review(RouteHost& server, Exchange& ex);
void post_day_accept(RouteHost& server, Exchange& ex);
void post_day_decline(RouteHost& server, Exchange& ex);

// Binds the day page's rows of the window's route table.
void register_day_routes();

}  // namespace kavio::routes::day_page
