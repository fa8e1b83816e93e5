// The core's one source of the current time, and the rules for time values.
// Every instant is an aware UTC instant; stored time text is the fixed-width
// form YYYY-MM-DDTHH:MM:SSZ (text order is time order). Local values exist
// only at the edge and come from IANA zone names on the system zone database.
//
// Clock implementations are safe to call from several threads; FixedClock's
// advance() is not meant to race with now().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace date { class time_zone; }

namespace kavio::util {

// An aware instant: a point on the UTC time line with microsecond precision.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// A date-time as read from outside: either aware (it carries a UTC offset in
// minutes) or naive (no offset). Naive values are refused wherever an instant
// is needed.
struct DateTime {
  std::chrono::local_time<std::chrono::microseconds> wall;  // wall-clock reading
  std::optional<int> offset_minutes;                        // none: naive
  static DateTime aware(Instant utc);                       // offset 0
  static DateTime aware_at(std::chrono::local_time<std::chrono::microseconds> wall, int offset_minutes);
  static DateTime naive(std::chrono::local_time<std::chrono::microseconds> wall);
  bool is_aware() const { return offset_minutes.has_value(); }
};

// Instant of an aware DateTime; TypeError("naive datetime — invariant 11
// requires aware UTC datetimes") for a naive one.
Instant to_instant(const DateTime& dt);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override;
};

// A span given as named parts; any part may be negative.
struct Span {
  std::int64_t weeks = 0, days = 0, hours = 0, minutes = 0, seconds = 0, milliseconds = 0,
               microseconds = 0;
  std::chrono::microseconds total() const;
};

class FixedClock final : public Clock {
 public:
  explicit FixedClock(Instant at) : at_(at) {}
  // TypeError("FixedClock requires an aware datetime") for a naive value.
  explicit FixedClock(const DateTime& at);
  Instant now() const override { return at_; }
  void advance(const Span& span) { at_ += span.total(); }

 private:
  Instant at_;
};

// The clock to use when a caller passed none.
const Clock& clock_or_system(const Clock* clock);

// A wall-clock reading in a zone, with the offset in force there.
struct LocalTime {
  std::chrono::local_time<std::chrono::microseconds> wall;
  int offset_minutes = 0;
  std::string zone;
};

// The same instant expressed in the zone. An unknown zone name raises the
// zone database's error unchanged (std::runtime_error).
LocalTime to_local(Instant t, const std::string& zone);
LocalTime to_local(const DateTime& t, const std::string& zone);

// The zone database's entry for the name, as date::locate_zone finds it
// (and raises for an unknown name), without a search of every zone's name
// for a name asked for lately on this thread.
const date::time_zone* known_zone(const std::string& zone);

// Local readings of many instants in one zone, equal to to_local's: the
// zone and the span of its offset in force are looked up again only when an
// instant falls outside that span. An unknown zone raises as to_local does,
// at each reading.
class ZoneReader {
 public:
  explicit ZoneReader(std::string zone) : zone_(std::move(zone)) {}
  LocalTime local(Instant t);
  const std::string& zone() const { return zone_; }

 private:
  std::string zone_;
  bool known_ = false;
  std::chrono::sys_seconds begin_{}, end_{};
  std::chrono::seconds offset_{};
};

// Stored time text; any fraction of a second is dropped, never rounded.
std::string iso_utc(Instant t);
std::string iso_utc(const DateTime& t);

// Stored time text back to an instant; none when the text is not in that form.
std::optional<Instant> parse_iso_utc(std::string_view text);

// ISO 8601 instants as other processes and older builds wrote them:
// "YYYY-MM-DDTHH:MM:SS[.ffffff]" with "Z", "+HH:MM" or no offset (a space may
// stand for the "T"). None when the text is no such instant; a value without
// an offset is read as UTC when naive_as_utc, else refused.
std::optional<Instant> parse_iso_instant(std::string_view text, bool naive_as_utc);

// (start, end) of the local calendar day in the zone, as UTC instants.
// A skipped midnight is read with the offset before the change, a repeated one
// as its first occurrence. 23, 24 or 25 hours long.
std::pair<Instant, Instant> local_day_bounds(std::chrono::year_month_day date, const std::string& zone);

// Whether the zone database knows the name.
bool zone_exists(const std::string& zone);

// The zone folder the database is read from.
inline constexpr const char* SYSTEM_ZONE_FOLDER = "/usr/share/zoneinfo";

// Whether `zone` names a zone file of the database under `root`: a plain
// relative name (no "." or ".." parts) of a TZif file, outside the folder's
// copies (posix/, right/) and its non-zone files. Reads no database.
bool zone_file_is_known(const std::string& zone, const std::string& root);

}  // namespace kavio::util
