// Smoke test of the GTK backend; needs a display (run under xvfb-run -a
// dbus-run-session). Without one it reports the reason and exits 77, which
// CTest counts as skipped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "window/window.hpp"

namespace kavio::window {
namespace {

// Ends a test's loop through SIGTERM if it has not ended by the deadline;
// leaving the scope cancels it, so it never reaches a later test.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) ::kill(::getpid(), SIGTERM);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The web view of the toplevel window with that title (main thread only).
WebKitWebView* view_of(const std::string& title) {
  WebKitWebView* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !found; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (t && title == t && child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(all);
  return found;
}

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(GtkApp, PagesScriptsVisibilityFailedLoadsAndSignalExit) {
  std::string why;
  auto app = make_gtk_app("app.kavio.desktop.smoketest", &why);
  ASSERT_TRUE(app) << why;
  const std::string local = app->local_scheme() + "://localhost/p.html";
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  std::vector<std::string> finished, started;
  Window* win = nullptr;
  bool exited = false, hidden_then_shown = false;
  std::string csp_seen;
  Watchdog watchdog(std::chrono::seconds(120));
  int code = app->run([&](RunEvent e) {
    if (e == RunEvent::Exit) {
      exited = true;
      return;
    }
    if (e != RunEvent::Ready) return;
    app->set_local_assets([&](const std::string& path) -> std::optional<Asset> {
      if (path != "/p.html") return std::nullopt;
      csp_seen = "default-src 'self'";
      return Asset{"text/html", "<html><body>ok</body></html>", csp_seen};
    });
    ASSERT_TRUE(app->set_tray({"kavio-smoke", std::vector<std::uint8_t>(16 * 16 * 4, 200), 16, 16,
                               {{"show", "Show"}, {"c", "Check", true, false}}},
                              [](const std::string&) {}));
    EXPECT_TRUE(app->set_menu_item_checked("c", true));
    win = app->create_window(
        {"main", "Smoke", 640, 480, 300, 200, local},
        {[&](Window& w, const std::string& url, PageLoad kind) {
           (kind == PageLoad::Started ? started : finished).push_back(url);
           // Once the refused load is over (the view stops loading), it has
           // had its chance to report; then end through a signal.
           if (kind == PageLoad::Started && url == refused)
             g_timeout_add(
                 50,
                 [](gpointer) -> gboolean {
                   WebKitWebView* view = view_of("Smoke");
                   if (view && webkit_web_view_is_loading(view)) return G_SOURCE_CONTINUE;
                   ::kill(::getpid(), SIGTERM);
                   return G_SOURCE_REMOVE;
                 },
                 nullptr);
           if (kind == PageLoad::Finished && url == local && finished.size() == 1) {
             w.eval_script("document.dispatchEvent(new Event('kavio-window-shown'))");
             w.hide();
             bool was_hidden = !w.is_visible();
             w.show();
             hidden_then_shown = was_hidden && w.is_visible();
             // Navigate from another thread, as the health watch does.
             std::thread([&] { EXPECT_TRUE(win->navigate(refused)); }).join();
           }
         },
         {}});
    ASSERT_TRUE(win);
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(exited);
  EXPECT_TRUE(hidden_then_shown);
  EXPECT_EQ(csp_seen, "default-src 'self'");
  EXPECT_NE(std::find(started.begin(), started.end(), refused), started.end());
  // A failed load never finishes: the first page is the only one reported.
  EXPECT_EQ(finished, std::vector<std::string>{local});
  EXPECT_FALSE(win->navigate(local));  // the loop has ended
}

// A navigation asked for while the first page loads waits for it: both loads
// are reported, in order, each with its URL.
TEST(GtkApp, FirstPageLoadsBeforeAnEarlyNavigation) {
  std::string why;
  auto app = make_gtk_app("app.kavio.desktop.smoketest3", &why);
  ASSERT_TRUE(app) << why;
  const std::string first = app->local_scheme() + "://localhost/first.html";
  const std::string second = app->local_scheme() + "://localhost/second.html";
  std::vector<std::string> started, finished;
  std::thread navigator;
  Watchdog watchdog(std::chrono::seconds(120));   // ends the loop even when the second page never arrives
  int code = app->run([&](RunEvent e) {
    if (e != RunEvent::Ready) return;
    app->set_local_assets([](const std::string& path) -> std::optional<Asset> {
      return Asset{"text/html", "<html><body>" + path + "</body></html>", ""};
    });
    Window* win = app->create_window({"main", "Smoke", 640, 480, 300, 200, first},
                                     {[&](Window&, const std::string& url, PageLoad kind) {
                                        (kind == PageLoad::Started ? started : finished).push_back(url);
                                        if (kind == PageLoad::Finished && url == second) app->request_exit(0);
                                      },
                                      {}});
    ASSERT_TRUE(win);
    navigator = std::thread([win, second] { win->navigate(second); });
  });
  navigator.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(started, (std::vector<std::string>{first, second}));
  EXPECT_EQ(finished, (std::vector<std::string>{first, second}));
}

// A dialog asked for by a worker thread sits on its parent window, and a
// SIGTERM while it is open ends the loop at once and answers it false.
TEST(GtkApp, DialogIsTransientForItsWindowAndQuitClosesIt) {
  std::string why;
  auto app = make_gtk_app("app.kavio.desktop.smoketest2", &why);
  ASSERT_TRUE(app) << why;
  std::atomic<bool> seen_transient{false}, answered{false}, answer{true};
  std::thread asker, checker;
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration open_for{};
  int code = app->run([&](RunEvent e) {
    if (e != RunEvent::Ready) return;
    ASSERT_TRUE(app->create_window({"main", "Smoke parent", 640, 480, 300, 200, "about:blank"}, {}));
    asker = std::thread([&] {
      answer = app->message_dialog({"Kavio updates", "An update check or download is already in progress.", "", "",
                                    "main"});
      answered = true;
    });
    checker = std::thread([&] {
      // Generous: a loaded machine may take long to map the dialog.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!seen_transient && std::chrono::steady_clock::now() < deadline) {
        app->dispatch([&] {
          GList* all = gtk_window_list_toplevels();
          for (GList* l = all; l; l = l->next) {
            if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
            GtkWindow* d = GTK_WINDOW(l->data);
            GtkWindow* parent = gtk_window_get_transient_for(d);
            if (parent && std::string(gtk_window_get_title(parent)) == "Smoke parent" && gtk_window_get_modal(d) &&
                std::string(gtk_window_get_title(d)) == "Kavio updates")
              seen_transient = true;
          }
          g_list_free(all);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      started = std::chrono::steady_clock::now();
      ::kill(::getpid(), SIGTERM);
    });
  });
  open_for = std::chrono::steady_clock::now() - started;
  checker.join();
  asker.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(seen_transient);
  EXPECT_TRUE(answered);
  EXPECT_FALSE(answer);
  // No nested loop holds the quit back (generous bound for a loaded machine).
  EXPECT_LT(open_for, std::chrono::seconds(30));
  // After the loop has ended a dialog answers false at once.
  EXPECT_FALSE(app->message_dialog({"t", "x", "", "", "main"}));
}

}  // namespace
}  // namespace kavio::window

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::printf("window_gtk_smoke: skipped: no display (run under xvfb-run -a dbus-run-session)\n");
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
