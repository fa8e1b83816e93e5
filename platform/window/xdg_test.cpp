#include "window/xdg.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace kavio::window
