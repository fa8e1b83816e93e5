/*
 * Checks where component roots lie, which voice packs activation admits, how voice files are found
 * and how the version is formed. Each fixture test gets a temporary home folder and builds the
 * pack layout it needs on disk. Search path, verifier and packaged flag are process-wide, so they
 * must be put back between tests.
 */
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
  // Cleared on both sides, so a path left by an earlier test cannot make activate() report nothing
  // new.
  void SetUp() override { comp::reset_for_testing(); }
  void TearDown() override {
    comp::reset_for_testing();
    kavio::config::set_packaged_run_for_testing(std::nullopt);
  }
  kavio::util::testing::TempHome home;
};

TEST_F(ComponentsTest, RootsFollowTheConfigurationFolder) {
  EXPECT_EQ(comp::components_dir(), home.str() + "/.quendo/components");
  EXPECT_EQ(comp::component_roots(), std::vector<std::string>{home.str() + "/.quendo/components"});
  kavio::config::set_packaged_run_for_testing(true);
  auto roots = comp::component_roots();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], comp::executable_dir() + "/components");
  // The variable overrides the packaged root as well, and its leading tilde expands to the
  // temporary home.
  home.env().set("QUENDO_COMPONENTS", "~/comp");
  EXPECT_EQ(comp::component_roots(), std::vector<std::string>{home.str() + "/comp"}) << "only that folder, also packaged";
}

TEST_F(ComponentsTest, ActivateAddsOnlyAVerifiedPrivateVoicePack) {
  const fs::path root = home / ".quendo/components";
  fs::create_directories(root / "voice");
  // Neither this folder nor the plain file is named `voice`, so neither may reach the verifier,
  // which checks the path it receives.
  fs::create_directories(root / "alpha");
  std::ofstream(root / "plain-file") << "x";
  EXPECT_TRUE(comp::activate().empty()) << "no verifier: nothing is trusted";
  int checks = 0;
  bool verdict = false;
  // The callback captures locals by reference, so it has to be removed before the test ends, as
  // the last line does.
  comp::set_pack_verifier([&](const std::string& dir) {
    ++checks;
    EXPECT_EQ(dir, (root / "voice").string());
    return verdict;
  });
  EXPECT_TRUE(comp::activate().empty()) << "a pack that fails verification is not added";
  verdict = true;
  EXPECT_EQ(comp::activate(), std::vector<std::string>{(root / "voice").string()});
  EXPECT_TRUE(comp::activate().empty()) << "a second activation adds nothing";
  // One call was rejected and one accepted. The third activation found the path already listed and
  // did not ask again.
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(comp::module_search_path().size(), 1u);

  // Without this reset the pack would still be listed, and the empty results below would prove
  // nothing about permissions.
  comp::reset_for_testing();
  fs::permissions(root / "voice", fs::perms::group_write, fs::perm_options::add);
  EXPECT_TRUE(comp::activate().empty()) << "a group-writable pack folder is skipped";
  fs::permissions(root / "voice", fs::perms::group_write, fs::perm_options::remove);
  fs::permissions(root, fs::perms::others_write, fs::perm_options::add);
  EXPECT_TRUE(comp::activate().empty()) << "a world-writable root is skipped";
  fs::permissions(root, fs::perms::others_write, fs::perm_options::remove);
  EXPECT_EQ(comp::activate().size(), 1u);
  comp::set_pack_verifier({});
}

// The temporary home has no components folder, which is a normal state and not an error.
TEST_F(ComponentsTest, MissingRootIsSkipped) { EXPECT_TRUE(comp::activate().empty()); }

TEST_F(ComponentsTest, VoiceResources) {
  EXPECT_EQ(comp::voice_resource("whisper"), std::nullopt);
  const fs::path root = home / ".quendo/components/voice";
  fs::create_directories(root / "models/whisper");
  fs::create_directories(root / "bin");
  // Lookup asks only whether the path exists, so a stub file stands for the program and an empty
  // folder for the model.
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
  // The source commit rides along as build metadata: 12 hex digits in a checkout.
  const std::string v = comp::CORE_VERSION();
  ASSERT_EQ(v.rfind("0.1.0-dev+g", 0), 0u) << v;
  // The prefix "0.1.0-dev+g" is 11 characters long, so the rest is the commit alone.
  const std::string commit = v.substr(11);
  EXPECT_TRUE(commit == "unknown" || (commit.size() == 12 && commit.find_first_not_of("0123456789abcdef") ==
                                                                 std::string::npos))
      << v;
}

}  // namespace
