// The settings page's plan calendar: the picker (GET
// /api/settings/plan-calendars), the create button (POST
// /api/settings/plan-calendar/create, a calendar.provision action through
// the proposal seam) and the selection step (POST /api/settings with key
// calendars.kavio_calendar). The picker never fails the page; the create
// route reads its outcome from the outbox row, never from a raised failure.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace kavio::store { class Db; }
namespace kavio::util { class Clock; }

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::plan_calendar {

using http::Exchange;
using http::RouteHost;

inline constexpr const char* PLAN_CALENDAR_NAME = "Kavio";
inline constexpr const char* SETTINGS_KEY = "calendars.kavio_calendar";
inline constexpr const char* BAD_VALUE = "expected a calendar id, or blank for not yet";

// {id, name, primary} of the account's writable calendars, read on the
// route's own connection; raises "Google Calendar list permission is
// unavailable" for a grant without the list scope.
using ListFn = std::function<nlohmann::ordered_json(store::Db& con, const util::Clock& clock,
                                                    const nlohmann::ordered_json& cfg, const std::string& account)>;
// The list both routes read. Unset: every list fails, so the picker shows
// its id field and the create route finds no calendar to reuse.
void set_list_function(ListFn fn);
// The writable calendars of the account: the CalDAV server's by display
// name for the CalDAV account, else the Google reader's through the native
// sources server.
nlohmann::ordered_json native_list(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& cfg,
                                   const std::string& account);

void get_plan_calendars(RouteHost& server, Exchange& ex);
void post_plan_calendar_create(RouteHost& server, Exchange& ex);
// The selection step of POST /api/settings; body is the parsed request.
void post_plan_calendar_select(RouteHost& server, Exchange& ex, const nlohmann::ordered_json& body);

// Binds the picker's and the create button's rows of the window's route table.
void register_plan_calendar_routes();

}  // namespace kavio::routes::plan_calendar
