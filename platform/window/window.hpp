// The window framework seam: one app with webview windows, an app-local page
// scheme, a tray with its menu, an app menu, blocking dialogs, notifications
// and run events. Two backends: FakeApp (records calls, fires events; every
// logic test) and the GTK app (GTK3, WebKitGTK 4.1, Ayatana AppIndicator).
//
// Threads: everything runs on the event-loop thread except the calls marked
// "any thread" (navigate, dispatch, request_exit) and "worker thread"
// (message_dialog, which blocks its caller until the owner answers or the app
// quits, and must never be called on the event-loop thread). Quitting closes
// every open dialog; it never waits for one. The App owns its windows; a
// Window pointer stays valid until run() has returned.
//
// A page load that failed is never reported as finished. SIGTERM, SIGINT and
// SIGHUP are turned into request_exit(0), so the exit event always fires.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavio::window {

enum class PageLoad { Started, Finished };

struct WindowSpec {
  std::string label;
  std::string title;
  int width = 800, height = 600;          // inner size, logical pixels
  int min_width = 0, min_height = 0;
  std::string start_url;
  // Top-left corner in top-left-origin screen coordinates; none: the
  // toolkit places it.
  std::optional<std::pair<int, int>> position{};
  bool keep_above = false;
  bool hidden = false;                    // not shown until show()
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Any thread: hands the request to the event loop. False when that can no
  // longer be done (the loop has ended or the window is gone).
  virtual bool navigate(const std::string& url) = 0;
  // Any thread: shows a page given as text, with no address of its own.
  virtual bool load_html(const std::string& html) = 0;
  virtual bool eval_script(const std::string& script) = 0;
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual bool focus() = 0;
  virtual bool is_visible() const = 0;
};

struct WindowHandlers {
  std::function<void(Window&, const std::string& url, PageLoad)> on_page_load;
  // A close request; the window is never closed by the framework itself, the
  // handler decides (our shell hides it).
  std::function<void(Window&)> on_close_requested;
};

// What the app-local scheme serves for one path.
struct Asset {
  std::string mime_type;
  std::string body;
  std::string content_security_policy;  // empty: none
};
using AssetResolver = std::function<std::optional<Asset>(const std::string& path)>;

struct MenuItem {
  std::string id;
  std::string label;
  bool check = false;     // a check item
  bool checked = false;
  bool separator = false;  // a separator line; id and label unused
};

struct TraySpec {
  std::string id;
  // 8-bit RGBA pixels, row-major, width*height*4 bytes.
  std::vector<std::uint8_t> icon_rgba;
  int icon_width = 0, icon_height = 0;
  std::vector<MenuItem> items;
  // Text shown on the item; drawn as its icon when no icon is given.
  std::string title{};
};

using MenuHandler = std::function<void(const std::string& item_id)>;

enum class RunEvent { Ready, Exit, Reopen };

enum class TrayClick { Left, Right };

// A global hot key (Alt+Space) on a connection of its own.
class HotKeyListener {
 public:
  virtual ~HotKeyListener() = default;
  // Blocks the calling thread: grabs the key and calls on_press there for
  // each press until stop(). Returns the reason when the grab or the
  // connection fails, none once stopped.
  virtual std::optional<std::string> listen(std::function<void()> on_press) = 0;
  virtual void stop() = 0;  // any thread
};

struct DialogSpec {
  std::string title;
  std::string text;
  std::string confirm_label;   // empty: the default single button
  std::string cancel_label;    // empty: one button only
  std::string parent_label;    // attach to this window when it exists
};

class App {
 public:
  virtual ~App() = default;

  // The scheme of app-local pages, as in "<scheme>://localhost/<path>".
  virtual std::string local_scheme() const = 0;
  // Event-loop thread, before or after run() started.
  virtual void set_local_assets(AssetResolver resolver) = 0;
  virtual Window* create_window(const WindowSpec& spec, WindowHandlers handlers) = 0;
  virtual Window* find_window(const std::string& label) = 0;
  virtual bool set_tray(const TraySpec& spec, MenuHandler handler) = 0;
  virtual bool set_menu_item_checked(const std::string& item_id, bool checked) = 0;
  // Clicks on the tray item itself, told left from right. False where the
  // session offers only the item's menu: every click opens that menu then.
  virtual bool set_tray_clicks(std::function<void(TrayClick)> on_click) = 0;
  // Pops the tray's menu up; false when there is none or it opens itself.
  virtual bool popup_tray_menu() = 0;
  // Logical size of the main screen; none when unknown.
  virtual std::optional<std::pair<int, int>> screen_size() = 0;
  // None, with the reason, when this session offers no global hot key.
  virtual std::unique_ptr<HotKeyListener> hotkey_listener(std::string* why_not) = 0;
  virtual bool set_app_menu(const std::vector<MenuItem>& items, MenuHandler handler) = 0;
  virtual bool notify(const std::string& title, const std::string& body) = 0;

  // Worker thread: blocks until the owner answers; true for the confirm button,
  // false for the other one, a closed dialog or an app that quit. The dialog
  // is transient for, and modal to, the window labelled parent_label.
  virtual bool message_dialog(const DialogSpec& spec) = 0;

  // Any thread.
  virtual bool dispatch(std::function<void()> task) = 0;
  virtual void request_exit(int code) = 0;
  // Opens the URL in the owner's default browser, without waiting for it.
  virtual bool open_url(const std::string& url) = 0;

  // Runs the event loop: fires Ready once, then Reopen when the app is
  // started again, and Exit just before the loop ends. Returns the exit code.
  virtual int run(std::function<void(RunEvent)> on_event) = 0;
};

// The GTK backend; null with a reason when no display can be opened.
// single_instance: a second start reaches the first one (Reopen) and ends.
std::unique_ptr<App> make_gtk_app(const std::string& app_id, std::string* why_not, bool single_instance = true);

// Runs hook when the display connection is lost, just before the toolkit
// ends the process without unwinding (no exit event reaches the app then).
void set_display_lost_hook(std::function<void()> hook);

}  // namespace kavio::window
