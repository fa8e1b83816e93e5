// Validity windows of graph rows: reading a bound, and how two claims'
// windows relate.
#pragma once

#include <optional>
#include <string>

#include "util/clock.hpp"

namespace kavio::graph {

// None for an absent bound (none or empty text); a bound without an offset is
// UTC; ValueError for a present bound that cannot be read.
std::optional<util::Instant> parse_window_time(const std::optional<std::string>& raw);
struct Window {
  std::optional<std::string> valid_from;
  std::optional<std::string> valid_until;
};
enum class WindowRelation { None, Succession, Contradiction };
WindowRelation claims_relation(const Window& a, const Window& b);

}  // namespace kavio::graph
