// Supervision of the CloudKit connection helper: when the core runs under
// the desktop app (a launch token) and the signed helper is in place, a
// thread "kavio-companion" keeps the helper running, restarting it after it
// exits. The helper's environment is exactly HOME, PATH, LANG,
// KAVIO_CORE_TOKEN and KAVIO_CORE_PORT: it needs no more of the core's.
//
// Helper owns its thread; terminate() (or the destructor) stops the loop
// and asks a running helper to end without waiting for it. Safe to call
// terminate() from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

namespace kavio::companion {

inline constexpr const char* HELPER_START_FAILED = "Kavio phone connection could not start.";
inline constexpr const char* DEFAULT_HELPER = "KavioCloudKit.app/Contents/MacOS/KavioCloudKit";

// `companion.helper_path`, else the bundle beside the core's executable in `exe_dir`.
std::string helper_location(const nlohmann::ordered_json& cfg, const std::string& exe_dir);
// The helper file exists.
bool helper_available(const nlohmann::ordered_json& cfg, const std::string& exe_dir);
// It exists and its bundle holds Contents/embedded.provisionprofile.
bool helper_ready(const nlohmann::ordered_json& cfg, const std::string& exe_dir);

struct HelperOptions {
  std::string path;
  std::string token;
  int port = 0;
  // The core's environment, read for HOME, PATH and LANG only.
  std::map<std::string, std::string> environment;
  std::chrono::milliseconds poll{5000};
  std::chrono::milliseconds restart_wait{15000};
  std::function<void(const std::string&)> log;   // empty: standard error
};

// The five variables the helper is given.
std::map<std::string, std::string> helper_environment(const HelperOptions& o);

class Helper {
 public:
  explicit Helper(HelperOptions options);
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  void terminate();
  // Pid of the running helper, none between runs.
  std::optional<int> pid() const;
  int starts() const;

 private:
  void loop();
  bool wait_stop(std::chrono::milliseconds d);

  HelperOptions o_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::optional<int> pid_;
  int starts_ = 0;
  std::thread thread_;
};

// None when QUENDO_OFFLINE is "1", there is no token, or the helper is not
// ready; else a running Helper.
std::unique_ptr<Helper> start_helper(const nlohmann::ordered_json& cfg, const std::optional<std::string>& token,
                                     int port, const std::string& exe_dir,
                                     const std::map<std::string, std::string>& environment);

}  // namespace kavio::companion
