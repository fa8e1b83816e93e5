// The window routes of the owner's decisions on waiting actions and on the
// silent intake pile: they read the agency view, hand a decision to the
// outbox or the feedback path, and never reach the outside world themselves.
// Each request runs on its own connection.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::agency_routes {

using http::Exchange;
using http::RouteHost;

void get_agency(RouteHost& server, Exchange& ex);            // GET /api/agency
void post_agency_decide(RouteHost& server, Exchange& ex);    // POST /api/agency/decide
void post_agency_grant(RouteHost& server, Exchange& ex);     // POST /api/agency/grant
void get_intake_pending(RouteHost& server, Exchange& ex);    // GET /api/intake/pending
void post_intake_decide(RouteHost& server, Exchange& ex);    // POST /api/intake/decide

inline constexpr const char* CALENDAR_REFRESH_REQUESTED_KEY = "calendar.refresh_requested_at";

// After a confirmed Google calendar write, asks for one calendar read (never
// repeats the action): only for an executed calendar.create, .update or
// .cancel row when calendars.write_provider is google or the result begins
// "google_event:". row: an outbox row as a mapping, or null. Whether it asked.
bool queue_calendar_refresh(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                            const nlohmann::ordered_json& row);


// Binds the agency and intake decision rows of the window's route table.
void register_agency_routes();

}  // namespace kavio::routes::agency_routes
