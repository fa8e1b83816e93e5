/*
 * Finds the companion helper program, decides whether it can be used, and keeps it running from a
 * dedicated thread. The factory at the end checks the conditions and builds a Helper, whose
 * constructor starts the supervising loop at once. That loop spawns the program, polls for its
 * exit, pauses and spawns again until a stop is requested. One mutex guards the stop flag, the pid
 * and the start count, and a condition variable cuts the waits short.
 */
#include "companion/helper.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_values.hpp"

namespace kavio::companion {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// A configured path is used as it stands; a missing section, or a missing or empty value, falls
// back to the default below exe_dir.
std::string helper_location(const ordered_json& cfg, const std::string& exe_dir) {
  std::string configured;
  if (cfg.is_object() && cfg.contains("companion"))
    configured = util::optional_text(cfg["companion"], "helper_path").value_or("");
  if (!configured.empty()) return configured;
  return (fs::path(exe_dir) / DEFAULT_HELPER).string();
}

bool helper_available(const ordered_json& cfg, const std::string& exe_dir) {
  // With the error_code overload, a path that cannot be examined counts as absent instead of
  // throwing.
  std::error_code ec;
  return fs::is_regular_file(helper_location(cfg, exe_dir), ec);
}

// Two parent steps lead from /x/K.app/Contents/MacOS/K to /x/K.app/Contents, so a configured path
// needs the same bundle layout to pass.
bool helper_ready(const ordered_json& cfg, const std::string& exe_dir) {
  if (!helper_available(cfg, exe_dir)) return false;
  // <bundle>/Contents/MacOS/<program>: the marker sits in Contents.
  const fs::path contents = fs::path(helper_location(cfg, exe_dir)).parent_path().parent_path();
  std::error_code ec;
  return fs::is_regular_file(contents / "embedded.provisionprofile", ec);
}

std::map<std::string, std::string> helper_environment(const HelperOptions& o) {
  std::map<std::string, std::string> env;
  // A variable the core itself lacks is left out, not passed as empty.
  for (const char* k : {"HOME", "PATH", "LANG"})
    if (auto it = o.environment.find(k); it != o.environment.end()) env[k] = it->second;
  env["KAVIO_CORE_TOKEN"] = o.token;
  env["KAVIO_CORE_PORT"] = std::to_string(o.port);
  return env;
}

Helper::Helper(HelperOptions options) : o_(std::move(options)) {
  // Started in the body, once the mutex, flag and condition variable that loop uses are
  // initialised.
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "kavio-companion");
    loop();
  });
}

Helper::~Helper() {
  terminate();
  // Joining is required, since destroying a joinable std::thread ends the process.
  if (thread_.joinable()) thread_.join();
}

void Helper::terminate() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_ = true;
  if (pid_) ::kill(*pid_, SIGTERM);
  cv_.notify_all();
}

std::optional<int> Helper::pid() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pid_;
}

int Helper::starts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return starts_;
}

// Returns true as soon as a stop is requested, even if that happened before the call, and false
// once the time has run out.
bool Helper::wait_stop(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [this] { return stop_; });
}

void Helper::loop() {
  const auto say = [this](const std::string& line) {
    if (o_.log) o_.log(line);
    else std::cerr << line << std::endl;
  };
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : helper_environment(o_)) env_text.push_back(k + "=" + v);
    // These pointers refer into env_text, so that vector must be complete first and stay unchanged
    // until the spawn; growing it could move the strings.
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = o_.path;
    // The program gets no arguments beyond its name; token and port travel in the environment.
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The core's threads block the signals its stop handler waits for; the
    // helper starts with none blocked and the default actions, so that the
    // terminate request reaches it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    int rc;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Checking the flag and spawning under one lock means terminate either prevents the start or
      // finds the pid to signal. posix_spawn reports failures as positive error numbers, which
      // leaves -1 free to mean stopped.
      rc = stop_ ? -1 : ::posix_spawn(&child, path.c_str(), &fa, &attr, argv, envp.data());
      if (rc == 0) {
        pid_ = child;
        ++starts_;
      }
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc == -1) return;
    if (rc != 0) {
      say(HELPER_START_FAILED);
    } else {
      for (;;) {
        int status = 0;
        // Exit is noticed at the next poll, so with the defaults a restart can come about 5 + 15 =
        // 20 seconds after the helper ended.
        if (::waitpid(child, &status, WNOHANG) == child) break;
        if (wait_stop(o_.poll)) {
          // Asked to end: the helper was signalled; reap it if it is gone.
          ::waitpid(child, &status, WNOHANG);
          return;
        }
      }
      // The lock ends with this block; wait_stop below takes the same non-recursive mutex.
      std::lock_guard<std::mutex> lock(mu_);
      pid_.reset();
    }
    if (wait_stop(o_.restart_wait)) return;
  }
}

std::unique_ptr<Helper> start_helper(const ordered_json& cfg, const std::optional<std::string>& token, int port,
                                     const std::string& exe_dir, const std::map<std::string, std::string>& environment) {
  const auto offline = environment.find("QUENDO_OFFLINE");
  // Exactly "1" disables the helper; "0" or "true" does not.
  if (offline != environment.end() && offline->second == "1") return nullptr;
  if (!token || token->empty() || !helper_ready(cfg, exe_dir)) return nullptr;
  HelperOptions o;
  o.path = helper_location(cfg, exe_dir);
  o.token = *token;
  o.port = port;
  o.environment = environment;
  return std::make_unique<Helper>(std::move(o));
}

}  // namespace kavio::companion
