/*
 * Runs real system programs through the process calls and checks exit codes, captured output,
 * time-outs and inherited state. The fixture gives its tests a scratch folder, while the searches
 * on PATH, the environment map and the process identities are tested without one. Tests that leave
 * a background process learn its pid from the shell's echoed output, then poll /proc or kill it.
 * Linux with /proc and the usual command-line tools is required.
 */
#include "util/process.hpp"
#include "util/process_identity.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fcntl.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace kavio::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name together keep test programs running at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("kavio-process-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// True once the process is gone or a zombie (nobody may reap orphans here).
bool gone(pid_t pid) {
  // Up to 500 looks 10 ms apart, about five seconds, because a killed orphan disappears only some
  // time after the signal.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
    // the reliable mark. In "12 (sleep) Z 1" it is at index 9 and the state letter at 11.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X'))
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(ProcessTest, StdinTextRoundTrip) {
  ProcessOptions o;
  o.stdin_mode = StdinMode::Text;
  o.stdin_text = "hello\nworld\n";
  auto r = run_process({"cat"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "hello\nworld\n");
  EXPECT_FALSE(r.timed_out);

  auto e = run_process({"echo", "a b", "c"});
  EXPECT_EQ(e.exit_code, 0);
  EXPECT_EQ(e.output, "a b c\n");
}

TEST_F(ProcessTest, LargeStdinAndOutputDoNotDeadlock) {
  std::string big;
  big.reserve(8u << 20);
  // 8 MiB is far more than a pipe holds: writing it all before reading would leave cat blocked on
  // its output and us on its input. Numbered lines make a lost or swapped chunk show in the
  // comparison.
  for (int i = 0; big.size() < (8u << 20); ++i) big += "line " + std::to_string(i) + "\n";
  ProcessOptions o;
  o.stdin_mode = StdinMode::Text;
  o.stdin_text = big;
  // Turns a deadlock into a failed test instead of a hang.
  o.timeout = 60s;
  auto r = run_process({"cat"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output.size(), big.size());
  // Compared as a boolean so that a mismatch does not print both 8 MiB strings.
  EXPECT_TRUE(r.output == big);

  // Output and error output both large: neither pipe may block the other.
  auto both = run_process({"sh", "-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"}, {});
  EXPECT_EQ(both.exit_code, 0);
  EXPECT_EQ(both.output.size(), 3000000u);
  EXPECT_EQ(both.error_output.size(), 3000000u);
}

TEST_F(ProcessTest, ChildThatNeverReadsStdinDoesNotHangUs) {
  ProcessOptions o;
  o.stdin_mode = StdinMode::Text;
  // Too much for the pipe to hold, so the write is still unfinished when the child exits; the
  // closed pipe must not change the child's exit code.
  o.stdin_text = std::string(4u << 20, 'x');
  auto r = run_process({"true"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
}

TEST_F(ProcessTest, StdinFromFileAndNull) {
  fs::path in = dir_ / "in.txt";
  std::ofstream(in) << "from file";
  ProcessOptions o;
  o.stdin_mode = StdinMode::File;
  o.stdin_file = in.string();
  EXPECT_EQ(run_process({"cat"}, o).output, "from file");
  EXPECT_EQ(run_process({"cat"}).output, "");  // /dev/null
  o.stdin_file = (dir_ / "missing").string();
  // cat itself exists, but standard input that cannot be opened counts as a failure to start.
  EXPECT_EQ(run_process({"cat"}, o).exit_code, 127);
}

TEST_F(ProcessTest, TimeoutTerminatesWith124) {
  ProcessOptions o;
  o.timeout = 200ms;
  auto r = run_process({"sleep", "30"}, o);
  EXPECT_TRUE(r.timed_out);
  // sleep dies of SIGTERM, which alone would read as 128 + 15 = 143; a time-out takes precedence
  // and gives 124.
  EXPECT_EQ(r.exit_code, 124);
}

TEST_F(ProcessTest, TimeoutKillsTheWholeGroupEvenWhenTermIsIgnored) {
  // The grandchild ignores SIGTERM, so only the SIGKILL after the grace ends it.
  ProcessOptions o;
  o.timeout = 300ms;
  o.kill_grace = 200ms;
  o.own_process_group = true;
  // An ignored signal stays ignored across exec, so sleep inherits the shell's trap. The wait
  // keeps the shell alive until the time-out, and the echoed pid lets the test find the
  // grandchild.
  auto r = run_process({"sh", "-c", "trap '' TERM; sleep 30 & echo $!; wait"}, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, 124);
  const pid_t grandchild = static_cast<pid_t>(std::stol(r.output));
  // Guards the kill below: pid 0 would signal our own group, -1 nearly every process we may
  // signal, and 1 is init.
  ASSERT_GT(grandchild, 1);
  EXPECT_TRUE(gone(grandchild));
  if (!gone(grandchild)) ::kill(grandchild, SIGKILL);
}

TEST_F(ProcessTest, BackgroundGrandchildHoldingOutputDoesNotHangUs) {
  // The child exits at once; its background job keeps the output pipe open.
  ProcessOptions o;
  o.kill_grace = 100ms;
  // sleep inherits standard output, so end of file on that pipe comes only when it ends; the pid
  // written before the shell exited must still be captured.
  auto r = run_process({"sh", "-c", "sleep 30 & echo $!"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  const pid_t grandchild = static_cast<pid_t>(std::stol(r.output));
  ASSERT_GT(grandchild, 1);
  ::kill(grandchild, SIGKILL);
}

TEST_F(ProcessTest, MissingProgramIs127) {
  EXPECT_EQ(run_process({"kavio-no-such-program-xyz"}).exit_code, 127);
  EXPECT_EQ(run_process({(dir_ / "nope").string()}).exit_code, 127);
  EXPECT_EQ(run_process({}).exit_code, 127);
  fs::path not_exec = dir_ / "plain";
  // A file created this way has no execute permission, so it is refused although its contents are
  // a valid script.
  std::ofstream(not_exec) << "#!/bin/sh\necho hi\n";
  EXPECT_EQ(run_process({not_exec.string()}).exit_code, 127);
}

TEST_F(ProcessTest, ExitCodesAndSignals) {
  EXPECT_EQ(run_process({"sh", "-c", "exit 7"}).exit_code, 7);
  // The shell kills itself with signal 9, which gives 137.
  EXPECT_EQ(run_process({"sh", "-c", "kill -9 $$"}).exit_code, 128 + SIGKILL);
  ProcessOptions inherit;
  inherit.capture_output = false;
  auto r = run_process({"sh", "-c", "exit 3"}, inherit);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, "");
}


// dd fills one buffer of the block size: its peak resident set holds it, and
// the shell that waited for it reports it as its own.
TEST_F(ProcessTest, PeakResidentSetOfTheChildAndWhatItWaitedFor) {
  constexpr long BLOCK_KIB = 48 * 1024;
  // The baseline: even a child that does nothing reports a peak carried over from this test
  // program.
  const auto small = run_process({"true"});
  ASSERT_EQ(small.exit_code, 0);
  EXPECT_GT(small.peak_rss_kib, 0);
  // The trailing "exit 0" keeps the shell from replacing itself with dd, so the second case really
  // measures a child that was waited for.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"dd", "if=/dev/zero", "of=/dev/null", "bs=48M", "count=1"},
        std::vector<std::string>{"sh", "-c", "dd if=/dev/zero of=/dev/null bs=48M count=1; exit 0"}}) {
    const auto r = run_process(argv);
    ASSERT_EQ(r.exit_code, 0) << argv.front() << ": " << r.error_output;
    EXPECT_GE(r.peak_rss_kib, std::max(BLOCK_KIB, small.peak_rss_kib)) << argv.front();
  }
}
TEST_F(ProcessTest, EnvironmentIsExactlyWhatWasGiven) {
  ProcessOptions o;
  o.env = std::map<std::string, std::string>{{"ALPHA", "1"}, {"BETA", "two words"}};
  auto r = run_process({"env"}, o);  // found on the default path
  EXPECT_EQ(r.exit_code, 0);
  // The map is sorted by key, hence ALPHA first; an exact match also proves that no PATH or other
  // variable was added.
  EXPECT_EQ(r.output, "ALPHA=1\nBETA=two words\n");

  // The child's PATH decides where the program is looked up.
  fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "kavio-hello") << "#!/bin/sh\necho hello from bin\n";
  fs::permissions(bin / "kavio-hello", fs::perms::owner_all);
  o.env = std::map<std::string, std::string>{{"PATH", bin.string() + ":/usr/bin:/bin"}};
  EXPECT_EQ(run_process({"kavio-hello"}, o).output, "hello from bin\n");
  // Without the explicit environment the same name is looked up on our PATH, which lacks the
  // folder.
  EXPECT_EQ(run_process({"kavio-hello"}).exit_code, 127);
  EXPECT_EQ(which("kavio-hello", bin.string()), (bin / "kavio-hello").string());
}

TEST_F(ProcessTest, StderrSeparateOrMerged) {
  const std::vector<std::string> argv = {"sh", "-c", "echo out; echo err >&2; echo out2"};
  auto sep = run_process(argv);
  EXPECT_EQ(sep.output, "out\nout2\n");
  EXPECT_EQ(sep.error_output, "err\n");
  ProcessOptions o;
  o.merge_stderr = true;
  auto merged = run_process(argv, o);
  // Both streams share one pipe, which keeps the order of the writes; two pipes would lose it.
  EXPECT_EQ(merged.output, "out\nerr\nout2\n");
  EXPECT_EQ(merged.error_output, "");
}

TEST_F(ProcessTest, WorkingFolder) {
  ProcessOptions o;
  o.cwd = dir_.string();
  auto r = run_process({"pwd", "-P"}, o);
  // pwd -P resolves symbolic links, so the expected path must be resolved too, in case the
  // temporary folder is reached through one.
  EXPECT_EQ(r.output, fs::canonical(dir_).string() + "\n");
  o.cwd = (dir_ / "missing").string();
  EXPECT_EQ(run_process({"pwd"}, o).exit_code, 127);
}

TEST_F(ProcessTest, NoDescriptorLeaksIntoTheChild) {
  // Our own pipe ends (stdin writer, output readers) must not reach the child:
  // the only pipes it holds are its stdin, stdout and stderr.
  ProcessOptions o;
  o.stdin_mode = StdinMode::Text;
  o.stdin_text = "x";
  // ls is the child itself, so /proc/self/fd lists exactly what it was given.
  auto r = run_process({"ls", "-l", "/proc/self/fd"}, o);
  EXPECT_EQ(r.exit_code, 0);
  // Descriptors we inherited without close-on-exec are not ours to police.
  std::set<std::string> inherited;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) inherited.insert(std::to_string(fd));
  }
  std::istringstream lines(r.output);
  std::string line;
  int pipes = 0;
  while (std::getline(lines, line)) {
    auto arrow = line.find(" -> pipe:");
    if (arrow == std::string::npos) continue;
    // In "10:15 3 -> pipe:[81]" the arrow match begins at the space after 3; searching back from
    // just before it finds the space ahead of the number, leaving "3".
    auto fd_start = line.rfind(' ', arrow - 1) + 1;
    const std::string fd = line.substr(fd_start, arrow - fd_start);
    if (inherited.count(fd)) continue;
    ++pipes;
    EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2") << line;
  }
  EXPECT_EQ(pipes, 3);
}

TEST_F(ProcessTest, SigpipeInChildIsDefaultEvenWhenWeIgnoreIt) {
  // Ignored signals pass through exec, so the child gets the default only if it is reset. The
  // setting stays for the rest of this test program.
  ignore_sigpipe();
  // yes dies of SIGPIPE once head is done; with SIGPIPE ignored it would spin
  // on write errors or report them.
  auto r = run_process({"sh", "-c", "yes | head -n 1; echo ${PIPESTATUS:-done}"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "y\ndone\n");
  EXPECT_EQ(r.error_output, "");
}

TEST(Which, FindsAndRefuses) {
  auto sh = which("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ(sh->front(), '/');
  EXPECT_FALSE(which("kavio-no-such-program-xyz").has_value());
  EXPECT_EQ(which("/bin/sh"), "/bin/sh");
  // An empty PATH value finds nothing: neither the working folder nor a default path is searched.
  EXPECT_FALSE(which("sh", "").has_value());
}

TEST(CurrentEnvironment, MatchesGetenv) {
  ::setenv("KAVIO_TEST_VAR", "a=b", 1);
  auto env = current_environment();
  // The stored entry is "KAVIO_TEST_VAR=a=b", so it must be split at the first '=' only.
  EXPECT_EQ(env.at("KAVIO_TEST_VAR"), "a=b");
  ::unsetenv("KAVIO_TEST_VAR");
}

TEST(ProcessIdentity, NamesALiveProcessAndNoEndedOne) {
  const std::string self = own_process_identity();
  EXPECT_TRUE(process_identity_alive(self)) << self;
  EXPECT_EQ(std::count(self.begin(), self.end(), '/'), 2) << self;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child only sleeps until killed, which keeps it alive while its identity is taken and
  // checked.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string named = process_identity(child);
  ASSERT_FALSE(named.empty());
  EXPECT_TRUE(process_identity_alive(named));
  ::kill(child, SIGKILL);
  int st = 0;
  ::waitpid(child, &st, 0);
  EXPECT_FALSE(process_identity_alive(named)) << "ended and reaped";
  // Malformed text and a foreign boot id must both answer false, without an exception.
  for (const char* bad : {"", "garbage", "another-boot/1/1", "//", "x/y/z"}) EXPECT_FALSE(process_identity_alive(bad)) << bad;
  // The same pid with another start time is another process.
  const std::string other = self.substr(0, self.rfind('/') + 1) + "1";
  EXPECT_FALSE(process_identity_alive(other));
}

}  // namespace
}  // namespace kavio::util
