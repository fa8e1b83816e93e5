// The core's side of the Google Calendar reads: typed calls of the native
// sources server's Google tools under one connection per account,
// native-google-calendar-<12 hex> (its back-off and health apply, so a failing
// account never holds back another), and the resolution of a calendar name to
// the Google calendar id a write goes to. No token or HTTP client is held
// here; the server process does the reads.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/invoke.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::calendar::google_reader {

using Json = nlohmann::ordered_json;

inline constexpr const char* SOURCE = "google-calendar";   // connection native-google-calendar
inline constexpr const char* LEARNED_IDS_KEY = "calendar_google.ids";

// The account's source: SOURCE + "-" + the first 12 hex of the SHA-256 of
// the account, trimmed and lower-cased; SOURCE for an empty account.
std::string source_for(const std::string& account);

// The grant may not read the calendar list.
class PermissionUnavailable : public std::runtime_error {
 public:
  PermissionUnavailable() : std::runtime_error("Google Calendar list permission is unavailable") {}
};

// A calendar name no step resolves: "I can't change entries on <name>."
class UnknownCalendar : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Entry {
  std::string id, name, summary;
  bool primary = false;
  bool shared = false;   // someone else's calendar the owner may write
};

// The writable calendars; `complete` is false when the list ran past the
// pages read, so a caller must not take a missing calendar as gone.
struct CalendarList {
  std::vector<Entry> calendars;
  bool complete = false;
};

CalendarList list_calendars(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& account,
                            const mcp::ReadCall& read = mcp::default_read_call());
// (events, complete).
std::pair<Json, bool> list_events(store::Db& con, const Json& cfg, const util::Clock& clock,
                                  const std::string& calendar_id, const std::string& time_min,
                                  const std::string& time_max, const std::string& account,
                                  const mcp::ReadCall& read = mcp::default_read_call());
// The listing with why it stopped short: `scope_refused` when the grant may
// not read the events (complete is then false too).
struct EventList {
  Json items = Json::array();
  bool complete = false;
  bool scope_refused = false;
};
EventList list_events_read(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& calendar_id,
                           const std::string& time_min, const std::string& time_max, const std::string& account,
                           const mcp::ReadCall& read = mcp::default_read_call());
// The event, or none when it is gone.
std::optional<Json> get_event(store::Db& con, const Json& cfg, const util::Clock& clock,
                              const std::string& calendar_id, const std::string& event_id,
                              const std::string& account, const mcp::ReadCall& read = mcp::default_read_call());
// The occurrence id at original_start (the given id for a single event).
std::string instance_id(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& calendar_id,
                        const std::string& event_id, const std::string& account,
                        const std::optional<std::string>& original_start,
                        const mcp::ReadCall& read = mcp::default_read_call());
// The Google calendar id a write to `name` goes to: the default for no name,
// then calendars.google.names, the account's own name ("primary"), the ids
// the last calendar read learned, and the listed calendars by summary or
// name; else UnknownCalendar.
std::string calendar_id_for_name(store::Db& con, const Json& cfg, const util::Clock& clock,
                                 const std::string& account, const std::string& name,
                                 const mcp::ReadCall& read = mcp::default_read_call());

}  // namespace kavio::calendar::google_reader
