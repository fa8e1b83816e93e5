/*
 * Shows the daemon's local page in a small desktop window with a status item and a hot key, or a
 * fallback page while the daemon does not answer. The Ready event creates the window, and a start
 * thread then sets up the status item, loads the page and starts the hot key listener. Toggling is
 * dispatched to the event loop, whichever thread asks for it. mu_ guards visible_, and page_mu_
 * guards loaded_, the record of which page the window was last given.
 */
#include "shell/app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shell/config.hpp"
#include "shell/core.hpp"

namespace kavio::shell {
namespace {

constexpr const char* TRAY_ID = "kavio_presence";

// Linux limits a thread name to 15 characters; a longer one is refused, and that result is ignored
// here.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The token is hex in practice; anything else is escaped rather than trusted.
std::string query_escape(const std::string& s) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  // Unsigned matters: a byte above 127 held in a signed char would be negative and index outside
  // HEX. A slash, 0x2F, becomes %2F.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

}  // namespace

// Only hooks left empty get a default, so a test can replace any of them. The token has no
// default; without one the window opens the core unsigned.
PresenceShell::PresenceShell(window::App& app, int port, bool show, PresenceDeps deps)
    : app_(app), port_(port), show_(show), deps_(std::move(deps)) {
  if (!deps_.daemon_up) deps_.daemon_up = [](int p, double t) { return daemon_up(p, t); };
  if (!deps_.proof_failure)
    deps_.proof_failure = [](int p, const std::string& token, double t) { return core_proof_failure(p, token, t); };
  if (!deps_.log)
    deps_.log = [](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    };
  if (!deps_.exit_now)
    deps_.exit_now = [](int code) {
      // _exit runs no destructors and flushes no streams, so buffered output would be lost without
      // these calls.
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(code);
    };
}

PresenceShell::~PresenceShell() {
  // The start thread hands out the listener; only then can it be stopped.
  if (start_thread_.joinable()) start_thread_.join();
  // Stopped before the join, which would otherwise wait for a listener that is still running.
  if (hotkey_) hotkey_->stop();
  if (hotkey_thread_.joinable()) hotkey_thread_.join();
  if (signin_thread_.joinable()) signin_thread_.join();
}

void PresenceShell::log(const std::string& line) const { deps_.log(line); }

std::string PresenceShell::core_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

bool PresenceShell::visible() const {
  std::lock_guard lock(mu_);
  return visible_;
}

PresenceShell::Page PresenceShell::loaded() const {
  std::lock_guard lock(page_mu_);
  return loaded_;
}

int PresenceShell::run() {
  return app_.run([this](window::RunEvent event) {
    if (event != window::RunEvent::Ready) return;
    // Without a known screen size the geometry is given a screen just as wide as the window plus
    // its margin.
    auto screen = app_.screen_size().value_or(std::make_pair(WINDOW_WIDTH + WINDOW_MARGIN, WINDOW_HEIGHT));
    Point at = top_right_geometry(screen.first, screen.second, WINDOW_WIDTH, WINDOW_HEIGHT, WINDOW_MARGIN,
                                  MENUBAR_HEIGHT);
    window::WindowSpec spec;
    spec.label = "presence";
    spec.title = "Kavio";
    spec.width = WINDOW_WIDTH;
    spec.height = WINDOW_HEIGHT;
    spec.position = std::make_pair(at.x, at.y);
    spec.keep_above = true;
    spec.hidden = !show_;
    window_ = app_.create_window(
        spec, {[this](window::Window&, const std::string& url, window::PageLoad kind) { on_page_load(url, kind); },
               [this](window::Window&) { on_close(); }});
    if (!window_) {
      log("shell: the window could not be created");
      app_.request_exit(1);
      return;
    }
    log("window created");
    if (show_) {
      std::lock_guard lock(mu_);
      visible_ = true;
    }
    // The daemon probe can take as long as its timeout, so it runs off the event loop, which stays
    // free to handle the dispatched status item.
    start_thread_ = std::jthread([this] {
      name_thread("shell-start");
      on_start();
    });
  });
}

void PresenceShell::on_start() {
  if (!app_.dispatch([this] { setup_status_item(); }))
    log("shell: status item creation failed: the event loop has ended");
  load_or_fallback(1.0);
  start_hotkey();
}

void PresenceShell::setup_status_item() {
  window::TraySpec spec;
  spec.id = TRAY_ID;
  spec.title.assign(1, 'K');
  spec.items.resize(4);
  spec.items[0].id = "toggle";
  spec.items[0].label = "Open Kavio";
  spec.items[1].id = "browser";
  spec.items[1].label = "Open in browser";
  spec.items[2].separator = true;
  spec.items[3].id = "quit";
  spec.items[3].label = "Quit";
  bool made = app_.set_tray(spec, [this](const std::string& id) {
    if (id == "toggle") toggle_window();
    if (id == "browser") open_in_browser();
    if (id == "quit") quit();
  });
  if (!made) {
    log("shell: status item creation failed: the desktop refused the status item");
    return;
  }
  // Set only after the desktop accepted the item; show_menu() checks it before opening the menu.
  status_item_ = true;
  // Where the session offers only the menu, its first item toggles.
  app_.set_tray_clicks([this](window::TrayClick click) {
    if (click == window::TrayClick::Right)
      show_menu();
    else
      toggle_window();
  });
  log("status item created");
}

std::string PresenceShell::entry_url(double timeout) {
  if (!deps_.token || deps_.token->empty()) {
    log("shell: not signed in: KAVIO_CORE_TOKEN is not set");
    return core_url();
  }
  // The core must first prove it holds the same token. On failure the plain address is used, so
  // the token never appears in a link to an unproven listener.
  if (auto why = deps_.proof_failure(port_, *deps_.token, timeout)) {
    log("shell: not signed in: " + *why);
    return core_url();
  }
  log("shell: signing in to :" + std::to_string(port_));
  return core_url() + "auth?token=" + query_escape(*deps_.token);
}

void PresenceShell::load_or_fallback(double timeout) {
  // Probed without the lock because it may wait; loaded_ can change meanwhile, so each branch
  // checks it again before acting.
  const bool up = deps_.daemon_up(port_, timeout);
  {
    std::lock_guard lock(page_mu_);
    if (loaded_ == (up ? Page::Core : Page::Fallback)) return;
  }
  if (up) {
    const std::string url = entry_url(timeout);
    std::lock_guard lock(page_mu_);
    if (loaded_ == Page::Core) return;
    // Recorded before navigating, so on_page_load() finds Core already set and does not start a
    // second sign-in.
    loaded_ = Page::Core;
    window_->navigate(url);
    log("shell: loaded Kavio's Window (:" + std::to_string(port_) + ")");
  } else {
    std::lock_guard lock(page_mu_);
    if (loaded_ == Page::Fallback) return;
    log("daemon unreachable at :" + std::to_string(port_) + " — showing fallback");
    loaded_ = Page::Fallback;
    window_->load_html(fallback_html(port_));
  }
}

// The fallback page moves to the core by itself: from then on the core's
// page is what is loaded, and the core is asked to prove its token before
// the sign-in link goes to it.
void PresenceShell::on_page_load(const std::string& url, window::PageLoad kind) {
  // Started may still carry the old address for a page's own navigation;
  // whichever event first names the core counts.
  if (url.rfind(core_url(), 0) != 0) return;
  {
    std::lock_guard lock(page_mu_);
    if (loaded_ != Page::Fallback) return;
    loaded_ = Page::Core;
  }
  log("shell: loaded Kavio's Window (:" + std::to_string(port_) + ")");
  // Waits for an earlier sign-in to end, so at most one runs at a time.
  if (signin_thread_.joinable()) signin_thread_.join();
  signin_thread_ = std::jthread([this] {
    name_thread("shell-signin");
    const std::string url = entry_url(1.0);
    std::lock_guard lock(page_mu_);
    // A plain address means no sign-in was possible, and navigating would only reload the page.
    // The second check drops the link if the fallback has come back in the meantime.
    if (url != core_url() && loaded_ == Page::Core) window_->navigate(url);
  });
}

void PresenceShell::toggle_window() {
  app_.dispatch([this] {
    std::lock_guard lock(mu_);
    if (visible_) {
      window_->hide();
      visible_ = false;
    } else {
      // Checked on each showing, so a daemon that came up or went away while hidden swaps the
      // page. The wait is short because it holds up the event loop. This takes page_mu_ while mu_
      // is held; no code here may take them in the reverse order.
      load_or_fallback(0.3);
      window_->show();
      window_->focus();
      visible_ = true;
    }
  });
}

void PresenceShell::on_close() {
  // Closing only hides the window; the process goes on and the next toggle shows it again.
  window_->hide();
  std::lock_guard lock(mu_);
  visible_ = false;
}

void PresenceShell::show_menu() {
  app_.dispatch([this] {
    if (status_item_) app_.popup_tray_menu();
  });
}

void PresenceShell::open_in_browser() { app_.open_url(core_url()); }

void PresenceShell::quit() {
  log("shell: quitting");
  // With the default hook the process ends here, without running the destructor and its joins.
  deps_.exit_now(0);
}

void PresenceShell::start_hotkey() {
  std::string why;
  hotkey_ = app_.hotkey_listener(&why);
  if (!hotkey_) {
    log("shell: hot key disabled — " + why);
    return;
  }
  hotkey_thread_ = std::jthread([this] {
    name_thread("shell-hotkey");
    // Occupies this thread while listening and returns a text only on failure. The callback merely
    // dispatches, so the window work is done on the event loop.
    if (auto error = hotkey_->listen([this] { toggle_window(); }))
      log("shell: hotkey unavailable — " + *error + " (status item still works)");
  });
}

}  // namespace kavio::shell
