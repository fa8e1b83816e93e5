// Thread care scheduling: when a thread's care row needs a review. Only the
// review's own test lives here so far.
#pragma once

#include <optional>
#include <string>

namespace kavio::store { class Row; }

namespace kavio::threads::thread_care {

// Whether a care row (none: never reviewed) needs a review now, given the
// thread's care marker and, when given, the pass's routing marker. Times
// are compared as UTC text.
bool _needs_review(const std::optional<store::Row>& row, const std::string& marker, const std::string& now,
                   const std::optional<std::string>& routing_marker = std::nullopt);

}  // namespace kavio::threads::thread_care
