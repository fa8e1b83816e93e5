// The all-transport calendar read: the hourly ingest stage `calendar` and
// the `sync calendar` command. The calendars named in the configuration are
// granted first (configured::apply_grant). CalDAV, then the ICS feeds, then Google, each
// through the native sources server; every configured transport runs even after one
// failed, and the read then fails with the first failure. The calendar
// arrival is marked once at the end; a failed marker never fails the read.
#pragma once

#include <iosfwd>

#include <nlohmann/json_fwd.hpp>

#include "calendar/calendar_caldav.hpp"
#include "calendar/calendar_ics.hpp"
#include "calendar/feed_status.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::calendar {

struct Transports {
  Fetch caldav;             // empty: the native server
  ics::Runner ics_runner;   // both empty: the native server
  ics::HttpGetter ics_getter;
  feed_status::GoogleReader google;   // empty: the Google reader's sync_calendar
  bool google_too = true;             // false: the calendars named in the configuration only
};

long long sync_calendars(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                          const Transports& transports = {}, std::ostream* err = nullptr);

// `sync calendar`: prints "synced <n> calendar event(s)"; a failure prints
// "quendo: <error>" and answers 1.
int sync_calendar_command(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                          std::ostream& out, std::ostream& err, const Transports& transports = {});

}  // namespace kavio::calendar
