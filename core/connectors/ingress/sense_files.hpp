// Steps shared by the sense sweeps and receivers: reading outside time text,
// numbers and their text forms, the sensor files the native server lists
// (decoded and checked against their digest) and the move of a handled file
// out of its folder only while it is still the file that was read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::connectors::sense_files {

enum class IsoState { Aware, Naive, Invalid };

struct IsoRead {
  IsoState state = IsoState::Invalid;
  util::Instant utc{};          // aware: the instant; naive: the wall time read as UTC
  int offset_minutes = 0;       // aware only
};

// An ISO 8601 date or date-time: "YYYY-MM-DD", or that with "T" or a blank,
// "HH:MM[:SS[.fraction]]" and an optional "Z", "+HH", "+HHMM" or "+HH:MM".
IsoRead read_iso(std::string_view text);

// Whole-second UTC text of an instant (fractions dropped).
std::string utc_text(util::Instant t);

// A JSON number, or a text that reads as a number ("8000", " 7.5 "); never a
// boolean. Finite or not, as read.
std::optional<double> number_of(const nlohmann::ordered_json& v);

// The shortest round-trip text of a JSON number: integers without a point,
// floats as 85.0, 0.1, 1e-05.
std::string number_text(const nlohmann::ordered_json& v);

inline constexpr std::size_t MAX_JSON_DEPTH = 256;
// A JSON document from outside bytes; nesting deeper than MAX_JSON_DEPTH is
// refused before parsing. Throws nlohmann's parse_error.
nlohmann::ordered_json parse_json(std::string_view bytes);

// The bytes of one listed sensor file: `content_b64` decoded strictly and
// checked against `sha256`. ValueError "source fingerprint mismatch" or
// "source file not decodable".
std::string entry_bytes(const nlohmann::ordered_json& entry);

// A bounded read of a file that is not a link; none when missing, a link,
// not regular or larger than cap.
std::optional<std::string> read_bounded(const std::filesystem::path& file, std::size_t cap);

// Moves file to target (folders made 0700) when it is not a link, still
// exists and still hashes to sha; whether it moved.
bool move_if_unchanged(const std::filesystem::path& file, const std::string& sha, const std::filesystem::path& target);

// Sets an oversized file aside at target when it is not a link and its size
// is still the reported one; whether it moved.
bool set_aside(const std::filesystem::path& file, const std::filesystem::path& target,
               const nlohmann::ordered_json& reported_size);

// Touches <folder>/.heartbeat (0600; the folder made 0700 when missing) and
// returns its modification time.
util::Instant touch_heartbeat_file(const std::filesystem::path& folder);

}  // namespace kavio::connectors::sense_files
