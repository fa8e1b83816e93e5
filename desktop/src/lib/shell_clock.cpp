#include "lib/shell_clock.hpp"

#include <thread>

namespace kavio::desktop {
namespace {

class SystemShellClock final : public ShellClock {
 public:
  Steady now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::milliseconds d, const std::function<bool()>& wake) override {
    auto end = now() + d;
    constexpr auto slice = std::chrono::milliseconds(20);
    for (;;) {
      if (wake && wake()) return;
      auto left = end - now();
      if (left <= Steady::duration::zero()) return;
      std::this_thread::sleep_for(std::min<Steady::duration>(left, slice));
    }
  }
};

}  // namespace

ShellClock& system_shell_clock() {
  static SystemShellClock clock;
  return clock;
}

}  // namespace kavio::desktop
