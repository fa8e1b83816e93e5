/*
 * Tests the update run, its busy flag and its timing with a scripted client, a fake app and a fake
 * clock. A test either calls run() directly, so the results are there when it returns, or goes
 * through check(), and then has to wait for the run's thread by polling or by destroying the
 * Updates. Script decides what the client does and counts the calls, events_ records core stops
 * and restarts, and lines() reads back the log.
 */
#include "updates/updates.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "lib/fake_shell_clock.hpp"
#include "window/fake_app.hpp"

namespace kavio::desktop {
namespace {

namespace fs = std::filesystem;

// What the scripted client does; shared with the test.
struct Script {
  // Held by the client and by make_client, because a run may be on a thread of its own. The tests
  // set the flags before they start a run.
  std::mutex mu;
  bool build_fails = false, check_fails = false, download_fails = false, install_fails = false;
  // Left empty, it makes check() report that there is nothing newer.
  std::optional<UpdateOffer> offer;
  // Raised before a scripted failure is thrown, so failed calls count too.
  int builds = 0, checks = 0, downloads = 0, installs = 0;
};

// Each run gets a new client, but they share one Script, so the counts add up over several runs.
struct ScriptedClient final : UpdateClient {
  std::shared_ptr<Script> s;
  explicit ScriptedClient(std::shared_ptr<Script> script) : s(std::move(script)) {}
  std::optional<UpdateOffer> check() override {
    std::lock_guard lock(s->mu);
    ++s->checks;
    if (s->check_fails) throw UpdateError("could not fetch the update feed: Connection refused");
    return s->offer;
  }
  std::string download(const UpdateOffer&) override {
    std::lock_guard lock(s->mu);
    ++s->downloads;
    if (s->download_fails) throw UpdateError("the update was rejected: signature verification failed");
    return "archive";
  }
  void install(const UpdateOffer&, const std::string&) override {
    std::lock_guard lock(s->mu);
    ++s->installs;
    if (s->install_fails) throw UpdateError("the installed copy could not be moved aside");
  }
};

// The version differs from the "0.1.5" in deps(), but nothing in the run compares the two:
// whatever check() returns is offered. Pass std::nullopt for an offer without notes.
UpdateOffer offer(std::optional<std::string> notes = "Faster start.") {
  return {"0.2.0", std::move(notes), std::nullopt, "https://example.invalid/a.tar.gz", "sig"};
}

// In each test the Updates is a local of the test body. It is therefore destroyed, and its own
// threads joined, before app_ and clock_ go and before TearDown() removes the log folder.
class UpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kavio-updates-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    app_.create_window({"main", "Kavio", 800, 600, 0, 0, ""}, {});
  }
  void TearDown() override { fs::remove_all(dir_); }

  UpdatesDeps deps() {
    UpdatesDeps d;
    d.app = &app_;
    d.data_folder = dir_;
    d.clock = &clock_;
    d.current_version = "0.1.5";
    // Holds its own reference to the Script, and counts a build before it fails.
    d.make_client = [s = script_]() -> std::unique_ptr<UpdateClient> {
      std::lock_guard lock(s->mu);
      ++s->builds;
      if (s->build_fails) throw UpdateError("no update public key is configured");
      return std::make_unique<ScriptedClient>(s);
    };
    d.stop_core = [this] { events_.push_back("stop core"); };
    // Unlike a real restart this returns, so run() comes back and a test can look at the state it
    // leaves behind.
    d.restart = [this] { events_.push_back("restart"); };
    d.download_host = "kavio.app";
    d.log_to_stderr = false;
    return d;
  }
  std::vector<std::string> lines() {
    std::ifstream f(dir_ + "/logs/shell.log");
    std::vector<std::string> out;
    // Cuts each line after its first space: "T updater: x" becomes "updater: x". A line without a
    // space stays whole, since npos + 1 is 0. If there is no log file, the result is empty.
    for (std::string l; std::getline(f, l);) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
  // Answers dialogs in order: true for the action button.
  void answers(std::vector<bool> list) {
    // Shared, so that copies of the responder draw from one queue. Plain messages use up an answer
    // as well. Once the queue is empty the reply is false, so answers({}) declines everything.
    auto q = std::make_shared<std::deque<bool>>(list.begin(), list.end());
    app_.set_dialog_responder([q](const window::DialogSpec&) {
      if (q->empty()) return false;
      bool a = q->front();
      q->pop_front();
      return a;
    });
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto& d : app_.dialogs()) out.push_back(d.text);
    return out;
  }

  std::string dir_;
  window::FakeApp app_;
  FakeShellClock clock_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::vector<std::string> events_;
};

// Both passes log to the same folder, which is why two equal lines are expected at the end. The
// background pass must log without opening a dialog.
TEST_F(UpdatesTest, UpToDate) {
  for (bool interactive : {false, true}) {
    window::FakeApp app;
    app.create_window({"main", "Kavio", 800, 600, 0, 0, ""}, {});
    auto d = deps();
    d.app = &app;
    {
      Updates u(d);
      u.check(interactive);
    }  // joins the run
    if (interactive) {
      ASSERT_EQ(app.dialogs().size(), 1u);
      EXPECT_EQ(app.dialogs()[0].title, "Kavio updates");
      EXPECT_EQ(app.dialogs()[0].text, "Kavio 0.1.5 is up to date.");
      // An empty label marks a plain message; ask() would have set "Later".
      EXPECT_EQ(app.dialogs()[0].cancel_label, "");
      EXPECT_EQ(app.dialogs()[0].parent_label, "main");
    } else {
      EXPECT_TRUE(app.dialogs().empty());
    }
  }
  EXPECT_EQ(lines(), (std::vector<std::string>{"updater: current version is up to date",
                                               "updater: current version is up to date"}));
}

TEST_F(UpdatesTest, AcceptedUpdateDownloadsStopsTheCoreInstallsAndRestarts) {
  script_->offer = offer();
  answers({true, true});
  Updates u(deps());
  u.check(false);  // a background request through check
  for (int i = 0; i < 12000 && events_.size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(events_, (std::vector<std::string>{"stop core", "restart"}));
  auto d = app_.dialogs();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].text,
            "Kavio 0.2.0 is available.\n\nFaster start.\n\nYou can keep using Kavio while it downloads.");
  EXPECT_EQ(d[0].confirm_label, "Download update");
  EXPECT_EQ(d[0].cancel_label, "Later");
  EXPECT_EQ(d[1].text, READY_TEXT);
  EXPECT_EQ(d[1].confirm_label, "Install & Restart");
  EXPECT_EQ(script_->installs, 1);
  // run() writes the "installed" line before it calls restart, so all three lines precede the
  // second event.
  EXPECT_EQ(lines(), (std::vector<std::string>{"updater: downloading 0.2.0", "updater: download signature verified",
                                               "updater: installed 0.2.0"}));
  // BUSY goes with the process.
  EXPECT_TRUE(u.busy());
}

TEST_F(UpdatesTest, OfferWithoutNotesUsesTheStandardParagraph) {
  // The two ways to have no usable notes: none at all, and blanks only.
  for (std::optional<std::string> notes : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    window::FakeApp app;
    auto d = deps();
    d.app = &app;
    script_->offer = offer(notes);
    Updates u(d);
    u.run(false);
    // One dialog means the offer was declined, although no responder is set; an accepted offer
    // would have led to the "ready" question as a second one. No window is created here either, so
    // dialog() has to cope without "main".
    ASSERT_EQ(app.dialogs().size(), 1u);
    EXPECT_EQ(app.dialogs()[0].text,
              "Kavio 0.2.0 is available.\n\nA new Kavio update is available.\n\nYou can keep using Kavio while it "
              "downloads.");
  }
}

// Covers "Later" at either question. The first run declines the offer; the other two accept it and
// decline the install. The archive is not kept between runs, so each of those two downloads again.
TEST_F(UpdatesTest, LaterEndsSilentlyAndTheNextCheckOffersAgain) {
  script_->offer = offer();
  Updates u(deps());
  answers({false});
  u.run(true);
  EXPECT_EQ(script_->downloads, 0);
  answers({true, false});
  u.run(true);
  EXPECT_EQ(script_->downloads, 1);
  answers({true, false});
  u.run(false);
  EXPECT_EQ(script_->downloads, 2);
  EXPECT_EQ(script_->installs, 0);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{"updater: downloading 0.2.0", "updater: download signature verified",
                                               "updater: downloading 0.2.0", "updater: download signature verified"}));
  // One dialog from the first run and two from each of the others: 1 + 2 + 2 = 5.
  EXPECT_EQ(app_.dialogs().size(), 5u);
}

// A background run keeps build and check failures to the log. A failed download is shown even
// then, because the owner has agreed to it in the offer dialog.
TEST_F(UpdatesTest, FailuresAreLoggedAndShownWhenTheOwnerIsInvolved) {
  struct Case {
    const char* what;
    bool build, check, download;
    bool interactive;
    // Whether FAILED_TEXT must be the last dialog shown.
    bool dialog;
    const char* line;
  };
  for (auto c : std::initializer_list<Case>{
           {"build, background", true, false, false, false, false, "updater: no update public key is configured"},
           {"build, interactive", true, false, false, true, true, "updater: no update public key is configured"},
           {"check, background", false, true, false, false, false,
            "updater: could not fetch the update feed: Connection refused"},
           {"check, interactive", false, true, false, true, true,
            "updater: could not fetch the update feed: Connection refused"},
           {"download, background", false, false, true, false, true,
            "updater: the update was rejected: signature verification failed"},
       }) {
    // Clears the log of the previous case, so that the last line belongs to this one.
    fs::remove_all(dir_ + "/logs");
    window::FakeApp app;
    // Accepts the offer and nothing else, so the download case gets as far as download() and no
    // case can reach the install.
    app.set_dialog_responder([](const window::DialogSpec& d) { return d.confirm_label == "Download update"; });
    script_->build_fails = c.build;
    script_->check_fails = c.check;
    script_->download_fails = c.download;
    script_->offer = offer();
    auto d = deps();
    d.app = &app;
    Updates u(d);
    u.run(c.interactive);
    auto l = lines();
    ASSERT_FALSE(l.empty()) << c.what;
    EXPECT_EQ(l.back(), c.line) << c.what;
    bool failed_shown = !app.dialogs().empty() && app.dialogs().back().text == FAILED_TEXT;
    EXPECT_EQ(failed_shown, c.dialog) << c.what;
    EXPECT_FALSE(u.busy());
    EXPECT_TRUE(events_.empty()) << c.what;
  }
}

TEST_F(UpdatesTest, FailedInstallationStillRestarts) {
  script_->offer = offer();
  script_->install_fails = true;
  // The third answer goes to the failure message, whose result tell() ignores.
  answers({true, true, true});
  Updates u(deps());
  u.run(false);
  EXPECT_EQ(events_, (std::vector<std::string>{"stop core", "restart"}));
  EXPECT_EQ(app_.dialogs().back().text,
            "The update could not be installed. Kavio will restart. If this continues, download the latest copy from "
            "kavio.app.");
  EXPECT_EQ(lines().back(), "updater: installation failed: the installed copy could not be moved aside");
}

// An empty stop_core must be skipped, not called: calling an empty std::function throws. The
// restart still follows.
TEST_F(UpdatesTest, AttachedShellHasNoCoreToStop) {
  script_->offer = offer();
  answers({true, true});
  auto d = deps();
  d.stop_core = nullptr;
  Updates u(d);
  u.run(true);
  EXPECT_EQ(events_, (std::vector<std::string>{"restart"}));
}

TEST_F(UpdatesTest, SecondRequestWhileARunWaitsIsBusy) {
  script_->offer = offer();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int offers = 0;
  app_.set_dialog_responder([&](const window::DialogSpec& d) {
    // The busy message has no confirm label and gets its reply at once. If it waited here too, its
    // thread would be stuck until release is set.
    if (d.confirm_label != "Download update") return false;
    std::unique_lock lock(mu);
    ++offers;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return false;  // "Later"
  });
  // Declared after mu, cv and the counters, because its destructor joins threads whose responder
  // uses them.
  Updates u(deps());
  u.check(true);
  {
    std::unique_lock lock(mu);
    // From here the first run is known to sit in its offer dialog, so the flag stays set until
    // release.
    cv.wait(lock, [&] { return offers == 1; });
  }
  EXPECT_TRUE(u.busy());
  u.check(false);  // background: skipped silently
  u.periodic_attempt();
  u.check(true);   // interactive: told
  // The busy message comes from a thread of its own, so it has to be polled for. 12,000 rounds of
  // 5 ms give up after about 60 s.
  for (int i = 0; i < 12000 && app_.dialogs().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto d = app_.dialogs();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].text, "An update check or download is already in progress.");
  EXPECT_EQ(d[1].title, "Kavio updates");
  // None of the three later requests got as far as building a client.
  EXPECT_EQ(script_->builds, 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 12000 && u.busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(u.busy());
  // After "Later" the next request starts a new run at once.
  answers({});
  u.run(true);
  EXPECT_EQ(script_->builds, 2);
}

// The spawn here reports failure without running the body, so start_run() has to clear the flag
// itself. The second log line proves it did: with the flag still set, periodic_attempt() would
// have skipped without logging.
TEST_F(UpdatesTest, ThreadThatCannotStartReleasesBusy) {
  auto d = deps();
  d.spawn = [](const char*, std::function<void()>) { return false; };
  Updates u(d);
  u.check(true);
  EXPECT_FALSE(u.busy());
  u.periodic_attempt();
  EXPECT_FALSE(u.busy());
  EXPECT_EQ(lines(), (std::vector<std::string>{"updater: failed to spawn thread", "updater: failed to spawn thread"}));
  EXPECT_EQ(script_->builds, 0);
}

// Two faults in a row. make_client throws, which run() catches and logs; being interactive, it
// then calls tell(), and the responder throws as well. That second exception leaves run() and is
// logged by start_run().
TEST_F(UpdatesTest, FaultInsideARunReleasesBusy) {
  auto d = deps();
  d.make_client = []() -> std::unique_ptr<UpdateClient> { throw std::bad_alloc(); };
  app_.set_dialog_responder([](const window::DialogSpec&) -> bool { throw std::runtime_error("dialog gone"); });
  Updates u(d);
  u.check(true);
  // BUSY is released as the fault leaves the run, just before it is logged.
  for (int i = 0; i < 12000 && (u.busy() || lines().size() < 2); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(u.busy());
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "updater: std::bad_alloc");
  EXPECT_EQ(l[1], "updater: dialog gone");
}

TEST_F(UpdatesTest, DialogsBringTheHiddenWindowBack) {
  app_.window("main")->hide();
  Updates u(deps());
  // The show request goes through dispatch(), so the app's loop runs on a second thread to carry
  // it out. The join comes before the window's calls are read.
  std::thread loop([&] { app_.run(nullptr); });
  u.tell("x");
  app_.request_exit(0);
  loop.join();
  auto calls = app_.window("main")->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "show");
  EXPECT_TRUE(app_.window("main")->is_visible());
}

// By sleep: the 30 s delay leads to attempt 1, the second sleep to attempt 2, which is skipped,
// the third to attempt 3, and the fourth ends the loop. That makes sleeps of 30, 21,600, 21,600
// and 21,600 s.
TEST_F(UpdatesTest, LoopWaits30SecondsThenEverySixHoursAndSkipsWhileBusy) {
  // The first periodic run holds its offer dialog until the test lets it go,
  // so the attempt that falls due meanwhile finds BUSY set.
  script_->offer = offer();
  std::mutex mu;
  std::condition_variable cv;
  int offers = 0;
  bool let_go = false;
  app_.set_dialog_responder([&](const window::DialogSpec&) {
    std::unique_lock lock(mu);
    ++offers;
    cv.notify_all();
    cv.wait(lock, [&] { return let_go; });
    return false;
  });
  std::vector<std::jthread> threads;
  auto d = deps();
  // These threads belong to the test, not to u, so they are joined by hand below before u is
  // destroyed.
  d.spawn = [&](const char*, std::function<void()> body) {
    threads.emplace_back(std::move(body));
    return true;
  };
  Updates u(d);
  std::stop_source stop;
  int sleeps = 0;
  // Runs inside the loop's sleep on the test's own thread, and so can hold the loop back until the
  // run's thread has reached a known point.
  clock_.on_sleep = [&](std::chrono::milliseconds) {
    std::unique_lock lock(mu);
    switch (++sleeps) {
      case 2:  // after attempt 1: its run is waiting for the owner
        cv.wait(lock, [&] { return offers == 1; });
        break;
      case 3:  // after the skipped attempt 2: let the run end
        // Stays true, so the dialog of attempt 3 is answered without waiting.
        let_go = true;
        cv.notify_all();
        // The responder needs mu to come back from its wait. Polling busy() with the lock held
        // would hang both threads.
        lock.unlock();
        while (u.busy()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        break;
      case 4:  // after attempt 3
        cv.wait(lock, [&] { return offers == 2; });
        // Seen by the loop's condition right after this sleep, so there is no attempt 4.
        stop.request_stop();
        break;
    }
  };
  u.loop(stop.get_token());
  for (auto& t : threads) t.join();
  auto s = clock_.sleeps();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], std::chrono::seconds(30));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(s[i], std::chrono::seconds(21600));
  EXPECT_EQ(script_->builds, 2);  // attempts 1 and 3
  EXPECT_EQ(app_.dialogs().size(), 2u);
  EXPECT_FALSE(u.busy());
}

}  // namespace
}  // namespace kavio::desktop
