// State series: every measured and analysed state of the owner through time,
// read in one pass for the State box's charts. Points carry `t`, the local
// wall-clock time as seconds since 1970-01-01 00:00 read as if it were UTC,
// so the page draws local time without converting. Only counts and numbers
// leave here: no message body, URL, title or sender.
//
// Read-only; the caller owns the connection (one thread). Aggregation runs in
// SQL, so the work in C++ is one step per bucket, never per stored row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::state_views::state_series {

inline constexpr const char* EARLIEST = "2000-01-01T00:00:00Z";

struct Named {
  const char* name;
  const char* label;
  const char* unit;
};

const std::vector<std::string>& GROUPS();
// metric, label, unit, construction ("hourly_mean", "hourly_sum", "sample", "nightly").
struct HealthSeries {
  const char* metric;
  const char* label;
  const char* unit;
  const char* construction;
};
const std::vector<HealthSeries>& HEALTH();
const std::vector<Named>& FEATURES();
const std::vector<Named>& STATES();

// The instant's local wall-clock seconds in the zone.
std::int64_t _wall(util::Instant instant, const std::string& zone);
// _wall for many instants of one zone: the zone's current offset span is
// kept, so a run of nearby instants costs one zone lookup.
class Wall {
 public:
  explicit Wall(const std::string& zone);
  std::int64_t operator()(std::int64_t unix_seconds);

 private:
  const void* tz_;
  std::int64_t begin_ = 1, end_ = 0, offset_ = 0;
};

// ISO-8601 instant, "Z" accepted, no offset read as UTC; none when unreadable.
std::optional<util::Instant> _parse(std::string_view text);

// The series object: points sorted by (t, v), times made strictly rising,
// values rounded to 3 decimals.
nlohmann::ordered_json _series(const std::string& key, const std::string& label, const std::string& unit,
                               const std::string& group, const std::string& kind,
                               std::vector<std::pair<std::int64_t, double>> points, const std::string& fill);

// Hourly buckets of instants: one point per UTC hour (the two UTC hours of a
// clock change stay apart), at the wall time of the hour's start.
// kind: "count", "sum" or "mean"; rows are (instant, value).
std::vector<std::pair<std::int64_t, double>> _hourly(const std::vector<std::pair<util::Instant, double>>& rows,
                                                     const std::string& kind, const std::string& zone);

// The reply of GET /api/states/series. Without a clock, `now` is the latest
// point time of any series (0 when there is none).
nlohmann::ordered_json build(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock* clock);

}  // namespace kavio::state_views::state_series
