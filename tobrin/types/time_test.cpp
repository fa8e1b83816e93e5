#include "tobrin/types/time.h"

#include <gtest/gtest.h>

namespace tobrin::types {
namespace {

TEST(Time, UnsetIsNotTheEpoch) {
  Time unset;
  Time epoch = Time::Unix(0);
  EXPECT_TRUE(unset.IsZero());
  EXPECT_FALSE(epoch.IsZero());
  EXPECT_NE(unset, epoch);
  EXPECT_EQ(epoch.String(), "1970-01-01T00:00:00Z");
}

TEST(Time, MutedForeverRoundTrips) {
  const Time& m = MutedForever();
  EXPECT_EQ(m.String(), "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::Unix(m.sec, m.nsec), m);
  EXPECT_EQ(Time::Parse(m.String()), m);
  EXPECT_EQ(m.sec, 253402300799);
}

TEST(Time, CivilDatesAreExactAcrossTheRange) {
  struct Case {
    int y, mo, d, h, mi, s, ns;
    const char* text;
  } cases[] = {
      {1, 1, 1, 0, 0, 0, 0, "0001-01-01T00:00:00Z"},
      {1600, 2, 29, 12, 30, 15, 500000000, "1600-02-29T12:30:15.5Z"},
      {1969, 12, 31, 23, 59, 59, 1, "1969-12-31T23:59:59.000000001Z"},
      {2000, 2, 29, 0, 0, 0, 0, "2000-02-29T00:00:00Z"},
      {2024, 7, 1, 8, 5, 3, 0, "2024-07-01T08:05:03Z"},
  };
  for (const auto& c : cases) {
    Time t = Time::Date(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns);
    EXPECT_EQ(t.String(), c.text);
    EXPECT_EQ(Time::Parse(c.text), t) << c.text;
  }
  EXPECT_EQ(Time::Date(1, 1, 1, 0, 0, 0, 0).sec, -62135596800);
  EXPECT_THROW(Time::Date(1900, 2, 29, 0, 0, 0, 0), std::logic_error);
  EXPECT_THROW(Time::Date(10000, 1, 1, 0, 0, 0, 0), std::logic_error);
  for (const char* bad : {"", "2024-02-30T00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00.Z",
                          "2024-01-01 00:00:00Z", "2024-01-01T24:00:00Z"})
    EXPECT_FALSE(Time::Parse(bad)) << bad;
}

TEST(Time, MillisecondsAndNegativeNanoseconds) {
  EXPECT_EQ(Time::UnixMilli(1500).sec, 1);
  EXPECT_EQ(Time::UnixMilli(1500).nsec, 500000000);
  EXPECT_EQ(Time::UnixMilli(-1).sec, -1);
  EXPECT_EQ(Time::UnixMilli(-1).nsec, 999000000);
  EXPECT_EQ(Time::UnixMilli(-1).UnixMillis(), -1);
  EXPECT_EQ(Time::Unix(5, -1), Time::Unix(4, 999999999));
}

}  // namespace
}  // namespace tobrin::types
