#include "util/process.hpp"

#include "util/environment.hpp"
#include "util/fd.hpp"
#include "util/process_identity.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace kavio::util {

namespace {

using Clock = std::chrono::steady_clock;

// Search path used when the child's environment carries no PATH, as execvp does.
constexpr const char* DEFAULT_PATH = "/bin:/usr/bin";

struct Pipe {
  Fd read, write;
};

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return true;
}

void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> search_path(const std::string& program, const std::string& path_var) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (is_executable_file(program)) return program;
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path_var.size()) {
    std::size_t end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(start, end - start);
    // Empty entries (the current folder) are skipped on purpose: a program
    // name must never pick up whatever sits in the working folder.
    if (!dir.empty()) {
      std::string candidate = dir + (dir.back() == '/' ? "" : "/") + program;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Blocks SIGPIPE for this thread while we write to the child's stdin, and
// swallows a SIGPIPE raised here, so a child that stops reading never kills us.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

std::vector<std::string> env_strings(const ProcessOptions& options) {
  std::vector<std::string> out;
  if (options.env) {
    for (const auto& [k, v] : *options.env) out.push_back(k + "=" + v);
  } else if (&environment() != &process_environment()) {
    for (const auto& [k, v] : environment().all()) out.push_back(k + "=" + v);
  } else {
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  }
  return out;
}

std::string child_path_var(const ProcessOptions& options) {
  if (options.env) {
    auto it = options.env->find("PATH");
    return it != options.env->end() ? it->second : DEFAULT_PATH;
  }
  return env_get("PATH").value_or(DEFAULT_PATH);
}

// The child's status without reaping it: the pid (and its process group) stay
// ours until the final waitpid, so a later kill cannot hit a recycled pid.
bool child_exited(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// The child's exit code; with `usage`, its resources (its own waited-for
// children included).
int reap(pid_t pid, rusage* usage = nullptr) {
  int status = 0;
  pid_t r;
  do {
    r = ::wait4(pid, &status, 0, usage);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void signal_child(pid_t pid, bool group, int sig) {
  if (group) {
    if (::kill(-pid, sig) == 0) return;
  }
  ::kill(pid, sig);
}

struct Spawned {
  pid_t pid = -1;
  Fd stdin_w, stdout_r, stderr_r;
};

// Returns false when the program cannot be started. With discard_stderr the
// child's standard error goes to /dev/null instead of a pipe.
bool spawn(const std::vector<std::string>& argv, const ProcessOptions& options, Spawned& out,
           bool discard_stderr = false) {
  if (argv.empty()) return false;
  const auto program = search_path(argv[0], child_path_var(options));
  if (!program) return false;

  Fd stdin_src;  // the child's end of stdin
  Pipe in_pipe, out_pipe, err_pipe;
  switch (options.stdin_mode) {
    case StdinMode::Null:
      stdin_src = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      break;
    case StdinMode::File:
      stdin_src = Fd(::open(options.stdin_file.c_str(), O_RDONLY | O_CLOEXEC));
      break;
    case StdinMode::Text:
      if (!make_pipe(in_pipe)) return false;
      stdin_src = std::move(in_pipe.read);
      break;
  }
  if (!stdin_src) return false;
  Fd null_err;
  if (options.capture_output) {
    if (!make_pipe(out_pipe)) return false;
    if (discard_stderr) {
      null_err = Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      if (!null_err) return false;
    } else if (!options.merge_stderr && !make_pipe(err_pipe)) {
      return false;
    }
  }

  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) return false;
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return false;
  }
  // dup2 clears close-on-exec on the target; every other fd of ours stays shut.
  int rc = posix_spawn_file_actions_adddup2(&fa, stdin_src.get(), 0);
  if (rc == 0 && options.capture_output) {
    rc = posix_spawn_file_actions_adddup2(&fa, out_pipe.write.get(), 1);
    const int err_fd = discard_stderr ? null_err.get() : options.merge_stderr ? out_pipe.write.get() : err_pipe.write.get();
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  }
  // A dup2 onto itself clears close-on-exec (glibc 2.29 and later).
  for (int fd : options.pass_fds)
    if (rc == 0 && fd > 2) rc = posix_spawn_file_actions_adddup2(&fa, fd, fd);
  if (rc == 0 && options.cwd) rc = posix_spawn_file_actions_addchdir_np(&fa, options.cwd->c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  }
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // Children start with default dispositions for signals we may ignore here.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> env = env_strings(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(argv.begin(), argv.end());
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, program->c_str(), &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;

  out.pid = pid;
  out.stdin_w = std::move(in_pipe.write);
  out.stdout_r = std::move(out_pipe.read);
  out.stderr_r = std::move(err_pipe.read);
  return true;
}

// Reads what is there; false at end of file or on a hard error. With a
// cap, only the last cap bytes are kept (trimmed in batches).
bool drain(int fd, std::string& sink, std::size_t cap = 0, std::size_t* dropped = nullptr) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
      if (cap && sink.size() > 2 * cap + sizeof buf) {
        if (dropped) *dropped += sink.size() - cap;
        sink.erase(0, sink.size() - cap);
      }
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void supervise(Spawned& child, const ProcessOptions& options, ProcessResult& result);

ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  SigpipeGuard sigpipe_guard;
  Spawned child;
  if (!spawn(argv, options, child)) {
    result.exit_code = 127;
    return result;
  }
  const pid_t pid = child.pid;
  try {
    supervise(child, options, result);
    return result;
  } catch (...) {
    // Never leave a running child or a zombie behind.
    signal_child(pid, options.own_process_group, SIGKILL);
    reap(pid);
    throw;
  }
}

void supervise(Spawned& child, const ProcessOptions& options, ProcessResult& result) {
  const pid_t pid = child.pid;
  Fd pidfd(open_pidfd(pid));

  std::size_t written = 0;
  const std::string& input = options.stdin_text;
  if (child.stdin_w) {
    set_nonblocking(child.stdin_w.get());
    if (input.empty()) child.stdin_w.reset();
  }
  if (child.stdout_r) set_nonblocking(child.stdout_r.get());
  if (child.stderr_r) set_nonblocking(child.stderr_r.get());

  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = start + *options.timeout;
  std::optional<Clock::time_point> kill_at;       // after SIGTERM: when to SIGKILL
  std::optional<Clock::time_point> drain_until;   // after exit: last wait for stragglers
  bool exited = false;
  bool killed = false;

  for (;;) {
    if (!exited && child_exited(pid)) {
      exited = true;
      child.stdin_w.reset();
      // A grandchild may keep the pipes open; read what comes, but not forever.
      drain_until = Clock::now() + options.kill_grace;
    }
    const bool pipes_open = child.stdout_r || child.stderr_r;
    if (exited && (!pipes_open || killed)) break;

    auto now = Clock::now();
    if (deadline && !result.timed_out && now >= *deadline) {
      result.timed_out = true;
      signal_child(pid, options.own_process_group, SIGTERM);
      kill_at = now + options.kill_grace;
    }
    if (kill_at && !killed && now >= *kill_at) {
      signal_child(pid, options.own_process_group, SIGKILL);
      killed = true;
      if (exited) break;
    }
    if (exited && drain_until && now >= *drain_until) {
      if (options.own_process_group && result.timed_out && !killed) {
        signal_child(pid, true, SIGKILL);
        killed = true;
      }
      break;
    }

    // Next wake-up: the nearest pending deadline.
    std::optional<Clock::time_point> wake;
    auto consider = [&](const std::optional<Clock::time_point>& t) {
      if (t && (!wake || *t < *wake)) wake = t;
    };
    if (!result.timed_out) consider(deadline);
    if (!killed) consider(kill_at);
    if (exited) consider(drain_until);
    int timeout_ms = -1;
    if (wake) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*wake - now).count() + 1;
      timeout_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(ms, 60000)));
    }
    if (!pidfd && !exited) timeout_ms = timeout_ms < 0 ? 20 : std::min(timeout_ms, 20);

    pollfd fds[4];
    int n = 0;
    int i_in = -1, i_out = -1, i_err = -1, i_pid = -1;
    if (child.stdin_w) { fds[n] = {child.stdin_w.get(), POLLOUT, 0}; i_in = n++; }
    if (child.stdout_r) { fds[n] = {child.stdout_r.get(), POLLIN, 0}; i_out = n++; }
    if (child.stderr_r) { fds[n] = {child.stderr_r.get(), POLLIN, 0}; i_err = n++; }
    if (pidfd && !exited) { fds[n] = {pidfd.get(), POLLIN, 0}; i_pid = n++; }
    if (n == 0) {
      // Nothing to watch but the child itself and no pidfd: sleep a little.
      ::poll(nullptr, 0, timeout_ms < 0 ? 20 : timeout_ms);
      continue;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      // poll itself failed: stop the child rather than spin or hang.
      signal_child(pid, options.own_process_group, SIGKILL);
      killed = true;
      break;
    }
    if (i_in >= 0 && fds[i_in].revents) {
      if (fds[i_in].revents & (POLLERR | POLLHUP)) {
        child.stdin_w.reset();
      } else {
        ssize_t w = ::write(child.stdin_w.get(), input.data() + written, input.size() - written);
        if (w > 0) {
          written += static_cast<std::size_t>(w);
          if (written >= input.size()) child.stdin_w.reset();
        } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          child.stdin_w.reset();  // EPIPE: the child stopped reading
        }
      }
    }
    if (i_out >= 0 && fds[i_out].revents) {
      if (!drain(child.stdout_r.get(), result.output, options.max_output_bytes, &result.dropped_bytes)) child.stdout_r.reset();
    }
    if (i_err >= 0 && fds[i_err].revents) {
      if (!drain(child.stderr_r.get(), result.error_output, options.max_output_bytes, &result.dropped_bytes)) child.stderr_r.reset();
    }
    (void)i_pid;  // readiness only wakes us; child_exited() decides
    if (exited && drain_until && (i_out >= 0 || i_err >= 0)) {
      // Data still flowing after exit: keep the straggler window open.
      bool got = (i_out >= 0 && (fds[i_out].revents & POLLIN)) || (i_err >= 0 && (fds[i_err].revents & POLLIN));
      if (got) drain_until = Clock::now() + options.kill_grace;
    }
  }

  // Whatever already sits in the pipes still belongs to the output.
  if (child.stdout_r) drain(child.stdout_r.get(), result.output, options.max_output_bytes, &result.dropped_bytes);
  if (child.stderr_r) drain(child.stderr_r.get(), result.error_output, options.max_output_bytes, &result.dropped_bytes);
  const std::size_t cap = options.max_output_bytes;
  for (std::string* s : {&result.output, &result.error_output}) {
    if (cap && s->size() > cap) {
      result.dropped_bytes += s->size() - cap;
      s->erase(0, s->size() - cap);
    }
  }
  rusage usage{};
  int code = reap(pid, &usage);
  result.peak_rss_kib = code < 0 ? 0 : usage.ru_maxrss;
  if (result.timed_out) {
    result.exit_code = 124;
  } else {
    result.exit_code = code < 0 ? 127 : code;
  }
}

}  // namespace

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  try {
    return run(argv, options);
  } catch (...) {
    // Out of memory while building argv or reading output: report, never throw.
    ProcessResult r;
    r.exit_code = 127;
    return r;
  }
}

bool spawn_piped(const std::vector<std::string>& argv, const ProcessOptions& options, PipedChild& child) {
  if (options.stdin_mode == StdinMode::Text) return false;
  ProcessOptions opts = options;
  opts.capture_output = true;
  opts.merge_stderr = false;
  Spawned s;
  try {
    if (!spawn(argv, opts, s)) return false;
  } catch (...) {
    return false;
  }
  set_nonblocking(s.stdout_r.get());
  set_nonblocking(s.stderr_r.get());
  child.pid = s.pid;
  child.out = s.stdout_r.release();
  child.err = s.stderr_r.release();
  return true;
}

bool spawn_interactive(const std::vector<std::string>& argv, const ProcessOptions& options, InteractivePipes& child) {
  ProcessOptions opts = options;
  opts.stdin_mode = StdinMode::Text;
  opts.capture_output = true;
  opts.merge_stderr = false;
  Spawned s;
  try {
    if (!spawn(argv, opts, s, true)) return false;
  } catch (...) {
    return false;
  }
  // A larger pipe for the replies: a megabyte-sized answer then crosses in a
  // few reads instead of one per 64 KiB. Best effort: the default works.
  (void)::fcntl(s.stdout_r.get(), F_SETPIPE_SZ, 1 << 20);
  child.pid = s.pid;
  child.in = s.stdin_w.release();
  child.out = s.stdout_r.release();
  return true;
}

bool spawn_detached(const std::vector<std::string>& argv) {
  ProcessOptions opts;
  opts.capture_output = false;
  opts.own_process_group = true;
  Spawned s;
  try {
    return spawn(argv, opts, s);
  } catch (...) {
    return false;
  }
}

std::map<std::string, std::string> current_environment() { return environment().all(); }

std::optional<std::string> which(const std::string& program) {
  return search_path(program, env_get("PATH").value_or(DEFAULT_PATH));
}

std::optional<std::string> which(const std::string& program, const std::string& path_var) {
  return search_path(program, path_var);
}

void ignore_sigpipe() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace kavio::util

namespace kavio::util {

namespace {

std::string boot_id() {
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string line;
    std::getline(in, line);
    return line;
  }();
  return id;
}

}  // namespace

std::string process_identity(int pid) {
  if (pid <= 0) return "";
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: fields follow the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(stat.substr(close + 1));
  std::string state, field;
  fields >> state;   // field 3
  for (int i = 4; i < 22 && fields >> field;) ++i;
  std::string start;
  if (!(fields >> start) || state == "Z" || state == "X") return "";
  return boot_id() + "/" + std::to_string(pid) + "/" + start;
}

std::string own_process_identity() { return process_identity(static_cast<int>(::getpid())); }

bool process_identity_alive(const std::string& identity) {
  const auto first = identity.find('/');
  const auto second = first == std::string::npos ? std::string::npos : identity.find('/', first + 1);
  if (second == std::string::npos || identity.compare(0, first, boot_id()) != 0) return false;
  int pid = 0;
  const std::string digits = identity.substr(first + 1, second - first - 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  return process_identity(pid) == identity;
}

}  // namespace kavio::util
