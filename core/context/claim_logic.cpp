/*
 * Checks a set of claims against a given time and confidence floor and lists the problems found. A
 * first pass validates each claim and reports staleness and low confidence; a second compares
 * claims sharing subject and predicate for conflicting values. Invalid input throws, so a caller
 * gets a complete list or none.
 */
#include "context/claim_logic.hpp"

#include <cmath>
#include <limits>
#include <map>

#include "util/errors.hpp"

namespace kavio::context {

namespace {

bool claim_in_unit_range(double v) { return !std::isnan(v) && v >= 0.0 && v <= 1.0; }

// An absent time passes, since the optional bounds may be left out.
bool claim_aware(const std::optional<util::DateTime>& t) { return !t || t->is_aware(); }

// A missing bound becomes the earliest or latest instant, making the window open on that side.
util::Instant claim_start(const Claim& c) {
  return c.valid_from ? util::to_instant(*c.valid_from) : util::Instant::min();
}

util::Instant claim_end(const Claim& c) {
  return c.valid_until ? util::to_instant(*c.valid_until) : util::Instant::max();
}

}  // namespace

std::vector<ClaimIssue> evaluate_claims(const std::vector<Claim>& claims, const util::DateTime& now,
                                        double minimum_confidence) {
  if (!claim_in_unit_range(minimum_confidence))
    throw util::ValueError("minimum_confidence must be between 0 and 1");
  if (!now.is_aware()) throw util::ValueError("now must be timezone-aware");
  const util::Instant at = util::to_instant(now);

  std::vector<ClaimIssue> issues;
  for (const auto& c : claims) {
    if (!claim_in_unit_range(c.confidence)) throw util::ValueError("claim confidence must be between 0 and 1");
    if (!c.observed_at.is_aware() || !claim_aware(c.fresh_until) || !claim_aware(c.valid_from) ||
        !claim_aware(c.valid_until))
      throw util::ValueError("claim timestamps must be timezone-aware");
    if (c.valid_from && c.valid_until && util::to_instant(*c.valid_until) <= util::to_instant(*c.valid_from))
      throw util::ValueError("claim validity window must be increasing");
    // The end is exclusive: a claim valid until exactly now has expired. Being both expired and
    // stale still gives one issue.
    const bool expired = c.valid_until && util::to_instant(*c.valid_until) <= at;
    const bool stale = c.fresh_until && util::to_instant(*c.fresh_until) <= at;
    if (expired || stale) issues.push_back({"stale", {c.ref}, c.subject, c.predicate, true});
    // Strictly below: 0.6 against a minimum of 0.6 passes. User confirmation waives this check
    // only.
    if (c.confidence < minimum_confidence && !c.user_confirmed)
      issues.push_back({"low_confidence", {c.ref}, c.subject, c.predicate, true});
  }

  // Groups by (subject, predicate) in order of first appearance.
  std::vector<std::vector<const Claim*>> groups;
  // Maps each pair to its position in groups, because the map itself iterates in sorted order.
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (const auto& c : claims) {
    // groups.size() is the position a new group will take; for a known pair emplace keeps the
    // earlier one.
    auto [it, fresh] = index.emplace(std::make_pair(c.subject, c.predicate), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(&c);
  }
  for (const auto& group : groups) {
    for (std::size_t i = 0; i < group.size(); ++i) {
      for (std::size_t j = i + 1; j < group.size(); ++j) {
        const Claim& a = *group[i];
        const Claim& b = *group[j];
        if (a.value == b.value) continue;
        // Windows are half-open, so one ending at 5 and another starting at 5 do not conflict, as
        // 5 < 5 is false. The current time plays no part, so expired claims can still contradict.
        if (claim_start(a) < claim_end(b) && claim_start(b) < claim_end(a))
          issues.push_back({"contradiction", {a.ref, b.ref}, a.subject, a.predicate, true});
      }
    }
  }
  return issues;
}

}  // namespace kavio::context
