// The shell's start-up through the built program: without a display the app
// cannot be built, and the shell stops with the build step's line.
#include <gtest/gtest.h>

#include <chrono>

#include "util/process.hpp"

namespace {

TEST(DesktopRun, NoDisplayStopsAtTheAppBuild) {
  auto env = kavio::util::current_environment();
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  env.erase("KAVIO_CORE_URL");
  kavio::util::ProcessOptions o;
  o.env = env;
  o.timeout = std::chrono::seconds(60);
  const auto r = kavio::util::run_process({KAVIO_DESKTOP_BIN}, o);
  EXPECT_EQ(r.exit_code, 1) << r.error_output;
  EXPECT_EQ(r.error_output,
            "error while building Kavio Desktop\n"
            "kavio-desktop: no display could be opened (DISPLAY/WAYLAND_DISPLAY unset or unusable)\n");
  EXPECT_EQ(r.output, "");
}

}  // namespace
