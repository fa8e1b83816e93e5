// `serve` as the real program: a process of its own under a descriptor
// limit, stopped by a signal while its store is locked.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/testing.hpp"
#include "webserver/test_client.hpp"
#include "testing/peers/fake_tools.hpp"
#include "testing/peers/peer_process.hpp"
#include "testing/peers/smtp_sink.hpp"

#include <latch>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

namespace ws = kavio::webserver;
using Clock = std::chrono::steady_clock;
using ws::testing::Client;
using ws::testing::request;

namespace {

// The same value goes to the core as KAVIO_CORE_TOKEN, comes back from the tests as the
// kavio_session cookie, and must appear in the sign-in link file. Because it is fixed, requests
// can be signed in without reading a token from the output.
constexpr const char* TOKEN = "launch-token-of-the-test";

// Gives an empty string when KAVIO_BUILD_DIR is unset; several tests assert on that first, so the
// failure names the missing variable instead of showing up as a failed exec.
std::string core_program() {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  return build ? std::string(build) + "/core/kavio-core" : std::string();
}

// Another copy of the program, more arguments, more variables.
struct Launch {
  // Empty means the program of the build directory, so a test that needs just more variables
  // writes {"", {}, {...}}.
  std::string program;
  // Appended after `serve --port 0`.
  std::vector<std::string> args;
  // NAME=value entries, appended after the ones CoreProcess sets itself.
  std::vector<std::string> env;
};

// `kavio-core serve --port 0` in a temporary home, its standard output on a
// pipe; killed on destruction if still running.
class CoreProcess {
 public:
  // `nofile`: the soft and hard descriptor limits the process starts with.
  CoreProcess(const kavio::testing::TempDir& home, std::optional<rlimit> nofile, const Launch& launch = {}) {
    // This just names the path; nothing here creates the data directory. A test that places a
    // configuration has to make the directory and write the file before it constructs CoreProcess.
    db_ = (home / "data" / "quendo.db").string();
    const std::string program = launch.program.empty() ? core_program() : launch.program;
    // Port 0 lets the kernel pick a free port, so runs side by side do not collide; the price is
    // that the real port has to be read from the output, through port().
    std::vector<std::string> args = {program, "serve", "--port", "0"};
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    // This list is the whole environment of the child, because execve passes it in place of the
    // test runner's own. The database, configuration, keychain and home all point into the
    // temporary directory, so a test cannot reach a real profile.
    env_ = {
        "PATH=/usr/bin:/bin",
        "HOME=" + home.str(),
        "QUENDO_DB=" + db_,
        "QUENDO_CONFIG=" + (home / "data" / "config.yaml").string(),
        "KAVIO_KEYCHAIN=file",
        "KAVIO_KEYCHAIN_FILE=" + (home / "keychain.json").string(),
        std::string("KAVIO_CORE_TOKEN=") + TOKEN,
    };
    env_.insert(env_.end(), launch.env.begin(), launch.env.end());
    // Both arrays are built before the fork, since allocating memory in the child of a threaded
    // process may deadlock. They hold pointers into `args` and `env`, so neither vector may change
    // from here until execve.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = env_;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    // With O_CLOEXEC both pipe ends vanish from the child at exec. The dup2 copy on descriptor 1
    // does not inherit the flag, so standard output is the one way into the pipe that survives.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // The limit is set in the child, after the fork, so the test's own limit stays as it was, and
    // it carries over the exec. Exit status 126 means the limit was refused, 127 that the program
    // could not be started.
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (nofile && ::setrlimit(RLIMIT_NOFILE, &*nofile) != 0) ::_exit(126);
      ::dup2(out[1], 1);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end has just been closed; if it stayed open, reading would never reach
    // end of file after the core ended.
    out_ = out[0];
  }
  ~CoreProcess() {
    // A status means the child was already reaped, and its pid may then belong to some other
    // process, so no signal may be sent. Otherwise SIGKILL cannot be ignored and the blocking
    // waitpid leaves no zombie.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    ::close(out_);
  }
  // A copy would kill the same pid and close the same descriptor a second time.
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& db() const { return db_; }
  // The environment serve runs with, for other commands on the same profile.
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> out;
    // Splits at the first '=', so a value may contain more of them. If a Launch entry repeats a
    // name, the later one wins in this map.
    for (const auto& e : env_) out[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    return out;
  }
  // Standard output read so far, after reading what is waiting now.
  const std::string& output() {
    // Drains the pipe piece by piece until nothing is waiting. The poll has a zero time-out, so
    // this returns at once on a quiet pipe; at end of file poll reports the hang-up, read gives 0
    // and the loop ends.
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return buf_;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return buf_;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The port of the window line, or 0 when none came within the deadline.
  int port() { return kavio::testing::peers::window_port_from(out_, buf_); }

  // The exit status once the process ended within `limit`, else none.
  // The child's pidfd wakes the wait when it ends.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    // Opened only while the child is not yet reaped, since after that the pid could name another
    // process. A negative value here selects the polling fallback below.
    const int pidfd = status_ ? -1 : kavio::util::open_pidfd(pid_);
    while (!status_) {
      int st = 0;
      // Checked before the deadline, so even a limit of zero notices a child that has already
      // ended. WNOHANG keeps the call from blocking past the limit.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // This is the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS. Keeping
        // it makes later calls return at once and tells the destructor there is nothing left to
        // kill.
        status_ = st;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{pidfd, POLLIN, 0};
      // The cast above cuts fractions off: 12.7 ms left becomes 12, and the added millisecond
      // makes poll wait 13 instead of waking just short of the deadline. Without a pidfd the loop
      // sleeps in steps of at most 20 ms and asks waitpid again.
      if (pidfd >= 0) ::poll(&p, 1, static_cast<int>(left) + 1);
      else ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left, 20)));   // kernel without pidfds
    }
    if (pidfd >= 0) ::close(pidfd);
    return status_;
  }

  // The soft descriptor limit as the process has it now.
  std::string soft_nofile() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/limits");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Max open files", 0) != 0) continue;
      // "Max open files" is 14 characters long, so the rest of the line starts with the soft
      // limit, followed by the hard one. It stays a string because the kernel may write
      // "unlimited" there.
      std::istringstream words(line.substr(14));
      std::string soft;
      words >> soft;
      return soft;
    }
    // Reached when the file could not be read, for instance because the process is gone.
    return "";
  }

  // How many of the process's descriptors lead to `path`.
  int open_count(const std::string& path) const {
    int n = 0;
    const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
    std::error_code ec;
    // With the error code an unreadable directory gives an empty loop, so a process that has ended
    // counts as 0.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::error_code lec;
      // A descriptor closed between listing and reading yields an empty path and is not counted.
      // The comparison is exact: a side file such as quendo.db-wal does not count as quendo.db.
      if (std::filesystem::read_symlink(e.path(), lec) == path) ++n;
    }
    return n;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  // Everything read from the pipe so far; it only grows, so searches in output() also find earlier
  // lines.
  std::string buf_;
  std::string db_;
  std::vector<std::string> env_;
  // Empty until waitpid has reaped the child; both wait_exit and the destructor decide by it.
  std::optional<int> status_;
};

// A connected socket, or -1 when the connect did not complete in time.
int connect_within(int port, std::chrono::milliseconds limit) {
  // Non-blocking, so connect returns at once with EINPROGRESS and the poll below sets the time
  // limit. The returned descriptor stays non-blocking, and the caller has to close it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A socket becomes writable when the connect fails as well as when it succeeds; SO_ERROR tells
    // which. A refused connect thus passes the poll with err at ECONNREFUSED and ends as -1.
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// True when a connect is actively refused (nothing listens any more), not
// merely left unanswered.
bool connect_refused(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Having no socket proves nothing about the port, so the answer is false and the caller tries
  // again.
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved right away, because the later calls, close among them, may overwrite errno.
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      socklen_t len = sizeof err;
      // Cleared so that a poll that times out leaves 0, which reads as "not refused"; a finished
      // connect replaces it with its real result.
      err = 0;
      if (::poll(&p, 1, 1000) == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
  }
  ::close(fd);
  return err == ECONNREFUSED;
}

// The core gets 1,024 descriptors while 2,000 clients each leave a request half sent. It cannot
// hold them all open at once, yet a complete request that comes after them must still be answered.
TEST(ServeProcess, TheWindowAnswersWhileTwoThousandSlowConnectionsAreHeld) {
  ASSERT_FALSE(core_program().empty()) << "KAVIO_BUILD_DIR is not set";
  // This side holds every connection: it needs more than 2,000 descriptors.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // Two thousand sockets, plus room for the descriptors this process already has open.
  ASSERT_GE(own.rlim_max, 2200u) << "the hard descriptor limit is too low for this test";
  if (own.rlim_cur < 2200) {
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  kavio::testing::TempDir home;
  CoreProcess core(home, rlimit{1024, 1024});   // hard limit too: the core cannot raise it
  const int port = core.port();
  ASSERT_GT(port, 0);

  // Each sends the start of a head and then nothing.
  std::vector<int> slow;
  slow.reserve(2000);
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    const int fd = connect_within(port, std::chrono::seconds(5));
    if (fd < 0) {
      ++refused;
      continue;
    }
    // The blank line that ends a request head is missing, so the server has no complete request to
    // answer.
    const std::string part = "GET /api/product HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // The core may have dropped this connection already. MSG_NOSIGNAL turns that into an error
    // return instead of a SIGPIPE that would end the test program, and the result does not matter
    // here.
    [[maybe_unused]] auto n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  EXPECT_EQ(refused, 0);

  Client fresh(port);
  fresh.set_timeout(30);
  // Sent without the session cookie: the 200 expected below shows that this path answers callers
  // who are not signed in.
  fresh.send(request("GET", "/api/product", {"Host: 127.0.0.1"}));
  const auto r = fresh.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"product\": \"kavio-core\""), std::string::npos) << r.body;
  for (int fd : slow) ::close(fd);
}

TEST(ServeProcess, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  ASSERT_FALSE(core_program().empty()) << "KAVIO_BUILD_DIR is not set";
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // The child gets a hard limit it is allowed to have: with 1,048,576 here it is 4,096, with 1,000
  // it stays 1,000. It must lie above the soft 256, or a raise could not be seen.
  const rlim_t hard = std::min<rlim_t>(own.rlim_max, 4096);
  ASSERT_GT(hard, 256u);
  kavio::testing::TempDir home;
  CoreProcess core(home, rlimit{256, hard});
  ASSERT_GT(core.port(), 0);   // serving: the limit was set at the start
  EXPECT_EQ(core.soft_nofile(), std::to_string(hard));
}

TEST(ServeProcess, SigtermDoesNotWaitForARequestStuckOnTheStore) {
  ASSERT_FALSE(core_program().empty()) << "KAVIO_BUILD_DIR is not set";
  kavio::testing::TempDir home;
  CoreProcess core(home, std::nullopt);
  const int port = core.port();
  ASSERT_GT(port, 0);
  // The baseline for the loop below, which takes any count above 0 as the sign that the probe has
  // reached the store.
  EXPECT_EQ(core.open_count(core.db()), 0);   // nothing is pooled between requests

  // Another process's writer: the health probe's BEGIN IMMEDIATE now waits
  // out the store's 30 s busy time-out.
  auto holder = kavio::store::open_db(core.db());
  // The lock is held by the test process. Its own descriptors do not disturb open_count, which
  // looks at the core's entries under /proc.
  holder.begin_immediate();
  Client stuck(port);
  stuck.set_timeout(60);
  stuck.send(request("GET", "/api/health", {"Host: 127.0.0.1", std::string("Cookie: kavio_session=") + TOKEN}));
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (core.open_count(core.db()) == 0 && Clock::now() < until) ::usleep(10000);
  ASSERT_GT(core.open_count(core.db()), 0) << "the probe never reached the store";

  // Sent only after the probe was seen with the store open; an earlier signal could stop serve
  // before there was anything to be stuck on.
  ASSERT_EQ(::kill(core.pid(), SIGTERM), 0);
  // No longer accepting, well before the store would give up.
  bool refusing = false;
  for (const auto stop = Clock::now() + std::chrono::seconds(60); !refusing && Clock::now() < stop;) {
    refusing = connect_refused(port);
    if (!refusing) ::usleep(100000);
  }
  EXPECT_TRUE(refusing);
  // A serve that waited for the store would answer the probe once the busy
  // time-out ends; the unanswered probe below tells the two apart, not a clock.
  const auto status = core.wait_exit(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value()) << "serve did not end";
  // Separates an orderly return from a death by signal, where WEXITSTATUS would mean nothing.
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // The abandoned probe never answered.
  EXPECT_EQ(stuck.read_response().status, 0);
  // The lock is released last. Had it gone earlier, the probe could have finished normally and the
  // test would show nothing about a stuck request.
  holder.rollback();
}

TEST(ServeProcess, TheSignInLinkFileNamesThePortDoctorChecksAndGoesWithServe) {
  ASSERT_FALSE(core_program().empty()) << "KAVIO_BUILD_DIR is not set";
  kavio::testing::TempDir home;
  CoreProcess core(home, std::nullopt);
  const int port = core.port();
  ASSERT_GT(port, 0);
  const std::string link_file = (home / "data" / "window-link").string();
  const std::string link = "http://127.0.0.1:" + std::to_string(port) + "/auth?token=" + TOKEN + "\n";
  // The port line may arrive before this one, so the test waits for it. The result is dropped
  // because the check that follows looks again and prints the output if the line is missing.
  kavio::testing::peers::wait_until(
      [&] { return core.output().find("The current sign-in link is kept in " + link_file + "\n") != std::string::npos; },
      std::chrono::seconds(30));
  EXPECT_NE(core.output().find("The current sign-in link is kept in " + link_file + "\n"), std::string::npos)
      << core.output();
  EXPECT_EQ(kavio::util::read_file(link_file).value_or(""), link);
  struct stat st {};
  ASSERT_EQ(::stat(link_file.c_str(), &st), 0);
  // Readable and writable by the owner alone, since the link in the file contains the launch
  // token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // serve.port says nothing of this port: doctor must find it in the file.
  kavio::util::ProcessOptions o;
  // The same variables as serve, so doctor looks at the same temporary profile and not at that of
  // the user running the tests.
  o.env = core.env();
  o.timeout = std::chrono::seconds(120);
  const auto doctor = kavio::util::run_process({core_program(), "doctor"}, o);
  EXPECT_NE(doctor.output.find("Window: open http://127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos)
      << doctor.output;

  ASSERT_EQ(::kill(core.pid(), SIGTERM), 0);
  // The file is looked for only after the process has ended, as its removal is part of the
  // shutdown.
  const auto status = core.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "serve did not end";
  EXPECT_FALSE(std::filesystem::exists(link_file));
}

}  // namespace

namespace {

// A file under /proc, or "" when its process ended meanwhile (the read of a
// vanished process fails, and the stream library throws for it).
std::string proc_file(const std::filesystem::path& path) {
  try {
    std::ifstream in(path);
    // Read through iterators up to end of file: files under /proc report a size of 0, and the NUL
    // bytes that separate arguments and variables have to be kept.
    return std::string((std::istreambuf_iterator<char>(in)), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Each live child of `parent` whose first argument is `program`, with its arguments.
std::map<int, std::vector<std::string>> children_running(pid_t parent, const std::string& program) {
  std::map<int, std::vector<std::string>> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only the entries made up of digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = proc_file(e.path() / "stat");
    // The second field is the program name in brackets and may itself contain spaces and brackets,
    // so the last one counts. "42 (a) b) S 7" gives state S and parent 7; splitting at blanks from
    // the start would go wrong.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    // A zombie has ended and merely waits to be reaped, so it does not count as live.
    if (ppid != parent || state == "Z") continue;
    const std::string raw = proc_file(e.path() / "cmdline");
    std::vector<std::string> argv;
    // Arguments are separated by NUL: "prog\0-x\0" becomes {"prog", "-x"}. A last argument without
    // its NUL is taken up to the end of the text.
    for (std::size_t at = 0; at < raw.size();) {
      const auto end = raw.find('\0', at);
      argv.push_back(raw.substr(at, end - at));
      at = end == std::string::npos ? raw.size() : end + 1;
    }
    // A child that has forked but not yet reached exec still shows its parent's arguments, so it
    // is not listed until it really runs `program`. A process that ended meanwhile has an empty
    // list and is left out.
    if (!argv.empty() && argv[0] == program) out[std::stoi(name)] = argv;
  }
  return out;
}

// Entries are separated by NUL. An empty result may just mean that the process is gone, so a check
// that a name is absent needs another that something was read.
std::string environment_of(int pid) { return proc_file("/proc/" + std::to_string(pid) + "/environ"); }

}  // namespace

TEST(ServeProcess, WithJobsKeepsOneReaderOfAPairedStoreAndStopsItWhenSwitchedOff) {
  kavio::testing::TempDir home;
  // The core beside a stand-in bridge, as the build places the programs.
  const auto bin = home / "bin";
  std::filesystem::create_directories(bin);
  ::chmod(bin.c_str(), 0700);
  const auto core = bin / "kavio-core";
  std::filesystem::copy_file(core_program(), core);
  ::chmod(core.c_str(), 0700);
  kavio::testing::peers::FakeTool tarvel = kavio::testing::peers::fake_tarvel(bin);
  tarvel.script({{"heartbeat_ms", 100000}});
  const auto data = home / "data";
  std::filesystem::create_directories(data / "wa-session");
  {
    // The inner block closes this connection before serve starts, so the store is complete and not
    // held by the test.
    auto store = kavio::store::Db::open((data / "wa-session" / "session.db").string());
    store.exec("CREATE TABLE tobrin_device (jid TEXT PRIMARY KEY, registration_id BIGINT NOT NULL)");
    store.exec("INSERT INTO tobrin_device VALUES ('15550001111.0:1@x', 1)");
    store.commit();
  }
  kavio::testing::peers::write_file(data / "config.yaml", "messages:\n  whatsapp:\n    enabled: true\n");
  // The extra password is there to be looked for later: the core has it, its child must not.
  CoreProcess serve(home, std::nullopt, {core.string(), {"--with-jobs"}, {"QUENDO_IMAP_PW=imap-secret-of-the-test"}});
  const int port = serve.port();
  ASSERT_GT(port, 0) << serve.output();

  const std::string program = tarvel.path().string();
  std::map<int, std::vector<std::string>> kids;
  // Exactly one child: none means it has not started yet, two would be two readers on one store.
  ASSERT_TRUE(kavio::testing::peers::wait_until([&] {
    kids = children_running(serve.pid(), program);
    return kids.size() == 1;
  }, std::chrono::seconds(30))) << serve.output();
  const int first = kids.begin()->first;
  EXPECT_EQ(kids.begin()->second,
            (std::vector<std::string>{program, "-session", (data / "wa-session" / "session.db").string(), "-spool",
                                      (data / "spool" / "whatsapp").string()}));
  const std::string env = environment_of(first);
  // The two checks after this one would also pass on an empty string, so this one makes sure there
  // was an environment to search.
  EXPECT_NE(env.find("HOME="), std::string::npos) << "the child's environment was read";
  EXPECT_EQ(env.find("QUENDO_IMAP_PW"), std::string::npos);
  EXPECT_EQ(env.find("KAVIO_CORE_TOKEN"), std::string::npos);

  ::kill(first, SIGKILL);
  ASSERT_TRUE(kavio::testing::peers::wait_until([&] {
    kids = children_running(serve.pid(), program);
    // The pid must differ, since the old child may still be listed for a moment after the kill.
    return kids.size() == 1 && kids.begin()->first != first;
  }, std::chrono::seconds(30)));

  Client c(port);
  const std::string body = R"({"use": "off"})";
  c.send(request("POST", "/api/setup/whatsapp/session",
                 {"Host: 127.0.0.1:" + std::to_string(port), std::string("Cookie: kavio_session=") + TOKEN,
                  "Content-Type: application/json", "Content-Length: " + std::to_string(body.size())},
                 body));
  const auto r = c.read_response();
  // A failed request must stop the test here; otherwise the wait for the child to go would blame
  // the wrong step.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"enabled\": false"), std::string::npos) << r.body;
  EXPECT_TRUE(kavio::testing::peers::wait_until([&] { return children_running(serve.pid(), program).empty(); },
                                                std::chrono::seconds(30)));
}

TEST(ServeProcess, APairingChildTheCoreStartedEndsWithIt) {
  kavio::testing::TempDir home;
  const auto bin = home / "bin";
  std::filesystem::create_directories(bin);
  ::chmod(bin.c_str(), 0700);
  const auto core = bin / "kavio-core";
  std::filesystem::copy_file(core_program(), core);
  ::chmod(core.c_str(), 0700);
  kavio::testing::peers::FakeTool tarvel = kavio::testing::peers::fake_tarvel(bin);
  // The scripted pairing wait of 120,000 ms is far longer than the waits below, so the child does
  // not end in time by finishing its own wait.
  tarvel.script({{"qr", {"2@shutdown-pairing-code,aGVsbG8=,d29ybGQ="}}, {"pairing_wait_ms", 120000},
                 {"outlive_parent", true}});
  std::filesystem::create_directories(home / "data");
  CoreProcess serve(home, std::nullopt, {core.string(), {}, {}});
  const int port = serve.port();
  ASSERT_GT(port, 0) << serve.output();
  Client c(port);
  c.send(request("POST", "/api/setup/whatsapp/pair",
                 {"Host: 127.0.0.1:" + std::to_string(port), std::string("Cookie: kavio_session=") + TOKEN,
                  "Content-Length: 0"}));
  ASSERT_EQ(c.read_response().status, 200);
  std::map<int, std::vector<std::string>> kids;
  ASSERT_TRUE(kavio::testing::peers::wait_until([&] {
    kids = children_running(serve.pid(), tarvel.path().string());
    return kids.size() == 1;
  }));
  const int pairing_child = kids.begin()->first;
  ::kill(serve.pid(), SIGTERM);
  ASSERT_TRUE(serve.wait_exit(std::chrono::seconds(30)));
  // Signal 0 delivers nothing and only asks whether the pid exists. An unreaped zombie still
  // exists, so this waits until the child has ended and has been reaped too.
  EXPECT_TRUE(kavio::testing::peers::wait_until([&] { return ::kill(pairing_child, 0) != 0; }, std::chrono::seconds(10)));
  if (::kill(pairing_child, 0) == 0) ::kill(pairing_child, SIGKILL);
}

namespace {

// A stand-in helper bundle with its signing marker, named by the configuration.
std::string place_fake_helper(const kavio::testing::TempDir& home) {
  const auto macos = home / "Fake.app" / "Contents" / "MacOS";
  std::filesystem::create_directories(macos);
  const auto program = macos / "helper";
  std::filesystem::copy_file(std::filesystem::path(KAVIO_SOURCE_DIR) / "core/companion/testdata/fake_helper.py", program);
  ::chmod(program.c_str(), 0700);
  // The parent of MacOS is Contents, so the marker lies beside the program's directory. The
  // unnamed stream closes at the end of the statement, which puts the text on disk before serve
  // can look for it.
  std::ofstream(macos.parent_path() / "embedded.provisionprofile") << "signed";
  std::filesystem::create_directories(home / "data");
  std::ofstream(home / "data" / "config.yaml") << "companion:\n  helper_path: " << program.string() << "\n";
  // helpers_running compares this path with the children's second argument, so it has to be the
  // same spelling as in the configuration.
  return program.string();
}

// Live children of `parent` running the helper script.
std::vector<int> helpers_running(pid_t parent, const std::string& script) {
  std::vector<int> out;
  // A script runs as its interpreter: /proc shows /usr/bin/python3 as the first argument and the
  // script's path as the second. Matching the script as well keeps other Python children out.
  for (const auto& [pid, argv] : children_running(parent, "/usr/bin/python3"))
    if (argv.size() > 1 && argv[1] == script) out.push_back(pid);
  return out;
}

// NUL-separated NAME=value entries as a map.
std::map<std::string, std::string> environ_map(const std::string& raw) {
  std::map<std::string, std::string> out;
  for (std::size_t at = 0; at < raw.size();) {
    auto end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    const std::string entry = raw.substr(at, end - at);
    // Splits at the first '=' so values may contain more; an entry without one is skipped.
    if (const auto eq = entry.find('='); eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
    at = end + 1;
  }
  return out;
}

// ---- the owner's decisions on the outbox under races and crashes ----

struct Answer {
  int status = 0;
  // Holds the parser's discarded value when the answer was not JSON, so look at `status` before
  // using any field.
  nlohmann::ordered_json body;
};

// Each call opens a connection of its own and shares nothing, which is why many threads may call
// it at once. It blocks until the answer or the time-out; the kill test sends its first tap by
// hand because it must not wait.
Answer call(int port, const std::string& method, const std::string& target, const std::string& body = "") {
  Client c(port);
  c.set_timeout(120);
  std::vector<std::string> headers = {"Host: 127.0.0.1:" + std::to_string(port),
                                      std::string("Cookie: kavio_session=") + TOKEN};
  if (!body.empty()) {
    headers.push_back("Content-Type: application/json");
    headers.push_back("Content-Length: " + std::to_string(body.size()));
  }
  c.send(request(method, target, headers, body));
  const auto r = c.read_response();
  // With exceptions switched off, a body that is not JSON gives a discarded value instead of a
  // throw, which in a tap thread would end the whole program.
  return {r.status, nlohmann::ordered_json::parse(r.body, nullptr, false)};
}

// For id 7 an approval reads {"action_id": 7, "decision": "approve"}. A rejection adds the reason
// "mine", which the race test later looks for in the feedback table.
std::string decide_body(std::int64_t id, bool approve) {
  return R"({"action_id": )" + std::to_string(id) + (approve ? R"(, "decision": "approve"})"
                                                            : R"(, "decision": "reject", "reason": "mine"})");
}

// The mail settings of a profile whose outbox sends to the sink.
void mail_profile(const kavio::testing::TempDir& home, const kavio::testing::peers::SmtpSink& sink) {
  kavio::testing::peers::write_file(
      home / "data" / "config.yaml",
      "actions:\n  smtp:\n    host: 127.0.0.1\n    port: " + std::to_string(sink.port()) +
          "\n    username: sink-user\n    from_addr: owner@example.org\n    ca_file: " + sink.ca_file().string() +
          "\n");
}

// Writes straight into the store of the running serve, so call it after port() has succeeded, when
// the table exists. The subject must be unique within a test, because mails are matched to rows by
// it.
std::int64_t draft(const std::string& db, const std::string& subject) {
  auto con = kavio::store::open_db(db);
  con.exec("INSERT INTO action_outbox (created_at, updated_at, action_type, target, params, status, disposition,"
           " reason_codes, proposed_by) VALUES ('2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'email.send',"
           " 'bob@example.org', json_object('to', 'bob@example.org', 'subject', ?, 'body', 'b'), 'proposed',"
           " 'conversation_confirm', '[\"manual_email_draft\"]', 'user')",
           {subject});
  // Belongs to this connection, so inserts made elsewhere cannot change it.
  const auto id = con.last_insert_rowid();
  con.commit();
  return id;
}

// Opens the store anew for each look, so it sees what the core has committed by then. A missing
// row gives an empty string.
std::string status_of(const std::string& db, std::int64_t id) {
  auto con = kavio::store::open_db(db);
  return con.scalar_text("SELECT status FROM action_outbox WHERE id = ?", {id}).value_or("");
}

int sent_with(const kavio::testing::peers::SmtpSink& sink, const std::string& subject) {
  int n = 0;
  for (const auto& m : sink.messages())
    if (m.eml.find("\r\nSubject: " + subject + "\r\n") != std::string::npos) ++n;
  return n;
}

// For each draft three approvals and three rejections race. One tap must win with 200, the others
// must get 404, and the mail, the status and the feedback must all agree with the winner.
TEST(ServeProcess, SixTapsAtOnceOnEachOfEightDraftsHaveOneAnswer) {
  ASSERT_FALSE(core_program().empty()) << "KAVIO_BUILD_DIR is not set";
  kavio::testing::TempDir home;
  std::filesystem::create_directories(home / "data");
  kavio::testing::peers::SmtpSink sink;
  mail_profile(home, sink);
  CoreProcess core(home, std::nullopt, {"", {}, {"QUENDO_SMTP_PW=sink-password"}});
  const int port = core.port();
  ASSERT_GT(port, 0) << core.output();
  constexpr int ROWS = 8, TAPS = 6;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < ROWS; ++i) ids.push_back(draft(core.db(), "Race " + std::to_string(i)));

  // Sized in advance so that each thread writes its own element: no lock is needed and the vector
  // never moves.
  std::vector<Answer> answers(ROWS * TAPS);
  // Counts all 48 threads, so none sends before the last one has started.
  std::latch start(ROWS * TAPS);
  std::vector<std::thread> taps;
  for (int i = 0; i < ROWS * TAPS; ++i)
    taps.emplace_back([&, i] {
      // Within a row, taps 0 to 2 approve and 3 to 5 reject. Thread 13 is tap 1 of row 2, so it
      // approves; the checking loop below relies on the same order.
      const bool approve = i % TAPS < TAPS / 2;
      start.arrive_and_wait();
      answers[i] = call(port, "POST", "/api/agency/decide", decide_body(ids[i / TAPS], approve));
    });
  for (auto& t : taps) t.join();

  auto settled = [&] {
    for (auto id : ids) {
      const auto s = status_of(core.db(), id);
      // These are the states in which a row may still change. The winner's answer may come before
      // the mail is out, so results are compared only once no row is left in them.
      if (s == "approved" || s == "executing" || s == "proposed") return false;
    }
    return true;
  };
  ASSERT_TRUE(kavio::testing::peers::wait_until(settled, std::chrono::seconds(120)));
  auto con = kavio::store::open_db(core.db());
  int approvals = 0;
  for (int r = 0; r < ROWS; ++r) {
    int ok = 0, approve_won = 0;
    for (int t = 0; t < TAPS; ++t) {
      const auto& a = answers[r * TAPS + t];
      if (a.status == 200) {
        ++ok;
        approve_won = t < TAPS / 2;
        EXPECT_EQ(a.body["ok"], true);
      } else {
        EXPECT_EQ(a.status, 404) << a.body.dump();
        EXPECT_EQ(a.body, (nlohmann::ordered_json{{"error", "nothing is waiting under that number"}}));
      }
    }
    ASSERT_EQ(ok, 1) << "row " << r;
    approvals += approve_won;
    const std::string subject = "Race " + std::to_string(r);
    EXPECT_EQ(status_of(core.db(), ids[r]), approve_won ? "executed" : "rejected") << subject;
    EXPECT_EQ(sent_with(sink, subject), approve_won ? 1 : 0) << subject;
    // The reason text carries the row's id: for id 5 it is "action:5:mine". A row that was
    // approved must have none, although three rejections were tried on it.
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM feedback WHERE reason = ?",
                             {"action:" + std::to_string(ids[r]) + ":mine"}),
              std::optional<std::int64_t>(approve_won ? 0 : 1))
        << "a loser writes no feedback: " << subject;
  }
  // Counts without a filter, so feedback under any other reason would show too: with 5 approvals
  // exactly 3 rows are expected.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM feedback"), std::optional<std::int64_t>(ROWS - approvals));
  EXPECT_EQ(static_cast<int>(sink.messages().size()), approvals);
}

// Each trial kills serve at a random moment of an approval, starts it again
// and waits until the row is settled or in the owner's sight.
TEST(ServeProcess, AKillDuringAnApprovalLeavesNoRowOutOfSightAndUnsent) {
  ASSERT_FALSE(core_program().empty()) << "KAVIO_BUILD_DIR is not set";
  kavio::testing::TempDir home;
  std::filesystem::create_directories(home / "data");
  kavio::testing::peers::SmtpSink sink;
  mail_profile(home, sink);
  const Launch launch{"", {}, {"QUENDO_SMTP_PW=sink-password"}};
  // Seeded afresh for each run, so the kill falls on different points of the approval from run to
  // run.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(0, 250);
  constexpr int TRIALS = 6;
  std::map<std::string, int> outcomes;
  for (int trial = 0; trial < TRIALS; ++trial) {
    const std::string subject = "Road " + std::to_string(trial);
    std::int64_t id = 0;
    {
      CoreProcess core(home, std::nullopt, launch);
      const int port = core.port();
      ASSERT_GT(port, 0) << core.output();
      id = draft(core.db(), subject);
      // The request is sent but its answer is not read, because the kill has to land while the
      // approval may still be under way.
      Client tap(port);
      const std::string body = decide_body(id, true);
      tap.send(request("POST", "/api/agency/decide",
                       {"Host: 127.0.0.1:" + std::to_string(port), std::string("Cookie: kavio_session=") + TOKEN,
                        "Content-Type: application/json", "Content-Length: " + std::to_string(body.size())},
                       body));
      // The fault lands at a random point of the approval: this pause places it, nothing waits on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
      // SIGKILL allows no cleanup, so what the next serve finds is just what had reached the disk.
      ASSERT_EQ(::kill(core.pid(), SIGKILL), 0);
      ASSERT_TRUE(core.wait_exit(std::chrono::seconds(30)).has_value());
    }
    // Uses the same home, and so the same store. The first process was reaped before this line, so
    // two serves never share the profile.
    CoreProcess again(home, std::nullopt, launch);
    const int port = again.port();
    ASSERT_GT(port, 0) << again.output();
    // In sight: waiting, or among the recent with the interrupted code, or settled.
    std::string seen;
    auto in_sight = [&] {
      const auto page = call(port, "GET", "/api/agency");
      if (page.status != 200) return false;
      for (const auto& p : page.body["pending"])
        if (p["action_id"] == id) return (seen = "pending"), true;
      for (const auto& r : page.body["recent"])
        if (r["action_id"] == id) {
          // Without a code the stored status stands in, so `seen` ends up as "pending", a code or
          // a status; the later checks and the printed summary build on that.
          seen = r.contains("code") ? r["code"].get<std::string>() : status_of(again.db(), id);
          return true;
        }
      return false;
    };
    ASSERT_TRUE(kavio::testing::peers::wait_until(in_sight, std::chrono::seconds(60)))
        << subject << " is " << status_of(again.db(), id) << " and out of sight";
    const std::string status = status_of(again.db(), id);
    // The row keeps the status "executing" after the restart: it cannot be known whether the mail
    // left before the kill, and sending again might deliver it twice.
    if (seen == "interrupted_uncertain") {
      EXPECT_EQ(status, "executing") << subject;
    }
    if (status == "executed") {
      EXPECT_EQ(sent_with(sink, subject), 1) << subject;
    }
    // Holds for every outcome, also when the core died after handing over the mail and before
    // noting it.
    EXPECT_LE(sent_with(sink, subject), 1) << "no mail twice: " << subject;
    // A waiting row can still be decided; nothing else can be.
    const auto retap = call(port, "POST", "/api/agency/decide", decide_body(id, true));
    // A row seen as pending was never decided, so this tap approves it and gets 200. Any other row
    // is beyond deciding and gives 404.
    EXPECT_EQ(retap.status, seen == "pending" ? 200 : 404) << subject;
    ++outcomes[seen];
    ASSERT_EQ(::kill(again.pid(), SIGKILL), 0);
    ASSERT_TRUE(again.wait_exit(std::chrono::seconds(30)).has_value());
  }
  // After all trials every mail went at most once.
  std::map<std::string, int> per_subject;
  for (const auto& m : sink.messages()) {
    const auto at = m.eml.find("\r\nSubject: ");
    // "\r\nSubject: " is 11 characters long. The search for the line end starts at at + 2, past
    // the break before the header. With at = 100 and the line end at 117, the length is 117 - 100
    // - 11 = 6, as for "Road 3".
    ++per_subject[m.eml.substr(at + 11, m.eml.find("\r\n", at + 2) - at - 11)];
  }
  // Only subjects that arrived are in the map, so a mail that was never sent is no failure here,
  // but a second copy is.
  for (const auto& [subject, n] : per_subject) EXPECT_EQ(n, 1) << subject;
  std::string summary;
  for (const auto& [k, n] : outcomes) summary += k + "=" + std::to_string(n) + " ";
  // Printed because the mix of outcomes is random; it shows which cases a given run really met.
  std::cout << "kill trials: " << summary << std::endl;
}

}  // namespace

TEST(ServeProcess, ServeKeepsThePhoneHelperRunningWithFiveVariables) {
  kavio::testing::TempDir home;
  const std::string script = place_fake_helper(home);
  // LANG is expected to reach the helper, the API key is not; both are in the core's environment,
  // so the difference comes from the core.
  CoreProcess serve(home, std::nullopt, {"", {}, {"LANG=C.UTF-8", "OPENAI_API_KEY=sk-not-for-the-helper"}});
  const int port = serve.port();
  ASSERT_GT(port, 0) << serve.output();
  std::vector<int> kids;
  ASSERT_TRUE(kavio::testing::peers::wait_until([&] {
    kids = helpers_running(serve.pid(), script);
    // Also waits for a readable environment, because an empty read would make the comparison below
    // fail for no real reason.
    return kids.size() == 1 && !environment_of(kids[0]).empty();
  }, std::chrono::seconds(30)));
  const auto env = environ_map(environment_of(kids[0]));
  // Compares the whole map, so one variable too many fails just as one missing does. The port is
  // the one the kernel picked, not the 0 from the command line.
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"HOME", home.str()},
                                                     {"KAVIO_CORE_PORT", std::to_string(port)},
                                                     {"KAVIO_CORE_TOKEN", TOKEN},
                                                     {"LANG", "C.UTF-8"},
                                                     {"PATH", "/usr/bin:/bin"}}));
  const int first = kids[0];
  ::kill(first, SIGKILL);
  // Seen gone within five seconds, started again fifteen seconds later.
  EXPECT_TRUE(kavio::testing::peers::wait_until([&] {
    kids = helpers_running(serve.pid(), script);
    return kids.size() == 1 && kids[0] != first;
  }, std::chrono::seconds(25)));
  ::kill(serve.pid(), SIGTERM);
  ASSERT_TRUE(serve.wait_exit(std::chrono::seconds(30)));
  // Asked to end as serve stops: gone, or a zombie left to the reaper.
  const auto ended = [](int pid) {
    const std::string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    // An empty text means the process is gone. Otherwise the state letter stands two places after
    // the last bracket, and Z marks a zombie.
    return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
  };
  // `kids` now holds the restarted helper, as the wait above replaced the list.
  for (int pid : kids) {
    EXPECT_TRUE(kavio::testing::peers::wait_until([&] { return ended(pid); }, std::chrono::seconds(10)));
    if (!ended(pid)) ::kill(pid, SIGKILL);
  }
}

TEST(ServeProcess, OfflineServeStartsNoPhoneHelper) {
  kavio::testing::TempDir home;
  const std::string script = place_fake_helper(home);
  CoreProcess serve(home, std::nullopt, {"", {}, {"QUENDO_OFFLINE=1"}});
  const int port = serve.port();
  ASSERT_GT(port, 0) << serve.output();
  // The helper would have been started before the window serves; the status
  // shows it ready, so only the offline switch kept it back.
  Client c(port);
  c.send(request("GET", "/api/companion/status",
                 {"Host: 127.0.0.1:" + std::to_string(port), std::string("Cookie: kavio_session=") + TOKEN}));
  const auto r = c.read_response();
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"helper_ready\": true"), std::string::npos) << r.body;
  EXPECT_TRUE(helpers_running(serve.pid(), script).empty());
}
