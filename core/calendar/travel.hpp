// Vetted travel facts: the owner's own flight bookings, read by fixed
// patterns from mail the intake already processed, become `events` rows
// (source `message`, type `flight`); planning uses only the rows whose
// times their mail still states. No model reads the mail and no mail text
// enters a row beyond the fixed payload fields.
//
// A mail is read only when the caller's admission check passes it (the
// intake's source admission: no broadcast or declared-bulk source, not
// marked bulk) and the mail source's `derive` grant holds: a crafted or
// marketing mail never becomes a fixed anchor. Without a check no mail is
// read.
//
// Contract: runs on the caller's connection; `sync_bookings` commits its
// own changes and must run outside a transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/occurrences.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::calendar::travel {

using Json = nlohmann::ordered_json;

struct Airport {
  std::string code, zone;
  std::vector<std::string> aliases;
  std::string label;
};
const std::vector<Airport>& AIRPORTS();
inline constexpr int _RECENT_MAIL_DAYS = 180;
inline constexpr int _MAX_MAIL_ROWS = 500;

// The airport a line's text names, or none.
const Airport* match_airport(const std::string& text);

struct Itinerary {
  std::string route_key;
  std::optional<std::string> booking_key;
  bool revised = false, withdrawn = false;
  util::Instant departure, arrival;
  std::string origin, destination;   // codes
  std::int64_t message_id = 0;
  std::string message_time;
};

// Whether the mail is the owner's own booking; `owner_name` the confirmed
// preferred name, case-folded, or empty.
bool _own_booking(const std::string& subject, const std::string& text, const std::string& owner_name);

// One mail (id, ISO time, stored body with the subject first) read as an itinerary, or none.
std::optional<Itinerary> _parse(std::int64_t message_id, const std::string& ts, const std::string& body,
                                const std::string& owner_name);

// Whether a stored mail row may be read as a booking.
using Admit = std::function<bool(store::Db&, const store::Row&)>;

// Rows inserted or changed; commits when positive.
int sync_bookings(store::Db& con, const Json& cfg, const util::Clock& clock, const Admit& admit);

// Flight rows still supported by their mail, in departure and id order.
std::vector<occurrences::EventRow> vetted_events(store::Db& con, const Admit& admit);

// Ground journeys: the owner's saved directed routes (`travel_routes`, a
// mapping destination alias -> {origin, mode}; no default) and the minutes
// he configured (`travel_minutes`, "<origin>-><destination>"). Places are
// vault aliases, never addresses.

inline constexpr const char* DEFAULT_ORIGIN = "[[HomeA]]";

struct Route {
  std::string origin, destination, mode;
  bool operator==(const Route&) const = default;
};

// Whether the text is one whole alias token: "[[", letters, digits or
// underscores, "]]".
bool _alias_token(std::string_view text);

// The saved route to a destination (scrubbed to its alias first), or none
// for a missing or malformed entry, a place that is not one alias token, an
// origin equal to the destination or a mode that is not a plain word.
std::optional<Route> ground_route(store::Db& con, const Json& cfg, std::string_view destination);

// Location text -> configured whole minutes, or none. The origin is the
// saved route's, else [[HomeA]]. A configured value that is not a whole
// number of minutes from 0 to 1440 is ignored with one line on standard
// error naming its key.
using TravelLookup = std::function<std::optional<int>(const std::string& location)>;
TravelLookup make_travel_lookup(store::Db& con, const Json& cfg);

inline constexpr const char* JOURNEY_MISMATCH = "The journey needs a matching selected calendar anchor and saved route";

// What the ground checks need from the rooms above: the stored event roles,
// the proactive citation check and the day close's block reading.
struct GroundChecks {
  std::function<bool(store::Db&, const std::string& ref)> occupies_time;             // empty: occupies
  std::function<bool(store::Db&, const std::vector<std::string>& refs)> refs_allowed;  // empty: nothing passes
  std::function<std::string(const Json& block)> block_identity;
  std::function<std::optional<std::vector<std::string>>(const Json& block, const Json& plan)> block_refs;
};

// Whether `event:<id>` is a real, current calendar appointment at the
// destination (and at `start` when given) that takes the owner's time.
bool _appointment(store::Db& con, const std::string& ref, const std::string& destination,
                  const std::optional<std::string>& start, const GroundChecks& checks);

// The owner's words "[the ]journey from <a> to <b> by <mode> took <n> minute(s)[.]"
// bound to the selected block: its route, none when the words report no
// journey; util::ValueError(JOURNEY_MISMATCH) when they report one that does
// not match. `block` carries `agenda_status`.
std::optional<Route> reported_ground_route(store::Db& con, const Json& cfg, const Json& block,
                                           const std::string& owner_request, int minutes, const GroundChecks& checks);

struct GroundEstimate {
  int minutes = 0;
  std::vector<std::string> refs;
};
// The owner's confirmed reports of the saved route on accepted days of the
// last 60 (one per date, at most 5): at least two, the longest at most twice
// the shortest, rounded up to 5 minutes. None otherwise.
std::optional<GroundEstimate> ground_duration(store::Db& con, const Json& cfg, const util::Clock& clock,
                                              const std::string& destination, const std::string& event_ref,
                                              const std::string& event_start, const GroundChecks& checks);

}  // namespace kavio::calendar::travel
