/*
 * Checks the watch loop without real waiting: the loop runs on the test's own thread, and the fake
 * clock's hook plays the outside world after a sleep. A test sets the starting state, calls run()
 * with changes keyed to virtual seconds, then compares the log lines or the window's navigations.
 * The first pass runs at 0 s, before the hook, so core_up must be set before run() for a core that
 * is up from the start.
 */
#include "lib/health_watch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "lib/fake_shell_clock.hpp"
#include "lib/url.hpp"
#include "window/fake_app.hpp"

namespace kavio::desktop {
namespace {

using namespace std::chrono_literals;

const std::string CORE = "http://127.0.0.1:4100/";
const std::string ENTRY = "http://127.0.0.1:4100/auth?token=0123456789abcdef0123456789abcdef0123456789abcdef";

// Drives the watch on virtual time; `world(t)` runs after every sleep with
// the virtual seconds so far and may flip the probe or raise the counter.
struct Harness {
  window::FakeApp app;
  FakeShellClock clock;
  std::string dir;
  HealthWatchInputs in;
  bool core_up = false;
  window::FakeWindow* win = nullptr;

  Harness() {
    char tmpl[] = "/tmp/kavio-hw-XXXXXX";
    dir = ::mkdtemp(tmpl);
    win = static_cast<window::FakeWindow*>(app.create_window({"main", "Kavio", 1, 1, 0, 0, "start"}, {}));
    in = {win, CORE, ENTRY, recovery_url("kavio-app"), ShellLog(dir + "/shell.log", &clock, false),
          std::make_shared<PageCounter>(0)};
  }
  ~Harness() { std::filesystem::remove_all(dir); }

  // The stop is requested from inside the sleep and seen at the loop's next condition check, so no
  // pass runs once until_seconds is reached.
  void run(double until_seconds, const std::function<void(double)>& world) {
    std::stop_source stop;
    clock.on_sleep = [&](std::chrono::milliseconds) {
      world(clock.seconds());
      if (clock.seconds() >= until_seconds) stop.request_stop();
    };
    // Answers for the bare core URL alone, so a watch that probed the entry URL would see a dead
    // core.
    run_health_watch(in, [&](const std::string& url) { return url == CORE && core_up; }, clock, stop.get_token());
  }
  std::vector<std::string> lines() const {
    std::ifstream f(dir + "/shell.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
};

TEST(HealthWatch, CoreNeverUpLogsOnceAndStaysPut) {
  Harness h;
  // Twenty passes 500 ms apart get the same answer, and an unchanged answer is not logged again.
  h.run(10, [](double) {});
  EXPECT_EQ(h.lines(), std::vector<std::string>{"core probe http://127.0.0.1:4100/: not answering"});
  EXPECT_TRUE(h.win->navigations().empty());
  for (auto d : h.clock.sleeps()) EXPECT_EQ(d, 500ms);
}

TEST(HealthWatch, CompatibleCoreAndItsPageArrive) {
  Harness h;
  h.core_up = true;
  bool loaded = false;
  // The hook first runs at 5 s, since the watch navigates at 0 s and then sleeps 5 s; the pass at
  // 5 s finds the counter above its snapshot.
  h.run(30, [&](double t) {
    if (t >= 1 && !loaded) {
      h.in.pages->fetch_add(1);  // the page-load handler saw a core page
      loaded = true;
    }
  });
  EXPECT_EQ(h.lines(), (std::vector<std::string>{"core probe http://127.0.0.1:4100/: compatible",
                                                 "core answering; navigating: http://127.0.0.1:4100/auth",
                                                 "page from the core arrived"}));
  EXPECT_EQ(h.win->navigations(), std::vector<std::string>{ENTRY});
  EXPECT_EQ(h.clock.sleeps().front(), 5000ms);
}

TEST(HealthWatch, PageNeverArrivesThreeNavigationsThenRecovery) {
  Harness h;
  h.core_up = true;
  // Navigations fall at 0, 20 and 40 s, recovery at 60 s and the new cycle at 60.5 s, so 66 s
  // covers all six lines.
  h.run(66, [](double) {});
  auto lines = h.lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[1], "core answering; navigating: http://127.0.0.1:4100/auth");
  EXPECT_EQ(lines[2], "no page arrived from the core; navigating again: http://127.0.0.1:4100/auth");
  EXPECT_EQ(lines[3], "no page arrived from the core; navigating again: http://127.0.0.1:4100/auth");
  EXPECT_EQ(lines[4],
            "no page arrived after repeated navigations; showing recovery: kavio-app://localhost/core-unavailable.html");
  EXPECT_EQ(lines[5], "core answering; navigating: http://127.0.0.1:4100/auth");  // a new cycle 500 ms later
  auto navs = h.win->navigations();
  ASSERT_GE(navs.size(), 5u);
  EXPECT_EQ(navs[3], recovery_url("kavio-app"));
  for (const auto& l : lines) EXPECT_EQ(l.find("token"), std::string::npos) << l;
}

TEST(HealthWatch, CoreDiesOnPageThenRecoversAndReturns) {
  Harness h;
  h.core_up = true;
  // The passes at 20 and 25 s fail, which brings recovery at 25 s; passes 500 ms apart then run
  // until the core is back at 35 s.
  h.run(60, [&](double t) {
    if (t >= 1) h.in.pages->store(1);
    if (t >= 20 && t < 21) h.core_up = false;  // one failed probe, then a second
    if (t >= 35) h.core_up = true;
  });
  auto lines = h.lines();
  std::vector<std::string> want{"core probe http://127.0.0.1:4100/: compatible",
                                "core answering; navigating: http://127.0.0.1:4100/auth",
                                "page from the core arrived",
                                "core probe http://127.0.0.1:4100/: not answering",
                                "core stopped answering; showing recovery: kavio-app://localhost/core-unavailable.html",
                                "core probe http://127.0.0.1:4100/: compatible",
                                "core answering; navigating: http://127.0.0.1:4100/auth"};
  ASSERT_GE(lines.size(), want.size());
  // The counter stays at 1, so the second navigation gets no page and is repeated at 55 s; that
  // extra line is cut off before comparing.
  lines.resize(want.size());
  EXPECT_EQ(lines, want);
}

TEST(HealthWatch, OneFailedProbeBetweenGoodOnesChangesNothing) {
  Harness h;
  h.core_up = true;
  int flips = 0;
  h.run(40, [&](double t) {
    if (t >= 1) h.in.pages->store(1);
    // Turns the core off at 25 s and on again at 30 s, so just the pass at 25 s fails and the next
    // one clears the count.
    if (t > 20 && flips == 0) {
      h.core_up = false;
      flips = 1;
    } else if (flips == 1) {
      h.core_up = true;
      flips = 2;
    }
  });
  auto lines = h.lines();
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "core probe http://127.0.0.1:4100/: not answering");
  EXPECT_EQ(lines[4], "core probe http://127.0.0.1:4100/: compatible");
  EXPECT_EQ(h.win->navigations().size(), 1u);
}

TEST(HealthWatch, EndsWhenNavigationCannotBeDelivered) {
  Harness h;
  h.core_up = true;
  h.app.set_loop_gone(true);
  h.run(1000, [](double) {});  // returns on the failed navigation, not on time
  // The navigation fails on the first pass, before any sleep; the two lines are the probe result
  // and the navigation, which is logged before it is tried.
  EXPECT_TRUE(h.clock.sleeps().empty());
  EXPECT_EQ(h.lines().size(), 2u);
}

}  // namespace
}  // namespace kavio::desktop
