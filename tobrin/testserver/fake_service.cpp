/*
 * Runs the service program as a child process and talks to it through three channels: a pipe on
 * its standard input that keeps it running, files in its state folder that carry its output and
 * logs, and HTTP requests to its control port on loopback. The constructor returns only once the
 * child's output file has yielded the ports, the root and the READY line, so the other calls can
 * rely on them. Log readers load the whole file again on each call and keep no position between
 * calls.
 */
#include "tobrin/testserver/fake_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <cstdio>
#include <httplib.h>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tobrin::testserver {

namespace {

// A file that is missing or cannot be opened gives an empty string, so callers may poll for output
// before it exists.
std::string fs_slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

FakeService::FakeService(Options o) : opt_(std::move(o)) {
  std::filesystem::create_directories(opt_.dir);
  std::filesystem::permissions(opt_.dir, std::filesystem::perms::owner_all);
  const auto out = opt_.dir / "service.out", err = opt_.dir / "service.err";
  int in[2];
  // Close-on-exec keeps the write end out of the child; if the child held a copy, closing ours
  // would never give it end of input. The dup2 onto descriptor 0 yields a copy without that flag.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("fake service: pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args{opt_.program, "--dir", opt_.dir.string(), "--contacts", std::to_string(opt_.contacts),
                                "--refs", std::to_string(opt_.refs)};
  std::vector<char*> argv;
  // These pointers refer into the strings of args, which must stay unchanged until the spawn
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, opt_.program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  stdin_fd_ = in[1];
  if (rc != 0) {
    ::close(stdin_fd_);
    throw std::runtime_error("fake service: cannot start " + opt_.program);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    // Each pass parses the output from its beginning, so a line caught half written is read in
    // full on a later pass.
    std::istringstream lines(fs_slurp(out));
    std::string line;
    bool ready = false;
    while (std::getline(lines, line)) {
      if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
      if (line.rfind("CONTROL ", 0) == 0) control_port_ = std::atoi(line.c_str() + 8);
      if (line.rfind("ROOT ", 0) == 0) root_ = line.substr(5);
      if (line.rfind("MEDIA ", 0) == 0) std::sscanf(line.c_str() + 6, "%d %d", &media_ports_[0], &media_ports_[1]);
      if (line == "READY") ready = true;
    }
    if (ready && port_ > 0 && control_port_ > 0 && root_.size() == 64) return;
    int st = 0;
    const bool gone = ::waitpid(pid_, &st, WNOHANG) == pid_;
    if (gone || std::chrono::steady_clock::now() > deadline) {
      // This waitpid has already collected the child, so stop() must not wait for or signal that
      // pid again.
      if (gone) reaped_ = true;
      // A constructor that throws gets no destructor call, so the child is ended here.
      stop();
      throw std::runtime_error("fake service did not get ready: " + fs_slurp(err));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

FakeService::~FakeService() { stop(); }

// Closing the pipe comes first because end of input is what asks the child to exit. Later calls
// return none, as does a child ended by a signal.
std::optional<int> FakeService::stop() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ <= 0 || reaped_) return std::nullopt;
  int st = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      return WIFEXITED(st) ? std::optional<int>(WEXITSTATUS(st)) : std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &st, 0);
  reaped_ = true;
  return std::nullopt;
}

FakeService::Reply FakeService::get(const std::string& path) const {
  httplib::Client c("127.0.0.1", control_port_);
  c.set_read_timeout(std::chrono::seconds(30));
  auto r = c.Get(path);
  // Without a response the status stays 0, which no HTTP answer uses.
  return r ? Reply{r->status, r->body} : Reply{};
}

FakeService::Reply FakeService::post(const std::string& path, const std::string& body) const {
  httplib::Client c("127.0.0.1", control_port_);
  c.set_read_timeout(std::chrono::seconds(30));
  auto r = c.Post(path, body, "application/json");
  return r ? Reply{r->status, r->body} : Reply{};
}

std::vector<std::string> FakeService::log_lines() const {
  std::vector<std::string> out;
  std::istringstream lines(fs_slurp(opt_.dir / "nodes.log"));
  std::string line;
  while (std::getline(lines, line)) out.push_back(line);
  return out;
}

std::vector<std::string> FakeService::media_log_lines() const {
  std::vector<std::string> out;
  std::istringstream lines(fs_slurp(opt_.dir / "media.log"));
  std::string line;
  while (std::getline(lines, line)) out.push_back(line);
  return out;
}

// The parts may occur in any order within one line. The earliest match in the whole log wins, even
// one written before the call.
std::optional<std::string> FakeService::wait_log(const std::vector<std::string>& parts,
                                                 std::chrono::milliseconds d) const {
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    for (const auto& l : log_lines()) {
      bool all = true;
      for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
      if (all) return l;
    }
    // The deadline is checked after a scan, so a zero wait still reads the log once.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string FakeService::stderr_text() const { return fs_slurp(opt_.dir / "service.err"); }

}  // namespace tobrin::testserver
