#include "components/components.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "config/config.hpp"
#include "util/errors.hpp"
#include "util/testing.hpp"

namespace fs = std::filesystem;
namespace comp = kavio::components;

namespace {

class ComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override { comp::reset_for_testing(); }
  void TearDown() override {
    comp::reset_for_testing();
    kavio::config::set_packaged_run_for_testing(std::nullopt);
  }
  kavio::testing::TempHome home;
};

TEST_F(ComponentsTest, RootsFollowTheConfigurationFolder) {
  EXPECT_EQ(comp::components_dir(), home.str() + "/.quendo/components");
  EXPECT_EQ(comp::component_roots(), std::vector<std::string>{home.str() + "/.quendo/components"});
  kavio::config::set_packaged_run_for_testing(true);
  auto roots = comp::component_roots();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], comp::executable_dir() + "/components");
  home.env().set("QUENDO_COMPONENTS", "~/comp");
  EXPECT_EQ(comp::component_roots(), std::vector<std::string>{home.str() + "/comp"}) << "only that folder, also packaged";
}

TEST_F(ComponentsTest, ActivateAddsSortedVisibleFoldersOnce) {
  const fs::path root = home / ".quendo/components";
  fs::create_directories(root / "voice");
  fs::create_directories(root / "alpha");
  fs::create_directories(root / ".cache");
  std::ofstream(root / "plain-file") << "x";
  const auto added = comp::activate();
  EXPECT_EQ(added, (std::vector<std::string>{(root / "alpha").string(), (root / "voice").string()}));
  EXPECT_TRUE(comp::activate().empty()) << "a second activation adds nothing";
  fs::create_directories(root / "beta");
  EXPECT_EQ(comp::activate(), std::vector<std::string>{(root / "beta").string()});
  EXPECT_EQ(comp::module_search_path().size(), 3u);
}

TEST_F(ComponentsTest, MissingRootIsSkipped) { EXPECT_TRUE(comp::activate().empty()); }

TEST_F(ComponentsTest, VoiceResources) {
  EXPECT_EQ(comp::voice_resource("whisper"), std::nullopt);
  const fs::path root = home / ".quendo/components/voice";
  fs::create_directories(root / "models/whisper");
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin/ffmpeg") << "#!";
  EXPECT_EQ(comp::voice_resource("whisper"), (root / "models/whisper").string());
  EXPECT_EQ(comp::voice_resource("ffmpeg"), (root / "bin/ffmpeg").string());
  EXPECT_EQ(comp::voice_resource("kokoro"), std::nullopt);
  try {
    comp::voice_resource("piper");
    ADD_FAILURE();
  } catch (const kavio::util::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown voice asset");
  }
}

TEST(Version, Constants) {
  EXPECT_EQ(comp::CORE_API_VERSION, 1);
  EXPECT_EQ(comp::CORE_VERSION(), "0.1.0-dev");
}

}  // namespace
