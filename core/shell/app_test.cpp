#include "shell/app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "window/fake_app.hpp"

namespace kavio::shell {
namespace {

using window::FakeApp;
using window::FakeWindow;

constexpr int PORT = 4567;
constexpr const char* TOKEN = "feedc0de";

// Tests the condition at once, then every 5 ms, and gives up with false after 20 s. Callers wrap
// it in ASSERT_TRUE so that a hang becomes a failed test.
bool wait_for(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One shell on the fake backend, its loop on a thread of its own.
struct Harness {
  FakeApp app;
  // Atomic because the test flips the flags while the shell's threads read them through the
  // callbacks in start().
  std::atomic<bool> up{false};
  std::atomic<bool> proves{true};
  // exits starts at -1, so the exit code 0 of a normal quit can be told from no quit at all.
  std::atomic<int> probes{0}, exits{-1};
  mutable std::mutex mu;
  std::vector<std::string> lines;
  std::unique_ptr<PresenceShell> shell;
  std::thread loop;

  void start(bool show = false, std::optional<std::string> token = std::nullopt) {
    PresenceDeps deps;
    deps.daemon_up = [this](int port, double) {
      EXPECT_EQ(port, PORT);
      ++probes;
      return up.load();
    };
    deps.proof_failure = [this](int, const std::string& token, double) -> std::optional<std::string> {
      EXPECT_EQ(token, TOKEN);
      if (proves) return std::nullopt;
      return std::string("the core gave no token proof");
    };
    deps.token = std::move(token);
    deps.log = [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
    deps.exit_now = [this](int code) { exits = code; };
    shell = std::make_unique<PresenceShell>(app, PORT, show, std::move(deps));
    loop = std::thread([this] { shell->run(); });
    // The window is created by run() on the loop thread; until it exists window() is null and the
    // tests could not use it.
    ASSERT_TRUE(wait_for([this] { return window() != nullptr; }));
  }
  ~Harness() {
    // The order matters: the exit request ends run(), the join waits for that, and only then may
    // the shell go, since it must outlive the loop. The joinable check covers a harness that was
    // never started.
    app.request_exit(0);
    if (loop.joinable()) loop.join();
    shell.reset();
  }
  FakeWindow* window() { return app.window("presence"); }
  int count(const std::string& line) const {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  bool has_line_starting(const std::string& prefix) const {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  // Returns a copy taken under the lock, so a test can walk it while the shell goes on logging.
  std::vector<std::string> log() const {
    std::lock_guard lock(mu);
    return lines;
  }
  // The start callback has run to its end (the hot key is its last step).
  bool started() const {
    // Either outcome of the hot key setup ends the start: a logged refusal or a listener that is
    // listening.
    return has_line_starting("shell: hot key disabled") || (app.hotkey() && app.hotkey()->listening());
  }
  // Waits until a toggle posted now has run on the loop.
  void settle() {
    std::atomic<bool> done{false};
    // The marker is queued behind the toggle, so once it has run the toggle has too; this relies
    // on the loop taking posted work in order.
    app.dispatch([&] { done = true; });
    ASSERT_TRUE(wait_for([&] { return done.load(); }));
  }
  void toggle() {
    shell->toggle_window();
    settle();
  }
};

const std::string FALLBACK_LINE = "daemon unreachable at :4567 — showing fallback";
const std::string LOADED_LINE = "shell: loaded Kavio's Window (:4567)";

TEST(PresenceShell, WindowPlacedTopRightHiddenAndAbove) {
  struct Case {
    std::pair<int, int> screen;
    bool show;
    // The window sits its width plus the margin from the right edge: 420 + 12 = 432, so x is 1008
    // on a 1440 screen. A 430 screen would give -2, which is held at 0. The y of 36 is the 24 bar
    // plus the 12 margin.
    int x;
  } cases[] = {{{1440, 900}, false, 1440 - 432}, {{430, 900}, true, 0}};
  for (const auto& c : cases) {
    Harness h;
    h.app.set_screen_size(c.screen);
    h.start(c.show);
    const auto& spec = h.window()->spec();
    EXPECT_EQ(spec.title, "Kavio");
    EXPECT_EQ(spec.width, 420);
    EXPECT_EQ(spec.height, 680);
    ASSERT_TRUE(spec.position);
    EXPECT_EQ(spec.position->first, c.x);
    EXPECT_EQ(spec.position->second, 36);
    EXPECT_TRUE(spec.keep_above);
    EXPECT_EQ(spec.hidden, !c.show);
    EXPECT_EQ(h.shell->visible(), c.show);
    ASSERT_TRUE(wait_for([&] { return h.started(); }));
    EXPECT_EQ(h.log().front(), "window created");
  }
}

TEST(PresenceShell, CoreDownTogglesLoadTheFallbackOnce) {
  Harness h;
  h.start();
  ASSERT_TRUE(wait_for([&] { return h.started(); }));
  // The fallback is already loaded by the start, before any toggle, and the reveals below must not
  // load it again.
  EXPECT_EQ(h.window()->html_loads().size(), 1u);
  h.toggle();
  EXPECT_TRUE(h.shell->visible());
  EXPECT_TRUE(h.window()->is_visible());
  h.toggle();
  EXPECT_FALSE(h.shell->visible());
  EXPECT_FALSE(h.window()->is_visible());
  h.toggle();
  EXPECT_EQ(h.window()->html_loads().size(), 1u);
  EXPECT_EQ(h.count(FALLBACK_LINE), 1);
  EXPECT_TRUE(h.window()->navigations().empty());
  EXPECT_NE(h.window()->html_loads()[0].find("waiting for :4567…"), std::string::npos);
  EXPECT_EQ(h.shell->loaded(), PresenceShell::Page::Fallback);
  // Each reveal probes; hiding does not.
  EXPECT_EQ(h.probes.load(), 3);
}

TEST(PresenceShell, CloseHidesAndTheNextToggleShowsWithoutReloading) {
  Harness h;
  h.up = true;
  h.start(true);
  ASSERT_TRUE(wait_for([&] { return h.started(); }));
  ASSERT_EQ(h.window()->navigations(), std::vector<std::string>{"http://127.0.0.1:4567/"});
  EXPECT_EQ(h.count(LOADED_LINE), 1);
  h.window()->fire_close_requested();
  EXPECT_FALSE(h.shell->visible());
  EXPECT_FALSE(h.window()->is_visible());
  EXPECT_FALSE(h.app.exit_requested().has_value()) << "closing never quits";
  h.toggle();
  EXPECT_TRUE(h.window()->is_visible());
  EXPECT_EQ(h.window()->navigations().size(), 1u);
  EXPECT_EQ(h.count(LOADED_LINE), 1);
}

TEST(PresenceShell, CoreStoppedIsNoticedAtTheNextRevealAndBackThroughThePage) {
  Harness h;
  h.up = true;
  h.start();
  ASSERT_TRUE(wait_for([&] { return h.started(); }));
  // The core's page was loaded at the start; the loss shows only when the next reveal probes again
  // and swaps in the fallback.
  h.up = false;
  h.toggle();
  EXPECT_EQ(h.window()->html_loads().size(), 1u);
  EXPECT_EQ(h.shell->loaded(), PresenceShell::Page::Fallback);
  // The fallback page's own poll moves the window to the core.
  h.up = true;
  // A load of another address must not count as reaching the core, so the page stays Fallback.
  h.window()->fire_page_load("about:blank", window::PageLoad::Started);
  EXPECT_EQ(h.shell->loaded(), PresenceShell::Page::Fallback);
  h.window()->fire_page_load("http://127.0.0.1:4567/", window::PageLoad::Started);
  EXPECT_EQ(h.shell->loaded(), PresenceShell::Page::Core);
  // One line from the start and one from the fallback's move. The navigation count below stays 1,
  // as the second move was the page's own and not the shell's.
  EXPECT_EQ(h.count(LOADED_LINE), 2);
  // The window is visible here, so the first toggle hides it and the second is a reveal with the
  // core up.
  h.toggle();
  h.toggle();
  EXPECT_EQ(h.window()->navigations().size(), 1u) << "the core's page is never reloaded";
}

TEST(PresenceShell, NoHotKeyListenerStillTogglesFromTheStatusItem) {
  Harness h;
  h.app.set_hotkey_unavailable("not an X11 session");
  h.start();
  ASSERT_TRUE(wait_for([&] { return h.started(); }));
  EXPECT_EQ(h.count("shell: hot key disabled — not an X11 session"), 1);
  ASSERT_TRUE(wait_for([&] { return h.count("status item created") == 1; }));
  h.app.click_tray("toggle");
  h.settle();
  EXPECT_TRUE(h.window()->is_visible());
  // A left click acts like the menu's toggle entry, while a right click only opens the menu and
  // leaves the visibility alone.
  h.app.click_tray_button(window::TrayClick::Left);
  h.settle();
  EXPECT_FALSE(h.window()->is_visible());
  h.app.click_tray_button(window::TrayClick::Right);
  h.settle();
  EXPECT_FALSE(h.window()->is_visible());
  EXPECT_EQ(h.app.tray_popups(), 1);
}

TEST(PresenceShell, StatusItemAndMenu) {
  Harness h;
  h.start();
  ASSERT_TRUE(wait_for([&] { return h.count("status item created") == 1; }));
  const auto& tray = h.app.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->title, "K");
  ASSERT_EQ(tray->items.size(), 4u);
  EXPECT_EQ(tray->items[0].label, "Open Kavio");
  EXPECT_EQ(tray->items[1].label, "Open in browser");
  EXPECT_TRUE(tray->items[2].separator);
  EXPECT_EQ(tray->items[3].label, "Quit");
  h.app.click_tray(tray->items[1].id);
  EXPECT_EQ(h.app.opened_urls(), std::vector<std::string>{"http://127.0.0.1:4567/"});
  h.app.click_tray(tray->items[3].id);
  // The replaced exit_now only stores the code, so the test process survives the Quit entry.
  EXPECT_EQ(h.exits.load(), 0);
  EXPECT_EQ(h.count("shell: quitting"), 1);

  Harness failing;
  failing.app.set_fail_tray(true);
  failing.start();
  ASSERT_TRUE(wait_for([&] { return failing.has_line_starting("shell: status item creation failed: "); }));
  ASSERT_TRUE(wait_for([&] { return failing.started(); }));
  failing.toggle();
  EXPECT_TRUE(failing.window()->is_visible()) << "the shell carries on without a status item";
}

TEST(PresenceShell, HotKeyTogglesAndAFailedGrabIsOneLine) {
  Harness h;
  h.start();
  ASSERT_TRUE(wait_for([&] { return h.started(); }));
  ASSERT_TRUE(h.app.hotkey()->press());
  // The press is handed to the loop from another thread, so the test waits for the effect instead
  // of calling settle().
  ASSERT_TRUE(wait_for([&] { return h.window()->is_visible(); }));
  ASSERT_TRUE(h.app.hotkey()->press());
  ASSERT_TRUE(wait_for([&] { return !h.window()->is_visible(); }));
  // The listener fails after it had started; that costs one line, and the status item must still
  // toggle.
  h.app.hotkey()->fail("grabbing Alt+Space failed: BadAccess");
  ASSERT_TRUE(wait_for([&] {
    return h.count("shell: hotkey unavailable — grabbing Alt+Space failed: BadAccess (status item still works)") == 1;
  }));
  h.app.click_tray("toggle");
  h.settle();
  EXPECT_TRUE(h.window()->is_visible());
}

TEST(PresenceShell, SignsInOnlyWithACoreThatProvesTheToken) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    bool proves;
    std::string url;
    std::string line;  // empty: none
  } cases[] = {
      {"proven", std::string(TOKEN), true, std::string("http://127.0.0.1:4567/auth?token=") + TOKEN, ""},
      {"no proof", std::string(TOKEN), false, "http://127.0.0.1:4567/",
       "shell: not signed in: the core gave no token proof"},
      {"no token", std::nullopt, true, "http://127.0.0.1:4567/", "shell: not signed in: KAVIO_CORE_TOKEN is not set"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.up = true;
    h.proves = c.proves;
    h.start(false, c.token);
    ASSERT_TRUE(wait_for([&] { return h.started(); })) << c.name;
    // Without a token or a proof the window still opens the core, but at its plain address, so the
    // token is not put in a URL.
    EXPECT_EQ(h.window()->navigations(), std::vector<std::string>{c.url}) << c.name;
    EXPECT_EQ(h.has_line_starting("shell: not signed in"), !c.line.empty()) << c.name;
    if (!c.line.empty()) {
      EXPECT_EQ(h.count(c.line), 1) << c.name;
    }
    // The token may appear in the navigation but in no log line, in the signed-in case as well.
    for (const auto& line : h.log()) EXPECT_EQ(line.find(TOKEN), std::string::npos) << c.name << ": " << line;
  }
}

TEST(PresenceShell, TheFallbackMovingToTheCoreSignsInOnce) {
  Harness h;
  h.start(true, std::string(TOKEN));
  ASSERT_TRUE(wait_for([&] { return h.started(); }));
  h.up = true;
  // The fallback's script knows only the plain address, so the shell has to follow this move with
  // a sign-in navigation of its own.
  h.window()->fire_page_load("http://127.0.0.1:4567/", window::PageLoad::Started);
  const std::string auth = std::string("http://127.0.0.1:4567/auth?token=") + TOKEN;
  ASSERT_TRUE(wait_for([&] { return h.window()->navigations() == std::vector<std::string>{auth}; }));
  // The sign-in address is on the core too; its load must not set off a second sign-in, nor may
  // the later reveal.
  h.window()->fire_page_load(auth, window::PageLoad::Started);
  h.toggle();
  h.toggle();
  EXPECT_EQ(h.window()->navigations().size(), 1u);
}

}  // namespace
}  // namespace kavio::shell
