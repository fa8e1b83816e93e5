// The shell's start-up, main window, tray menu and run events, written
// against the window framework seam so the same code runs on the GTK app
// and on the fake. Shell owns the CoreHandle (spawn mode) and the health
// watch thread; it must outlive App::run(). Handlers run on the event-loop
// thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "lib/health_watch.hpp"
#include "shell_log/shell_log.hpp"
#include "supervisor/supervisor.hpp"
#include "window/window.hpp"

namespace kavio::desktop {

inline constexpr const char* APP_VERSION = "0.1.5";
inline constexpr const char* APP_ID = "app.kavio.desktop";
inline constexpr const char* HIDDEN_EVENT_JS = "document.dispatchEvent(new Event('kavio-window-hidden'))";
inline constexpr const char* SHOWN_EVENT_JS = "document.dispatchEvent(new Event('kavio-window-shown'))";

enum class TrayAction { Show, TestNotification, CheckForUpdates, ToggleAutostart, Quit };

struct AutostartOps {
  std::function<std::optional<bool>()> is_enabled;
  std::function<bool()> enable;
  std::function<bool()> disable;
};

struct ShellDeps {
  std::optional<std::string> core_url_env;   // KAVIO_CORE_URL as read
  std::optional<std::string> data_folder;    // none: not available
  std::optional<std::string> resource_folder;
  Launcher launcher = launch;
  Probe probe;                               // defaults to core_is_compatible
  ShellClock* clock = nullptr;               // defaults to the system clocks
  AutostartOps autostart;
  bool log_to_stderr = true;
  // The interactive update check; empty when this build has no updater.
  std::function<void()> check_updates;
  // Starts the periodic update loop, once, at the end of setup.
  std::function<void()> start_updates;
};

class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Shell {
 public:
  Shell(window::App& app, ShellDeps deps);
  ~Shell();  // stops the health watch and the core
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  void setup();  // throws SetupError
  void on_run_event(window::RunEvent event);
  void show_main();
  void handle_tray_action(TrayAction action);
  // Stops the core this shell started (and its supervisor); nothing in
  // attach mode. Any thread; blocks up to about 2 s.
  void stop_core();

  bool spawn_mode() const { return static_cast<bool>(core_); }
  const std::string& core_url() const { return core_url_; }
  const std::string& entry_url() const { return entry_url_; }
  const ShellLog& log() const { return log_; }
  std::uint64_t pages() const { return pages_->load(); }

 private:
  void on_page_load(window::Window& w, const std::string& url, window::PageLoad kind);
  void on_close_requested(window::Window& w);
  void build_tray();

  window::App& app_;
  ShellDeps deps_;
  ShellClock* clock_;
  ShellLog log_;
  std::string core_url_, entry_url_;
  std::shared_ptr<PageCounter> pages_ = std::make_shared<PageCounter>(0);
  std::unique_ptr<CoreHandle> core_;
  std::jthread health_;
};

// The program: the GTK app, the real folders and XDG start at login.
int run();

}  // namespace kavio::desktop
