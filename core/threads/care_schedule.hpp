// Thread care scheduling: when a thread's care row needs a review, and when
// the assistant's own current work holds a thread so that care stays out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::threads::thread_care {

// Whether a care row (none: never reviewed) needs a review now, given the
// thread's care marker and, when given, the pass's routing marker. Times
// are compared as UTC text.
bool _needs_review(const std::optional<store::Row>& row, const std::string& marker, const std::string& now,
                   const std::optional<std::string>& routing_marker = std::nullopt);

// Whether the assistant's own current work holds the thread: one of its open
// cases carries a current handoff (the installed assistant hold), no
// standing choice of the owner closed, trashed or paused it, its matter is
// not over, and no owner correction of its source refuses work. Reads fresh
// rows every time; excludes an independent review only.
bool _assistant_admitted(store::Db& con, const util::Clock& clock, std::int64_t node);

}  // namespace kavio::threads::thread_care
