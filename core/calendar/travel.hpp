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

}  // namespace kavio::calendar::travel
