#include "lib/shell.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "lib/assets.hpp"
#include "lib/fake_shell_clock.hpp"
#include "window/fake_app.hpp"

namespace kavio::desktop {
namespace {

namespace fs = std::filesystem;

struct Recorder final : CoreProcess {
  int* terminated;
  explicit Recorder(int* t) : terminated(t) {}
  State poll() override { return State::Running; }
  void terminate_tree() override { ++*terminated; }
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavio-shell-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  ShellDeps deps(std::optional<std::string> core_url = std::nullopt) {
    ShellDeps d;
    d.core_url_env = std::move(core_url);
    d.data_folder = dir_ + "/data";
    d.resource_folder = dir_ + "/res";
    d.launcher = [this](const SpawnPlan& plan, std::string*) -> std::unique_ptr<CoreProcess> {
      plans_.push_back(plan);
      return std::make_unique<Recorder>(&terminated_);
    };
    d.probe = [](const std::string&) { return false; };
    d.log_to_stderr = false;
    d.autostart = {[this]() -> std::optional<bool> { return autostart_answer_; },
                   [this] { ++enables_; autostart_answer_ = true; return true; },
                   [this] { ++disables_; autostart_answer_ = false; return true; }};
    return d;
  }
  std::vector<std::string> lines() {
    std::ifstream f(dir_ + "/data/logs/shell.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
  bool wait_for_launch() {
    for (int i = 0; i < 6000 && plans_.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !plans_.empty();
  }

  std::string dir_;
  std::vector<SpawnPlan> plans_;
  int terminated_ = 0, enables_ = 0, disables_ = 0;
  std::optional<bool> autostart_answer_ = false;
  window::FakeApp app_;
};

TEST_F(ShellTest, AttachModeStartsNoCoreAndSendsNoToken) {
  {
    Shell shell(app_, deps("http://localhost:4555/"));
    shell.setup();
    EXPECT_FALSE(shell.spawn_mode());
    EXPECT_EQ(shell.entry_url(), "http://localhost:4555/");
    shell.on_run_event(window::RunEvent::Exit);
  }
  EXPECT_TRUE(plans_.empty());
  auto l = lines();
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[0], "shell 0.1.5 starting");
  EXPECT_EQ(l[1], "attaching to core at http://localhost:4555/");
}

TEST_F(ShellTest, AttachUrlIsUsedAndLoggedAsParsed) {
  struct Case {
    const char* env;
    const char* entry;
    const char* logged;
  } cases[] = {
      {"http://%6cocalhost:4555/x?token=abc", "http://localhost:4555/x?token=abc", "http://localhost:4555/x"},
      {"  http://me:secret@127.1:4555/#frag", "http://me:secret@127.0.0.1:4555/#frag", "http://127.0.0.1:4555/"},
      {"HTTP://0x7f.0.0.1:80", "http://127.0.0.1/", "http://127.0.0.1/"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ + "/data");
    window::FakeApp app;
    {
      Shell shell(app, deps(c.env));
      shell.setup();
      EXPECT_FALSE(shell.spawn_mode()) << c.env;
      EXPECT_EQ(shell.core_url(), c.entry);
      EXPECT_EQ(shell.entry_url(), c.entry);
      shell.on_run_event(window::RunEvent::Exit);
    }
    auto l = lines();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[1], std::string("attaching to core at ") + c.logged);
    for (const auto& line : l) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  EXPECT_TRUE(plans_.empty());
}

TEST_F(ShellTest, UnusableAttachValuesSpawnOwnCore) {
  for (const char* value : {"https://127.0.0.1:4555/", "http://192.168.1.2:4555/", "not a url"}) {
    plans_.clear();
    fs::remove_all(dir_ + "/data");
    window::FakeApp app;
    Shell shell(app, deps(value));
    shell.setup();
    EXPECT_TRUE(shell.spawn_mode()) << value;
    ASSERT_TRUE(wait_for_launch());
    const auto& plan = plans_[0];
    EXPECT_EQ(plan.program, dir_ + "/res/kavio-core");
    std::string port = plan.args[2];
    std::string token = plan.env[2].second;
    EXPECT_EQ(shell.core_url(), "http://127.0.0.1:" + port + "/");
    EXPECT_EQ(shell.entry_url(), "http://127.0.0.1:" + port + "/auth?token=" + token);
    auto l = lines();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[1], "spawned core at http://127.0.0.1:" + port + "/");
    for (const auto& line : l) EXPECT_EQ(line.find(token), std::string::npos);
  }
}

TEST_F(ShellTest, WindowPageLoadsCloseAndReopen) {
  Shell shell(app_, deps());
  shell.setup();
  auto* w = app_.window("main");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec().title, "Kavio");
  EXPECT_EQ(w->spec().width, 1280);
  EXPECT_EQ(w->spec().height, 820);
  EXPECT_EQ(w->spec().min_width, 900);
  EXPECT_EQ(w->spec().min_height, 620);
  EXPECT_EQ(w->spec().start_url, "kavio-app://localhost/core-unavailable.html");

  std::string core_page = shell.entry_url();
  w->fire_page_load(core_page, window::PageLoad::Started);
  w->fire_page_load(core_page, window::PageLoad::Finished);
  w->fire_page_load("kavio-app://localhost/core-unavailable.html?state=unavailable", window::PageLoad::Finished);
  w->fire_page_load("http://127.0.0.1:1/", window::PageLoad::Finished);
  EXPECT_EQ(shell.pages(), 1u);
  auto l = lines();
  EXPECT_NE(std::find(l.begin(), l.end(), "page finished: " + shell.core_url() + "auth"), l.end());

  w->fire_close_requested();
  EXPECT_FALSE(w->is_visible());
  shell.on_run_event(window::RunEvent::Reopen);
  EXPECT_TRUE(w->is_visible());
  shell.on_run_event(window::RunEvent::Reopen);  // visible: nothing more
  EXPECT_EQ(w->calls(), (std::vector<std::string>{"eval:" + std::string(HIDDEN_EVENT_JS), "hide", "show",
                                                  "eval:" + std::string(SHOWN_EVENT_JS), "focus"}));
}

TEST_F(ShellTest, TrayMenuAndActions) {
  autostart_answer_ = std::nullopt;  // the service cannot say
  Shell shell(app_, deps());
  shell.setup();
  const auto& tray = app_.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "kavio-tray");
  EXPECT_EQ(tray->icon_rgba.size(), 1048576u);
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& i : tray->items) items.emplace_back(i.id, i.label);
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"show", "Show Kavio"},
                                                                     {"check-updates", "Check for Updates\u2026"},
                                                                     {"test-notification", "Send test notification"},
                                                                     {"toggle-autostart", "Start at login"},
                                                                     {"quit", "Quit Kavio"}}));
  EXPECT_EQ(app_.checked_marks().at("toggle-autostart"), false);
  app_.click_tray("toggle-autostart");  // unknown answer: register
  EXPECT_EQ(enables_, 1);
  EXPECT_EQ(app_.checked_marks().at("toggle-autostart"), true);
  app_.click_tray("toggle-autostart");
  EXPECT_EQ(disables_, 1);
  EXPECT_EQ(app_.checked_marks().at("toggle-autostart"), false);
  app_.click_tray("test-notification");
  EXPECT_EQ(app_.notifications(), (std::vector<std::pair<std::string, std::string>>{
                                      {"Kavio", "Notifications reach you from the app itself."}}));
  app_.click_tray("nonsense");
  EXPECT_FALSE(app_.exit_requested());
  app_.click_tray("quit");
  EXPECT_EQ(app_.exit_requested(), 0);
}

TEST_F(ShellTest, ExitStopsTheSpawnedCore) {
  Shell shell(app_, deps());
  int code = app_.run([&](window::RunEvent e) {
    if (e == window::RunEvent::Ready) {
      shell.setup();
      ASSERT_TRUE(wait_for_launch());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      app_.click_tray("quit");
    }
    shell.on_run_event(e);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(terminated_, 1);
}

TEST_F(ShellTest, RecoveryPageIsServedWithHashAndNonce) {
  Shell shell(app_, deps("http://127.0.0.1:9/"));
  shell.setup();
  auto asset = app_.fetch_local("/core-unavailable.html");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->mime_type, "text/html");
  EXPECT_NE(asset->body.find("Warming up"), std::string::npos);
  EXPECT_NE(asset->body.find("Reconnecting"), std::string::npos);
  EXPECT_NE(asset->body.find("Kavio is still starting and will switch over on its own."), std::string::npos);
  auto hashes = inline_script_hashes();
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_NE(asset->content_security_policy.find(hashes[0]), std::string::npos);
  auto nonce_at = asset->content_security_policy.find("'nonce-");
  ASSERT_NE(nonce_at, std::string::npos);
  std::string nonce = asset->content_security_policy.substr(nonce_at + 7, 24);
  EXPECT_NE(asset->body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
  EXPECT_NE(app_.fetch_local("/core-unavailable.html")->content_security_policy, asset->content_security_policy);
  EXPECT_FALSE(app_.fetch_local("/other.html"));
}

}  // namespace
}  // namespace kavio::desktop
