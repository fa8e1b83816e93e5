/*
 * Adapts the Mac reader's events to mirror_window by copying them field by field, in order, into
 * RawOccurrence and passing names, window and zone through.
 */
#include "calendar/mac_mirror.hpp"

#include "calendar/calendar_caldav.hpp"
#include "connectors/mac/calendar.hpp"

namespace kavio::calendar {

connectors::mac::calendar::Mirror mac_mirror() {
  namespace mac = connectors::mac::calendar;
  // Captures nothing, so the callback can outlive this call; the database comes in with each use.
  return [](store::Db& con, const std::vector<std::string>& names, util::Instant start, util::Instant end,
            const std::vector<mac::RawEvent>& events, const std::string& zone) {
    std::vector<RawOccurrence> raws;
    raws.reserve(events.size());
    for (const auto& e : events) {
      RawOccurrence r;
      r.uid = e.uid;
      r.summary = e.summary;
      r.location = e.location;
      r.start = e.start;
      r.end = e.end;
      r.calendar_name = e.calendar_name;
      r.provenance = e.provenance;
      raws.push_back(std::move(r));
    }
    return mirror_window(con, names, start, end, raws, zone, mac::PROVIDER);
  };
}

}  // namespace kavio::calendar
