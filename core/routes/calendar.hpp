// The window's calendar routes: "Read now" (POST /api/calendar/refresh),
// which asks for a Google read and serves it at once through the minute
// lane's first read, answering whether it read and whether the calendar
// rows changed; and the Calendar page's model.
#pragma once

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::calendar_routes {

using http::Exchange;
using http::RouteHost;

void post_calendar_refresh(RouteHost& server, Exchange& ex);   // POST /api/calendar/refresh
// GET /api/calendar/view and /week: date, view (week), repeatable hidden;
// any bad date, range or mode answers 400 with the date message.
void get_calendar_view(RouteHost& server, Exchange& ex);
void get_calendar_week(RouteHost& server, Exchange& ex);
// The calendar edit form: GET (event_ref, first value) fills it, POST turns
// one edit into one calendar action; every refusal answers 409 with its text.
void get_calendar_edit(RouteHost& server, Exchange& ex);
void post_calendar_edit(RouteHost& server, Exchange& ex);

// Binds the calendar rows of the window's route table.
void register_calendar_routes();

}  // namespace kavio::routes::calendar_routes
