/*
 * Runs install_archive on a throwaway app folder and reads the result back from disk. Before each
 * test the fixture lays down an old copy with known contents, and afterwards it deletes the whole
 * temporary folder. Archives are built in memory by make_tar_gz. The refusal and size limit tests
 * share one check, that the old files still read the same and that nothing new lies beside the app
 * folder.
 */
#include "updates/installer.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "updates/testing/update_test_support.hpp"

namespace kavio::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::make_tar_gz;

// A missing file reads as an empty string, so a comparison with non-empty text also shows that the
// file exists.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/kavio-install-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The app sits one level down, so the ".new-" and ".previous" siblings land inside dir_, where
    // they can be counted and are removed with it.
    app_ = dir_ + "/Kavio";
    fs::create_directories(app_ + "/kavio-core");
    std::ofstream(app_ + "/kavio-desktop") << "old shell";
    std::ofstream(app_ + "/kavio-core/kavio-core") << "old core";
    fs::permissions(app_ + "/kavio-desktop", fs::perms(0755));
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Nothing of the installed copy changed and no leftovers sit beside it.
  void expect_untouched() {
    EXPECT_EQ(slurp(app_ + "/kavio-desktop"), "old shell");
    EXPECT_EQ(slurp(app_ + "/kavio-core/kavio-core"), "old core");
    int entries = 0;
    for (auto& e : fs::directory_iterator(dir_)) {
      (void)e;
      ++entries;
    }
    // The one entry is the app folder itself; a leftover ".new-..." folder would make it two.
    EXPECT_EQ(entries, 1);
  }
  std::string dir_, app_;
};

TEST_F(InstallerTest, SwapsInTheNewCopyAndKeepsTheOldOne) {
  std::string archive = make_tar_gz({{"kavio-desktop", "new shell", 0755},
                                     {"kavio-core", "", 0755, ArchiveEntry::Dir},
                                     {"kavio-core/kavio-core", "new core", 0755},
                                     {"current", "kavio-core/kavio-core", 0777, ArchiveEntry::Symlink}});
  std::string previous = install_archive(archive, app_, "kavio-desktop");
  EXPECT_EQ(previous, app_ + ".previous");
  EXPECT_EQ(slurp(app_ + "/kavio-desktop"), "new shell");
  EXPECT_EQ(slurp(app_ + "/kavio-core/kavio-core"), "new core");
  // is_symlink looks at the link itself, so a link unpacked as a copy of its target would fail
  // here.
  EXPECT_TRUE(fs::is_symlink(app_ + "/current"));
  EXPECT_TRUE((fs::status(app_ + "/kavio-desktop").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(slurp(previous + "/kavio-desktop"), "old shell");

  // A second install replaces the rollback copy with the one it displaces.
  install_archive(make_tar_gz({{"kavio-desktop", "newer shell", 0755}}), app_, "kavio-desktop");
  EXPECT_EQ(slurp(app_ + "/kavio-desktop"), "newer shell");
  EXPECT_EQ(slurp(previous + "/kavio-desktop"), "new shell");
}

TEST_F(InstallerTest, RefusedArchivesLeaveTheInstalledCopyAlone) {
  // Most bad entries follow a valid program entry, so the refusal comes after something was
  // written and the cleanup is exercised too. The last three cases unpack without error and are
  // refused by the program check in install_archive.
  std::vector<std::pair<const char*, std::string>> cases = {
      {"not an archive", "this is not an archive"},
      {"empty", make_tar_gz({})},
      {"parent step", make_tar_gz({{"kavio-desktop", "x", 0755}, {"../escape", "x"}})},
      {"nested parent step", make_tar_gz({{"kavio-desktop", "x", 0755}, {"a/../../escape", "x"}})},
      {"absolute", make_tar_gz({{"kavio-desktop", "x", 0755}, {"/tmp/kavio-escape", "x"}})},
      {"link out", make_tar_gz({{"kavio-desktop", "x", 0755}, {"l", "../../etc", 0777, ArchiveEntry::Symlink}})},
      {"absolute link", make_tar_gz({{"kavio-desktop", "x", 0755}, {"l", "/etc/passwd", 0777, ArchiveEntry::Symlink}})},
      {"fifo", make_tar_gz({{"kavio-desktop", "x", 0755}, {"pipe", "", 0644, ArchiveEntry::Fifo}})},
      {"no program", make_tar_gz({{"README", "x"}})},
      {"program not executable", make_tar_gz({{"kavio-desktop", "x", 0644}})},
      {"program is a folder", make_tar_gz({{"kavio-desktop", "", 0755, ArchiveEntry::Dir}})},
  };
  for (const auto& [what, archive] : cases) {
    EXPECT_THROW(install_archive(archive, app_, "kavio-desktop"), InstallError) << what;
    expect_untouched();
  }
  // This path lies outside dir_, where the count in expect_untouched would not see it.
  EXPECT_FALSE(fs::exists("/tmp/kavio-escape"));
}

TEST_F(InstallerTest, SizeLimitStopsAnOversizedArchive) {
  // The limit is on unpacked bytes: 4096 is over 1024 however small the compressed archive is.
  std::string archive = make_tar_gz({{"kavio-desktop", std::string(4096, 'x'), 0755}});
  InstallLimits limits;
  limits.max_unpacked_bytes = 1024;
  EXPECT_THROW(install_archive(archive, app_, "kavio-desktop", limits), InstallError);
  expect_untouched();
}

TEST_F(InstallerTest, SetIdBitsAreDropped) {
  install_archive(make_tar_gz({{"kavio-desktop", "x", 04755}}), app_, "kavio-desktop");
  struct stat st {};
  ASSERT_EQ(::stat((app_ + "/kavio-desktop").c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits in view. The installer computes 04755 & 0755 =
  // 0755, and the writer applies that mode without the umask.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace kavio::desktop
