// The plan calendar: which calendar carries the assistant's day plan
// (`calendars.kavio_calendar`: a Google calendar, or with the CalDAV write
// provider a calendar of the CalDAV server by its name), and which of its events are still the
// assistant's own to change. resolve_target is pure over the configuration
// (no network, no secret store); own_event reads plan_calendar_events on the
// caller's connection and writes nothing.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

namespace kavio::store { class Db; }

namespace kavio::actions::executors::calendar_plan {

inline constexpr const char* PLAN_REF_PREFIX = "plan_event:";
// The account of a CalDAV plan calendar: the server of `calendars.caldav_url`.
inline constexpr const char* CALDAV_ACCOUNT = "caldav";
// The UID prefix of the entries the assistant writes to a CalDAV plan
// calendar: the mark its read-back knows them by.
inline constexpr const char* CALDAV_PLAN_UID_PREFIX = "kavio-plan-";

// A plan write that must not happen; what() is the reason.
class PlanCalendarError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The plan calendar cannot be written at all: state is a short stable key,
// detail the owner-facing sentence.
class PlanCalendarUnavailable : public PlanCalendarError {
 public:
  PlanCalendarUnavailable(std::string state, const std::string& detail)
      : PlanCalendarError(detail), state_(std::move(state)), detail_(detail) {}
  const std::string& state() const noexcept { return state_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string state_;
  std::string detail_;
};

std::string configured(const nlohmann::ordered_json& cfg);
bool is_main(const nlohmann::ordered_json& cfg, const std::string& calendar_id);
// (account, calendar id), else PlanCalendarUnavailable. A CalDAV plan
// calendar is (CALDAV_ACCOUNT, its name).
std::pair<std::string, std::string> resolve_target(const nlohmann::ordered_json& cfg);
bool is_plan_ref(const std::string& event_ref);
std::string parse_ref(const std::string& event_ref);
// (account, calendar id, event id) of the assistant's live entry in the
// current plan calendar, else PlanCalendarError.
std::tuple<std::string, std::string, std::string> own_event(store::Db& con, const nlohmann::ordered_json& cfg,
                                                            const std::string& event_ref);

}  // namespace kavio::actions::executors::calendar_plan
