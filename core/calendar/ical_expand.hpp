// iCalendar documents expanded into the occurrences that overlap a window.
// VEVENTs are grouped by UID: the master's DTSTART, RRULE and RDATE make the
// instances, EXDATE removes some, and RECURRENCE-ID overrides replace theirs
// (moved into or out of the window, or cancelled). TZID is resolved through
// the document's VTIMEZONE, else the system zone of that name; an unknown
// zone and a floating time are read in the owner's zone. A DURATION stands
// in for a missing DTEND. Pure functions; libical is not shared across
// threads, so call from one thread at a time.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/raw_occurrence.hpp"
#include "util/clock.hpp"

namespace kavio::calendar {

inline constexpr std::size_t MAX_WINDOW_OCCURRENCES = 2000;
// Iterator steps one rule may take to cross the window. Expansion starts
// near the window (whole periods after DTSTART), so only a rule that repeats
// far more often than a calendar needs, or one with COUNT that libical
// cannot seek, comes near it.
inline constexpr long MAX_RECURRENCE_STEPS = 10000;

// The text is no iCalendar document ("ParseError").
class IcalError : public std::runtime_error {
 public:
  IcalError(const std::string& text, std::string error_class)
      : std::runtime_error(text), error_class_(std::move(error_class)) {}
  const std::string& error_class() const noexcept { return error_class_; }

 private:
  std::string error_class_;
};

struct ExpandOptions {
  std::string zone = "UTC";   // the owner's zone for dates and floating times
  std::string calendar_name;
  std::size_t max_occurrences = MAX_WINDOW_OCCURRENCES;
  long max_steps = MAX_RECURRENCE_STEPS;
  // Steps every rule from DTSTART instead of near the window: the reference
  // the seeking expansion is checked against.
  bool from_dtstart = false;
  // Counts the events left out: one whose occurrences would carry the
  // window past max_occurrences, or whose rule needs more than max_steps to
  // cross the window. The rest of the document is still expanded.
  std::size_t* left_out = nullptr;
};

// Occurrences whose span overlaps [start, end): an occurrence without end
// counts when start <= its start < end, one with an end when it starts
// before end and ends after start. Ordered by UID group, then start.
std::vector<RawOccurrence> expand_ics(std::string_view document, util::Instant start, util::Instant end,
                                      const ExpandOptions& options);

// Several documents (a CalDAV calendar's resources) into one list, the
// occurrence limit counted over all of them.
std::vector<RawOccurrence> expand_ics_all(const std::vector<std::string>& documents, util::Instant start,
                                          util::Instant end, const ExpandOptions& options);

// Parses without expanding; throws IcalError("ParseError") like expand_ics.
// The bare cost of reading a document, for comparison.
void parse_ics_only(std::string_view document);

}  // namespace kavio::calendar
