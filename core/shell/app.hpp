// The presence shell: one floating window on the core's page, a one-letter
// status item and a global hot key, written against the window framework
// seam (the GTK app in the loadable module, FakeApp in tests).
//
// Threads: the event loop's (status item, every toggle, page-load events),
// the start thread (first page load with a 1 s probe) and "shell-hotkey"
// (only posts toggles to the loop). Visibility changes only on the loop
// thread, under the lock. PresenceShell owns both threads and must outlive
// App::run(); its destructor stops and joins them.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "window/window.hpp"

namespace kavio::shell {

struct PresenceDeps {
  std::function<bool(int port, double timeout)> daemon_up;                 // default: shell::daemon_up
  std::function<std::optional<std::string>(int, const std::string&, double)> proof_failure;  // default: core_proof_failure
  std::optional<std::string> token;                                         // KAVIO_CORE_TOKEN
  std::function<void(const std::string&)> log;                              // one line; default: standard error
  std::function<void(int)> exit_now;                                        // default: flush and _exit
};

class PresenceShell {
 public:
  enum class Page { None, Core, Fallback };

  PresenceShell(window::App& app, int port, bool show, PresenceDeps deps = {});
  ~PresenceShell();
  PresenceShell(const PresenceShell&) = delete;
  PresenceShell& operator=(const PresenceShell&) = delete;

  // Places and creates the window, then runs the loop; its exit code.
  int run();
  void toggle_window();   // any thread
  void show_menu();       // any thread
  void open_in_browser();
  void quit();

  bool visible() const;
  Page loaded() const;
  window::Window* window() const { return window_; }
  std::string core_url() const;

 private:
  void on_start();
  void on_close();
  void on_page_load(const std::string& url, window::PageLoad kind);
  void setup_status_item();
  void load_or_fallback(double timeout);
  std::string entry_url(double timeout);
  void start_hotkey();
  void log(const std::string& line) const;

  window::App& app_;
  const int port_;
  const bool show_;
  PresenceDeps deps_;
  window::Window* window_ = nullptr;
  bool status_item_ = false;

  mutable std::mutex mu_;       // the visible flag
  bool visible_ = false;
  mutable std::mutex page_mu_;  // which page is loaded
  Page loaded_ = Page::None;

  std::unique_ptr<window::HotKeyListener> hotkey_;
  std::jthread start_thread_, hotkey_thread_, signin_thread_;
};

// Resolves nothing: runs the shell on the GTK app for the given port. One
// line and 1 when no display can be had.
int run_gtk(int port, bool show);

}  // namespace kavio::shell
