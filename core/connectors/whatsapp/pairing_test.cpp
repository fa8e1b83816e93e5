// The reader's pairing run against the stand-in bridge: the code, the
// events, the lazy window, the registry and the after-pairing restart.
#include "connectors/whatsapp/pairing.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/profile_paths.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_tools.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/clock.hpp"

namespace wa_pairing_test {

namespace fs = std::filesystem;
namespace pairing = kavio::connectors::whatsapp::pairing;
using kavio::testing::peers::FakeTool;
using kavio::testing::peers::PeerDir;
using nlohmann::ordered_json;

constexpr const char* CODE = "2@pairing-code-one,aGVsbG8=,d29ybGQ=";

// A session store with `devices` linked device rows.
void write_store(const fs::path& file, int devices) {
  auto db = kavio::store::Db::open(file.string());
  db.exec("CREATE TABLE tobrin_device (jid TEXT PRIMARY KEY, registration_id BIGINT NOT NULL)");
  for (int i = 0; i < devices; ++i)
    db.exec("INSERT INTO tobrin_device VALUES (?, 1)", {std::string("1555000111") + std::to_string(i) + ".0:1@x"});
  db.commit();
}

bool alive(int pid) { return ::kill(pid, 0) == 0; }

class RecordingRestarter : public pairing::ServiceRestarter {
 public:
  explicit RecordingRestarter(bool ok) : ok_(ok) {}
  bool restart() override {
    ++calls;
    return ok_;
  }
  std::string manual_command() const override { return "restart-it-by-hand"; }
  int calls = 0;

 private:
  bool ok_;
};

class Pairing : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = std::make_unique<FakeTool>(kavio::testing::peers::fake_tarvel(dir_ / "bin"));
    clock_ = std::make_shared<kavio::util::FixedClock>(kavio::util::parse_iso_utc("2026-12-15T09:00:00Z").value());
    fs::create_directories(dir_ / "wa-session");
  }
  void TearDown() override { pairing::reset(); }
  pairing::Options options() {
    pairing::Options o;
    o.bridge = tool_->path().string();
    o.store = store().string();
    o.spool = (dir_ / "spool" / "whatsapp").string();
    o.clock = clock_;
    return o;
  }
  fs::path store() const { return dir_ / "wa-session" / "session.db"; }
  bool wait_state(const std::shared_ptr<pairing::PairingSession>& s, pairing::State want) {
    return s->wait([want](pairing::State st) { return st == want; }, std::chrono::seconds(20));
  }

  PeerDir dir_{"kavio-wa-pairing-"};
  std::unique_ptr<FakeTool> tool_;
  std::shared_ptr<kavio::util::FixedClock> clock_;
};

TEST_F(Pairing, AlreadyPairedCountsDeviceRowsAndCannotTellOtherwise) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::optional<bool> want;
  } cases[] = {
      {"missing file", [](const fs::path&) {}, false},
      {"text file", [](const fs::path& p) { kavio::testing::peers::write_file(p, "paired\n"); }, std::nullopt},
      {"no device table", [](const fs::path& p) { kavio::store::Db::open(p.string()).exec("CREATE TABLE t (x)"); },
       std::nullopt},
      {"created, not linked", [](const fs::path& p) { write_store(p, 0); }, false},
      {"one linked device", [](const fs::path& p) { write_store(p, 1); }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path file = dir_ / ("store-" + std::to_string(n++) + ".db");
    c.make(file);
    EXPECT_EQ(pairing::already_paired(file.string()), c.want) << c.name;
  }
}

TEST_F(Pairing, CodeThenSuccessEndsPairedWithTheSixKeys) {
  // The code stays up until the test has read it.
  const fs::path gate = dir_ / "pairing-gate";
  tool_->script({{"qr", {CODE}}, {"pairing_gate", gate.string()}, {"pairing_events", {"success"}}});
  auto s = pairing::start_pairing(options());
  ASSERT_TRUE(wait_state(s, pairing::State::QrReady));
  const ordered_json ready = pairing::status(store().string());
  std::ofstream(gate).put('\n');
  EXPECT_EQ(ready["state"], "qr_ready");
  EXPECT_EQ(ready["qr"], CODE);
  EXPECT_LE(ready["expires_in_seconds"].get<int>(), 180);
  ASSERT_TRUE(wait_state(s, pairing::State::Paired));
  const ordered_json done = pairing::status(store().string());
  std::vector<std::string> keys;
  for (auto& [k, v] : done.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "qr", "message", "expires_in_seconds", "next_step", "reason"}));
  EXPECT_EQ(done["state"], "paired");
  EXPECT_EQ(done["message"], "WhatsApp is linked.");
  EXPECT_EQ(done["next_step"], "Nothing \xE2\x80\x94 Kavio is reading WhatsApp again.");
  EXPECT_TRUE(done["qr"].is_null());
  EXPECT_TRUE(done["reason"].is_null());
  EXPECT_EQ(pairing::already_paired(store().string()), true);
}

TEST_F(Pairing, OnlyAnnouncedCodesWithoutBlanksCount) {
  // The fake prints each code after the announcement; a code with a blank is refused.
  tool_->script({{"qr", {"2@has a blank,abcdefghijklmnop"}}, {"pairing_events", {"timeout"}}});
  auto s = pairing::start_pairing(options());
  ASSERT_TRUE(wait_state(s, pairing::State::TimedOut));
  EXPECT_EQ(s->status()["reason"], "the pairing window expired");
  EXPECT_TRUE(s->status()["qr"].is_null());
}

TEST_F(Pairing, EventsAndExitsEndTheRunAsTheyShould) {
  struct Case {
    const char* name;
    ordered_json script;
    const char* state;
    const char* reason;
  } cases[] = {
      {"unknown event", {{"pairing_events", {"error"}}}, "failed", "pairing did not complete"},
      {"outdated client", {{"pairing_events", {"err-client-outdated"}}}, "failed",
       "WhatsApp needs the bridge rebuilt before it can link"},
      {"clean end without success", {{"pairing_events", ordered_json::array()}}, "timed_out",
       "pairing ended before the code was scanned"},
      {"non-zero end", {{"pairing_events", ordered_json::array()}, {"pair_exit", 3}}, "failed",
       "the WhatsApp bridge stopped unexpectedly"},
      {"store fails to open", {{"open_fails", true}}, "failed", "the WhatsApp bridge stopped unexpectedly"},
  };
  for (const auto& c : cases) {
    pairing::reset();
    tool_->script(c.script);
    auto s = pairing::start_pairing(options());
    ASSERT_TRUE(s->wait([](pairing::State st) { return st == pairing::State::Failed || st == pairing::State::TimedOut; },
                        std::chrono::seconds(20)))
        << c.name;
    const ordered_json p = s->status();
    EXPECT_EQ(p["state"], c.state) << c.name;
    EXPECT_EQ(p["reason"], c.reason) << c.name;
  }
}

TEST_F(Pairing, SecondStartWhileRunningReusesTheRunAndAFreshOneFollowsATimeout) {
  tool_->script({{"qr", {CODE}}, {"pairing_wait_ms", 60000}});
  auto first = pairing::start_pairing(options());
  ASSERT_TRUE(wait_state(first, pairing::State::QrReady));
  auto again = pairing::start_pairing(options());
  EXPECT_EQ(first, again);
  EXPECT_EQ(tool_->runs().size(), 1u);
  const int pid = first->child_pid().value();

  // 179.5 s in: the code still shows, with no whole second left.
  clock_->advance({.milliseconds = 179500});
  EXPECT_EQ(first->status()["expires_in_seconds"], 0);
  // 3 minutes and 1 second in: the window has closed and the child is ended.
  clock_->advance({.milliseconds = 1500});
  const ordered_json closed = first->status();
  EXPECT_EQ(closed["state"], "timed_out");
  EXPECT_EQ(closed["reason"], "the pairing window expired");
  EXPECT_TRUE(kavio::testing::peers::wait_until([&] { return !alive(pid) || first->child_pid() != pid; }));

  auto fresh = pairing::start_pairing(options());
  EXPECT_NE(fresh, first);
  EXPECT_TRUE(kavio::testing::peers::wait_until([&] { return tool_->runs().size() == 2u; }));
}

TEST_F(Pairing, CancelEndsTheChild) {
  tool_->script({{"qr", {CODE}}, {"pairing_wait_ms", 60000}});
  auto s = pairing::start_pairing(options());
  ASSERT_TRUE(wait_state(s, pairing::State::QrReady));
  const int pid = s->child_pid().value();
  s->cancel();
  EXPECT_EQ(s->status()["reason"], "pairing was cancelled");
  EXPECT_TRUE(kavio::testing::peers::wait_until([&] { return !alive(pid); }));
}

TEST_F(Pairing, APairedStoreShortCircuitsWithoutTheBridge) {
  write_store(store(), 1);
  auto s = pairing::start_pairing(options());
  EXPECT_EQ(s->state(), pairing::State::Paired);
  EXPECT_TRUE(tool_->runs().empty());
  // A store whose device table is missing cannot tell: idle, not paired.
  fs::remove(store());
  kavio::store::Db::open(store().string()).exec("CREATE TABLE other (x)");
  pairing::reset();
  EXPECT_EQ(pairing::status(store().string())["state"], "idle");
}

TEST_F(Pairing, AMissingBridgeFailsWithTheBuildStep) {
  auto o = options();
  o.bridge = "";
  auto s = pairing::start_pairing(o);
  const ordered_json p = s->status();
  EXPECT_EQ(p["state"], "failed");
  EXPECT_EQ(p["reason"], "the WhatsApp bridge has not been built yet");
  EXPECT_EQ(p["next_step"], "Build the WhatsApp bridge first (`quendo wa build`), then connect again.");
}

TEST_F(Pairing, TheHomeFolderBridgeIsRestartedAfterPairing) {
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  fs::create_directories(fs::path(kavio::paths::LEGACY_SESSION()).parent_path());
  write_store(kavio::paths::LEGACY_SESSION(), 1);
  for (bool ok : {true, false}) {
    pairing::reset();
    auto restarter = std::make_shared<RecordingRestarter>(ok);
    auto o = options();
    o.store = kavio::paths::LEGACY_SESSION();
    o.restarter = restarter;
    const ordered_json p = pairing::start_pairing(o)->status();
    EXPECT_EQ(restarter->calls, 1);
    EXPECT_EQ(p["state"], "paired");
    EXPECT_EQ(p["next_step"], ok ? std::string("Nothing \xE2\x80\x94 Kavio is reading WhatsApp again.")
                                 : std::string("I couldn't restart my WhatsApp reader myself \xE2\x80\x94 quit and "
                                               "reopen Kavio, or run: restart-it-by-hand"));
  }
  // Any other store is the supervisor's: nothing is restarted.
  pairing::reset();
  write_store(store(), 1);
  auto restarter = std::make_shared<RecordingRestarter>(true);
  auto o = options();
  o.restarter = restarter;
  pairing::start_pairing(o);
  EXPECT_EQ(restarter->calls, 0);
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace wa_pairing_test
