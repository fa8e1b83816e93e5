// The window's day agenda routes over the agenda's plain functions: the
// agenda and its removals, its writes (create, accept, add, observe, replan,
// recover, undo, remove, event roles, removal feedback and withdrawal),
// tomorrow's work with its retry, and the refresh of the day. Every route
// answers the agenda payload or an error, each request on its own
// connection.
#pragma once

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::agenda_routes {

using http::Exchange;
using http::RouteHost;

void get_agenda(RouteHost& server, Exchange& ex);                     // GET /api/agenda
void get_agenda_removals(RouteHost& server, Exchange& ex);            // GET /api/agenda/removals
void post_agenda_create(RouteHost& server, Exchange& ex);             // POST /api/agenda/create
void post_agenda_accept(RouteHost& server, Exchange& ex);             // POST /api/agenda/accept
void post_agenda_add(RouteHost& server, Exchange& ex);                // POST /api/agenda/add
void post_agenda_event_role(RouteHost& server, Exchange& ex);         // POST /api/agenda/event-role
void post_agenda_observe(RouteHost& server, Exchange& ex);            // POST /api/agenda/observe
void post_agenda_replan(RouteHost& server, Exchange& ex);             // POST /api/agenda/replan
void post_agenda_recover(RouteHost& server, Exchange& ex);            // POST /api/agenda/recover
void post_agenda_undo(RouteHost& server, Exchange& ex);               // POST /api/agenda/undo
void post_agenda_remove(RouteHost& server, Exchange& ex);             // POST /api/agenda/remove
void post_agenda_removal_feedback(RouteHost& server, Exchange& ex);   // POST /api/agenda/removal-feedback
void post_agenda_removal_withdraw(RouteHost& server, Exchange& ex);   // POST /api/agenda/removal-withdraw
void get_day_tomorrow_work(RouteHost& server, Exchange& ex);          // GET /api/day.tomorrow.work
void post_day_tomorrow_retry(RouteHost& server, Exchange& ex);        // POST /api/day/tomorrow/retry
void post_refresh(RouteHost& server, Exchange& ex);                   // POST /api/refresh

// Binds the agenda's rows of the window's route table.
void register_agenda_routes();

}  // namespace kavio::routes::agenda_routes
