// KavioCloudKit and kavio_cloud_phone as processes, on a store in a
// temporary home.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include "KavioCloudKit/helper.hpp"
#include "Shared/ck.hpp"
#include "testing/fixtures.hpp"
#include "util/process.hpp"

namespace kavio::cloudkit {
namespace {

namespace fs = std::filesystem;

struct ProgramTest : ::testing::Test {
  fs::path home;
  void SetUp() override {
    home = fs::temp_directory_path() / ("kavio-cloudkit-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(home); }

  util::ProcessResult run(const std::string& program, std::vector<std::string> args,
                          std::map<std::string, std::string> env, const std::string& input = "") {
    args.insert(args.begin(), program);
    util::ProcessOptions o;
    o.env = std::move(env);
    o.timeout = std::chrono::seconds(60);
    if (!input.empty()) {
      o.stdin_mode = util::StdinMode::Text;
      o.stdin_text = input;
    }
    return util::run_process(args, o);
  }
  util::ProcessResult helper(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    if (!env.count("HOME") && !env.empty()) env["HOME"] = home.string();
    return run(KAVIO_CLOUDKIT_PROGRAM, std::move(args), std::move(env));
  }
  util::ProcessResult phone(std::vector<std::string> args, const std::string& input = "") {
    return run(KAVIO_CLOUD_PHONE, std::move(args), {{"HOME", home.string()}}, input);
  }
};

TEST_F(ProgramTest, ALaunchOutsideTheDesktopAppIsRefused) {
  const std::vector<std::map<std::string, std::string>> envs = {
      {},
      {{"HOME", "/nonexistent"}},
      {{"KAVIO_CORE_TOKEN", "t"}, {"KAVIO_CORE_PORT", "12a"}},
      {{"KAVIO_CORE_TOKEN", ""}, {"KAVIO_CORE_PORT", "8080"}},
      {{"KAVIO_CORE_PORT", "8080"}},
      {{"KAVIO_CORE_TOKEN", "t"}},
      {{"KAVIO_CORE_TOKEN", "t"}, {"KAVIO_CORE_PORT", "99999999999999999999"}},
      {{"KAVIO_CORE_TOKEN", "t"}, {"KAVIO_CORE_PORT", "-5"}},
  };
  for (const auto& env : envs) {
    util::ProcessOptions o;
    o.env = env;
    o.timeout = std::chrono::seconds(30);
    const auto r = util::run_process({KAVIO_CLOUDKIT_PROGRAM}, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.error_output, "Kavio connection helper must be launched by the desktop app.\n");
  }
}

TEST_F(ProgramTest, CheckModeReportsTheAccountAndTheZones) {
  auto r = helper({"--check-account"}, {{"HOME", home.string()}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "{\"icloud_available\":true,\"account_status\":1}\n{\"mailbox_zone_count\":0}\n");
  EXPECT_EQ(r.error_output, "");

  auto p = phone({"account", "--status", "3"});
  ASSERT_EQ(p.exit_code, 0) << p.error_output;
  r = helper({"--sync-once", "--check-account"}, {{"HOME", home.string()}});
  EXPECT_EQ(r.output, "{\"icloud_available\":false,\"account_status\":3}\n{\"mailbox_zone_count\":0}\n");

  // A pair's mailbox adds one zone; --check-mailbox alone prints two lines.
  phone({"account", "--status", "1"});
  auto store = ck::FileBackend::open(ck::default_store_path(home.string()));
  testing::phone_put(*store, "iCloud.app.kavio.desktop", testing::env("u1", 1, "up", "p1"));
  testing::phone_put(*store, "iCloud.app.kavio.desktop", testing::env("d1", 1, "down", "p1"));
  r = helper({"--check-mailbox"}, {{"HOME", home.string()}});
  EXPECT_EQ(r.output, "{\"icloud_available\":true,\"account_status\":1}\n{\"mailbox_zone_count\":1}\n");
  r = helper({"--check-account", "--check-mailbox", "p1"}, {{"HOME", home.string()}});
  EXPECT_EQ(r.output, "{\"icloud_available\":true,\"account_status\":1}\n{\"mailbox_zone_count\":1}\n");
  r = helper({"--check-mailbox", "p1"}, {{"HOME", home.string()}});
  EXPECT_EQ(r.output,
            "{\"icloud_available\":true,\"account_status\":1}\n{\"mailbox_zone_count\":1}\n{\"pending_envelopes\":1}\n");
  EXPECT_EQ(r.error_output, "Mailbox: account\nMailbox: zone\nMailbox: subscription\nMailbox: ready\n");

  phone({"script", "--op", "list-zones", "--fail", "4"});
  r = helper({"--check-account"}, {{"HOME", home.string()}});
  EXPECT_EQ(r.output, "{\"icloud_available\":true,\"account_status\":1}\n{\"icloud_available\":false,\"error_code\":4}\n");
  EXPECT_EQ(r.error_output, "Mailbox check: The network connection failed.\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(ProgramTest, CheckModeWithoutTheBundleKeySaysSo) {
  // A copy of the program outside its bundle has no Info.plist beside it.
  const auto dir = home / "Loose.app" / "Contents" / "MacOS";
  fs::create_directories(dir);
  fs::copy_file(KAVIO_CLOUDKIT_PROGRAM, dir / "KavioCloudKit");
  const auto r = run((dir / "KavioCloudKit").string(), {"--check-account"}, {{"HOME", home.string()}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error_output, "CloudKit container is missing from this build.\n");
  EXPECT_TRUE(fs::exists(fs::path(KAVIO_CLOUDKIT_BUNDLE) / "Contents" / "embedded.provisionprofile"));
}

TEST_F(ProgramTest, TheSimulatorRefusesBadArguments) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"nope"}, {"account"}, {"account", "--status", "x"}, {"account", "--status", "9"},
           {"records"}, {"script", "--op", "modify"}, {"script", "--op", "modify", "--hang", "--clear"},
           {"calls", "--after"}, {"zones", "--extra"}, {"--store"}}) {
    const auto r = phone(args);
    EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r.error_output.rfind("error: ", 0), 0u) << r.error_output;
    EXPECT_EQ(r.output, "");
  }
}

TEST_F(ProgramTest, TheSimulatorSealsUpEnvelopesAndShowsTheStore) {
  const std::string key(32, 'k');
  const auto keyFile = home / "key";
  {
    std::ofstream(keyFile, std::ios::binary) << key;
  }
  auto r = phone({"put-up", "--zone", "Kavio-p1", "--key-file", keyFile.string(), "--id", "m1", "--revision", "2"},
                 R"({"type":"heartbeat"})");
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_EQ(r.output, "{\"name\":\"up-m1\",\"revision\":2}\n");
  r = phone({"records", "--zone", "Kavio-p1"});
  const auto j = nlohmann::json::parse(r.output);
  EXPECT_EQ(j["name"], "up-m1");
  EXPECT_EQ(j["type"], "KavioEnvelope");
  EXPECT_EQ(j["revision"], 2);
  EXPECT_EQ(j["envelope"]["direction"], "up");
  EXPECT_EQ(j["envelope"]["pair_id"], "p1");
  r = phone({"calls"});
  EXPECT_NE(r.output.find("\"op\":\"modify\",\"zone\":\"Kavio-p1\",\"save\":1,\"delete\":0"), std::string::npos);
}

#ifdef KAVIO_CORE
// `kavio-core serve` in the test's home under a launch token, with no
// helper of its own; killed at the end.
struct Serve {
  util::PipedChild child;
  int port = 0;
  std::string seen;
  static constexpr const char* TOKEN = "launch-token-of-the-cloudkit-test";
  explicit Serve(const fs::path& home) {
    fs::create_directories(home / "data");
    std::ofstream(home / "data" / "config.yaml") << "companion:\n  helper_path: " << (home / "no-helper").string()
                                                  << "\n";
    util::ProcessOptions o;
    o.env = std::map<std::string, std::string>{
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home.string()},
        {"QUENDO_DB", (home / "data" / "quendo.db").string()},
        {"QUENDO_CONFIG", (home / "data" / "config.yaml").string()},
        {"KAVIO_KEYCHAIN", "file"},
        {"KAVIO_KEYCHAIN_FILE", (home / "keychain.json").string()},
        {"KAVIO_CORE_TOKEN", TOKEN}};
    if (!util::spawn_piped({KAVIO_CORE, "serve", "--port", "0"}, o, child)) return;
    const std::string mark = "Kavio's Window: http://127.0.0.1:";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (const auto at = seen.find(mark); at != std::string::npos && seen.find('/', at + mark.size()) != std::string::npos) {
        port = std::atoi(seen.c_str() + at + mark.size());
        return;
      }
      pollfd p{child.out, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(child.out, chunk, sizeof chunk);
      if (n > 0) seen.append(chunk, static_cast<std::size_t>(n));
      if (n == 0) return;
    }
  }
  ~Serve() {
    if (child.pid > 0) {
      ::kill(child.pid, SIGKILL);
      int st = 0;
      ::waitpid(child.pid, &st, 0);
      ::close(child.out);
      ::close(child.err);
    }
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST_F(ProgramTest, ASyncPassAgainstServePreparesThePendingPairsMailbox) {
  Serve serve(home);
  ASSERT_GT(serve.port, 0) << serve.seen;
  const auto offer = nlohmann::json::parse(CloudKitHelper::request(serve.base(), Serve::TOKEN, "/api/companion/pair", std::string("{}")));
  const std::string pair = offer.at("pair_id").get<std::string>();
  const std::map<std::string, std::string> env = {
      {"HOME", home.string()}, {"KAVIO_CORE_TOKEN", Serve::TOKEN}, {"KAVIO_CORE_PORT", std::to_string(serve.port)}};
  auto r = helper({"--sync-once"}, env);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "");
  std::size_t at = 0;
  for (const char* line : {"Sync: core export\n", "Sync: fetch\n", "Mailbox: account\n", "Mailbox: zone\n",
                           "Mailbox: subscription\n", "Mailbox: ready\n", "Sync: finished\n"}) {
    const auto found = r.error_output.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in\n" << r.error_output;
    at = found;
  }
  EXPECT_EQ(r.error_output.find("Kavio sync "), std::string::npos) << r.error_output;
  auto store = ck::FileBackend::open(ck::default_store_path(home.string()));
  const auto zones = store->zones("iCloud.app.kavio.desktop");
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].name, "Kavio-" + pair);
  ASSERT_EQ(zones[0].subscriptions.size(), 1u);
  EXPECT_EQ(zones[0].subscriptions[0].id, "kavio-" + pair);
  EXPECT_TRUE(zones[0].subscriptions[0].contentAvailable);

  // A wrong token: the export is refused and the store is not touched.
  const auto last = store->calls().back().seq;
  auto wrong = env;
  wrong["KAVIO_CORE_TOKEN"] = "not-the-token";
  r = helper({"--sync-once"}, wrong);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.error_output, "Sync: core export\nKavio sync export: KavioCoreHTTP:401\nSync: finished\n");
  EXPECT_TRUE(store->calls(last).empty());
  EXPECT_EQ(r.error_output.find("not-the-token"), std::string::npos);
}
#endif

}  // namespace
}  // namespace kavio::cloudkit
