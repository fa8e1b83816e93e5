// Outcome records and trust weights. An outcome says what the owner did with
// one delivered response; a trust weight is a bounded integer (in units) that
// grades the next notice of a kind. A weight's row is the projection of an
// append-only log: a change is undone by a reversal and a clamped replay of
// the changes that remain, never by editing the log.
//
// Every writer runs in one BEGIN IMMEDIATE transaction of its own, or joins
// the caller's open transaction and leaves the commit to it, so that refresh()
// writes an outcome, its weight change and the lifecycle's completion as one.
// Nothing here grants a capability, executes or delivers anything.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::response {

class OutcomeTrustError : public util::ValueError {
 public:
  using util::ValueError::ValueError;
};
class OutcomeNotFound : public OutcomeTrustError {
 public:
  using OutcomeTrustError::OutcomeTrustError;
};
class WeightNotFound : public OutcomeTrustError {
 public:
  using OutcomeTrustError::OutcomeTrustError;
};
class ChangeNotFound : public OutcomeTrustError {
 public:
  using OutcomeTrustError::OutcomeTrustError;
};

inline constexpr const char* CANDIDATE_WEIGHT_PREFIX = "candidate.";
inline constexpr const char* INTERRUPTION_JUDGMENT_WEIGHT = "judgement.interruption_cost";

const std::vector<std::string>& OUTCOME_KINDS();
const std::vector<std::string>& OWNER_SIGNAL_KINDS();
// The one signal kind an outcome kind requires.
std::string signal_kind_for_outcome(const std::string& outcome_kind);

struct OutcomeRecord {
  std::string outcome_id;
  std::string outcome_kind;
  std::vector<std::string> evidence_refs;
  std::string option_ref;
  std::string lifecycle_ref;
  std::string delivery_ref;
  std::string owner_signal_ref;
  std::string owner_signal_kind;
  std::optional<std::string> supersedes_outcome_id;
  std::string recorded_at;
};

struct TrustState {
  std::string weight_name;
  std::int64_t initial_units = 0, value_units = 0, minimum_units = 0, maximum_units = 0;
  std::int64_t accepted_step_units = 0, corrected_step_units = 0, interrupted_step_units = 0;
  std::int64_t revision = 0;
  std::string created_at, updated_at;
};

struct TrustChange {
  std::int64_t id = 0;
  std::string weight_name;
  std::int64_t sequence = 0;
  std::string event_kind;   // outcome_applied or reversal
  std::optional<std::string> outcome_ref;
  std::optional<std::int64_t> reverses_event_id;
  std::int64_t requested_delta_units = 0, applied_delta_units = 0, from_units = 0, to_units = 0;
  std::string reason_code;
  std::string occurred_at;
};

struct WeightSpec {
  std::int64_t initial_units = 0, minimum_units = 0, maximum_units = 0;
  std::int64_t accepted_step_units = 0, corrected_step_units = 0, interrupted_step_units = 0;
};

OutcomeRecord record_outcome(store::Db& con, const util::Clock& clock, const std::string& outcome_id,
                             const std::string& outcome_kind, const std::vector<std::string>& evidence_refs,
                             const std::string& option_ref, const std::string& lifecycle_ref,
                             const std::string& delivery_ref, const std::string& owner_signal_ref,
                             const std::string& owner_signal_kind,
                             const std::optional<std::string>& supersedes_outcome_id = std::nullopt);
OutcomeRecord get_outcome(store::Db& con, const std::string& outcome_id);
std::vector<OutcomeRecord> list_outcomes(store::Db& con, const std::optional<std::string>& outcome_kind = std::nullopt);

TrustState register_weight(store::Db& con, const util::Clock& clock, const std::string& weight_name,
                           const WeightSpec& spec);
// The weight as registered by whoever came first: a concurrent first
// registration is no failure. The spec is checked as register_weight checks it.
TrustState ensure_weight(store::Db& con, const util::Clock& clock, const std::string& weight_name,
                         const WeightSpec& spec);
TrustState get_trust_state(store::Db& con, const std::string& weight_name);
std::optional<TrustState> find_trust_state(store::Db& con, const std::string& weight_name);

TrustChange apply_outcome(store::Db& con, const util::Clock& clock, const std::string& weight_name,
                          const std::string& outcome_id);
TrustChange get_change(store::Db& con, std::int64_t event_id);
std::vector<TrustChange> trust_history(store::Db& con, const std::string& weight_name);
TrustChange reverse_change(store::Db& con, const util::Clock& clock, std::int64_t event_id,
                           const std::string& reason_code);

namespace outcome_runtime {

inline constexpr std::int64_t IGNORE_AFTER_SECONDS = 24 * 3600;

// Test seam: called inside an outcome's transaction after the outcome and
// its weight change are written, before the lifecycle is completed.
struct RefreshHooks {
  std::function<void()> before_completion;
};

// Owner feedback on delivered, traced notices, then 24 hours of silence,
// turned into outcomes; each outcome with its weight change and the
// lifecycle's completion is one transaction. The number recorded.
int refresh(store::Db& con, const util::Clock& clock, const RefreshHooks& hooks = {});

}  // namespace outcome_runtime

}  // namespace kavio::response
