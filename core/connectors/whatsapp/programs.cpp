#include "connectors/whatsapp/programs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "intake/service_constants.hpp"
#include "util/environment.hpp"

extern char** environ;

namespace kavio::connectors::whatsapp {

namespace fs = std::filesystem;

namespace {

std::mutex g_program_mu;
std::optional<std::string> g_program_dir;

bool prog_not_shared_writable(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

fs::path prog_own_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

// The build tree an executable sits in: the nearest folder above it that
// holds CMakeCache.txt (a few levels at most).
std::optional<fs::path> prog_build_root(fs::path dir) {
  std::error_code ec;
  for (int i = 0; i < 4 && !dir.empty(); ++i) {
    if (fs::is_regular_file(dir / "CMakeCache.txt", ec)) return dir;
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

void prog_close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int prog_decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::optional<std::string> development_build_root() {
  const fs::path own = prog_own_dir();
  if (own.empty()) return std::nullopt;
  if (auto b = prog_build_root(own)) return b->string();
  return std::nullopt;
}

std::string source_root() {
#ifdef KAVIO_SOURCE_DIR
  return KAVIO_SOURCE_DIR;
#else
  return "";
#endif
}

void set_program_dir_for_testing(const std::optional<std::string>& dir) {
  std::lock_guard<std::mutex> lock(g_program_mu);
  g_program_dir = dir;
}

bool safe_program(const std::string& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  struct stat st{};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) return false;
  if (!prog_not_shared_writable(st)) return false;
  struct stat folder{};
  if (::stat(real.parent_path().c_str(), &folder) != 0 || !prog_not_shared_writable(folder)) return false;
  return true;
}

std::optional<std::string> find_program(const std::string& name) {
  std::vector<fs::path> candidates;
  {
    std::lock_guard<std::mutex> lock(g_program_mu);
    if (g_program_dir) candidates.push_back(fs::path(*g_program_dir) / name);
  }
  if (candidates.empty()) {
    const fs::path own = prog_own_dir();
    if (!own.empty()) {
      candidates.push_back(own / name);
      if (auto build = prog_build_root(own)) candidates.push_back(*build / "ops" / name / name);
    }
#ifdef KAVIO_SOURCE_DIR
    candidates.push_back(fs::path(KAVIO_SOURCE_DIR) / "ops" / name / name);
#endif
  }
  for (const auto& c : candidates) {
    // Only absolute places count: nothing is looked up from the working folder.
    if (!c.is_absolute()) continue;
    std::error_code ec;
    if (!fs::exists(c, ec)) continue;
    if (safe_program(c.string())) return c.string();
    return std::nullopt;   // present but unsafe: refused, not replaced by another copy
  }
  return std::nullopt;
}

bool loopback_only(const std::string& value) {
  std::string rest = value;
  if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  const auto end = rest.find_first_of("/?#");
  std::string host = rest.substr(0, end);
  if (auto at = host.rfind('@'); at != std::string::npos) return false;   // no credentials in an override
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(1, close - 1);
  } else if (auto colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::map<std::string, std::string> child_environment(const nlohmann::ordered_json* cfg) {
  std::map<std::string, std::string> env;
  for (const char* name : {"HOME", "PATH", "LANG", "TZ"}) {
    if (auto v = util::env_get(name)) env[name] = *v;
  }
  // The programs read and check the file themselves, at their start.
  try {
    const std::string file = cfg ? intake::service_constants::path_for(*cfg)
                                 : intake::service_constants::path_for(config::load_config());
    if (!file.empty()) env[tobrin::types::SERVICE_CONSTANTS_FILE_ENV] = file;
  } catch (const std::exception&) {
    // An unreadable configuration names no file: the programs then refuse to connect.
  }
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
    if (name.rfind("TOBRIN_TEST_", 0) == 0 && loopback_only(value)) env[name] = value;
  }
  // The test root key and media CA are no addresses: they go along only
  // beside a loopback test server, which the programs check again.
  if (env.count("TOBRIN_TEST_SERVER_URL")) {
    for (const char* name : {"TOBRIN_TEST_ROOT_KEY", "TOBRIN_TEST_MEDIA_CA"})
      if (auto v = util::env_get(name)) env[name] = *v;
  }
  return env;
}

std::string start_failure_kind(int error) {
  switch (error) {
    case ENOENT: return "missing file";
    case EACCES:
    case EPERM: return "permission refused";
    case ENOEXEC: return "not a program";
    case EMFILE:
    case ENFILE: return "too many open files";
    case EAGAIN:
    case ENOMEM: return "out of resources";
    default: return "start failed";
  }
}

std::unique_ptr<Child> Child::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                    const Options& options, int* error) {
  auto fail = [&](int e) -> std::unique_ptr<Child> {
    if (error) *error = e;
    return nullptr;
  };
  if (argv.empty()) return fail(EINVAL);
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  int null_in = -1, null_err = -1;
  auto cleanup = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &null_in, &null_err}) prog_close(*fd);
  };
  if (options.pipe_stdin) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(errno);
  } else if (!options.inherit_stdin) {
    null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in < 0) return fail(errno);
  }
  if (options.output != Output::Inherit) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      const int e = errno;
      cleanup();
      return fail(e);
    }
    if (options.output == Output::PipeOnly) {
      null_err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null_err < 0) {
        const int e = errno;
        cleanup();
        return fail(e);
      }
    }
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  int rc = 0;
  if (!options.inherit_stdin || options.pipe_stdin)
    rc = posix_spawn_file_actions_adddup2(&fa, options.pipe_stdin ? in_pipe[0] : null_in, 0);
  if (rc == 0 && options.output != Output::Inherit) {
    rc = posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, options.output == Output::PipeOnly ? null_err : out_pipe[1], 2);
  }
  // Nothing of ours beyond the three standard streams reaches the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, argv_copy[0].c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    cleanup();
    return fail(rc);
  }
  const int in = in_pipe[1], out = out_pipe[0];
  in_pipe[1] = -1;
  out_pipe[0] = -1;
  cleanup();
  return std::unique_ptr<Child>(new Child(pid, in, out));
}

Child::~Child() {
  stop(std::chrono::milliseconds(0));
  prog_close(in_);
  prog_close(out_);
}

void Child::close_input() {
  std::lock_guard<std::mutex> lock(mu_);
  prog_close(in_);
}

std::optional<int> Child::poll_locked() {
  if (status_) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = prog_decode(status);
  else if (r < 0) status_ = -1;   // not ours any more: count it as ended
  return status_;
}

bool Child::running() {
  std::lock_guard<std::mutex> lock(mu_);
  return !poll_locked();
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto s = poll_locked()) return s;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Child::stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (poll_locked()) return;
    if (grace.count() > 0) ::kill(pid_, SIGTERM);
  }
  if (grace.count() > 0 && wait_for(grace)) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (poll_locked()) return;
    ::kill(pid_, SIGKILL);
  }
  wait_for(std::chrono::seconds(5));
}

}  // namespace kavio::connectors::whatsapp
