#include "supervisor/supervisor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "lib/shell_clock.hpp"
#include "shell_log/shell_log.hpp"

extern char** environ;

namespace kavio::desktop {
namespace {

// Paths become text as they are; the shell's own paths come from UTF-8
// environment values and folder names we build.
std::string parent_folder(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

class PosixCore final : public CoreProcess {
 public:
  explicit PosixCore(pid_t pid) : pid_(pid) {}
  ~PosixCore() override {
    if (!reaped_) terminate_tree();
  }
  State poll() override {
    if (reaped_) return State::Exited;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return State::Running;
    if (r == pid_) {
      // Reaped here; the group id stays ours to signal while members remain.
      exited_ = true;
      return State::Exited;
    }
    return State::Unknown;
  }
  void terminate_tree() override {
    if (reaped_) return;
    reaped_ = true;
    if (exited_) {
      // The leader is gone but its group may live on.
      terminate_group_only(pid_);
      return;
    }
    terminate_process_tree(pid_);
  }

  static void terminate_group_only(pid_t pgid) {
    ::kill(-pgid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::kill(-pgid, 0) != 0 && errno != EPERM) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (::kill(-pgid, 0) == 0 || errno == EPERM) ::kill(-pgid, SIGKILL);
  }

 private:
  pid_t pid_;
  bool exited_ = false;
  bool reaped_ = false;
};

}  // namespace

void panic(const char* message) {
  std::string text = std::string("kavio-desktop: ") + message + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
  std::abort();
}

void name_thread(const char* name) {
  char buf[16];
  std::strncpy(buf, name, 15);
  buf[15] = 0;
  ::pthread_setname_np(::pthread_self(), buf);
}

std::string find_core_program(const std::string& folder) {
  namespace fs = std::filesystem;
  const fs::path installed = fs::path(folder) / "kavio-core";
  const fs::path build_tree = (fs::path(folder) / ".." / "core" / "kavio-core").lexically_normal();
  for (const auto& candidate : {installed, build_tree}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return installed.string();
}

SpawnPlan spawn_plan(const std::string& program, const std::string& data_folder, std::uint16_t port,
                     const std::string& token) {
  SpawnPlan plan;
  plan.program = program;
  plan.args = {"serve", "--port", std::to_string(port), "--with-jobs"};
  plan.env = {{"QUENDO_DB", data_folder + "/quendo.db"},
              {"QUENDO_CONFIG", data_folder + "/config.yaml"},
              {"KAVIO_CORE_TOKEN", token},
              {UNBUFFERED_ENV, "1"}};
  plan.log_path = data_folder + "/logs/core.log";
  return plan;
}

std::string random_token() {
  unsigned char bytes[24];
  if (::getentropy(bytes, sizeof bytes) != 0) panic("OS randomness must be available");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::unique_ptr<CoreProcess> launch(const SpawnPlan& plan, std::string* error) {
  auto fail = [&](int e) -> std::unique_ptr<CoreProcess> {
    if (error) *error = std::strerror(e);
    return nullptr;
  };
  if (!ensure_private_folder(parent_folder(plan.log_path))) return fail(errno ? errno : EACCES);
  int log_fd = open_private_log(plan.log_path);
  if (log_fd < 0) return fail(errno);

  // Our environment with the plan's pairs set on top, in list order, and
  // our pid, so the core can tell at start whether its shell is still there.
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool replaced = name == SHELL_PID_ENV;
    for (const auto& [plan_name, value] : plan.env)
      if (name == plan_name) replaced = true;
    if (!replaced) env_text.emplace_back(kv);
  }
  for (const auto& [name, value] : plan.env) env_text.push_back(name + "=" + value);
  env_text.push_back(std::string(SHELL_PID_ENV) + "=" + std::to_string(::getpid()));
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{plan.program};
  argv_text.insert(argv_text.end(), plan.args.begin(), plan.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Everything the child needs is built before fork: between fork and exec
  // only async-signal-safe calls are made.
  sigset_t none;
  sigemptyset(&none);
  const pid_t shell = ::getpid();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(log_fd);
    return fail(e);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // A group of its own, and SIGTERM when the shell dies. The shell may have
    // died before prctl: then the parent is already someone else.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int e = ESRCH;
    if (::getppid() == shell) {
      int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null_fd >= 0 && ::dup2(null_fd, STDIN_FILENO) >= 0 && ::dup2(log_fd, STDOUT_FILENO) >= 0 &&
          ::dup2(log_fd, STDERR_FILENO) >= 0) {
        // dup2 onto itself keeps close-on-exec: the three must survive exec.
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::fcntl(fd, F_SETFD, 0);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(plan.program.c_str(), argv.data(), envp.data());
      }
      e = errno;
    }
    [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  int fork_errno = errno;
  ::close(report[1]);
  ::close(log_fd);
  if (pid < 0) {
    ::close(report[0]);
    return fail(fork_errno);
  }
  // The pipe closes on a successful exec; a failed one sends its errno.
  int child_errno = 0;
  ssize_t got;
  while ((got = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(child_errno ? child_errno : EIO);
  }
  return std::make_unique<PosixCore>(pid);
}

void terminate_process_tree(pid_t pid) {
  ::kill(-pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool leader_reaped = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!leader_reaped) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) leader_reaped = true;
    }
    if (::kill(-pid, 0) != 0 && errno != EPERM) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (::kill(-pid, 0) == 0 || errno == EPERM) ::kill(-pid, SIGKILL);
  if (!leader_reaped) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::chrono::seconds backoff_delay(std::uint32_t n) {
  std::uint32_t e = std::min<std::uint32_t>(n, 5);
  return std::chrono::seconds(std::min<std::uint32_t>(1u << e, 30));
}

void supervisor_loop(const SpawnPlan& plan, CoreSlot& slot, const Launcher& launcher, ShellClock& clock) {
  auto stopped = [&] { return slot.stop_requested.load(std::memory_order_acquire); };
  std::uint32_t n = 0;
  for (;;) {
    if (stopped()) return;
    auto t0 = clock.now();
    std::string error;
    auto child = launcher(plan, &error);
    if (!child) {
      std::string folder = parent_folder(plan.log_path);
      ensure_private_folder(folder);
      int fd = open_private_log(folder + "/spawn-error.log", /*truncate=*/true);
      if (fd >= 0) {
        std::string text = "could not start kavio-core: " + error + "\n";
        [[maybe_unused]] auto w = ::write(fd, text.data(), text.size());
        ::close(fd);
      }
      ++n;
    } else {
      {
        std::lock_guard lock(slot.mu);
        // A stop that came while the launch ran found the slot empty: the
        // child it produced is ours to end, so quitting leaves no core.
        if (slot.stop_requested.load(std::memory_order_seq_cst)) {
          child->terminate_tree();
          return;
        }
        slot.child = std::move(child);
      }
      for (;;) {
        clock.sleep_for(std::chrono::milliseconds(500), stopped);
        if (stopped()) return;
        std::lock_guard lock(slot.mu);
        if (!slot.child) break;
        if (slot.child->poll() == CoreProcess::State::Running) continue;
        auto ended = std::move(slot.child);
        ended->terminate_tree();
        break;
      }
      if (clock.now() - t0 >= std::chrono::seconds(60))
        n = 0;
      else
        ++n;
    }
    clock.sleep_for(backoff_delay(n), stopped);
  }
}

CoreHandle::CoreHandle(SpawnPlan plan, Launcher launcher, ShellClock& clock)
    : slot_(std::make_shared<CoreSlot>()) {
  try {
    thread_ = std::jthread([slot = slot_, plan = std::move(plan), launcher = std::move(launcher), &clock] {
      name_thread("kavio-supervise");
      supervisor_loop(plan, *slot, launcher, clock);
    });
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
}

CoreHandle::~CoreHandle() { stop(); }

void CoreHandle::stop() {
  slot_->stop_requested.store(true, std::memory_order_seq_cst);
  {
    std::lock_guard lock(slot_->mu);
    if (auto child = std::move(slot_->child)) child->terminate_tree();
  }
  std::lock_guard join(join_mu_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::unique_ptr<CoreHandle> supervise(SpawnPlan plan, Launcher launcher, ShellClock& clock) {
  return std::make_unique<CoreHandle>(std::move(plan), std::move(launcher), clock);
}

}  // namespace kavio::desktop
