/*
 * Exercises the file helpers against real files in a scratch folder: home expansion, environment
 * lookup, atomic replacement, whole-file reads, path resolution and containment. The fixture names
 * that folder after the process id and the running test, and puts HOME back afterwards, so a test
 * may rewrite HOME freely. Two failure tests fork a child for the write, because a dropped user id
 * or a file size limit could not be taken back in the test process; the parent then inspects what
 * is left on disk. Links are used as inputs in uncanonical form and compared with paths built on
 * the canonical one.
 */
#include "util/files.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

namespace kavio::util {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps two runs of the test binary at the same time out of each other's
    // folder.
    dir_ = fs::temp_directory_path() / ("kavio-files-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed earlier run with the same process id may have left files here, and the tests
    // compare full directory listings.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Sets mode 0755 whatever the umask is. The child that switches to an unprivileged user must
    // still be able to enter the folder, otherwise its write would fail for the wrong reason.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // The temporary directory may itself be reached through a link. Resolved paths contain no
    // links, so expectations must start from base_, not dir_.
    base_ = fs::canonical(dir_);
    // Copied into a string because a later setenv may invalidate the pointer. When HOME was unset
    // the optional stays empty, and TearDown unsets it again.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
    std::error_code ec;
    // A folder without owner write permission, such as the one in the read-only test, would keep
    // its entries from being removed, so the owner bits are added back first.
    for (auto& e : fs::recursive_directory_iterator(dir_, ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  // Directory order is unspecified, so the names are sorted to compare with a fixed list. Dot
  // files are listed too, which lets a leftover temporary file show up.
  std::vector<std::string> names(const fs::path& d) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_, base_;
  std::optional<std::string> saved_home_;
};

// Runs f in a child process (optionally as an unprivileged user) and tells
// whether it threw a filesystem error there.
bool throws_in_child(const std::function<void()>& f, bool drop_root) {
  // The child reports through its exit code: 0 for a filesystem error, 1 when f returned normally,
  // 2 for another exception, 3 when the user could not be dropped. Only 0 makes the result true.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (drop_root && ::geteuid() == 0) {
      // The group has to change first: after setuid the process no longer has the right to change
      // it.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    }
    // Each way out uses _exit, so the child never returns into the test runner it was forked from
    // and does not flush output buffers copied from the parent.
    try {
      f();
    } catch (const fs::filesystem_error&) {
      ::_exit(0);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal fails WIFEXITED and so counts as not having thrown.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(FilesTest, ExpandUserTable) {
  ::setenv("HOME", (base_ / "home").c_str(), 1);
  const std::string home = (base_ / "home").string();
  struct Case {
    const char* in;
    std::string out;
  };
  // The tilde is replaced only when it is the whole first component: "~user" stays as it is, and
  // so does a tilde further along as in "rel/~/x".
  const Case cases[] = {
      {"~", home},
      {"~/", home + "/"},
      {"~/x", home + "/x"},
      {"~/a/b", home + "/a/b"},
      {"~user", "~user"},
      {"~user/x", "~user/x"},
      {"/abs/~", "/abs/~"},
      {"rel/~/x", "rel/~/x"},
      {"", ""},
      {"x~", "x~"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_user(c.in), c.out) << c.in;

  ::setenv("HOME", (home + "/").c_str(), 1);
  // A trailing slash in HOME must not be doubled when the rest is joined on. With HOME as "/", "~"
  // has to stay "/" and "~/x" has to give "/x", not "//x".
  EXPECT_EQ(expand_user("~/x"), home + "/x");
  ::setenv("HOME", "/", 1);
  EXPECT_EQ(expand_user("~"), "/");
  EXPECT_EQ(expand_user("~/x"), "/x");
}

TEST_F(FilesTest, HomeFallsBackToPasswordDatabase) {
  ::setenv("HOME", "/somewhere", 1);
  EXPECT_EQ(home_dir(), "/somewhere");
  ::unsetenv("HOME");
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(home_dir(), pw->pw_dir);
  ::setenv("HOME", "", 1);
  // An empty HOME is treated like a missing one and also leads to the password database.
  EXPECT_EQ(home_dir(), pw->pw_dir);
}

TEST_F(FilesTest, EnvNonempty) {
  ::setenv("KAVIO_T_EMPTY", "", 1);
  ::setenv("KAVIO_T_SET", "v", 1);
  ::unsetenv("KAVIO_T_UNSET");
  // Set but empty and not set at all give the same answer, an optional without a value.
  EXPECT_FALSE(env_nonempty("KAVIO_T_EMPTY"));
  EXPECT_FALSE(env_nonempty("KAVIO_T_UNSET"));
  EXPECT_EQ(env_nonempty("KAVIO_T_SET"), "v");
  ::unsetenv("KAVIO_T_EMPTY");
  ::unsetenv("KAVIO_T_SET");
}

TEST_F(FilesTest, AtomicWriteSetsExactModeAndLeavesNoTemp) {
  const fs::path p = dir_ / "secret.json";
  // This umask would turn a requested 0600 or 0640 into 0400 (0600 & ~0277), so the exact modes
  // checked below show that the umask has no say in the result.
  const mode_t old_umask = ::umask(0277);
  write_file_atomic(p, "first");
  // The first call creates the file and the second replaces it, so both paths are covered by the
  // mode and listing checks.
  write_file_atomic(p, "second");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The explicit length of 3 keeps the NUL byte inside the content; without it the string would
  // end after "a".
  write_file_atomic(dir_ / "shared.txt", std::string("a\0b", 3), 0640);
  ASSERT_EQ(::stat((dir_ / "shared.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ::umask(old_umask);
  EXPECT_EQ(read_file(p), "second");
  EXPECT_EQ(read_file(dir_ / "shared.txt"), std::string("a\0b", 3));
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"secret.json", "shared.txt"}));
  // Empty content still yields a file: the read gives an empty string, whereas a missing file
  // gives no value.
  write_file_atomic(p, "");
  EXPECT_EQ(read_file(p), "");
}

TEST_F(FilesTest, ReadFile) {
  EXPECT_FALSE(read_file(dir_ / "missing").has_value());
  EXPECT_THROW(read_file(dir_), fs::filesystem_error);  // a folder is not a file
  std::string big(1 << 20, 'z');
  write_file_atomic(dir_ / "big", big);
  EXPECT_EQ(read_file(dir_ / "big"), big);
}

TEST_F(FilesTest, FaultReadOnlyFolderKeepsOldFile) {
  const fs::path ro = dir_ / "ro";
  fs::create_directories(ro);
  write_file_atomic(ro / "config", "old", 0644);
  // Mode 0555 comes after the first write, which still needed to create an entry in the folder.
  // The file itself stays writable by its owner, so it is the folder that stops the second write.
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                          fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // Root ignores permission bits, so the write runs as an unprivileged user.
  EXPECT_TRUE(throws_in_child([&] { write_file_atomic(ro / "config", "new"); }, true));
  EXPECT_EQ(read_file(ro / "config"), "old");
  EXPECT_EQ(names(ro), std::vector<std::string>{"config"});
}

TEST_F(FilesTest, FaultFailedWriteRemovesTemp) {
  const fs::path p = dir_ / "data";
  write_file_atomic(p, "old");
  // A file size limit makes the write itself fail half-way.
  EXPECT_TRUE(throws_in_child(
      [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Going past the limit raises SIGXFSZ, which by default kills the process and would hide
        // the exception. With the signal ignored, write() fails with an error instead, after at
        // most 4096 of the 1048576 bytes.
        struct rlimit rl{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        write_file_atomic(p, std::string(1 << 20, 'n'));
      },
      false));
  EXPECT_EQ(read_file(p), "old");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"data"});
}

TEST_F(FilesTest, FaultFailedRenameRemovesTemp) {
  const fs::path target = dir_ / "target";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be replaced
  // The folder holding the target is writable, so the failure comes from putting the new file in
  // place. The listing then shows that nothing was left beside the target.
  EXPECT_THROW(write_file_atomic(target, "x"), fs::filesystem_error);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"target"});
  // Missing parent folders are an error; they are not created on the way.
  EXPECT_THROW(write_file_atomic(dir_ / "no" / "such" / "folder", "x"), fs::filesystem_error);
}

TEST_F(FilesTest, ResolvePath) {
  fs::create_directories(dir_ / "real" / "sub");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  fs::create_directory_symlink("sub", dir_ / "real" / "rel");  // relative target
  // Neither "elsewhere" nor "new" exists. A dangling link still resolves to the place it points
  // to, not to its own location.
  fs::create_symlink(dir_ / "elsewhere" / "new", dir_ / "dangling");
  fs::create_symlink(dir_ / "loop_b", dir_ / "loop_a");
  fs::create_symlink(dir_ / "loop_a", dir_ / "loop_b");
  struct Case {
    fs::path in;
    fs::path out;
  };
  // Components that do not exist are kept as text and a following ".." cancels them, so
  // "link/missing/../sub/./y" ends in "real/sub/y". A trailing slash leaves no empty component
  // behind.
  const Case cases[] = {
      {dir_ / "link", base_ / "real"},
      {dir_ / "link" / "sub" / "x", base_ / "real" / "sub" / "x"},
      {dir_ / "link" / "rel" / "f", base_ / "real" / "sub" / "f"},
      {dir_ / "link" / "missing" / ".." / "sub" / "." / "y", base_ / "real" / "sub" / "y"},
      {dir_ / "missing" / ".." / "link" / "z", base_ / "real" / "z"},
      {dir_ / "dangling", base_ / "elsewhere" / "new"},
      {dir_ / "link" / "sub" / "..", base_ / "real"},
      {dir_ / "real" / "sub" / "", base_ / "real" / "sub"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_path(c.in), c.out) << c.in;
  // Two links pointing at each other have no final target, so the call has to give up with an
  // error and not follow them forever.
  EXPECT_THROW(resolve_path(dir_ / "loop_a" / "x"), fs::filesystem_error);
}

TEST_F(FilesTest, PathWithinTable) {
  const fs::path root = dir_ / "root";
  fs::create_directories(root / "sub");
  fs::create_directories(dir_ / "outside");
  fs::create_directories(dir_ / "a" / "b");
  fs::create_directories(dir_ / "a" / "bc");
  fs::create_directory_symlink(root / "sub", root / "link_in");
  fs::create_directory_symlink(dir_ / "outside", root / "link_out");
  fs::create_symlink(dir_ / "outside" / "new", root / "dangling_out");
  fs::create_directory_symlink(root, dir_ / "root_link");
  struct Case {
    fs::path path, root;
    bool within;
  };
  // Containment is judged after links are resolved on both sides, so a path that looks inside but
  // passes through link_out is outside. It goes by whole components: "a/bc" is not within "a/b"
  // although the text starts the same. A root counts as within itself, and a trailing slash on the
  // root changes nothing.
  const Case cases[] = {
      {root / "sub" / "new.txt", root, true},
      {root, root, true},
      {root / "link_in" / "x", root, true},
      {root / "link_out" / "x", root, false},
      {root / "link_out", root, false},
      {root / "dangling_out", root, false},
      {root / ".." / "outside", root, false},
      {root / "missing" / ".." / "sub", root, true},
      {root / "missing" / ".." / "link_out" / "x", root, false},
      {root / "missing" / ".." / ".." / "outside", root, false},
      {dir_ / "a" / "bc", dir_ / "a" / "b", false},
      {dir_ / "a" / "bc" / "x", dir_ / "a" / "b", false},
      {dir_ / "a" / "b" / "c", dir_ / "a" / "b", true},
      {dir_ / "a" / "b" / "c", dir_ / "a" / "b" / "", true},
      {root / "sub", dir_ / "root_link", true},
      {dir_ / "root_link" / "sub", root, true},
      {dir_ / "root_link" / "link_out", root, false},
      {fs::path("/"), root, false},
      {root / "sub", fs::path("/"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_within(c.path, c.root), c.within) << c.path << " in " << c.root;
}

}  // namespace
}  // namespace kavio::util
