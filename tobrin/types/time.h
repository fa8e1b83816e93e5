// A point in time as the library passes it around: Unix seconds and
// nanoseconds, plus whether it is set at all. The unset time is not the
// epoch: Time{} and Time::Unix(0) differ. Dates of the years 1 to 9999 are
// exact in both directions (civil calendar, UTC).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tobrin::types {

struct Time {
  int64_t sec = 0;   // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;  // 0 .. 999,999,999
  bool set = false;

  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixMilli(int64_t ms);
  // UTC civil time; fields out of range are a programming error.
  static Time Date(int year, int month, int day, int hour, int minute, int second, int nsec);
  // RFC 3339 in UTC ("2006-01-02T15:04:05.999999999Z"); nullopt when malformed.
  static std::optional<Time> Parse(std::string_view text);

  bool IsZero() const { return !set; }
  int64_t UnixSeconds() const { return sec; }
  int64_t UnixMillis() const { return sec * 1000 + nsec / 1000000; }
  // RFC 3339 with the fraction trimmed of trailing zeros; "0001-01-01T00:00:00Z" when unset.
  std::string String() const;

  friend bool operator==(const Time&, const Time&) = default;
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (a.set != b.set) return a.set <=> b.set;
    if (a.sec != b.sec) return a.sec <=> b.sec;
    return a.nsec <=> b.nsec;
  }
};

// The time given to a chat muted with no end; stores recognise it by exact comparison.
const Time& MutedForever();

}  // namespace tobrin::types
