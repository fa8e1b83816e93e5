/*
 * Drives FakeApp through its whole loop, its windows and its tray and dialogs, and checks the
 * order and the record of what happened. Calls made by the code under test are answered by the
 * test itself, through fire_page_load, click_tray, set_loop_gone and the dialog responder, so no
 * display is needed.
 */
#include "window/fake_app.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kavio::window {
namespace {

TEST(FakeApp, RunFiresReadyThenDispatchedTasksThenExit) {
  FakeApp app;
  std::vector<std::string> seen;
  int code = app.run([&](RunEvent e) {
    if (e == RunEvent::Ready) {
      seen.push_back("ready");
      // The thread is joined inside the Ready handler, so all three requests are made before that
      // handler returns. The expected order therefore shows that they are queued and served in
      // turn.
      std::thread([&] {
        app.dispatch([&] { seen.push_back("task"); });
        app.reopen();
        app.request_exit(3);
      }).join();
    } else {
      seen.push_back(e == RunEvent::Exit ? "exit" : "reopen");
    }
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "task", "reopen", "exit"}));
  EXPECT_FALSE(app.dispatch([] {}));  // loop has ended
}

TEST(FakeApp, WindowRecordsAndFailsNavigationWhenLoopIsGone) {
  FakeApp app;
  std::vector<std::string> loads;
  Window* w = app.create_window({"main", "T", 1, 1, 0, 0, "kavio-app://localhost/p.html"},
                                {[&](Window&, const std::string& url, PageLoad k) {
                                   loads.push_back((k == PageLoad::Started ? "s:" : "f:") + url);
                                 },
                                 {}});
  EXPECT_TRUE(w->navigate("http://127.0.0.1:1/"));
  app.window("main")->fire_page_load("http://127.0.0.1:1/", PageLoad::Finished);
  // There is no "s:" entry: navigate() alone reports no page load, and only the fired one arrives.
  EXPECT_EQ(loads, std::vector<std::string>{"f:http://127.0.0.1:1/"});
  app.set_loop_gone(true);
  EXPECT_FALSE(w->navigate("http://127.0.0.1:1/x"));
  // Still one, since the refused navigation is not recorded.
  EXPECT_EQ(app.window("main")->navigations().size(), 1u);
}

TEST(FakeApp, TrayMarksAndDialogResponder) {
  FakeApp app;
  std::string clicked;
  ASSERT_TRUE(app.set_tray({"t", {}, 0, 0, {{"a", "A"}, {"c", "C", true, true}}}, [&](const std::string& id) { clicked = id; }));
  EXPECT_EQ(app.checked_marks().at("c"), true);
  EXPECT_TRUE(app.set_menu_item_checked("c", false));
  EXPECT_FALSE(app.set_menu_item_checked("a", true));  // not a check item
  app.click_tray("a");
  EXPECT_EQ(clicked, "a");
  app.set_dialog_responder([](const DialogSpec& d) { return d.confirm_label == "Yes"; });
  EXPECT_TRUE(app.message_dialog({"T", "x", "Yes", "No", ""}));
  // The empty confirm label is not "Yes", so the responder declines; the dialog is recorded all
  // the same.
  EXPECT_FALSE(app.message_dialog({"T", "y", "", "", ""}));
  EXPECT_EQ(app.dialogs().size(), 2u);
}

}  // namespace
}  // namespace kavio::window
