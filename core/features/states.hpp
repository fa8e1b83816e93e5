// Composite owner states on a 0..1 scale: strain, overload_risk and drift,
// each from current feature values with fixed weights and ranges, with a
// confidence (the share of inputs present) and categorical evidence. Rows
// are `state_estimates` records written through the knowledge adapter; a
// state without any current input is retired, never written as zero.
// compute_states commits once; a failed run leaves every row as it was.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::features {

inline constexpr std::chrono::hours FEATURE_CURRENT_FOR{2};

struct Component {
  double weight = 0;
  std::optional<double> value;   // normalised; none when the input is missing
  std::string ref;
};
struct Weighted {
  double value = 0, confidence = 0;
  std::vector<std::string> evidence_refs;
};

// (v - lo) / (hi - lo) clamped to 0..1; equal bounds give 0 at or below lo, else 1.
double norm(double v, double lo, double hi);
std::optional<double> read_feature(store::Db& con, const std::string& name, const std::string& window);
// The stored value while it is current: zoned, not in the future, at most
// two hours old.
std::optional<double> read_current_feature(store::Db& con, const std::string& name, const std::string& window,
                                           const util::Clock& clock);
std::optional<Weighted> _weighted(const std::vector<Component>& components);
// One state_estimates record through the adapter: the five fields only, so
// user_confirmed and an owner correction stay.
void _upsert(store::Db& con, const std::string& state_key, double value, double confidence,
             const std::vector<std::string>& evidence_refs, const std::string& updated_at);

// strain, overload_risk, drift in order; commits once; the number written.
// ValueError "unsupported goal metric op: '<op>'" (and for a malformed
// metric list) with nothing committed.
int compute_states(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

}  // namespace kavio::features
