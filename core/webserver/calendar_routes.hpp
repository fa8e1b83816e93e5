// The window's calendar routes: "Read now" (POST /api/calendar/refresh),
// which asks for a Google read and serves it at once through the minute
// lane's first read, answering whether it read and whether the calendar
// rows changed.
#pragma once

namespace kavio::webserver {

class WindowServer;
class Exchange;

namespace calendar_routes {

void post_calendar_refresh(WindowServer& server, Exchange& ex);   // POST /api/calendar/refresh

}  // namespace calendar_routes
}  // namespace kavio::webserver
