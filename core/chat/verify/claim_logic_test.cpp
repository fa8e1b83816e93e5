/*
 * Checks evaluate_claims at its boundaries: expiry, the confidence threshold, overlapping validity
 * windows and rejected arguments. The claim builder gives its claims the same subject and
 * predicate, so two of them contradict as soon as their values differ, and a test changes only the
 * field it is about. Most expiry times sit exactly on NOW, because equality is where the rule
 * turns.
 */
#include "chat/verify/claim_logic.hpp"

#include <gtest/gtest.h>

#include "util/errors.hpp"

namespace kavio::chat {
namespace {

using nlohmann::ordered_json;

util::DateTime at(const char* text) { return util::DateTime::aware(*util::parse_iso_utc(text)); }

// Keeps the clock digits of the text and drops the zone, which gives the kind of time that
// evaluate_claims must refuse.
util::DateTime naive(const char* text) {
  const auto t = *util::parse_iso_utc(text);
  return util::DateTime::naive(std::chrono::local_time<std::chrono::microseconds>(t.time_since_epoch()));
}

const util::DateTime NOW = at("2026-03-10T12:00:00Z");

// Starts from a claim that raises no issue alone: 0.9 is above the threshold, and no validity or
// freshness limit is set.
Claim claim(std::string ref, ordered_json value, double confidence = 0.9) {
  Claim c;
  c.ref = std::move(ref);
  c.subject = "owner";
  c.predicate = "place";
  c.value = std::move(value);
  c.confidence = confidence;
  c.observed_at = at("2026-03-10T08:00:00Z");
  return c;
}

std::vector<std::string> codes(const std::vector<ClaimIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.code);
  return out;
}

TEST(ClaimLogic, NoClaimsNoIssues) { EXPECT_TRUE(evaluate_claims({}, NOW).empty()); }

// Both limits are exclusive: a claim whose valid_until or fresh_until equals now is stale, and one
// second more keeps it fresh. This differs from freshness_of in the packet code, which still says
// fresh at the exact end. The values are equal throughout, so no contradiction can mix in.
TEST(ClaimLogic, StalenessAndExpiry) {
  Claim expired = claim("a:1", "home");
  expired.valid_until = NOW;
  Claim fresh = claim("a:2", "home");
  fresh.fresh_until = at("2026-03-10T12:00:01Z");
  Claim stale = claim("a:3", "home");
  stale.fresh_until = NOW;
  const auto issues = evaluate_claims({expired, fresh}, NOW);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0], (ClaimIssue{"stale", {"a:1"}, "owner", "place", true}));
  Claim both = claim("a:4", "home");
  both.valid_until = NOW;
  both.fresh_until = NOW;
  EXPECT_EQ(codes(evaluate_claims({both}, NOW)), std::vector<std::string>{"stale"}) << "one stale issue per claim";
  EXPECT_EQ(codes(evaluate_claims({stale}, NOW)), std::vector<std::string>{"stale"});
}

// The minimum itself passes: 0.55 gives no issue and 0.549 does. Confirmation by the user lifts
// the check, and a claim that is both old and weak gets both issues, stale first.
TEST(ClaimLogic, ConfidenceThreshold) {
  EXPECT_TRUE(evaluate_claims({claim("a:1", "x", 0.55)}, NOW).empty());
  EXPECT_EQ(codes(evaluate_claims({claim("a:1", "x", 0.549)}, NOW)), std::vector<std::string>{"low_confidence"});
  Claim confirmed = claim("a:1", "x", 0.549);
  confirmed.user_confirmed = true;
  EXPECT_TRUE(evaluate_claims({confirmed}, NOW).empty());
  Claim weak_stale = claim("a:2", "x", 0.1);
  weak_stale.fresh_until = NOW;
  EXPECT_EQ(codes(evaluate_claims({weak_stale}, NOW)), (std::vector<std::string>{"stale", "low_confidence"}));
}

// Windows are half-open, so one that ends at 12:00 does not meet one that starts at 12:00. A
// missing start or end counts as unbounded on that side.
TEST(ClaimLogic, ContradictionsNeedDifferentValuesAndOverlappingWindows) {
  struct Case {
    const char* what;
    ordered_json a, b;
    std::optional<const char*> a_from, a_until, b_from, b_until;
    bool contradiction;
  };
  // In the last case the integer 1 and the float 1.0 are different JSON types but equal in value,
  // and that must not count as a contradiction.
  const Case cases[] = {
      {"windows only touch", "home", "office", "2026-03-10T09:00:00Z", "2026-03-10T12:00:00Z", "2026-03-10T12:00:00Z",
       "2026-03-10T15:00:00Z", false},
      {"one minute of overlap", "home", "office", "2026-03-10T09:00:00Z", "2026-03-10T12:00:00Z",
       "2026-03-10T11:59:00Z", "2026-03-10T15:00:00Z", true},
      {"equal values never contradict", "home", "home", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
      {"open windows on both ends", "home", "office", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      {"an open start reaches back", "home", "office", std::nullopt, "2026-03-10T10:00:00Z", "2026-03-10T09:00:00Z",
       std::nullopt, true},
      {"equal numbers of two kinds", 1, 1.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Claim a = claim("a:1", c.a), b = claim("a:2", c.b);
    if (c.a_from) a.valid_from = at(*c.a_from);
    if (c.a_until) a.valid_until = at(*c.a_until);
    if (c.b_from) b.valid_from = at(*c.b_from);
    if (c.b_until) b.valid_until = at(*c.b_until);
    // The time 08:30 lies before the earliest end in the table, 10:00, so no claim is stale and an
    // issue found here can only be a contradiction.
    const auto issues = evaluate_claims({a, b}, at("2026-03-10T08:30:00Z"));
    EXPECT_EQ(!issues.empty(), c.contradiction) << c.what;
    if (c.contradiction) {
      ASSERT_EQ(issues.size(), 1u) << c.what;
      EXPECT_EQ(issues[0], (ClaimIssue{"contradiction", {"a:1", "a:2"}, "owner", "place", true})) << c.what;
    }
  }
}

// Three claims on the same predicate form three pairs, reported in input order, while the one on
// another predicate joins none. A stale claim still takes part: a:3 appears in two of the pairs.
TEST(ClaimLogic, ThreeDifferentClaimsGiveThreeContradictionsInPairOrder) {
  Claim other = claim("b:1", "x");
  other.predicate = "mood";
  Claim stale = claim("a:3", "park");
  stale.fresh_until = NOW;
  const auto issues = evaluate_claims({claim("a:1", "home"), other, claim("a:2", "office"), stale}, NOW);
  ASSERT_EQ(issues.size(), 4u);
  EXPECT_EQ(issues[0].code, "stale") << "per-claim issues come first";
  EXPECT_EQ(issues[1].claim_refs, (std::vector<std::string>{"a:1", "a:2"}));
  EXPECT_EQ(issues[2].claim_refs, (std::vector<std::string>{"a:1", "a:3"}));
  EXPECT_EQ(issues[3].claim_refs, (std::vector<std::string>{"a:2", "a:3"}));
}

TEST(ClaimLogic, ArgumentErrorsAbortBeforeAnyIssue) {
  // Returns the error text, or "no error" if nothing was thrown, so that a missing check shows up
  // as a plain string mismatch.
  auto message = [](const std::vector<Claim>& claims, const util::DateTime& now, double min = 0.55) {
    try {
      evaluate_claims(claims, now, min);
    } catch (const util::ValueError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  Claim weak = claim("a:0", "x", 0.1);   // would give an issue if evaluation went on
  Claim bad_conf = claim("a:1", "x", 1.2);
  Claim naive_obs = claim("a:2", "x");
  naive_obs.observed_at = naive("2026-03-10T08:00:00Z");
  Claim naive_until = claim("a:3", "x");
  naive_until.valid_until = naive("2026-03-10T08:00:00Z");
  // Start and end are the same instant, so the window is empty; it is refused just as a reversed
  // one would not be increasing.
  Claim flat = claim("a:4", "x");
  flat.valid_from = at("2026-03-10T08:00:00Z");
  flat.valid_until = at("2026-03-10T08:00:00Z");
  EXPECT_EQ(message({weak}, NOW, 1.5), "minimum_confidence must be between 0 and 1");
  EXPECT_EQ(message({weak}, naive("2026-03-10T12:00:00Z")), "now must be timezone-aware");
  // The bad claim comes second, so the checks must run over the whole list before the first claim
  // is evaluated.
  EXPECT_EQ(message({weak, bad_conf}, NOW), "claim confidence must be between 0 and 1");
  EXPECT_EQ(message({weak, naive_obs}, NOW), "claim timestamps must be timezone-aware");
  EXPECT_EQ(message({weak, naive_until}, NOW), "claim timestamps must be timezone-aware");
  EXPECT_EQ(message({weak, flat}, NOW), "claim validity window must be increasing");
}

}  // namespace
}  // namespace kavio::chat
