// How long a repeated task takes, from exact evidence the owner gave: an
// explicit estimate the owner confirmed, or the durations the owner reported
// for the same task on earlier accepted days. Pure reads; writes nothing.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::calendar::task_duration {

inline constexpr const char* OWNER_ESTIMATE = "owner_estimate";
inline constexpr const char* OWNER_REPORTED_HISTORY = "owner_reported_history";
inline constexpr const char* ESTIMATE_KIND = "estimated_duration";

struct DurationEstimate {
  int minutes = 0;
  std::string basis;
  std::vector<std::string> refs;
  bool operator==(const DurationEstimate&) const = default;
};

// One reported duration with the references that ground it.
struct DurationSample {
  int minutes = 0;
  std::vector<std::string> refs;
};

const std::vector<std::string>& TASK_KINDS();

// White space collapsed to single blanks, ends trimmed, case-folded.
std::string title_identity(std::string_view title);
// "<kind>:<source ref>:<title identity>".
std::string estimate_key(std::string_view title, std::string_view source_ref, std::string_view atom_kind);

// The minutes of an owner's estimate text: exactly one number, stated as
// minutes, without a qualifier, 1 to 180; else none.
std::optional<int> owner_estimate_minutes(std::string_view value);

// The estimate from reported samples (newest first, one per date, at most
// 5): none with fewer than 2 or when the largest is more than twice the
// smallest; else the median rounded half up, then up to a multiple of 5.
std::optional<DurationEstimate> history_estimate(const std::vector<DurationSample>& samples);

// What the estimate reads from rooms above the calendar, installed at start.
struct OwnerEstimate {
  std::int64_t memory_id = 0;
  std::string value;
};
struct Seams {
  // Every reference permitted for proactive use and as a citation now.
  std::function<bool(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&,
                     const std::vector<std::string>& refs)>
      refs_allowed;
  // The owner's confirmed, active estimated_duration memories under the
  // key that are current now, newest first.
  std::function<std::vector<OwnerEstimate>(store::Db&, const util::Clock&, const std::string& key)> owner_estimates;
  // The owner-reported samples of the same task, references checked with
  // the given test (newest first, one per date, at most 5).
  std::function<std::vector<DurationSample>(
      store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&, std::string_view title,
      std::string_view source_ref, std::string_view atom_kind,
      const std::function<bool(const std::vector<std::string>&)>& allowed)>
      reported_samples;
};
void set_seams(Seams seams);

// The estimate for a task, or none: the owner's own estimate decides alone
// when one is current; else the reported history. Without the installed
// permission check nothing is permitted, so nothing is estimated.
std::optional<DurationEstimate> estimate(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                         std::string_view title, std::string_view source_ref,
                                         std::string_view atom_kind);

}  // namespace kavio::calendar::task_duration
