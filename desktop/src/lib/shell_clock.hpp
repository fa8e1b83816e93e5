// The shell's time: a monotonic clock for its loops, the wall clock for log
// stamps, and sleeps that end early when their wake test turns true (so a
// stop never waits out a 30 s back-off). Tests inject a fake whose sleeps
// advance virtual time at once. Implementations are thread-safe.
#pragma once

#include <chrono>
#include <functional>

namespace kavio::desktop {

class ShellClock {
 public:
  using Steady = std::chrono::steady_clock::time_point;
  virtual ~ShellClock() = default;
  virtual Steady now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Sleeps for d, or less once wake() is true (tested every few ms).
  virtual void sleep_for(std::chrono::milliseconds d, const std::function<bool()>& wake) = 0;
};

// The real clocks; one shared instance.
ShellClock& system_shell_clock();

}  // namespace kavio::desktop
