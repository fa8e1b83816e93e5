// One calendar occurrence as a transport hands it to the mirror, recurrences
// already expanded. Times are ISO text exactly as the source wrote the value:
// "2026-03-03" for a date, "2026-03-29T09:00:00+02:00" for a zoned or UTC
// time (wall time plus that instant's offset), "2026-03-29T09:00:00" for a
// floating time, read later in the owner's zone.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::calendar {

struct Guest {
  std::string email;
  std::string name;
};

struct RawOccurrence {
  std::string uid;   // "<UID>:<start>" for CalDAV and ICS
  std::string summary;
  std::string location;
  std::string description;   // the entry's own text, as the calendar holds it
  std::string start;
  std::optional<std::string> end;
  std::string calendar_name;
  std::optional<std::string> provenance;   // none: the mirror's default
  std::vector<Guest> guests;
  // The calendar is shared: someone else's that the owner may write, or one
  // the owner shares out. A change to its entries reaches other people.
  bool shared = false;
};

// The wire form between the native sources server and the core.
nlohmann::ordered_json raw_to_json(const RawOccurrence& raw);
// Missing keys read as empty; a value that is not an object throws ValueError.
RawOccurrence raw_from_json(const nlohmann::ordered_json& value);

}  // namespace kavio::calendar
