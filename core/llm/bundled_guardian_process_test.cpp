// The private model guardian as the real program runs it: a copy of the
// core with a packaged engine folder beside it (the engine is the fake
// engine), served from a temporary home.
#include "llm/bundled_guardian.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "llm/local_engine.hpp"
#include "llm/local_model_setup.hpp"
#include "net/http_client.hpp"
#include "testing/peers/fake_engine.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/process.hpp"
#include "util/testing.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using kavio::testing::peers::wait_until;

namespace {

constexpr const char* TOKEN = "launch-token-of-the-guardian-test";
constexpr const char* MODEL = "qwen3.5:2b-q4_K_M";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Processes whose first argument is `program`.
std::vector<pid_t> processes_of(const std::string& program) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = slurp(e.path() / "cmdline");
    if (cmd.empty()) continue;
    if (std::string(cmd.c_str()) != program) continue;
    // A zombie has no command line left, so anything here still runs.
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

std::string env_of(pid_t pid) { return slurp("/proc/" + std::to_string(pid) + "/environ"); }

// One copy of the core beside a packaged engine folder, shared by the suite.
class GuardianProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = new kavio::util::testing::TempDir();
    const char* build = std::getenv("KAVIO_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    fs::copy_file(fs::path(build) / "core" / "kavio-core", *app_ / "kavio-core");
    fs::permissions(*app_ / "kavio-core", fs::perms::owner_all);
    fs::create_directories(*app_ / "offline-ai" / "models");
    kavio::testing::peers::install_fake_engine(engine_dir());
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  static fs::path engine_dir() { return *app_ / "offline-ai" / "engine"; }
  static std::string engine() { return (engine_dir() / "ollama").string(); }

  void SetUp() override {
    // Each test starts from the shipped bundle: one may have switched it to download mode.
    std::ofstream(*app_ / "offline-ai" / "bundle.json")
        << ordered_json{{"model", MODEL}, {"mode", "shipped"}, {"choices", ordered_json::array()}}.dump();
    kavio::testing::peers::write_engine_script(engine_dir(), ordered_json::object());
    std::error_code ec;
    fs::remove(engine_dir() / "fake-engine.log", ec);
    fs::create_directories(home_ / "data");
  }
  void TearDown() override {
    if (core_ > 0) {
      ::kill(-core_, SIGKILL);
      int st = 0;
      ::waitpid(core_, &st, 0);
    }
    for (pid_t p : processes_of(engine())) ::kill(p, SIGKILL);
    if (out_ >= 0) ::close(out_);
  }

  // `kavio-core serve --port 0` as the leader of a process group of its own.
  void start_core() {
    std::vector<std::string> args = {(*app_ / "kavio-core").string(), "serve", "--port", "0"};
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin", "HOME=" + home_.str(), "QUENDO_DB=" + (home_ / "data" / "quendo.db").string(),
        "QUENDO_CONFIG=" + (home_ / "data" / "config.yaml").string(), "KAVIO_KEYCHAIN=file",
        "KAVIO_KEYCHAIN_FILE=" + (home_ / "keychain.json").string(), std::string("KAVIO_CORE_TOKEN=") + TOKEN,
        "OLLAMA_ORIGINS=*"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    core_ = ::fork();
    ASSERT_GE(core_, 0);
    if (core_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(core_, core_);
    ::close(out[1]);
    out_ = out[0];
  }

  // The engine's process, once exactly one runs.
  pid_t one_engine() {
    pid_t found = -1;
    wait_until([&] {
      const auto list = processes_of(engine());
      found = list.size() == 1 ? list[0] : -1;
      return found > 0;
    }, std::chrono::seconds(60));
    return found;
  }

  // The port the engine was told to listen on.
  int engine_port(pid_t pid) {
    const std::string env = env_of(pid);
    const std::string mark = std::string("OLLAMA_HOST=127.0.0.1:");
    const auto at = env.find(mark);
    return at == std::string::npos ? 0 : std::atoi(env.c_str() + at + mark.size());
  }

  bool engine_answers(int port) { return kavio::llm::local_engine::engine_up("http://127.0.0.1:" + std::to_string(port), 2.0); }

  bool no_engine_left() { return processes_of(engine()).empty(); }

  // The window's port from the core's first line.
  int window_port() { return kavio::testing::peers::window_port_from(out_, buf_); }
  std::string buf_;

  static kavio::util::testing::TempDir* app_;
  kavio::util::testing::TempDir home_;
  pid_t core_ = -1;
  int out_ = -1;
};
kavio::util::testing::TempDir* GuardianProcess::app_ = nullptr;

TEST_F(GuardianProcess, ServeRunsTheEngineWithACleanEnvironmentAndRestartsIt) {
  start_core();
  const pid_t first = one_engine();
  ASSERT_GT(first, 0);
  const int port = engine_port(first);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(wait_until([&] { return engine_answers(port); }, std::chrono::seconds(60)));

  // Only the allow-listed variables and the engine's own reach it.
  const std::string env = env_of(first);
  EXPECT_EQ(env.find("KAVIO_CORE_TOKEN"), std::string::npos);
  EXPECT_EQ(env.find("KAVIO_KEYCHAIN"), std::string::npos);
  EXPECT_EQ(env.find("OLLAMA_ORIGINS"), std::string::npos);
  EXPECT_NE(env.find("OLLAMA_NO_CLOUD=1"), std::string::npos);
  EXPECT_NE(env.find("OLLAMA_MODELS=" + (*app_ / "offline-ai" / "models").string()), std::string::npos);
  EXPECT_NE(env.find("HOME=" + home_.str()), std::string::npos);
  // In a process group of its own.
  EXPECT_EQ(::getpgid(first), first);
  // Its output goes to the profile's log.
  EXPECT_TRUE(fs::exists(home_ / "data" / "private-model.log"));
  // The status says the app does not manage a download here.
  EXPECT_EQ(slurp(home_ / "data" / "private-ai" / "status.json"), R"({"managed":false})");

  // A crashed engine is started again on the same port.
  ::kill(first, SIGKILL);
  pid_t second = -1;
  ASSERT_TRUE(wait_until([&] {
    const auto list = processes_of(engine());
    second = list.size() == 1 && list[0] != first ? list[0] : -1;
    return second > 0 && engine_answers(port);
  }, std::chrono::seconds(60)));
  EXPECT_EQ(engine_port(second), port);
  int starts = 0;
  for (const auto& line : kavio::testing::peers::engine_log(engine_dir())) starts += line.contains("start");
  EXPECT_EQ(starts, 2);

  // An orderly stop of the core takes the engine with it.
  ::kill(core_, SIGTERM);
  int st = 0;
  ASSERT_EQ(::waitpid(core_, &st, 0), core_);
  core_ = -1;
  EXPECT_TRUE(no_engine_left());
}

TEST_F(GuardianProcess, AKilledCoreLeavesNoEngine) {
  start_core();
  ASSERT_GT(one_engine(), 0);
  ::kill(core_, SIGKILL);
  int st = 0;
  ::waitpid(core_, &st, 0);
  core_ = -1;
  // The guardian sees its new parent within a second, then stops the group
  // (5 s grace at most).
  EXPECT_TRUE(wait_until([&] { return no_engine_left(); }, std::chrono::seconds(30)));
}

TEST_F(GuardianProcess, AKilledProcessGroupLeavesNoEngine) {
  start_core();
  ASSERT_GT(one_engine(), 0);
  // The desktop shell's way: the core's whole group at once, guardian included.
  ::kill(-core_, SIGKILL);
  int st = 0;
  ::waitpid(core_, &st, 0);
  core_ = -1;
  // The parent-death signal ends the engine without any grace period.
  EXPECT_TRUE(wait_until([&] { return no_engine_left(); }, std::chrono::seconds(30)));
}

// Download mode: the guardian's acquisition pulls the pinned model through
// the engine, proves it and names its alias; the window reports the state
// and shows the model by the name the settings know.
TEST_F(GuardianProcess, DownloadModeAcquiresTheModelAndTheWindowReportsIt) {
  const auto model = kavio::testing::peers::add_registry_model(home_ / "registry", "tiny:1b",
                                                              {std::string(200000, 'w'), std::string(50000, 'x')});
  ordered_json layers = ordered_json::array();
  for (std::size_t i = 1; i < model.entries.size(); ++i)
    layers.push_back({{"digest", model.entries[i].digest}, {"size", model.entries[i].size}});
  const ordered_json choice = {
      {"model", "tiny:1b"}, {"alias", "kavio-private:tiny"}, {"download_bytes", model.total_bytes},
      {"manifest", {{"config", {{"digest", model.entries[0].digest}, {"size", model.entries[0].size}}}, {"layers", layers}}},
      {"manifest_sha256", model.manifest_sha256}};
  std::ofstream(*app_ / "offline-ai" / "bundle.json")
      << ordered_json{{"model", "tiny:1b"}, {"mode", "download"}, {"recommended", "tiny:1b"}, {"choices", {choice}}}.dump();
  kavio::testing::peers::write_engine_script(
      engine_dir(), {{"registry", (home_ / "registry").string()},
                     {"registry_folder", kavio::llm::local_model_setup::REGISTRY_FOLDER}});
  std::ofstream(home_ / "data" / "config.yaml") << "caretaker:\n  enabled: true\n  name: \"tiny:1b\"\n";

  start_core();
  const int port = window_port();
  ASSERT_GT(port, 0);
  const fs::path dir = home_ / "data" / "private-ai";
  ASSERT_TRUE(wait_until([&] {
    return kavio::llm::local_model_setup::read_json(dir / "status.json").value("state", "") == "ready";
  }, std::chrono::seconds(120)));
  EXPECT_EQ(kavio::llm::local_model_setup::read_json(dir / "selection.json")["choice"], choice);
  const fs::path alias = kavio::llm::local_model_setup::manifest_path(dir / "models", "kavio-private:tiny");
  EXPECT_EQ(slurp(alias), model.manifest);
  // The engine served the download-mode store.
  const pid_t pid = one_engine();
  EXPECT_NE(env_of(pid).find("OLLAMA_MODELS=" + (dir / "models").string()), std::string::npos);

  kavio::net::HttpRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/setup/private-ai";
  req.headers = {{"Cookie", std::string("kavio_session=") + TOKEN}};
  req.timeout_seconds = 30;
  const auto reply = kavio::net::http_request(req);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const ordered_json got = ordered_json::parse(reply.body);
  EXPECT_EQ(got["managed"], true);
  EXPECT_EQ(got["state"], "ready");
  // The window words the status for this platform.
#ifdef __APPLE__
  EXPECT_EQ(got["detail"], "The local caretaker is ready. Routine local checks run on this Mac.");
#else
  EXPECT_EQ(got["detail"], "The local caretaker is ready. Routine local checks run on this computer.");
#endif
  EXPECT_EQ(got["caretaker"], true);
  // The settings point at the served alias in memory; the window names the model as they know it.
  EXPECT_EQ(got["selected"], "tiny:1b");
}

// With the packaged engine folder present, each argument check of its own.
TEST_F(GuardianProcess, BadArgumentsExitOneBesideThePackagedEngine) {
  kavio::util::ProcessOptions o;
  o.timeout = std::chrono::seconds(60);
  o.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                             {"HOME", home_.str()},
                                             {"QUENDO_DB", (home_ / "data" / "quendo.db").string()},
                                             {"QUENDO_CONFIG", (home_ / "data" / "config.yaml").string()}};
  auto guardian = [&](const std::string& port) {
    return kavio::util::run_process(
        {(*app_ / "kavio-core").string(), "private-model-runtime", "--parent", "1", "--port", port}, o);
  };
  for (const char* port : {"0", "-1", "65536", "70000"}) {
    const auto r = guardian(port);
    EXPECT_EQ(r.exit_code, 1) << port << ": " << r.output;
  }
  // A value that is no whole number is the parser's refusal.
  EXPECT_EQ(guardian("four").exit_code, 2);
  // Download mode with no selection made yet.
  std::ofstream(*app_ / "offline-ai" / "bundle.json")
      << ordered_json{{"model", MODEL}, {"mode", "download"}, {"choices", ordered_json::array()}}.dump();
  ASSERT_FALSE(fs::exists(home_ / "data" / "private-ai" / "selection.json"));
  const auto r = guardian("4000");
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_TRUE(processes_of(engine()).empty());
  std::ofstream(*app_ / "offline-ai" / "bundle.json")
      << ordered_json{{"model", MODEL}, {"mode", "shipped"}, {"choices", ordered_json::array()}}.dump();
}

TEST(GuardianCommand, BadArgumentsExitAtOnce) {
  kavio::util::testing::TempHome home;
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  kavio::util::ProcessOptions o;
  o.timeout = std::chrono::seconds(60);
  // The development build has no packaged engine beside it.
  EXPECT_EQ(kavio::util::run_process({std::string(build) + "/core/kavio-core", "private-model-runtime", "--parent", "1",
                                      "--port", "0"}, o).exit_code, 1);
  EXPECT_EQ(kavio::util::run_process({std::string(build) + "/core/kavio-core", "private-model-runtime", "--parent", "1",
                                      "--port", "4000"}, o).exit_code, 1);
}

}  // namespace
