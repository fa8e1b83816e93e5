/*
 * Runs the parser over accepted and refused strings, then compares parsed pairs in both
 * directions.
 */
#include "updates/version.hpp"

#include <gtest/gtest.h>

namespace kavio::desktop {
namespace {

TEST(SemVer, ParsesAndRejects) {
  for (const char* good : {"0.1.5", "v1.2.3", "1.0.0-rc.1", "1.0.0-alpha+build.5", "10.20.30+meta"})
    EXPECT_TRUE(parse_semver(good)) << good;
  // "-1.2.3" fails because its dash starts a pre-release and leaves an empty core; "1.2.3-" and
  // "1.2.3+" fail on the one empty identifier that split returns.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                          " 1.2.3", "1.2.3 ", "-1.2.3", "1.2.3-a_b", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(SemVer, PrecedenceFollowsTheRules) {
  struct Case {
    const char *a, *b;
    int want;
  };
  for (auto [a, b, want] : std::initializer_list<Case>{
           {"0.1.5", "0.1.5", 0},
           {"0.1.6", "0.1.5", 1},
           {"0.1.10", "0.1.9", 1},
           {"0.2.0", "0.1.99", 1},
           {"1.0.0", "0.99.99", 1},
           {"1.0.0", "1.0.0-rc.1", 1},
           {"1.0.0-alpha", "1.0.0-alpha.1", -1},
           {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
           {"1.0.0-beta.2", "1.0.0-beta.11", -1},
           {"1.0.0-rc.1", "1.0.0-beta.11", 1},
           {"1.0.0+a", "1.0.0+b", 0},
           {"v0.1.5", "0.1.5", 0},
       }) {
    auto x = parse_semver(a), y = parse_semver(b);
    ASSERT_TRUE(x && y) << a << " " << b;
    EXPECT_EQ(compare_semver(*x, *y), want) << a << " vs " << b;
    // Swapping the arguments must flip the sign. Plain equality is enough because compare_semver
    // returns exactly -1, 0 or 1.
    EXPECT_EQ(compare_semver(*y, *x), -want) << b << " vs " << a;
  }
}

}  // namespace
}  // namespace kavio::desktop
