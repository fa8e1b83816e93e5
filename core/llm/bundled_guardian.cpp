/*
 * Keeps a packaged model engine running in a guardian process. start() decides from the settings
 * and the bundle whether the engine is needed, picks a loopback port and spawns this same
 * executable, whose run() forks the engine, watches it and restarts it. In download mode start()
 * leaves the chosen model in selection.json before the spawn, and run() reads it to acquire the
 * model beside the engine. stop() ends the guardian, which ends the engine's process group on its
 * way out.
 */
#include "llm/bundled_guardian.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/bundled_local.hpp"
#include "llm/caretaker.hpp"
#include "llm/inference.hpp"
#include "llm/local_model_setup.hpp"
#include "llm/port_owner.hpp"
#include "config/profile_paths.hpp"
#include "util/environment.hpp"
#include "util/files.hpp"
#include "util/json_values.hpp"

extern char** environ;

namespace kavio::llm::bundled_local {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
namespace setup = local_model_setup;

namespace {

using Clock = std::chrono::steady_clock;

// Falls back to a shared empty object when cfg or the entry is not an object, so callers can
// search the result without checks. Otherwise the reference points into cfg and must not outlive
// it.
const ordered_json& section(const ordered_json& cfg, const char* key) {
  static const ordered_json empty = ordered_json::object();
  if (!cfg.is_object()) return empty;
  auto it = cfg.find(key);
  return it != cfg.end() && it->is_object() ? *it : empty;
}

// Null and "" count as unset, while a value of another type, such as a number, counts as set.
bool has_base_url(const ordered_json& s) {
  auto it = s.find("base_url");
  if (it == s.end() || it->is_null()) return false;
  return !it->is_string() || !it->get<std::string>().empty();
}

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Binding to port 0 lets the kernel choose a free port, which getsockname() reads back; 0 means
// failure. The socket is closed on return, so the port is only known to be free at that moment,
// which is why start() checks who listens there.
int pick_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string self_exe() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

// Waits for pid up to the deadline; true once it is reaped.
bool reap_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, for instance because it was reaped
    // earlier, so it counts as gone.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The pointers refer to the strings in v, so v must outlive the result and stay unchanged while it
// is in use. The closing null marks the end of the list for exec and spawn.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The handler does nothing but set this flag; the loops in run() read it between short sleeps.
std::atomic<bool> g_stop{false};
void on_stop_signal(int) { g_stop.store(true); }

// Only these of the guardian's variables reach the engine: never the core's
// token or a credential.
const char* const PASSED_ON[] = {"HOME", "PATH", "LANG", "LC_ALL", "TMPDIR", "USER"};

}  // namespace

std::optional<pid_t> start(ordered_json& cfg) {
  try {
    if (inference::remote(cfg) && !caretaker::is_enabled(cfg)) return std::nullopt;
    const auto offline = config::bundled_local::resources();
    if (!offline) return std::nullopt;
    const auto root = paths::root();
    // Written before anything else is decided, so a status from an earlier run does not linger;
    // download mode overwrites it below.
    if (root) setup::write_json(fs::path(*root) / "private-ai" / "status.json", {{"managed", false}});

    const ordered_json& chosen = caretaker::is_enabled(cfg) ? section(cfg, "caretaker") : section(cfg, "local_model");
    // A base_url in the chosen section names an endpoint of its own, so the packaged engine is not
    // started.
    if (has_base_url(chosen)) return std::nullopt;

    const ordered_json bundle = setup::read_json(fs::path(*offline) / "bundle.json");
    std::string fallback = util::text_of(bundle, "model");
    if (fallback.empty()) fallback = caretaker::RECOMMENDED;
    const std::string wanted = util::text_of(chosen, "name");
    const std::string default_model = wanted.empty() ? fallback : wanted;
    // The model must be the bundle's own or one of its choices. With model "a" and a single choice
    // "b", settings that name "c" start no guardian.
    bool known = default_model == util::text_of(bundle, "model");
    if (auto c = bundle.find("choices"); c != bundle.end() && c->is_array())
      for (const auto& choice : *c)
        if (util::text_of(choice, "model") == default_model) known = true;
    if (!known || !root) return std::nullopt;

    std::string served = default_model;
    if (util::text_of(bundle, "mode") == "download") {
      const fs::path dir = fs::path(*root) / "private-ai";
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms::owner_all);
      const fs::path models = dir / "models";
      const ordered_json hw = setup::hardware();
      std::optional<std::string> selected;
      // Only a bundle with a recommendation passes the model name on to choose(); otherwise it is
      // given no selection.
      if (!util::text_of(bundle, "recommended").empty()) selected = default_model;
      ordered_json choice;
      try {
        choice = setup::choose(bundle, hw, setup::free_bytes(dir), models, selected);
      } catch (const setup::Refusal& r) {
        setup::write_json(dir / "status.json", {{"managed", true}, {"state", "unsupported"}, {"detail", r.what()},
                                                {"architecture", hw["architecture"]},
                                                {"memory_bytes", hw["memory_bytes"]}});
        return std::nullopt;
      }
      // run() refuses download mode without a choice object in this file, so it must be on disk
      // before the guardian is spawned.
      setup::write_json(dir / "selection.json", {{"choice", choice}, {"hardware", hw}});
      setup::write_json(dir / "status.json",
                        {{"managed", true}, {"state", "starting"}, {"detail", "Starting private AI setup…"},
                         {"model", choice.value("model", ordered_json(""))},
                         {"download_bytes", choice.value("download_bytes", ordered_json(0))},
                         {"architecture", hw["architecture"]}, {"memory_bytes", hw["memory_bytes"]}});
      served = util::text_of(choice, "alias");
      std::error_code ec;
      // Removes the manifest an earlier run may have left under this alias; ec absorbs a failure,
      // so the start goes on.
      fs::remove(setup::manifest_path(models, served), ec);
    }

    const int port = pick_port();
    if (port <= 0) return std::nullopt;

    fs::create_directories(*root);
    const fs::path log = fs::path(*root) / "private-model.log";
    // The mode given here applies only when the file is created, so fchmod also tightens an
    // existing log. Close-on-exec drops this descriptor in the guardian, while the copies made on
    // 1 and 2 survive.
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) return std::nullopt;
    ::fchmod(log_fd, 0600);

    // The guardian compares this pid with its own getppid(), so a parent that dies before the
    // first comparison is noticed too.
    std::vector<std::string> argv = {self_exe(), "private-model-runtime", "--parent", std::to_string(::getpid()),
                                     "--port", std::to_string(port)};
    auto c_argv = c_strings(argv);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, log_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    // The signal mask and ignored signals are inherited through a spawn. Clearing both lets
    // SIGTERM reach the guardian whatever the serving process had blocked or ignored.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, c_argv[0], &fa, &attr, c_argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(log_fd);
    if (rc != 0) return std::nullopt;

    // The address is published only once the listener there is proven ours,
    // or while nothing listens yet (each request checks again).
    const auto until = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      if (const auto uid = port_owner::listener_uid(port)) {
        if (*uid != ::geteuid()) {
          log_line("quendo serve: the private model port is held by another user; the packaged engine is not used");
          stop(pid);
          return std::nullopt;
        }
        break;
      }
      if (Clock::now() >= until) break;
      // This poll also reaps the guardian if it has exited, so no stop() is needed on that path.
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return std::nullopt;   // the guardian gave up at once
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // NAME carries what the engine serves, which in download mode is the choice's alias; SOURCE
    // keeps the name from the settings or the bundle.
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    ::setenv("KAVIO_BUNDLED_MODEL_URL", url.c_str(), 1);
    ::setenv("KAVIO_BUNDLED_MODEL_NAME", served.c_str(), 1);
    ::setenv("KAVIO_BUNDLED_MODEL_SOURCE", default_model.c_str(), 1);
    config::bundled_local::apply_endpoint(cfg);
    return pid;
  } catch (const std::exception&) {
    log_line("quendo serve: private model guardian not started");
    return std::nullopt;
  }
}

void stop(pid_t guardian) {
  // kill() reads 0 as the caller's own process group and -1 as every process it may signal, so
  // such values must not get through.
  if (guardian <= 0) return;
  ::kill(guardian, SIGTERM);
  // The guardian needs this time, since run() may wait five seconds for the engine after SIGTERM
  // before it kills the group.
  if (reap_within(guardian, std::chrono::seconds(10))) return;
  ::kill(guardian, SIGKILL);
  reap_within(guardian, std::chrono::seconds(10));
}

// A failed fork and an engine that exits with 127 also return 1; other exits of the engine lead to
// a restart.
int run(long long parent, long long port) {
  const auto offline = config::bundled_local::resources();
  if (!offline || port < 1 || port > 65535) return 1;
  const ordered_json bundle = setup::read_json(fs::path(*offline) / "bundle.json");
  const auto root = paths::root();
  const bool download = util::text_of(bundle, "mode") == "download";
  ordered_json selection = ordered_json::object();
  if (root) selection = setup::read_json(fs::path(*root) / "private-ai" / "selection.json");
  if (download && (!root || !selection.contains("choice") || !selection["choice"].is_object())) return 1;

  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  // Unblocked only after the handlers are in place, so a signal already pending sets g_stop
  // instead of killing the guardian.
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGTERM);
  sigaddset(&unblock, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);

  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string models =
      download ? (fs::path(*root) / "private-ai" / "models").string() : (fs::path(*offline) / "models").string();
  std::vector<std::string> env;
  for (const char* name : PASSED_ON)
    if (auto v = util::env_get(name)) env.push_back(std::string(name) + "=" + *v);
  const std::pair<const char*, std::string> engine_vars[] = {
      {"OLLAMA_HOST", host},           {"OLLAMA_MODELS", models},      {"OLLAMA_NO_CLOUD", "1"},
      {"OLLAMA_NOPRUNE", "1"},         {"OLLAMA_NOHISTORY", "1"},      {"OLLAMA_DEBUG_LOG_REQUESTS", "0"},
      {"OLLAMA_CONTEXT_LENGTH", "8192"}, {"OLLAMA_NUM_PARALLEL", "1"}, {"OLLAMA_MAX_LOADED_MODELS", "1"}};
  for (const auto& [k, v] : engine_vars) env.push_back(std::string(k) + "=" + v);
  std::vector<std::string> argv = {(fs::path(*offline) / "engine" / "ollama").string(), "serve"};
  // Pointers are taken after the last push_back, since growing the vector could move the strings,
  // and before the fork, since the child must not allocate.
  auto c_env = c_strings(env);
  auto c_argv = c_strings(argv);
  const std::string base = "http://" + host;

  // Once the parent ends, the guardian is adopted by another process and getppid() changes, so
  // even a parent killed outright is noticed.
  while (!g_stop.load() && ::getppid() == static_cast<pid_t>(parent)) {
    const pid_t guardian = ::getpid();
    // The parent-death signal fires when the forking thread ends, so the fork must stay on the
    // thread that runs this loop.
    const pid_t engine = ::fork();
    if (engine < 0) return 1;
    if (engine == 0) {
      // Async-signal-safe calls only from here to exec.
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers only a guardian that ends after prctl(). If it ended between the
      // fork and that call, the parent pid no longer matches and the child leaves by itself.
      if (::getppid() != guardian) ::_exit(127);
      const int null_fd = ::open("/dev/null", O_RDONLY);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        // If descriptor 0 was closed, open() itself returns 0, and closing it would undo the
        // redirection.
        if (null_fd > 2) ::close(null_fd);
      }
      // exec keeps the signal mask and ignored signals, so both are reset for the engine.
      sigset_t empty;
      sigemptyset(&empty);
      ::sigprocmask(SIG_SETMASK, &empty, nullptr);
      ::signal(SIGTERM, SIG_DFL);
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGPIPE, SIG_DFL);
      ::execve(c_argv[0], c_argv.data(), c_env.data());
      ::_exit(127);
    }
    ::setpgid(engine, engine);   // also from here, so the group exists before any signal

    std::atomic<bool> acquisition_stop{false};
    std::thread acquisition;
    if (download) {
      const ordered_json choice = selection["choice"];
      const ordered_json hw = selection.value("hardware", ordered_json::object());
      const fs::path dir = fs::path(*root) / "private-ai";
      // The settings are captured by copy; only the stop flag is a reference to this iteration's
      // local, so the thread must be joined before the iteration ends.
      acquisition = std::thread([choice, hw, dir, base, &acquisition_stop] {
        ::pthread_setname_np(::pthread_self(), "kavio-acquire");
        // An exception leaving a thread's function would terminate the whole guardian and not just
        // the acquisition.
        try {
          setup::acquire(dir, choice, hw, base, acquisition_stop);
        } catch (...) {
        }
      });
    }

    bool engine_gone = false;
    int status = 0;
    while (!g_stop.load() && ::getppid() == static_cast<pid_t>(parent)) {
      const pid_t r = ::waitpid(engine, &status, WNOHANG);
      if (r == engine) {
        // The engine has been reaped here, so the cleanup must not wait for it again, and status
        // holds its real exit status.
        engine_gone = true;
        break;
      }
      // Ten naps of 100 ms make the engine and parent checks run about once a second, while a stop
      // signal is noticed within about a tenth of that.
      for (int i = 0; i < 10 && !g_stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // The flag is raised and the engine ended before the join, because acquire() was given both
    // the flag and the engine's address. The group is signalled even when the engine has exited,
    // to reach processes it may have left behind.
    acquisition_stop.store(true);
    ::kill(-engine, SIGTERM);   // a group already gone answers ESRCH, which is fine
    if (!engine_gone && !reap_within(engine, std::chrono::seconds(5))) {
      ::kill(-engine, SIGKILL);
      reap_within(engine, std::chrono::seconds(5));
    }
    if (acquisition.joinable()) acquisition.join();
    // 127 is the child's own exit code when execve() fails. Trying again would most likely fail
    // the same way, so the guardian gives up instead of looping.
    if (engine_gone && WIFEXITED(status) && WEXITSTATUS(status) == 127) {
      std::fprintf(stderr, "private-model-runtime: the engine could not be started\n");
      return 1;
    }

    // A pause of up to three seconds keeps an engine that crashes at once from being restarted in
    // a tight loop; a stop signal cuts it short.
    for (int i = 0; i < 30 && !g_stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

}  // namespace kavio::llm::bundled_local
