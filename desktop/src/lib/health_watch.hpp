// The health watch: decides whether the main window shows the core or the
// recovery page. It probes the core (500 ms while waiting, 5 s once sent to
// the core), navigates to the entry URL when the core is compatible, checks
// through the page counter that a core page really finished loading (three
// tries of 20 s each), and brings the recovery page back after two failed
// probes in a row. Runs on a thread of its own; shares only the page counter
// (atomic) and copies of the ShellLog. Ends when a navigation cannot be
// delivered or when its stop token is raised.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "shell_log/shell_log.hpp"

namespace kavio::window {
class Window;
}

namespace kavio::desktop {

class ShellClock;

using Probe = std::function<bool(const std::string& core_url)>;
using PageCounter = std::atomic<std::uint64_t>;

struct HealthWatchInputs {
  window::Window* window = nullptr;
  std::string core_url;
  std::string entry_url;
  std::string recovery_url;
  ShellLog log;
  std::shared_ptr<PageCounter> pages;
};

void run_health_watch(const HealthWatchInputs& in, const Probe& probe, ShellClock& clock, std::stop_token stop);

}  // namespace kavio::desktop
