// The calendar readers' settings: the owner's zone and the calendars
// section, read once from a loaded configuration. The reader never throws:
// a value of the wrong kind reads as the field's default, as the readers
// have always taken it, and the refused password variable is kept as the
// refusal a CalDAV login raises.
//
// Plain values: copy them freely across threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/checked.hpp"

namespace kavio::calendar {

// A text is read only when it is text and `calendars` is a mapping (another
// kind reads as blank, untrimmed); a list keeps its text entries in order.
struct CalendarSettings {
  std::string zone = "UTC";        // timezone: a zone the system knows; anything else UTC
  std::string caldav_url;          // calendars.caldav_url; blank: no CalDAV account
  std::string username;            // calendars.username
  std::string ca_file;             // calendars.ca_file, as written
  std::string write_provider;      // calendars.write_provider ("google": plan writes go to Google)
  std::string kavio_calendar;      // calendars.kavio_calendar, the plan calendar
  // calendars.custody_calendar; none when absent or not text: the CalDAV
  // scope then names "Custody", the setup page shows blank.
  std::optional<std::string> custody_calendar;
  // calendars.app_password_env, default QUENDO_CALDAV_PW; a name that does
  // not begin QUENDO_CALDAV_ is refused: ValueError "app_password_env must
  // name a variable beginning QUENDO_CALDAV_".
  util::Checked<std::string> app_password_env{std::string("QUENDO_CALDAV_PW")};
  std::vector<std::string> include;  // calendars.include: the CalDAV calendars read
  std::vector<std::string> ics;      // calendars.ics: the feeds read as ICS
};

CalendarSettings read_calendar_settings(const nlohmann::ordered_json& cfg);

}  // namespace kavio::calendar
