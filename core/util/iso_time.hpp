// Reading ISO-8601 time text from stored rows and settings: a date, or a
// date and time with optional seconds and fraction, and an optional "Z" or
// +HH[[:]MM] offset. A time without an offset is taken as UTC.
#pragma once

#include <optional>
#include <string_view>

#include "util/clock.hpp"

namespace kavio::util {

// None for text that is not such a time.
std::optional<Instant> read_iso_instant(std::string_view text);

}  // namespace kavio::util
