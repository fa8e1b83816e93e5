// The shell's update machinery: the busy flag that lets one update run exist
// at a time, the interactive check (tray and app menu), the periodic loop
// (30 s after start, then every 21,600 s), the run itself (check, ask,
// download and verify, ask, stop the core, install, restart) and the helpers
// through which a run talks to the owner (dialogs titled "Kavio updates") and
// to shell.log.
//
// Updates owns the loop thread and the run and busy-message threads and joins
// them when destroyed, so it must be destroyed before the App and before
// whatever stop_core reaches. check() runs on the event-loop thread and never
// blocks; dialogs block only update threads. BUSY is claimed by one
// compare-and-swap and released when the run ends, on every path (a fault, or
// a run thread that could not start, included); only a restart keeps it, as
// the process is going away.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "updates/client.hpp"
#include "window/window.hpp"

namespace kavio::desktop {

class ShellClock;

inline constexpr const char* UPDATES_TITLE = "Kavio updates";
inline constexpr const char* BUSY_TEXT = "An update check or download is already in progress.";
inline constexpr const char* READY_TEXT =
    "The update is ready. Restart Kavio to install it. Your library and account connections will be kept.";
inline constexpr const char* FAILED_TEXT =
    "Kavio could not complete the update. Your installed copy has not changed. Check your connection and try Check "
    "for Updates again.";
inline constexpr std::chrono::seconds FIRST_CHECK_DELAY{30};
inline constexpr std::chrono::seconds CHECK_PERIOD{21600};

struct UpdatesDeps {
  window::App* app = nullptr;                 // required; outlives Updates
  std::optional<std::string> data_folder;     // shell.log lives in <data>/logs
  ShellClock* clock = nullptr;                // defaults to the system clocks
  std::string current_version;
  // Builds the run's client; throws (UpdateError) when it cannot.
  std::function<std::unique_ptr<UpdateClient>()> make_client;
  std::function<void()> stop_core;            // empty: attached to a foreign core
  // Ends the app and starts the installed copy.
  std::function<void()> restart;
  std::string download_host;                  // named in the install-failure message
  bool log_to_stderr = true;
  // Starts body on a thread of its own; false when no thread could be
  // started. Empty: Updates' own threads.
  std::function<bool(const char* name, std::function<void()> body)> spawn;
};

class Updates {
 public:
  explicit Updates(UpdatesDeps deps);
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // Starts the periodic loop; stops the shell with "failed to spawn thread"
  // when its thread cannot be started. Call once.
  void start_loop();
  // An interactive (tray, app menu) or background request.
  void check(bool interactive);
  bool busy() const { return busy_.load(); }

  // The run body, on the calling thread; the caller must have claimed BUSY.
  void run(bool interactive);
  // One periodic attempt: claim BUSY and start a background run, or skip.
  void periodic_attempt();
  // The periodic loop's body, until stop is requested.
  void loop(std::stop_token stop);

  window::DialogSpec dialog(const std::string& text) const;
  bool ask(const std::string& text, const std::string& action) const;
  void tell(const std::string& text) const;
  void log(const std::string& text) const;

 private:
  bool claim();
  bool spawn(const char* name, std::function<void()> body);
  void start_run(bool interactive);

  UpdatesDeps deps_;
  ShellClock* clock_;
  std::atomic<bool> busy_{false};

  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex workers_mu_;
  std::vector<Worker> workers_;
  std::jthread loop_;
};

}  // namespace kavio::desktop
