// Test clock: sleeps advance virtual time at once and call a hook, which may
// change the world (probe results, page counts) between passes.
#pragma once

#include <mutex>
#include <vector>

#include "lib/shell_clock.hpp"

namespace kavio::desktop {

class FakeShellClock final : public ShellClock {
 public:
  Steady now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::chrono::system_clock::time_point wall_now() const override {
    std::lock_guard lock(mu_);
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + (now_ - Steady{});
  }
  void sleep_for(std::chrono::milliseconds d, const std::function<bool()>& wake) override {
    {
      std::lock_guard lock(mu_);
      now_ += d;
      sleeps_.push_back(d);
    }
    if (on_sleep) on_sleep(d);
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  double seconds() const { return std::chrono::duration<double>(now() - Steady{}).count(); }
  std::function<void(std::chrono::milliseconds)> on_sleep;

 private:
  mutable std::mutex mu_;
  Steady now_{};
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace kavio::desktop
