#include "responsibility/duty_roster.hpp"

#include <chrono>

#include "util/errors.hpp"

namespace kavio::duty_roster {

std::string next_due(const std::string& cadence, util::Instant now, const std::string& zone) {
  using namespace std::chrono;
  if (cadence == "frequent") return util::iso_utc(now + minutes(5));
  if (cadence == "hourly") return util::iso_utc(now + hours(1));
  if (cadence != "daily" && cadence != "weekly") throw util::ValueError(CADENCE_REFUSAL);
  const util::LocalTime local = util::to_local(now, zone);
  const year_month_day today{floor<days>(local.wall)};
  const year_month_day day{sys_days(today) + days(cadence == "weekly" ? 7 : 1)};
  // The local day's start plus nine hours is 09:00 except across a change of
  // offset inside the night, where the first instant of 09:00 wall time is
  // found by correcting with the offset in force then.
  util::Instant at = util::local_day_bounds(day, zone).first + hours(9);
  const util::LocalTime there = util::to_local(at, zone);
  const auto wall_nine = local_days(sys_days(day).time_since_epoch()) + hours(9);
  at += duration_cast<microseconds>(wall_nine - there.wall);
  return util::iso_utc(at);
}

}  // namespace kavio::duty_roster
