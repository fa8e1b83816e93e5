// The Calendar reader: the Mac's calendar mirrored into `events` as provider
// `mac`, read-only. The framework is used when a bridge is installed (its
// access answer is recorded in `mac.calendar.access`); otherwise a private
// copy of the Calendar store is read. The mirror itself belongs to the
// calendar room above this one and is installed as a seam (set_mirror): it
// reconciles only the named calendars of provider `mac` over the window.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connectors/mac/access.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"

namespace kavio::connectors::mac::calendar {

inline constexpr const char* SOURCE = "mac_calendar";
inline constexpr const char* PROVIDER = "mac";
inline constexpr const char* ACCESS_KEY = "mac.calendar.access";
inline constexpr const char* FLOATING_ZONE = "_float";
inline constexpr int WINDOW_DAYS_BEFORE = 30;
inline constexpr int WINDOW_DAYS_AFTER = 60;

// One event as the calendar mirror takes it. Times are ISO text: a date
// ("2026-03-03") for an all-day event, a time with "+00:00" for an instant,
// a time without zone for a floating event.
struct RawEvent {
  std::string uid;
  std::string calendar_name;
  std::string summary;
  std::string location;
  std::string start;
  std::optional<std::string> end;
  std::string provenance = PROVIDER;
  bool operator==(const RawEvent&) const = default;
};

// (con, calendar names, window start, window end, events, owner zone) ->
// rows the window holds after the reconcile; runs in the caller's
// transaction and does not commit.
using Mirror = std::function<long long(store::Db& con, const std::vector<std::string>& names, util::Instant start,
                                       util::Instant end, const std::vector<RawEvent>& events, const std::string& zone)>;
void set_mirror(Mirror mirror);

// An event of the framework.
struct KitEvent {
  std::string external_id, event_id;
  std::string calendar_title, title, location;
  util::Instant start;
  std::optional<util::Instant> end;
  bool all_day = false;
};
struct EventKitBridge {
  access::FrameworkBridge access;
  std::function<std::vector<KitEvent>(util::Instant start, util::Instant end)> events;
};
// None: no framework on this machine (eventkit_available() is false).
void set_eventkit_bridge(std::optional<EventKitBridge> bridge);
bool eventkit_available();

// The first store candidate under home that is a file (one that cannot be
// examined for lack of permission is taken, so the copy fails visibly).
std::optional<std::filesystem::path> store_path(const std::filesystem::path& home);

// The events of a store copy in [window_start, window_end), one per (item,
// occurrence start). DatabaseFailure without a CalendarItem table.
std::vector<RawEvent> _store_events(store::Db& db, util::Instant window_start, util::Instant window_end);

// Records an access outcome ("granted", "denied", "timeout").
using Record = std::function<void(const std::string& outcome)>;

// From the framework when available (or `use_eventkit`), else from a copy of
// the store; NotFound "no Calendar store on this Mac" when there is none,
// PermissionFailure "calendar access <outcome>" when access is not granted.
std::vector<RawEvent> read_events(util::Instant window_start, util::Instant window_end, const std::string& tz = "UTC",
                                  const std::optional<std::filesystem::path>& home = std::nullopt,
                                  const Record& record = {}, std::optional<bool> use_eventkit = std::nullopt,
                                  const util::Clock* clock = nullptr);

// Replaces the Mac read (start, end) -> events.
using Reader = std::function<std::vector<RawEvent>(util::Instant start, util::Instant end)>;

// Mirrors the window (now - 30 days, now + 60 days) and commits; the rows
// the window holds afterwards.
long long sync(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
               const std::optional<std::filesystem::path>& home = std::nullopt, const Reader& reader = {});

// `events` rows of source calendar whose payload provider is mac.
long long count(store::Db& con);

}  // namespace kavio::connectors::mac::calendar
