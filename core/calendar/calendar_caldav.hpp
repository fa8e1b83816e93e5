// The calendar mirror in `events` and the CalDAV read. Calendar rows are a
// synced mirror, not a log: mirror_window reconciles one read window per
// (calendar, provider scope) by occurrence identity and keeps the id of
// every occurrence still there, because other rows cite `event:<id>`. Ids
// given here only grow (`calendar.event_id_high_water`). Rows outside the
// window, of calendars not named, of another provider scope and of other
// sources are never touched. mirror_window runs in the caller's
// transaction (taking the write lock before it reads the high-water mark)
// and does not commit.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "calendar/caldav_client.hpp"
#include "calendar/raw_occurrence.hpp"
#include "calendar/settings.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::store { class Db; }

namespace kavio::calendar {

inline constexpr const char* HIGH_WATER_KEY = "calendar.event_id_high_water";
inline constexpr const char* HEARTBEAT = "calendar";
// How Google writes the UIDs of its events in iCalendar exports.
inline constexpr const char* GOOGLE_UID_SUFFIX = "@google.com";

// A calendar read that failed; its message names calendars, never an
// address or a secret.
class ConnectorError : public util::DomainError {
 public:
  explicit ConnectorError(const std::string& message) : util::DomainError("connector_failed", message, true) {}
};

bool collect_allowed(store::Db& con);

struct NormalizedEvent {
  std::string ts;
  std::optional<std::string> ts_end;
  std::string payload_text;   // readable JSON, keys in the fixed order
};

// The instant of a raw start or end text in the owner's zone (a date is its
// local midnight, a floating time is read there); ValueError when unreadable.
util::Instant raw_instant(const std::string& text, const std::string& zone);

NormalizedEvent normalize_event(const RawOccurrence& raw, const std::string& zone,
                                const std::string& provenance = "caldav", const std::string& provider = "");

long long mirror_window(store::Db& con, const std::vector<std::string>& calendar_names, util::Instant start,
                        util::Instant end, const std::vector<RawOccurrence>& raws, const std::string& zone,
                        const std::string& provider = "");

std::string mirror_fingerprint(store::Db& con, const std::string& start, const std::string& end);
// [anchor floored to the UTC hour - 1 day, + window_days) as iso_utc text.
std::pair<std::string, std::string> _fingerprint_window(util::Instant anchor, int window_days = 7);
std::pair<bool, std::string> mirror_arrival(store::Db& con, const std::optional<std::string>& previous,
                                            util::Instant anchor, int window_days = 7);

// The CalDAV scope: include + custody calendar - ics, in that order, once each.
std::vector<std::string> _caldav_calendar_names(const CalendarSettings& calendars);

// What a CalDAV read brought: the occurrences of the listed calendars and
// the scoped names the server does not list (left out of the reconcile).
struct CaldavSnapshot {
  std::vector<RawOccurrence> rows;
  std::vector<std::string> not_listed;
  std::map<std::string, std::size_t> left_out;   // calendar -> events left out for repeating too often
};

// (configuration, start, end) -> snapshot; throws on failure.
// Empty: the native sources server's calendar_snapshot.
using Fetch = std::function<CaldavSnapshot(const nlohmann::ordered_json& cfg, util::Instant start, util::Instant end)>;

long long sync_calendar(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                        const Fetch& fetch = {}, int window_days = 7);

// The CalDAV client's read of the scoped calendars; `environment` looks up
// the password variable (default: the process environment). The variable
// must be named QUENDO_CALDAV_*; a missing one is a failure.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
CaldavSnapshot fetch_raw(const nlohmann::ordered_json& cfg, util::Instant start, util::Instant end,
                         const EnvLookup& environment = {});
// The CalDAV client's login from `calendars` and the password variable
// (QUENDO_CALDAV_* only); ValueError when either is not usable.
caldav::ClientOptions caldav_login(const CalendarSettings& calendars, const EnvLookup& environment = {});

}  // namespace kavio::calendar
