#include "util/interactive_child.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "util/process.hpp"

namespace kavio::util {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::optional<InteractiveChild> InteractiveChild::start(const std::vector<std::string>& argv,
                                                        const std::map<std::string, std::string>& env,
                                                        Clock::time_point deadline) {
  if (argv.empty()) return std::nullopt;
  auto path = env.find("PATH");
  auto program = which(argv[0], path != env.end() && !path->second.empty() ? path->second : "/bin:/usr/bin");
  if (!program) return std::nullopt;

  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return std::nullopt;
  }
  // A larger pipe for the replies: a megabyte-sized answer then crosses in
  // a few reads instead of one per 64 KiB. Best effort: the default works.
  (void)::fcntl(from_child[0], F_SETPIPE_SZ, 1 << 20);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // dup2 clears close-on-exec on the target only; every other descriptor stays shut.
  int rc = null_fd < 0 ? EBADF : 0;
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, null_fd, 2);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> env_lines;
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_lines) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(argv.begin(), argv.end());
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, program->c_str(), &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (null_fd >= 0) ::close(null_fd);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return std::nullopt;
  }
  return InteractiveChild(pid, to_child[1], from_child[0], deadline);
}

InteractiveChild::InteractiveChild(InteractiveChild&& o) noexcept
    : pid_(o.pid_), in_(o.in_), out_(o.out_), deadline_(o.deadline_), status_(o.status_) {
  o.pid_ = -1;
  o.in_ = o.out_ = -1;
}

InteractiveChild::~InteractiveChild() {
  close_fds();
  if (pid_ > 0 && !status_) kill_and_reap();
}

void InteractiveChild::close_fds() {
  close_fd(in_);
  close_fd(out_);
}

int InteractiveChild::kill_and_reap() {
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  status_ = r == pid_ ? decode(status) : -1;
  return *status_;
}

int InteractiveChild::finish() {
  if (status_) return *status_;
  close_fd(in_);
  for (;;) {
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid_) {
      // Not yet reaped, so the group id cannot have been reused: whatever the
      // child left behind in its group ends with it.
      kill_and_reap();
      break;
    }
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      break;
    }
    if (Clock::now() >= deadline_) {
      kill_and_reap();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  close_fd(out_);
  return *status_;
}

}  // namespace kavio::util
