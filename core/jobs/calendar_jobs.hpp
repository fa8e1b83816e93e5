// The calendar's own job bodies: `run calendar-read` (the Google read with
// arrival marking behind the module gate) and `run plan-calendar` (the plan
// calendar pass). Each prints its one line and answers the exit status.
#pragma once

#include <functional>
#include <iosfwd>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

#include "calendar/calendar_from_obligations.hpp"
#include "calendar/readback.hpp"

namespace kavio::store { class Db; }

namespace kavio::jobs {

// "calendar-read: 1 entry in the window" / "<n> entries"; a ConnectorError
// prints "calendar-read: Google calendar read failed; will retry" on
// standard error and answers 1; any other failure "quendo: calendar-read
// failed: <error>", 1. A closed module gate reads 0.
int run_calendar_read_job(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                          std::ostream& out, std::ostream& err);

// The write path's resolutions the calendar read-back stands on.
calendar::readback::Seams calendar_readback_seams();

// The proposal seam, the promise sync, the bulk-mail test and the
// transaction projector that dated obligations reach the calendar through
// (the app hands them to the consequence engine's appointment boundary).
calendar::calendar_from_obligations::Seams obligation_calendar_seams();

// "plan-calendar: <state>, <n> owner edit(s), <m> write(s)", 0; an error
// escaping the pass "quendo: plan-calendar failed: <error>", 1.
int run_plan_calendar_job(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                          std::ostream& out, std::ostream& err);

}  // namespace kavio::jobs
