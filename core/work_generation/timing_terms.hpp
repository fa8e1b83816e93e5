// Checked timing terms: durations tied to a milestone ("5 working days after
// the drawings are approved"), read by code from the source messages of a
// writer packet, so that code decides which timing statements a document
// may carry.
//
// Contract:
// - Pure functions: no model, no storage. Patterns are compiled once on
//   first use and shared; every function is safe from several threads.
// - A packet is the writer's JSON object; its sources are the items of
//   `original_conversation` with an offered string `ref` and a string `body`.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavio::work_generation {

struct Milestone {
  std::string action;                  // approve, confirm, sign, sign_off, ...
  std::vector<std::string> objects;    // 0 to 4 words, in text order
  std::optional<std::string> actor;    // recipient, speaker or none
  bool operator==(const Milestone&) const = default;
};

struct TimingTerm {
  long quantity = 0;
  std::string unit;        // day, working day, calendar day, week, hour, minute
  std::string qualifier;   // stated, at_most, at_least, less_than, more_than, approximate
  std::string relation;    // after, before
  Milestone milestone;
  // The five parts above are the term; the phrase is where it was read.
  bool operator==(const TimingTerm& o) const {
    return quantity == o.quantity && unit == o.unit && qualifier == o.qualifier && relation == o.relation &&
           milestone == o.milestone;
  }
  std::string phrase;
};

// One duration found in a text.
struct Duration {
  enum class Kind { NoCondition, Unchecked, Checked };
  Kind kind = Kind::NoCondition;
  std::size_t start = 0, end = 0;   // byte range of the duration in the cleaned text
  TimingTerm term;                   // Checked only
};

inline constexpr const char* UNVERIFIED_CONDITIONAL_TIMING = "unverified_conditional_timing";
inline constexpr const char* UNPARSED_SOURCE_TIMING = "unparsed_source_timing";

struct CheckedTiming {
  std::vector<std::string> evidence;        // first order, no repeats
  std::vector<std::string> unstated_refs;   // set, kept in first-seen order
  std::vector<std::string> unparsed_refs;   // set, kept in source order
  std::optional<std::string> problem;
};

struct SourceTiming {
  std::vector<std::pair<std::string, TimingTerm>> terms;   // (ref, term), first seen
  std::vector<std::string> unparsed;                       // refs in source order
};

// The durations of one text (asterisks and backticks removed, no-break
// spaces read as blanks). Exposed for the tests and the benchmark.
std::vector<Duration> _timing_terms(std::string_view text);
// The milestone an anchor names, or none when it is not checkable.
std::optional<Milestone> _event(std::string_view anchor);

std::vector<nlohmann::ordered_json> attributed_originals(const nlohmann::ordered_json& packet,
                                                         const std::vector<std::string>& refs);
// Named speaker (lowercased) -> its sources' references, first-seen order.
using NamedOriginals = std::vector<std::pair<std::string, std::vector<std::string>>>;
NamedOriginals named_originals(const std::vector<nlohmann::ordered_json>& originals);
std::vector<std::string> named_refs(std::string_view text, const NamedOriginals& attributed);

SourceTiming _source_timing(const nlohmann::ordered_json& packet, const std::vector<std::string>& refs);
// (any conditional duration, checked or not; the checked terms).
std::pair<bool, std::vector<std::pair<std::string, TimingTerm>>> source_timing_terms(
    const nlohmann::ordered_json& packet, const std::vector<std::string>& refs);
std::optional<std::string> _timing_comparison(const std::vector<std::pair<std::string, TimingTerm>>& terms);
nlohmann::ordered_json _timing_fact(const std::string& ref, const TimingTerm& term);

CheckedTiming candidate_timing_evidence(const nlohmann::ordered_json& packet, const nlohmann::ordered_json& candidate,
                                        const std::vector<std::string>& refs);
std::vector<std::string> local_timing_rows(const nlohmann::ordered_json& packet, const std::vector<std::string>& refs,
                                           const std::vector<std::string>& required_refs);

}  // namespace kavio::work_generation
