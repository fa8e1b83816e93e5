/*
 * Tests the update path at three levels: the feed rules on plain strings, the real client against
 * a loopback HTTPS server, and the whole shell with a fake window framework. FeedTest gives each
 * test its own folder, key, signed archive and server, and publish swaps what that server hands
 * out. ShellUpdateTest builds on it and drives Shell and Updates through run_app, where dialog
 * responders play the user and must see to it that the app exits. Checks on the installed files
 * show whether an update touched the app folder.
 */
#include "updates/client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "lib/fake_shell_clock.hpp"
#include "lib/shell.hpp"
#include "updates/minisign.hpp"
#include "updates/testing/update_test_support.hpp"
#include "updates/updates.hpp"
#include "window/fake_app.hpp"

namespace kavio::desktop {
namespace {

namespace fs = std::filesystem;
using testing::make_tar_gz;
using testing::make_test_key;
using testing::minisign_sign;
using testing::Route;
using testing::TlsServer;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_whole(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Builds the feed by joining strings without escaping. notes goes in as raw JSON, so it needs its
// own quotes and can also be null or 42; the other arguments are placed inside quotes.
std::string feed(const std::string& version, const std::string& url, const std::string& signature,
                 const std::string& target = update_target(), const char* notes = "\"Faster start.\"") {
  return "{\"version\": \"" + version + "\", \"notes\": " + notes +
         ", \"pub_date\": \"2025-01-01T00:00:00Z\", \"platforms\": {\"" + target + "\": {\"url\": \"" + url +
         "\", \"signature\": \"" + signature + "\"}}}";
}

// The running version is 0.1.5 throughout. "0.1.5-rc.1" counts as older because a pre-release
// sorts before its release, and "v0.1.5" counts as equal because the prefix does not matter.
TEST(UpdateFeed, OffersOnlyANewerVersion) {
  std::string url = "https://dl.example/k.tar.gz";
  auto newer = parse_update_feed(feed("0.2.0", url, "c2ln"), update_target(), "0.1.5");
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->version, "0.2.0");
  EXPECT_EQ(newer->notes, "Faster start.");
  EXPECT_EQ(newer->pub_date, "2025-01-01T00:00:00Z");
  EXPECT_EQ(newer->url, url);
  EXPECT_EQ(newer->signature, "c2ln");
  // No downgrade and no reinstall; an older feed needs no platform entry.
  for (const char* v : {"0.1.5", "0.1.4", "0.1.5-rc.1", "0.0.9", "v0.1.5"})
    EXPECT_FALSE(parse_update_feed(feed(v, url, "c2ln"), update_target(), "0.1.5")) << v;
  EXPECT_FALSE(parse_update_feed("{\"version\": \"0.1.0\"}", update_target(), "0.1.5"));
  // A null notes value must act like an absent one: the offer stands, without notes.
  auto bare = parse_update_feed(feed("0.1.6", url, "c2ln", update_target(), "null"), update_target(), "0.1.5");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->notes);
}

TEST(UpdateFeed, MalformedFeedsAreErrors) {
  std::string url = "https://dl.example/k.tar.gz";
  // The bodies fail at successive stages: parsing, version, platforms, then the entry for this
  // target. Those that get past the version use 0.2.0, since a version not above 0.1.5 would
  // return nullopt before the faulty part was reached. Notes of 42 show that an optional field
  // must still be text.
  for (const std::string& body : {
           std::string("not json"),
           std::string("[]"),
           std::string("{}"),
           std::string("{\"version\": 2}"),
           std::string("{\"version\": \"two\"}"),
           std::string("{\"version\": \"0.2.0\"}"),
           std::string("{\"version\": \"0.2.0\", \"platforms\": []}"),
           feed("0.2.0", url, "c2ln", "windows-x86_64"),
           feed("0.2.0", "http://dl.example/k.tar.gz", "c2ln"),
           feed("0.2.0", url, "c2ln", update_target(), "42"),
           std::string("{\"version\": \"0.2.0\", \"platforms\": {\"" + update_target() + "\": {\"url\": \"" + url +
                       "\"}}}"),
       })
    EXPECT_THROW(parse_update_feed(body, update_target(), "0.1.5"), UpdateError) << body;
}

TEST(UpdateClientBuild, RefusesPlainHttpAndMissingKeys) {
  auto key = make_test_key();
  UpdaterSettings s;
  s.endpoint = "https://updates.example/updates/latest.json";
  s.public_key = key.public_key_setting();
  s.current_version = "0.1.5";
  s.target = update_target();
  s.app_folder = "/nonexistent";
  // The unchanged settings must pass first, so that each failure below can be put down to its one
  // change. It also shows that the app folder need not exist at this point; only an empty path is
  // refused.
  EXPECT_NO_THROW(make_update_client(s));
  for (auto change : std::vector<std::function<void(UpdaterSettings&)>>{
           [](UpdaterSettings& x) { x.endpoint = "http://updates.example/updates/latest.json"; },
           [](UpdaterSettings& x) { x.endpoint = "ftp://updates.example/latest.json"; },
           [](UpdaterSettings& x) { x.public_key = ""; },
           [](UpdaterSettings& x) { x.public_key = "AAAA"; },
           [](UpdaterSettings& x) { x.current_version = "dev"; },
       }) {
    UpdaterSettings bad = s;
    change(bad);
    EXPECT_THROW(make_update_client(bad), UpdateError);
  }
  // rfind with position 0 can match only at the start, so this tests for a prefix. It reads the
  // feed address of this very build, so a build that sets a plain-HTTP one fails here.
  EXPECT_EQ(default_updater_settings("0.1.5", "/x").endpoint.rfind("https://", 0), 0u);
}

// A loopback HTTPS feed serving an app archive signed with a test key, and an
// installed app folder for it to replace.
class FeedTest : public ::testing::Test {
 protected:
  // The order matters: the server needs dir_, the signature needs the finished archive, and
  // publish needs both the server and the signature.
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/kavio-feed-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    app_folder_ = dir_ + "/Kavio";
    fs::create_directories(app_folder_ + "/kavio-core");
    std::ofstream(app_folder_ + "/kavio-desktop") << "old shell";
    std::ofstream(app_folder_ + "/kavio-core/kavio-core") << "old core";
    server_ = std::make_unique<TlsServer>(dir_);
    archive_ = make_tar_gz({{"kavio-desktop", "new shell", 0755},
                            {"kavio-core", "", 0755, testing::ArchiveEntry::Dir},
                            {"kavio-core/kavio-core", "new core", 0755}});
    // Covers the archive as built here. publish keeps using this signature whatever bytes it
    // serves, which is how the tampering tests get a mismatch.
    signature_ = base64_encode(minisign_sign(key_, archive_));
    publish("0.2.0", archive_);
  }
  void TearDown() override {
    // The server was given dir_, so it is shut down before the folder is deleted.
    server_.reset();
    fs::remove_all(dir_);
  }
  // Replaces both routes. url_path changes only the address written in the feed; the bytes are
  // served at /k.tar.gz regardless.
  void publish(const std::string& version, const std::string& served, const std::string& url_path = "/k.tar.gz") {
    server_->set_route("/updates/latest.json", {200, feed(version, server_->url(url_path), signature_)});
    server_->set_route("/k.tar.gz", {200, served});
  }
  // Returns a fresh copy on each call, so a test can alter its own. The running version 0.1.5 lies
  // below the 0.2.0 that SetUp publishes, so an update is on offer unless a test changes that.
  UpdaterSettings settings() {
    UpdaterSettings s;
    s.endpoint = server_->url("/updates/latest.json");
    s.public_key = key_.public_key_setting();
    s.current_version = "0.1.5";
    s.target = update_target();
    s.app_folder = app_folder_;
    s.ca_file = server_->ca_file();
    s.timeout = std::chrono::seconds(20);
    return s;
  }
  // The absent .previous folder matters too: a completed install leaves the old app there, so its
  // presence would show that a swap had begun.
  void expect_installed_unchanged() {
    EXPECT_EQ(read_whole(app_folder_ + "/kavio-desktop"), "old shell");
    EXPECT_EQ(read_whole(app_folder_ + "/kavio-core/kavio-core"), "old core");
    EXPECT_FALSE(fs::exists(app_folder_ + ".previous"));
  }

  // The test framework builds a new fixture object for each test, so keys and folders are not
  // shared between tests.
  testing::TestKey key_ = make_test_key();
  std::string dir_, app_folder_, archive_, signature_;
  std::unique_ptr<TlsServer> server_;
};

TEST_F(FeedTest, ChecksDownloadsVerifiesAndInstalls) {
  auto client = make_update_client(settings());
  auto offer = client->check();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "0.2.0");
  std::string bytes = client->download(*offer);
  EXPECT_EQ(bytes, archive_);
  expect_installed_unchanged();  // nothing happens before install
  client->install(*offer, bytes);
  EXPECT_EQ(read_whole(app_folder_ + "/kavio-desktop"), "new shell");
  EXPECT_EQ(read_whole(app_folder_ + "/kavio-core/kavio-core"), "new core");
  // The replaced app is kept next to the new one under the .previous suffix.
  EXPECT_EQ(read_whole(app_folder_ + ".previous/kavio-desktop"), "old shell");
}

TEST_F(FeedTest, FeedAnswers) {
  server_->set_route("/updates/latest.json", {204, ""});
  EXPECT_FALSE(make_update_client(settings())->check());
  // The 301 carries no Location header, so libcurl has nowhere to go and returns it as the final
  // status, which check refuses like any other outside 200 to 299.
  for (int status : {404, 500, 301}) {
    server_->set_route("/updates/latest.json", {status, "{}"});
    EXPECT_THROW(make_update_client(settings())->check(), UpdateError) << status;
  }
  // Without our test certificate the feed is not trusted.
  auto s = settings();
  s.ca_file = dir_ + "/missing.pem";
  EXPECT_THROW(make_update_client(s)->check(), UpdateError);
}

TEST_F(FeedTest, RedirectToPlainHttpIsRefused) {
  // The plain address is never tried: refused as a protocol, not as a failed connection.
  server_->set_route("/updates/latest.json", {302, "", {{"Location", "http://127.0.0.1:1/updates/latest.json"}}});
  // Written as try and catch because the message has to be examined: an attempt to connect to the
  // plain address would also throw UpdateError, but with another text.
  try {
    make_update_client(settings())->check();
    ADD_FAILURE() << "followed a plain-HTTP redirect";
  } catch (const UpdateError& e) {
    // Leaves out the first letter so that both "Protocol" and "protocol" match, as the wording
    // comes from libcurl.
    EXPECT_NE(std::string(e.what()).find("rotocol"), std::string::npos) << e.what();
  }
  // An https redirect is followed.
  server_->set_route("/updates/latest.json",
                     {302, "", {{"Location", server_->url("/moved.json")}}});
  server_->set_route("/moved.json", {200, feed("0.2.0", server_->url("/k.tar.gz"), signature_)});
  EXPECT_TRUE(make_update_client(settings())->check());
}

TEST_F(FeedTest, TamperedOrForeignArchivesAreRejectedBeforeInstall) {
  std::string tampered = archive_;
  // Flips a single bit in the middle, so the length stays the same and only the signature check
  // can notice the change.
  tampered[tampered.size() / 2] ^= 0x01;
  auto other = make_test_key();
  std::string foreign_sig = base64_encode(minisign_sign(other, archive_));
  auto client = make_update_client(settings());

  publish("0.2.0", tampered);
  auto offer = client->check();
  ASSERT_TRUE(offer);
  EXPECT_THROW(client->download(*offer), UpdateError);

  // Now the served bytes are the genuine ones, and the signature is well formed but made with
  // another key. Only the configured key may vouch for an archive.
  offer->signature = foreign_sig;
  publish("0.2.0", archive_);
  EXPECT_THROW(client->download(*offer), UpdateError);

  offer->signature = "bm90IGEgc2lnbmF0dXJl";
  EXPECT_THROW(client->download(*offer), UpdateError);
  expect_installed_unchanged();
}

TEST_F(FeedTest, OversizedDownloadIsCut) {
  auto s = settings();
  // Limits the archive alone. The feed has its own limit, so check still succeeds and the failure
  // comes from download.
  s.max_download_bytes = 64;
  auto client = make_update_client(s);
  auto offer = client->check();
  ASSERT_TRUE(offer);
  EXPECT_THROW(client->download(*offer), UpdateError);
}

// The whole road through the shell: tray item, dialogs on the fake window
// framework, the real client against the loopback feed, restart by a seam.
class ShellUpdateTest : public FeedTest {
 protected:
  // Stands in for the core process: it reports Running for good, and stopping it only raises the
  // counter. The counter lives in the fixture, so it can be read after the shell has destroyed
  // this object.
  struct Idle final : CoreProcess {
    std::atomic<int>* stops;
    explicit Idle(std::atomic<int>* s) : stops(s) {}
    State poll() override { return State::Running; }
    void terminate_tree() override { ++*stops; }
  };

  // Runs the app until something requests its exit. Shell and Updates need each other, so the
  // shell is built first with a callback that reaches Updates through a pointer filled in later.
  // Both are locals, so tests that look at results afterwards use the fixture's members.
  void run_app(std::function<void(Shell&, Updates&)> after_setup) {
    ShellDeps sd;
    sd.data_folder = dir_ + "/data";
    sd.resource_folder = app_folder_;
    sd.launcher = [this](const SpawnPlan&, std::string*) -> std::unique_ptr<CoreProcess> {
      return std::make_unique<Idle>(&core_stops_);
    };
    sd.probe = [](const std::string&) { return false; };
    sd.clock = &clock_;
    sd.log_to_stderr = false;
    Updates* updates_ptr = nullptr;
    // Captures the pointer variable by reference, so it sees the value assigned below; it must not
    // be called before that.
    sd.check_updates = [&] { updates_ptr->check(true); };
    Shell shell(app_, std::move(sd));

    UpdatesDeps ud;
    ud.app = &app_;
    ud.data_folder = dir_ + "/data";
    ud.clock = &clock_;
    // Updates is told APP_VERSION, while the client compares the feed with the 0.1.5 from
    // settings().
    ud.current_version = APP_VERSION;
    // The settings are copied when run_app starts, and each call builds a new client from that
    // copy.
    ud.make_client = [s = settings()] { return make_update_client(s); };
    // Holding a reference to shell is sound because updates is declared later and therefore
    // destroyed first.
    ud.stop_core = [&shell] { shell.stop_core(); };
    // Counts the restart and asks the app to exit, which lets run return without a new process
    // being started.
    ud.restart = [this] {
      ++restarts_;
      app_.request_exit(0);
    };
    ud.download_host = "kavio.app";
    ud.log_to_stderr = false;
    Updates updates(ud);
    updates_ptr = &updates;
    // On Ready the shell is set up before the test's own action runs, as a tray or menu click
    // needs that setup; the shell then gets the event itself.
    app_.run([&](window::RunEvent e) {
      if (e == window::RunEvent::Ready) {
        shell.setup();
        after_setup(shell, updates);
      }
      shell.on_run_event(e);
    });
  }
  std::vector<std::string> lines() {
    std::ifstream f(dir_ + "/data/logs/shell.log");
    std::vector<std::string> out;
    // Drops everything up to the first space, so "T updater: installed 0.2.0" becomes "updater:
    // installed 0.2.0". A line without a space is kept whole, because npos + 1 wraps to 0.
    for (std::string l; std::getline(f, l);) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
  // Matches the whole rest of the line, not a part of it.
  bool logged(const std::string& line) {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  window::FakeApp app_;
  FakeShellClock clock_;
  std::atomic<int> core_stops_{0};
  std::atomic<int> restarts_{0};
};

TEST_F(ShellUpdateTest, TrayCheckInstallsTheSignedUpdateAndRestarts) {
  // Says yes to both the offer and the restart question; the restart callback then ends the run.
  app_.set_dialog_responder([](const window::DialogSpec&) { return true; });
  run_app([this](Shell&, Updates&) { app_.click_tray("check-updates"); });
  EXPECT_EQ(restarts_, 1);
  // A lower bound, because the exit can stop the core as well as the update.
  EXPECT_GE(core_stops_, 1);
  EXPECT_EQ(read_whole(app_folder_ + "/kavio-desktop"), "new shell");
  EXPECT_EQ(read_whole(app_folder_ + ".previous/kavio-desktop"), "old shell");
  auto d = app_.dialogs();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].text, "Kavio 0.2.0 is available.\n\nFaster start.\n\nYou can keep using Kavio while it downloads.");
  EXPECT_EQ(d[1].text, READY_TEXT);
  EXPECT_TRUE(logged("updater: downloading 0.2.0"));
  EXPECT_TRUE(logged("updater: download signature verified"));
  EXPECT_TRUE(logged("updater: installed 0.2.0"));
}

TEST_F(ShellUpdateTest, TamperedArchiveShowsTheFailureAndChangesNothing) {
  std::string tampered = archive_;
  tampered[tampered.size() / 2] ^= 0x01;
  publish("0.2.0", tampered);
  // No restart ends this run, so the responder requests the exit when the failure dialog appears.
  // Only the download question is answered with yes.
  app_.set_dialog_responder([this](const window::DialogSpec& d) {
    if (d.text == FAILED_TEXT) app_.request_exit(0);
    return d.confirm_label == "Download update";
  });
  run_app([this](Shell&, Updates&) { app_.click_app_menu("app-check-updates"); });
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(core_stops_, 1);  // only by the exit, not by the update
  ASSERT_EQ(app_.dialogs().size(), 2u);
  EXPECT_EQ(app_.dialogs()[1].text, FAILED_TEXT);
  EXPECT_TRUE(logged("updater: the update was rejected: signature verification failed"));
  EXPECT_FALSE(logged("updater: download signature verified"));
  expect_installed_unchanged();
}

TEST_F(ShellUpdateTest, SecondCheckDuringADownloadIsTurnedAway) {
  std::mutex mu;
  std::condition_variable cv;
  bool downloading = false, release = false;
  // Holds the archive request open until release is set, so the second check surely arrives while
  // the download is under way.
  server_->set_route("/k.tar.gz", {200, archive_, {}, [&] {
                                     std::unique_lock lock(mu);
                                     downloading = true;
                                     cv.notify_all();
                                     cv.wait(lock, [&] { return release; });
                                   }});
  app_.set_dialog_responder([&](const window::DialogSpec& d) {
    // The busy dialog is what lets the download go on, so the ready dialog can only come after it.
    if (d.text == BUSY_TEXT) {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
      return false;
    }
    if (d.text == READY_TEXT) {
      app_.request_exit(0);
      return false;  // "Later": nothing installed
    }
    return true;
  });
  std::thread second;
  // The helper thread waits until the server has the archive request, then has the app make the
  // second click. The first click comes from the setup callback itself.
  run_app([&](Shell&, Updates&) {
    second = std::thread([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return downloading; });
      // Unlocked before dispatching because the click leads to the busy dialog, whose responder
      // takes the same mutex.
      lock.unlock();
      app_.dispatch([&] { app_.click_tray("check-updates"); });
    });
    app_.click_tray("check-updates");
  });
  // The thread uses locals of this test by reference, so it must finish before they go out of
  // scope.
  second.join();
  auto d = app_.dialogs();
  // In order: the offer, the busy notice, and the ready question.
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[1].text, "An update check or download is already in progress.");
  EXPECT_EQ(d[2].text, READY_TEXT);
  EXPECT_EQ(restarts_, 0);
  expect_installed_unchanged();
}

TEST_F(ShellUpdateTest, DowngradeIsNotOffered) {
  publish("0.1.4", archive_);
  // The first dialog ends the run, so a wrongly made offer would fail the text check below and not
  // hang the test.
  app_.set_dialog_responder([this](const window::DialogSpec&) {
    app_.request_exit(0);
    return true;
  });
  run_app([this](Shell&, Updates&) { app_.click_tray("check-updates"); });
  ASSERT_EQ(app_.dialogs().size(), 1u);
  EXPECT_EQ(app_.dialogs()[0].text, "Kavio 0.1.5 is up to date.");
  // Shows that the archive was not even requested, which the unchanged files alone would not
  // prove.
  EXPECT_EQ(server_->hits("/k.tar.gz"), 0);
  expect_installed_unchanged();
}

}  // namespace
}  // namespace kavio::desktop
