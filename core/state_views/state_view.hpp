// The State view: the read-only snapshot behind the window's State page. Per
// live channel (Mac activity and screen, phone movement and interaction,
// location, five health readings) the latest sample, how fresh it is as
// evidence for the present moment, whether collection is on and when its
// connector last reported; then the seven situation fields, today's
// awareness coverage and the catalogue of known channels. It runs no probe
// and calls no model. A historical health record is shown as such, never as
// a current measurement.
//
// build() only reads; the caller hands in a read-only connection (one
// thread) and one clock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::state_views::state_view {

inline constexpr int LOCATION_FRESH_SECONDS = 900;
inline constexpr int PHONE_ACTIVE_SECONDS = 300;
inline constexpr int READ_BUSY_TIMEOUT_MS = 3000;
inline constexpr const char* LIMITATIONS =
    "Raw gyroscope, accelerometer and general taps are not connected. Watch readings arrive through Health on your "
    "iPhone.";

struct CatalogueRow {
  const char* id;
  const char* label;
  const char* source;
  const char* kind;
};
const std::vector<CatalogueRow>& CATALOGUE();

// "05 Nov · 14:03:22 GMT"; "Not received" without an instant or for one
// without a zone offset.
std::string _stamp(const std::optional<std::string>& instant, const std::string& zone);
// "No reading", "Clock mismatch", "Just now", "<m> min ago", "<h> h ago", "<d> d ago".
std::string _ago(std::optional<double> seconds);
// "1,234 steps", "62.5 bpm"; "Unknown" for a value that is not a finite number of at least 0.
std::string _number(const nlohmann::ordered_json& value, const std::string& unit);

nlohmann::ordered_json build(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

}  // namespace kavio::state_views::state_view
