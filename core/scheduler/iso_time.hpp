// ISO 8601 instants as other processes and older builds wrote them:
// "YYYY-MM-DDTHH:MM:SS[.ffffff]" with "Z", "+HH:MM" or no offset (a space may
// stand for the "T"). Internal to the scheduler room.
#pragma once

#include <optional>
#include <string_view>

#include "util/clock.hpp"

namespace kavio::scheduler {

// None when the text is not such an instant; a value without an offset is
// read as UTC when naive_as_utc, else refused.
std::optional<util::Instant> parse_instant(std::string_view text, bool naive_as_utc);

}  // namespace kavio::scheduler
