// Deterministic readings of clock and date words (English and German), so
// that no model computes a time: whether a text states a clock, which
// wall-clock minutes it states without ambiguity, whether one clock is bound
// to one named date, and whether a local wall time is exactly one instant.
// Pure functions over compiled patterns; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "util/clock.hpp"

namespace kavio::temporal_evidence {

// The clock-expression pattern (PCRE2, used caseless), shared with its users.
extern const char* const TIME_IN_WORDS;

// Whether any clock expression occurs.
bool has_time_in_words(std::string_view text);

// The wall-clock minutes (0..1439) the text states; empty when any clock
// expression in it is ambiguous or malformed.
std::set<int> explicit_clocks(std::string_view text);

// The single wall-clock minute bound to that date in the text (one line is
// one clause), or none when no line, or more than one clock, binds it.
std::optional<int> dated_clock(std::string_view text, std::chrono::year_month_day date);

// The one UTC instant of that local wall time in the zone; none inside a
// forward change, inside a backward change, or for an unknown zone.
std::optional<util::Instant> unique_local_instant(std::chrono::year_month_day date, int minute_of_day,
                                                  const std::string& zone);

// Whether any date expression (a month name with a day number) occurs.
bool has_named_date(std::string_view text);

}  // namespace kavio::temporal_evidence
