/*
 * Loops on the calling thread through probe, decide, act and sleep, with its whole state in
 * locals. It is either waiting, with a local page shown, or sent to the core, where pending stays
 * raised until the page counter passes the snapshot taken at navigation. A pass makes at most one
 * navigation, and the loop returns as soon as the window refuses it.
 */
#include "lib/health_watch.hpp"

#include <optional>

#include "lib/shell_clock.hpp"
#include "window/window.hpp"

namespace kavio::desktop {

void run_health_watch(const HealthWatchInputs& in, const Probe& probe, ShellClock& clock, std::stop_token stop) {
  using namespace std::chrono;
  bool waiting = true;
  std::uint32_t failed = 0;
  std::optional<bool> reported;
  bool pending = false;  // a navigation to the core awaits its page
  ShellClock::Steady pending_since{};
  int attempts = 0;
  std::uint64_t snapshot = in.pages->load();
  const std::string core_shown = redact_url(in.core_url);

  // Writes the line and hands the navigation to the window's event loop;
  // false when the window can no longer take it.
  auto go = [&](const std::string& message, const std::string& target) {
    in.log.line(message + ": " + redact_url(target));
    return in.window->navigate(target);
  };

  while (!stop.stop_requested()) {
    bool ok = probe(in.core_url);
    if (!reported || *reported != ok) {
      in.log.line("core probe " + core_shown + ": " + (ok ? "compatible" : "not answering"));
      reported = ok;
    }
    std::uint64_t current = in.pages->load();
    auto now = clock.now();

    enum class Next { Sleep, Navigate, Recover } next = Next::Sleep;
    if (ok && waiting) {
      attempts = 1;
      next = Next::Navigate;
    } else if (ok && !pending) {
      failed = 0;
    } else if (ok && current > snapshot) {
      failed = 0;
      in.log.line("page from the core arrived");
      pending = false;
    } else if (ok && now - pending_since < seconds(20)) {
      failed = 0;
    } else if (ok) {
      // With 5 s between passes, a core that answers but sends no page gets navigations at 0, 20
      // and 40 s; at 60 s attempts is 3 and recovery follows.
      if (attempts < 3) {
        ++attempts;
        next = Next::Navigate;
      } else {
        failed = 0;
        next = Next::Recover;
      }
    } else {
      ++failed;
      // A good probe sets failed back to 0, so a lone failure is forgiven; while waiting, the
      // local page is already up and failures change nothing.
      if (failed >= 2 && !waiting) next = Next::Recover;
    }

    if (next == Next::Navigate) {
      // Read before navigating, so a page that finishes right after go() still counts as new.
      snapshot = in.pages->load();
      waiting = false;
      failed = 0;
      // Reads pending before it is raised below, or a first navigation would be logged as a
      // repeat.
      std::string message =
          pending ? "no page arrived from the core; navigating again" : "core answering; navigating";
      pending = true;
      pending_since = now;
      if (!go(message, in.entry_url)) return;
    } else if (next == Next::Recover) {
      std::string message = (pending && ok) ? "no page arrived after repeated navigations; showing recovery"
                                                  : "core stopped answering; showing recovery";
      waiting = true;
      pending = false;
      if (!go(message, in.recovery_url)) return;
    }
    clock.sleep_for(waiting ? milliseconds(500) : milliseconds(5000),
                    [&] { return stop.stop_requested(); });
  }
}

}  // namespace kavio::desktop
