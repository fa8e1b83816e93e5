#include "window/xdg.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kavio::window {
namespace {

namespace fs = std::filesystem;

class XdgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavio-xdg-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(XdgTest, DataFolderFollowsXdgDataHomeAndIgnoresRelativeValues) {
  EXPECT_EQ(app_data_folder("app.x"), root_ + "/.local/share/app.x");
  ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  EXPECT_EQ(app_data_folder("app.x"), root_ + "/data/app.x");
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(app_data_folder("app.x"), root_ + "/.local/share/app.x");
}

TEST_F(XdgTest, AutostartEntryRoundTrip) {
  ::setenv("XDG_CONFIG_HOME", (root_ + "/cfg").c_str(), 1);
  Autostart a("app.x", "Kavio", "/opt/my app/kavio-desktop");
  EXPECT_EQ(a.is_enabled(), false);
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.is_enabled(), true);
  std::ifstream in(root_ + "/cfg/autostart/app.x.desktop");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Exec=\"/opt/my app/kavio-desktop\"\n"), std::string::npos);
  EXPECT_NE(text.find("Name=Kavio\n"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat((root_ + "/cfg/autostart/app.x.desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(a.disable());
  EXPECT_EQ(a.is_enabled(), false);
  EXPECT_TRUE(a.disable());  // already gone
}

TEST_F(XdgTest, HiddenEntryCountsAsNotEnabledAndNoHomeIsUnknown) {
  fs::create_directories(root_ + "/.config/autostart");
  std::ofstream(root_ + "/.config/autostart/app.x.desktop") << "[Desktop Entry]\nHidden=true\n";
  Autostart a("app.x", "Kavio", "/bin/true");
  EXPECT_EQ(a.is_enabled(), false);
  ::unsetenv("HOME");
  EXPECT_EQ(a.is_enabled(), std::nullopt);
  EXPECT_FALSE(a.enable());
}

// A pid that surely has no process: a child that has been reaped.
long dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST_F(XdgTest, TrayFoldersOfGoneProcessesAreRemovedOthersKept) {
  const std::string base = root_ + "/run";
  fs::create_directories(base);
  auto make = [&](const std::string& name) {
    fs::create_directories(base + "/" + name);
    std::ofstream(base + "/" + name + "/kavio-tray.png") << "png";
    return base + "/" + name;
  };
  const long dead = dead_pid();
  const std::string gone = make("kavio-tray-" + std::to_string(dead));
  const std::string mine = make("kavio-tray-" + std::to_string(::getpid()));
  const std::string other_id = make("other-" + std::to_string(dead));
  const std::string not_a_pid = make("kavio-tray-12x");
  // A link named like a dead shell's folder is no folder of ours: it and its
  // target stay.
  const std::string target = make("elsewhere");
  const std::string link = base + "/kavio-tray-" + std::to_string(dead_pid());
  fs::create_directory_symlink(target, link);

  EXPECT_EQ(tray_icon_folder(base, "kavio-tray", dead), gone);
  EXPECT_EQ(remove_stale_tray_folders(base, "kavio-tray"), 1);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(mine + "/kavio-tray.png"));  // a live process keeps its folder
  EXPECT_TRUE(fs::exists(other_id));
  EXPECT_TRUE(fs::exists(not_a_pid));
  EXPECT_TRUE(fs::exists(target + "/kavio-tray.png"));
  EXPECT_TRUE(fs::is_symlink(link));

  // At exit the process removes its own folder.
  EXPECT_TRUE(remove_tray_folder(mine));
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(remove_tray_folder(mine));  // already gone
  EXPECT_EQ(remove_stale_tray_folders(root_ + "/missing", "kavio-tray"), 0);
}

}  // namespace
}  // namespace kavio::window
