// The calendars the owner names in config.yaml (CalDAV's include list and
// custody calendar while a CalDAV address is set, and the ICS feeds): naming
// one there is the owner's explicit choice to have it read, so it is granted
// as the window's connection is, and each is named with its state in words.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "calendar/settings.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::calendar::configured {

// CalDAV's names (only with calendars.caldav_url set), then the ICS feeds',
// each once.
std::vector<std::string> names(const CalendarSettings& calendars);

// With a calendar named, calendar reading is granted (a permission row from
// the configuration, unless the owner decided already); with none, such a
// row goes. The feed states of calendars no longer named go too. Commits.
void apply_grant(store::Db& con, const CalendarSettings& calendars);

struct State {
  std::string name;
  bool read = false;     // its last read worked
  std::string words;     // "read 4 events, 10:02" / "not read: …"
};
// Every named calendar with its state, in the order of names(): its events
// on file and the owner's local time of its last good read, or why it is
// not read and what to do.
std::vector<State> states(store::Db& con, const CalendarSettings& calendars);

}  // namespace kavio::calendar::configured
