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
// Candidates one event's rules may generate while they are walked: every
// instance a BY part makes in a period counts, before BYSETPOS picks among
// them, over every period from where the walk starts to where it ends. A
// rule is costed before it is walked, so an event over the budget costs
// nothing but its parse.
inline constexpr long long MAX_RECURRENCE_WORK = 50000;
// Candidates one expansion (a feed, or a CalDAV calendar's resources) spends
// on events above ORDINARY_WORK; past it such events are left out, and the
// ordinary ones are still expanded.
inline constexpr long long MAX_DOCUMENT_WORK = 1000000;
inline constexpr long long ORDINARY_WORK = 100;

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
  long long max_work = MAX_RECURRENCE_WORK;
  long long max_document_work = MAX_DOCUMENT_WORK;
  // Off: rules are walked without being costed first (the reference the
  // cost of costing is measured against; tests and benchmarks only).
  bool count_work = true;
  // Receives the candidates of the rules that were walked.
  long long* walked = nullptr;
  // Steps every rule from DTSTART instead of near the window: the reference
  // the seeking expansion is checked against.
  bool from_dtstart = false;
  // Counts the events left out: one whose occurrences would carry the
  // window past max_occurrences, whose rule needs more than max_steps to
  // cross the window, or whose rules cost more than max_work (or than what
  // is left of max_document_work). The rest of the document is still
  // expanded.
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
