// FakeApp: the test double of the window framework. It records every call
// and lets a test fire the events the real framework would (page loads,
// close requests, menu clicks, a second launch). run() runs a small task
// loop on the calling thread. All recording methods are thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "window.hpp"

namespace kavio::window {

class FakeApp;

class FakeWindow final : public Window {
 public:
  FakeWindow(FakeApp& app, WindowSpec spec, WindowHandlers handlers);
  const std::string& label() const override { return spec_.label; }
  bool navigate(const std::string& url) override;
  bool load_html(const std::string& html) override;
  bool eval_script(const std::string& script) override;
  bool show() override;
  bool hide() override;
  bool focus() override;
  bool is_visible() const override;

  const WindowSpec& spec() const { return spec_; }
  std::vector<std::string> navigations() const;
  std::vector<std::string> html_loads() const;
  std::vector<std::string> scripts() const;
  // Ordered record of show/hide/focus/eval calls, e.g. "show", "eval:<js>".
  std::vector<std::string> calls() const;
  std::string current_url() const;
  void fire_page_load(const std::string& url, PageLoad kind);
  void fire_close_requested();

 private:
  FakeApp& app_;
  WindowSpec spec_;
  WindowHandlers handlers_;
  mutable std::mutex mu_;
  std::vector<std::string> navigations_, html_loads_, scripts_, calls_;
  std::string current_url_;
  bool visible_ = true;
};

// A hot-key listener whose presses and failure a test decides.
class FakeHotKeyListener final : public HotKeyListener {
 public:
  std::optional<std::string> listen(std::function<void()> on_press) override;
  void stop() override;
  void fail(std::string reason);   // listen() returns it
  bool press();                    // false while nobody listens
  bool listening() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> on_press_;
  std::deque<int> presses_;
  std::optional<std::string> failure_;
  bool stopped_ = false, listening_ = false;
};

class FakeApp final : public App {
 public:
  std::string local_scheme() const override { return "kavio-app"; }
  void set_local_assets(AssetResolver resolver) override;
  Window* create_window(const WindowSpec& spec, WindowHandlers handlers) override;
  Window* find_window(const std::string& label) override;
  bool set_tray(const TraySpec& spec, MenuHandler handler) override;
  bool set_menu_item_checked(const std::string& item_id, bool checked) override;
  bool set_app_menu(const std::vector<MenuItem>& items, MenuHandler handler) override;
  bool set_tray_clicks(std::function<void(TrayClick)> on_click) override;
  bool popup_tray_menu() override;
  std::optional<std::pair<int, int>> screen_size() override;
  std::unique_ptr<HotKeyListener> hotkey_listener(std::string* why_not) override;
  bool open_url(const std::string& url) override;
  bool notify(const std::string& title, const std::string& body) override;
  bool message_dialog(const DialogSpec& spec) override;
  bool dispatch(std::function<void()> task) override;
  void request_exit(int code) override;
  int run(std::function<void(RunEvent)> on_event) override;

  // Test controls.
  FakeWindow* window(const std::string& label);
  std::optional<Asset> fetch_local(const std::string& path) const;
  const std::optional<TraySpec>& tray() const { return tray_; }
  std::map<std::string, bool> checked_marks() const;
  const std::vector<MenuItem>& app_menu() const { return app_menu_; }
  void click_tray(const std::string& id);
  void click_app_menu(const std::string& id);
  std::vector<std::pair<std::string, std::string>> notifications() const;
  std::vector<DialogSpec> dialogs() const;
  // Decides each dialog's answer; runs on the asking thread and may block.
  void set_dialog_responder(std::function<bool(const DialogSpec&)> responder);
  void reopen();                       // a second launch
  void set_loop_gone(bool gone);       // navigation and dispatch then fail
  bool loop_gone() const;
  std::optional<int> exit_requested() const;
  void set_fail_tray(bool fail) { fail_tray_ = fail; }
  void click_tray_button(TrayClick click);
  void set_tray_clicks_supported(bool supported);
  int tray_popups() const;
  void set_screen_size(std::optional<std::pair<int, int>> size);
  // None: no listener, with this reason; else the listener handed out.
  void set_hotkey_unavailable(std::optional<std::string> reason);
  FakeHotKeyListener* hotkey() const;   // the last listener handed out
  std::vector<std::string> opened_urls() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  bool loop_gone_ = false;
  bool fail_tray_ = false;
  bool tray_clicks_supported_ = true;
  std::function<void(TrayClick)> tray_click_;
  int tray_popups_ = 0;
  std::optional<std::pair<int, int>> screen_{{1440, 900}};
  std::optional<std::string> hotkey_unavailable_;
  FakeHotKeyListener* hotkey_ = nullptr;
  std::vector<std::string> opened_urls_;
  AssetResolver assets_;
  std::vector<std::unique_ptr<FakeWindow>> windows_;
  std::optional<TraySpec> tray_;
  MenuHandler tray_handler_, app_menu_handler_;
  std::vector<MenuItem> app_menu_;
  std::map<std::string, bool> marks_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::vector<DialogSpec> dialogs_;
  std::function<bool(const DialogSpec&)> responder_;
  std::function<void(RunEvent)> on_event_;
};

}  // namespace kavio::window
