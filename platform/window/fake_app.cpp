/*
 * Keeps windows, menus, dialogs and hot keys as plain in-memory records, guarded by one mutex per
 * object. Calls from the program append to the records, and the test reads them back as copies.
 * Events go the other way: a test control copies the stored handler under the lock, releases it
 * and calls the handler on the test's own thread. Work passed to dispatch() instead queues until
 * run() takes it on its thread, and request_exit() lets that loop end.
 */
#include "fake_app.hpp"

namespace kavio::window {

// current_url_ reads spec_, not the parameter, which has been moved from by then; this relies on
// spec_ being declared before current_url_. The start URL does not count as a navigation, so
// navigations() begins empty.
FakeWindow::FakeWindow(FakeApp& app, WindowSpec spec, WindowHandlers handlers)
    : app_(app), spec_(std::move(spec)), handlers_(std::move(handlers)), current_url_(spec_.start_url),
      visible_(!spec_.hidden) {}

// loop_gone() takes and releases the app's mutex before this window's own is locked, so the two
// are never held together here. A refused call leaves no record.
bool FakeWindow::navigate(const std::string& url) {
  if (app_.loop_gone()) return false;
  std::lock_guard lock(mu_);
  navigations_.push_back(url);
  current_url_ = url;
  return true;
}

bool FakeWindow::load_html(const std::string& html) {
  if (app_.loop_gone()) return false;
  std::lock_guard lock(mu_);
  html_loads_.push_back(html);
  // Loaded markup has no address of its own, so the earlier URL must not linger.
  current_url_ = "about:blank";
  return true;
}

std::vector<std::string> FakeWindow::html_loads() const {
  std::lock_guard lock(mu_);
  return html_loads_;
}

bool FakeWindow::eval_script(const std::string& script) {
  std::lock_guard lock(mu_);
  scripts_.push_back(script);
  // Scripts are recorded twice: alone for scripts(), and here in sequence with show, hide and
  // focus, so a test can check that "show" came before "eval:x".
  calls_.push_back("eval:" + script);
  return true;
}

bool FakeWindow::show() {
  std::lock_guard lock(mu_);
  visible_ = true;
  calls_.push_back("show");
  return true;
}

bool FakeWindow::hide() {
  std::lock_guard lock(mu_);
  visible_ = false;
  calls_.push_back("hide");
  return true;
}

bool FakeWindow::focus() {
  std::lock_guard lock(mu_);
  calls_.push_back("focus");
  return true;
}

bool FakeWindow::is_visible() const {
  std::lock_guard lock(mu_);
  return visible_;
}

std::vector<std::string> FakeWindow::navigations() const {
  std::lock_guard lock(mu_);
  return navigations_;
}
std::vector<std::string> FakeWindow::scripts() const {
  std::lock_guard lock(mu_);
  return scripts_;
}
std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
std::string FakeWindow::current_url() const {
  std::lock_guard lock(mu_);
  return current_url_;
}

// Runs the handler on the caller's thread with no lock held, so it may call back into this window.
// handlers_ is not changed after construction.
void FakeWindow::fire_page_load(const std::string& url, PageLoad kind) {
  if (handlers_.on_page_load) handlers_.on_page_load(*this, url, kind);
}

void FakeWindow::fire_close_requested() {
  if (handlers_.on_close_requested) handlers_.on_close_requested(*this);
}

void FakeApp::set_local_assets(AssetResolver resolver) { assets_ = std::move(resolver); }

Window* FakeApp::create_window(const WindowSpec& spec, WindowHandlers handlers) {
  std::lock_guard lock(mu_);
  // The vector holds owning pointers, so the returned address stays valid when later windows make
  // it grow.
  windows_.push_back(std::make_unique<FakeWindow>(*this, spec, std::move(handlers)));
  return windows_.back().get();
}

Window* FakeApp::find_window(const std::string& label) { return window(label); }

FakeWindow* FakeApp::window(const std::string& label) {
  std::lock_guard lock(mu_);
  // With duplicate labels the window created first wins.
  for (auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

std::optional<Asset> FakeApp::fetch_local(const std::string& path) const {
  if (!assets_) return std::nullopt;
  return assets_(path);
}

bool FakeApp::set_tray(const TraySpec& spec, MenuHandler handler) {
  if (fail_tray_) return false;
  std::lock_guard lock(mu_);
  tray_ = spec;
  tray_handler_ = std::move(handler);
  for (const auto& item : spec.items)
    if (item.check) marks_[item.id] = item.checked;
  return true;
}

bool FakeApp::set_menu_item_checked(const std::string& item_id, bool checked) {
  std::lock_guard lock(mu_);
  // find() rather than operator[], so an unknown id is reported as false and does not create a
  // mark.
  auto it = marks_.find(item_id);
  if (it == marks_.end()) return false;
  it->second = checked;
  return true;
}

std::map<std::string, bool> FakeApp::checked_marks() const {
  std::lock_guard lock(mu_);
  return marks_;
}

bool FakeApp::set_app_menu(const std::vector<MenuItem>& items, MenuHandler handler) {
  std::lock_guard lock(mu_);
  app_menu_ = items;
  app_menu_handler_ = std::move(handler);
  return true;
}

// The handler is copied out because it may call methods such as set_menu_item_checked(), which
// lock the same non-recursive mutex.
void FakeApp::click_tray(const std::string& id) {
  MenuHandler h;
  {
    std::lock_guard lock(mu_);
    h = tray_handler_;
  }
  if (h) h(id);
}

void FakeApp::click_app_menu(const std::string& id) {
  MenuHandler h;
  {
    std::lock_guard lock(mu_);
    h = app_menu_handler_;
  }
  if (h) h(id);
}

bool FakeApp::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(mu_);
  notifications_.emplace_back(title, body);
  return true;
}

std::vector<std::pair<std::string, std::string>> FakeApp::notifications() const {
  std::lock_guard lock(mu_);
  return notifications_;
}

bool FakeApp::message_dialog(const DialogSpec& spec) {
  std::function<bool(const DialogSpec&)> responder;
  {
    std::lock_guard lock(mu_);
    // Recorded before the responder runs, so another thread can see the dialog while its answer is
    // still pending. With no responder the answer is false.
    dialogs_.push_back(spec);
    responder = responder_;
  }
  return responder ? responder(spec) : false;
}

std::vector<DialogSpec> FakeApp::dialogs() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}

void FakeApp::set_dialog_responder(std::function<bool(const DialogSpec&)> responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

bool FakeApp::dispatch(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (loop_gone_) return false;
  tasks_.push_back(std::move(task));
  cv_.notify_all();
  return true;
}

void FakeApp::request_exit(int code) {
  std::lock_guard lock(mu_);
  // The first code wins: request_exit(2) followed by request_exit(0) makes run() return 2.
  if (!exit_code_) exit_code_ = code;
  cv_.notify_all();
}

std::optional<int> FakeApp::exit_requested() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

// Goes through the task queue, so the handler sees the event on the thread in run(), in order with
// other tasks.
void FakeApp::reopen() {
  dispatch([this] {
    if (on_event_) on_event_(RunEvent::Reopen);
  });
}

// Affects only later calls: tasks already queued stay, and a run() in progress does not stop.
void FakeApp::set_loop_gone(bool gone) {
  std::lock_guard lock(mu_);
  loop_gone_ = gone;
}

bool FakeApp::loop_gone() const {
  std::lock_guard lock(mu_);
  return loop_gone_;
}

// Tasks dispatched before run() wait in the queue until the Ready handler has returned.
int FakeApp::run(std::function<void(RunEvent)> on_event) {
  on_event_ = std::move(on_event);
  if (on_event_) on_event_(RunEvent::Ready);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !tasks_.empty() || exit_code_.has_value(); });
      // Breaks only on an empty queue, so work queued before an exit request still runs: two tasks
      // and then request_exit(3) run both tasks and return 3. Getting here with no tasks also
      // means exit_code_ is set, which the dereference at the end needs.
      if (tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Called unlocked, since a task may itself dispatch or request an exit.
    task();
  }
  if (on_event_) on_event_(RunEvent::Exit);
  std::lock_guard lock(mu_);
  loop_gone_ = true;
  return *exit_code_;
}

std::optional<std::string> FakeHotKeyListener::listen(std::function<void()> on_press) {
  std::unique_lock lock(mu_);
  if (failure_) return failure_;
  on_press_ = std::move(on_press);
  listening_ = true;
  cv_.notify_all();
  for (;;) {
    cv_.wait(lock, [&] { return stopped_ || !presses_.empty() || failure_.has_value(); });
    // Stopping or failing takes precedence over presses still queued, which are then not
    // delivered.
    if (stopped_ || failure_) break;
    presses_.pop_front();
    auto press = on_press_;
    // The callback runs unlocked so that it can call stop() or press(). listening_ stays true
    // meanwhile, so presses made during it are queued and delivered afterwards, one call each.
    lock.unlock();
    press();
    lock.lock();
  }
  listening_ = false;
  // If both were set while waiting, stop() wins and no failure is reported.
  return stopped_ ? std::nullopt : failure_;
}

void FakeHotKeyListener::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

void FakeHotKeyListener::fail(std::string reason) {
  std::lock_guard lock(mu_);
  failure_ = std::move(reason);
  cv_.notify_all();
}

// A true result means queued, not yet delivered; the callback runs later on the thread inside
// listen().
bool FakeHotKeyListener::press() {
  std::lock_guard lock(mu_);
  if (!listening_) return false;
  presses_.push_back(1);
  cv_.notify_all();
  return true;
}

bool FakeHotKeyListener::listening() const {
  std::lock_guard lock(mu_);
  return listening_;
}

bool FakeApp::set_tray_clicks(std::function<void(TrayClick)> on_click) {
  std::lock_guard lock(mu_);
  if (!tray_clicks_supported_) return false;
  tray_click_ = std::move(on_click);
  return true;
}

void FakeApp::set_tray_clicks_supported(bool supported) {
  std::lock_guard lock(mu_);
  tray_clicks_supported_ = supported;
}

void FakeApp::click_tray_button(TrayClick click) {
  std::function<void(TrayClick)> h;
  {
    std::lock_guard lock(mu_);
    h = tray_click_;
  }
  if (h) h(click);
}

bool FakeApp::popup_tray_menu() {
  std::lock_guard lock(mu_);
  // Needs an earlier successful set_tray(); refused popups are not counted.
  if (!tray_) return false;
  ++tray_popups_;
  return true;
}

int FakeApp::tray_popups() const {
  std::lock_guard lock(mu_);
  return tray_popups_;
}

std::optional<std::pair<int, int>> FakeApp::screen_size() {
  std::lock_guard lock(mu_);
  return screen_;
}

void FakeApp::set_screen_size(std::optional<std::pair<int, int>> size) {
  std::lock_guard lock(mu_);
  screen_ = size;
}

std::unique_ptr<HotKeyListener> FakeApp::hotkey_listener(std::string* why_not) {
  std::lock_guard lock(mu_);
  if (hotkey_unavailable_) {
    if (why_not) *why_not = *hotkey_unavailable_;
    return nullptr;
  }
  auto listener = std::make_unique<FakeHotKeyListener>();
  // The caller owns the listener and this is only a plain pointer, so use hotkey() only while the
  // caller keeps the listener alive.
  hotkey_ = listener.get();
  return listener;
}

void FakeApp::set_hotkey_unavailable(std::optional<std::string> reason) {
  std::lock_guard lock(mu_);
  hotkey_unavailable_ = std::move(reason);
}

FakeHotKeyListener* FakeApp::hotkey() const {
  std::lock_guard lock(mu_);
  return hotkey_;
}

bool FakeApp::open_url(const std::string& url) {
  std::lock_guard lock(mu_);
  opened_urls_.push_back(url);
  return true;
}

std::vector<std::string> FakeApp::opened_urls() const {
  std::lock_guard lock(mu_);
  return opened_urls_;
}

}  // namespace kavio::window
