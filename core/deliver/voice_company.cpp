/*
 * Stores the instant at which company ends under COMPANY_KEY and compares the clock with it, so
 * the switch lapses by itself without a clean-up.
 */
#include "deliver/voice_company.hpp"

#include <chrono>

#include "store/db.hpp"
#include "util/errors.hpp"

namespace kavio::deliver::voice {

std::string set_company(store::Db& con, const util::Clock& clock, const std::string& duration, bool commit) {
  if (duration == "off") {
    store::kv_delete(con, COMPANY_KEY);
    if (commit) con.commit();
    return "";
  }
  const auto refuse = [&] { throw util::ValueError("duration must look like 30m / 2h / off, got '" + duration + "'"); };
  // At most seven characters leaves six digits, so n stays below a million and cannot overflow.
  if (duration.size() < 2 || duration.size() > 7) refuse();
  const char unit = duration.back();
  if (unit != 'm' && unit != 'h') refuse();
  long long n = 0;
  for (std::size_t i = 0; i + 1 < duration.size(); ++i) {
    if (duration[i] < '0' || duration[i] > '9') refuse();
    n = n * 10 + (duration[i] - '0');
  }
  const auto span = unit == 'm' ? std::chrono::minutes(n) : std::chrono::hours(n);
  const std::string until = util::iso_utc(clock.now() + span);
  store::kv_set(con, COMPANY_KEY, until);
  if (commit) con.commit();
  return until;
}

bool company_now(store::Db& con, const util::Clock& clock) {
  const auto v = store::kv_get(con, COMPANY_KEY);
  if (!v) return false;
  // An unreadable stored value gives no instant and counts as no company; at the exact end the
  // switch is already off.
  const auto until = util::parse_iso_instant(*v, true);
  return until && clock.now() < *until;
}

}  // namespace kavio::deliver::voice
