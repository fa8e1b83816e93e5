#include "Shared/bounded_transport.hpp"

#include <cmath>
#include <ctime>

namespace kavio::cloudkit {

void boot_sleep(double seconds) {
  if (!(seconds > 0)) return;
  timespec ts{};
  const double whole = std::floor(seconds);
  ts.tv_sec = static_cast<time_t>(whole);
  ts.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  if (ts.tv_nsec >= 1000000000L) ts.tv_nsec = 999999999L;
  // An interruption (EINTR) is taken as the time having passed.
  clock_nanosleep(CLOCK_BOOTTIME, 0, &ts, nullptr);
}

}  // namespace kavio::cloudkit
