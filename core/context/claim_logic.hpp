// Claim rails: the deterministic checks that keep advice off claims that are
// stale or expired, too weak, or contradicted by another claim about the
// same subject and predicate over overlapping validity windows. Choosing
// subject and predicate is the caller's job, and so is deciding what an
// issue means for a reply. Pure; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::context {

struct Claim {
  std::string ref;         // the claim's own citation, e.g. "heartbeat:calendar"
  std::string subject;     // e.g. "owner", "source:calendar"
  std::string predicate;
  nlohmann::ordered_json value;
  double confidence = 0;
  util::DateTime observed_at;
  std::optional<util::DateTime> fresh_until;
  // Half-open window in which the value holds; an absent end is open.
  std::optional<util::DateTime> valid_from, valid_until;
  bool user_confirmed = false;
  std::string basis = "observed";   // observed, computed or inferred
  std::vector<std::string> evidence_refs;
  std::string explanation;
};

struct ClaimIssue {
  std::string code;                     // contradiction, stale or low_confidence
  std::vector<std::string> claim_refs;  // one or two, first claim first
  std::string subject, predicate;
  bool blocking = true;
  bool operator==(const ClaimIssue&) const = default;
};

inline constexpr double DEFAULT_MINIMUM_CONFIDENCE = 0.55;

// Per-claim issues in claim order (stale before low_confidence), then the
// contradictions group by group and pair by pair. util::ValueError with one
// of five fixed messages on a bad argument, before any issue is returned.
std::vector<ClaimIssue> evaluate_claims(const std::vector<Claim>& claims, const util::DateTime& now,
                                        double minimum_confidence = DEFAULT_MINIMUM_CONFIDENCE);

}  // namespace kavio::context
