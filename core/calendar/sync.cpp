/*
 * Reads the calendars over each configured transport into the store and counts the synced events.
 * The grant from the configuration comes first, then the permission check, then the reads, which
 * share one lambda that adds a count or rolls back and keeps the first exception. The arrival mark
 * follows if any read was tried, and only then is the kept exception thrown again. The command
 * wrapper turns the outcome into a printed line and an exit code.
 */
#include "calendar/sync.hpp"

#include <exception>
#include <iostream>

#include <nlohmann/json.hpp>

#include "calendar/calendar_google.hpp"
#include "calendar/configured.hpp"
#include "calendar/feed_status.hpp"
#include "calendar/native_fetch.hpp"
#include "context/arrival.hpp"
#include "store/db.hpp"

namespace kavio::calendar {

using nlohmann::ordered_json;

long long sync_calendars(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                          const Transports& transports, std::ostream* err) {
  std::ostream& e = err ? *err : std::cerr;
  const CalendarSettings calendars = read_calendar_settings(cfg);
  // Has to come before the permission check, or calendars named in the configuration would still
  // be refused on the first run.
  configured::apply_grant(con, calendars);
  if (!collect_allowed(con)) return 0;
  // Taken before the reads, so the arrival is measured from the start of the run however long they
  // take.
  const util::Instant anchor = clock.now();
  long long total = 0;
  bool ran = false;
  std::exception_ptr first;
  auto attempt = [&](const std::function<long long()>& read) {
    ran = true;
    try {
      total += read();
    } catch (...) {
      // Drops what the failed read left uncommitted, so the next transport's commit can't carry
      // half of it along.
      con.rollback();
      if (!first) first = std::current_exception();
    }
  };
  if (!calendars.caldav_url.empty()) {
    attempt([&] {
      Fetch fetch = transports.caldav;
      if (!fetch)
        fetch = [&](const ordered_json& c, util::Instant s, util::Instant en) { return native_fetch::caldav(con, c, clock, s, en); };
      return sync_calendar(con, cfg, clock, fetch);
    });
  }
  if (!calendars.ics.empty()) {
    attempt([&] {
      if (transports.ics_runner || transports.ics_getter)
        return ics::sync_calendar(con, cfg, clock, transports.ics_runner, transports.ics_getter);
      return ics::sync_calendar(con, cfg, clock);
    });
  }
  // The Google read last; it marks no arrival of its own here, since this
  // read marks once for every transport.
  if (transports.google_too && !calendar_google::accounts(cfg).empty()) {
    attempt([&] { return feed_status::read_google(con, cfg, clock, false, transports.google); });
  }
  // A failed read counts as run too, so the marker is still brought up to date with what the other
  // transports stored.
  if (ran) {
    try {
      context::arrival::mark_if_changed(con, clock, "calendar", [&](const std::optional<std::string>& stored) {
        return mirror_arrival(con, stored, anchor);
      });
    } catch (const std::exception& x) {
      con.rollback();
      e << "quendo: calendar arrival marker failed: " << x.what() << std::endl;
    }
  }
  // The count is lost on this path: if CalDAV fails and ICS syncs 4 events, those stay stored but
  // the caller gets the exception, not 4.
  if (first) std::rethrow_exception(first);
  return total;
}

int sync_calendar_command(store::Db& con, const ordered_json& cfg, const util::Clock& clock, std::ostream& out,
                          std::ostream& err, const Transports& transports) {
  try {
    const long long n = sync_calendars(con, cfg, clock, transports, &err);
    out << "synced " << n << " calendar event(s)" << std::endl;
    return 0;
  } catch (const std::exception& x) {
    err << "quendo: " << x.what() << std::endl;
    return 1;
  }
}

}  // namespace kavio::calendar
