// Typed knowledge fields: one proposition (subject, predicate) reduced from
// its claims to a value, a status, the evidence behind it, a confidence,
// every competing value and the instant the field stops being valid. The
// reduction (`resolve`) is fixed and deterministic; no model takes part.
// Fields are values; `persist` upserts one row of `epistemic_states` and
// leaves the commit to its caller. Pure apart from `persist`; safe from any
// thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "context/claim_logic.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::context::epistemic {

using Json = nlohmann::ordered_json;

// Lifetime of each composite owner state after its updated_at; a state key
// not named here is not projected.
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
inline constexpr std::chrono::hours CALENDAR_TTL{24};
// Statuses a decision may use.
const std::vector<std::string>& USABLE_STATUSES();

// The number as Python's round(v, digits) gives it: the exact binary value
// rounded to the nearest decimal, exact ties to even.
double round_to(double v, int digits);

struct Alternative {
  Json value;
  double confidence = 0;
  std::vector<std::string> evidence_refs;
  std::string basis;
  Json as_dict() const;
};

struct StateField {
  std::string key, subject, predicate;
  Json value;                       // null when unknown or conflicted
  std::string status = "unknown";   // observed computed inferred stale conflicted unknown
  std::string basis = "unknown";
  double confidence = 0;
  std::vector<std::string> evidence_refs;
  std::vector<Alternative> alternatives;
  std::optional<util::Instant> observed_at, valid_until;
  bool user_confirmed = false;
  std::string explanation;

  // Status usable, confirmed or confident enough, and now before valid_until.
  bool usable(const util::Instant& now, double minimum_confidence = MINIMUM_CONFIDENCE) const;
  // ValueError "now must be timezone-aware" for a naive now.
  bool usable(const util::DateTime& now, double minimum_confidence = MINIMUM_CONFIDENCE) const;
  // Keys in field order; confidences rounded to 4 decimals.
  Json as_dict() const;
};

class EpistemicState {
 public:
  EpistemicState() = default;
  explicit EpistemicState(std::vector<StateField> fields) : fields_(std::move(fields)) {}
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  const std::vector<StateField>& fields() const { return fields_; }
  const StateField* get(const std::string& key) const;
  const StateField* for_decision(const std::string& key, const util::Instant& now) const;
  Json as_dict() const;

 private:
  std::vector<StateField> fields_;
};

// The one resolution rule. ValueError for a naive now, an empty key part or
// a claim the claim logic refuses.
StateField resolve(const std::string& key, const std::string& subject, const std::string& predicate,
                   const std::vector<Claim>& claims, const util::DateTime& now);
StateField resolve(const std::string& key, const std::string& subject, const std::string& predicate,
                   const std::vector<Claim>& claims, const util::Instant& now);

// Upserts the field's row on state_key, every column replaced, updated_at
// the clock's now. Does not commit.
void persist(store::Db& con, const StateField& field, const util::Clock& clock);

}  // namespace kavio::context::epistemic
