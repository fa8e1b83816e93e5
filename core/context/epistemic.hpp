// What sensed context may claim about the owner: how long each kind of
// estimate stays fresh, the confidence an unconfirmed one needs, and the
// sensor lines a planning packet carries. No sensor reader exists yet, so
// the lines say the evidence is unknown.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kavio::context::epistemic {

inline const std::map<std::string, std::chrono::seconds>& STATE_TTLS() {
  static const std::map<std::string, std::chrono::seconds> ttls{
      {"interruptibility", std::chrono::minutes(10)},
      {"strain", std::chrono::hours(24)},
      {"overload_risk", std::chrono::hours(24)},
      {"drift", std::chrono::hours(24)},
  };
  return ttls;
}
inline constexpr double MINIMUM_CONFIDENCE = 0.55;

struct ContextLines {
  std::vector<std::string> lines;
  std::vector<std::string> refs;   // field keys the lines cite
};
// Without sensor evidence: one line and no refs.
inline ContextLines context_lines() {
  return {{"Current sensor evidence: UNKNOWN; do not infer what the owner is doing."}, {}};
}

}  // namespace kavio::context::epistemic
