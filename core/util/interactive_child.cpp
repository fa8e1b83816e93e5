/*
 * Starts a child on two pipes and sees to it that its process group ends with it. start() wraps
 * the pid and pipe ends; finish() closes the child's input and waits for its exit or the deadline,
 * and the destructor covers a child that was never finished. status_ is the shared marker: once it
 * is set, the pid may belong to another process, so neither of them signals it again.
 */
#include "util/interactive_child.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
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

// A child killed by SIGKILL (9) gives 137, the shell's convention.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::optional<InteractiveChild> InteractiveChild::start(const std::vector<std::string>& argv,
                                                        const std::map<std::string, std::string>& env,
                                                        Clock::time_point deadline) {
  ProcessOptions options;
  options.env = env;
  options.own_process_group = true;
  InteractivePipes pipes;
  if (!spawn_interactive(argv, options, pipes)) return std::nullopt;
  return InteractiveChild(pipes.pid, pipes.in, pipes.out, deadline);
}

InteractiveChild::InteractiveChild(InteractiveChild&& o) noexcept
    : pid_(o.pid_), in_(o.in_), out_(o.out_), deadline_(o.deadline_), status_(o.status_) {
  // The emptied source has no pid and no descriptors, so its destructor does nothing to the child
  // that has moved on.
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

// The negative pid addresses the whole group, which works because start() makes the child its
// leader. If the leader has already exited, the signal reaches only what remains, and waitpid
// still yields the leader's own exit code.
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
  // Woken by the exit itself where the kernel gives the child a descriptor;
  // otherwise looked at every 2 ms.
  int exit_fd = open_pidfd(pid_);
  for (;;) {
    // With WNOHANG, waitid also returns 0 when nothing has exited, so the zeroed si_pid tells the
    // two apart. WNOWAIT leaves the child unreaped for kill_and_reap().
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
    const auto now = Clock::now();
    // Checked after the exit, so a child that ended in time keeps its own code even if this loop
    // notices late.
    if (now >= deadline_) {
      kill_and_reap();
      break;
    }
    if (exit_fd >= 0) {
      // Rounded up, so a remaining 0.3 ms waits 1 ms and does not spin on a zero timeout. The cap
      // keeps the value within an int; a longer wait just goes round again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
      pollfd p{exit_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000))) < 0 && errno != EINTR) close_fd(exit_fd);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  close_fd(exit_fd);
  close_fd(out_);
  return *status_;
}

}  // namespace kavio::util
