// A pellis send run from its start to its reply line against the loopback service,
// beside a fresh in-process client (empty caches) that opens the same session
// file, connects, logs in and calls SendMessage for the same message to the
// same contact on the same service, in the same run and alternating.
// Goal: pellis_over_in_process <= 2.
// Beside it a pellis status run against a warm in-process client's status
// (this process has already loaded the library and built its schema; a
// fresh client opens the session, connects, logs in and reads the account).
// Goal: pellis_status_over_in_process <= 2.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tobrin/client.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/testserver/fake_service.hpp"
#include "tobrin/types/constants.h"
#include "tobrin/types/jid.h"
#include "tobrin/util/sqldb/sqldb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Bench {
  fs::path dir;
  std::unique_ptr<tobrin::testserver::FakeService> svc;
  fs::path session;
  std::vector<std::string> env;

  Bench() {
    std::string tmpl = (fs::temp_directory_path() / "pellis-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir = fs::canonical(tmpl);
    svc = std::make_unique<tobrin::testserver::FakeService>(
        tobrin::testserver::FakeService::Options{TOBRIN_FAKE_SERVICE_PROGRAM, dir / "svc"});
    fs::create_directories(dir / "sender");
    fs::create_directories(dir / "reader");
    session = dir / "sender" / "session.db";
    env = {"PATH=/usr/bin:/bin", "TOBRIN_TEST_SERVER_URL=" + svc->url(), "TOBRIN_TEST_ROOT_KEY=" + svc->root_hex()};
    auto constants = tobrin::types::DefaultServiceConstants();
    constants[tobrin::types::ServiceRole::WACertPubKey] = svc->root_hex();
    tobrin::types::SetServiceConstants(constants);
  }
  ~Bench() {
    svc.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  json req(const std::string& mode) const {
    return json{{"mode", mode}, {"session_path", session.string()}, {"reader_path", (dir / "reader" / "r.db").string()}};
  }

  // Starts pellis on `input`; its output goes to `out`.
  pid_t start(const std::string& input, const fs::path& out) const {
    std::ofstream(dir / "in", std::ios::binary) << input;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, (dir / "in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> e = env;
    std::vector<char*> ep;
    for (auto& s : e) ep.push_back(s.data());
    ep.push_back(nullptr);
    std::string prog = PELLIS_PROGRAM;
    char* argv[] = {prog.data(), nullptr};
    pid_t pid = -1;
    ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, ep.data());
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  bool pair() {
    const fs::path out = dir / "pair.out";
    const pid_t pid = start(req("pair").dump(), out);
    const auto end = std::chrono::steady_clock::now() + 30s;
    std::string text;
    while ((text = slurp(out)).find('\n') == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    const json first = json::parse(text.substr(0, text.find('\n')));
    if (svc->post("/_peer/scan", json{{"code", first["qr"]}}.dump()).status != 200) return false;
    int st = 0;
    ::waitpid(pid, &st, 0);
    return slurp(out).find("\"state\":\"ready\"") != std::string::npos;
  }

  bool pellisSend(const std::string& id, std::chrono::steady_clock::time_point* replied) {
    json r = req("send");
    r["account_id"] = "15550001@" + tobrin::types::PhoneServer();
    r["recipient_jid"] = "15550002@" + tobrin::types::PhoneServer();
    r["body"] = "hello";
    r["request_id"] = id;
    r["action_id"] = 1;
    const fs::path out = dir / "send.out";
    const pid_t pid = start(r.dump(), out);
    // Timed to the reply line; the run's disconnect and exit come after it.
    std::string text;
    const auto end = std::chrono::steady_clock::now() + 40s;
    while ((text = slurp(out)).find('\n') == std::string::npos && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(200us);
    *replied = std::chrono::steady_clock::now();
    int st = 0;
    ::waitpid(pid, &st, 0);
    return text.rfind("{\"accepted\":true", 0) == 0;
  }

  // A status run, timed to its reply line.
  bool pellisStatus(std::chrono::steady_clock::time_point* replied) {
    const fs::path out = dir / "status.out";
    const pid_t pid = start(req("status").dump(), out);
    std::string text;
    const auto end = std::chrono::steady_clock::now() + 40s;
    while ((text = slurp(out)).find('\n') == std::string::npos && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(200us);
    *replied = std::chrono::steady_clock::now();
    int st = 0;
    ::waitpid(pid, &st, 0);
    return text.find("\"state\":\"ready\"") != std::string::npos;
  }

  // One warm in-process client on the paired session: logged in, then `act`,
  // then `returned` is stamped before the client is taken down.
  bool inProcess(const std::function<bool(tobrin::Client&)>& act, std::chrono::steady_clock::time_point* returned) {
    auto bg = tobrin::rt::Context::background();
    auto container = tobrin::sqlstore::Container::New(
        *bg, "sqlite3", tobrin::sqldb::FileAddress(session.string(), {.busy_timeout_ms = 3000}));
    if (!container) return false;
    auto device = (*container)->GetFirstDevice(*bg);
    if (!device) return false;
    auto client = tobrin::NewClient(*device);
    client->WebsocketURL = svc->url();
    bool ok = false;
    if (!client->Connect()) {
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (!(client->IsConnected() && client->IsLoggedIn()) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
      ok = act(*client);
    }
    *returned = std::chrono::steady_clock::now();
    client->EnableAutoReconnect = false;
    // The post-login queries run as a task of their own after the logged-in
    // flag is set; they end before the store closes under them, and every
    // task has let the client go before the next run or the process's exit.
    client->WaitForConnection(10s);
    client->Disconnect();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (client.use_count() > 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    (*container)->Close();
    return ok;
  }

  bool inProcessStatus(std::chrono::steady_clock::time_point* returned) {
    return inProcess([](tobrin::Client& c) { return c.IsLoggedIn() && c.Store->ID.has_value(); }, returned);
  }

  bool inProcessSend(const std::string& id, std::chrono::steady_clock::time_point* returned) {
    return inProcess(
        [&id](tobrin::Client& c) {
          WAWebProtobufsE2E::Message msg;
          msg.set_conversation("hello");
          tobrin::SendRequestExtra extra;
          extra.ID = id;
          extra.Timeout = 25s;
          auto bg = tobrin::rt::Context::background();
          return c.SendMessage(bg, tobrin::types::NewJID("15550002", tobrin::types::PhoneServer()), msg, {extra}).ok();
        },
        returned);
  }
};

std::string nextID() {
  static int n = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "3EB0%018X", ++n);
  return buf;
}

// One service and one paired session for both benchmarks: the library's
// service constants (the fake's root key) are fixed once they are in use.
Bench* pairedBench() {
  static const std::unique_ptr<Bench> b = [] {
    auto made = std::make_unique<Bench>();
    if (!made->pair()) made.reset();
    return made;
  }();
  return b.get();
}

void BM_PellisSendAgainstInProcess(benchmark::State& state) {
  if (!pairedBench()) {
    state.SkipWithError("pairing failed");
    return;
  }
  Bench& b = *pairedBench();
  // One unmeasured send each warms the session with the contact.
  std::chrono::steady_clock::time_point t1, t2;
  if (!b.pellisSend(nextID(), &t1) || !b.inProcessSend(nextID(), &t2)) {
    state.SkipWithError("warm-up send failed");
    return;
  }
  double pellisTotal = 0, inProcessTotal = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!b.pellisSend(nextID(), &t1)) state.SkipWithError("pellis send failed");
    const auto t1start = std::chrono::steady_clock::now();
    if (!b.inProcessSend(nextID(), &t2)) state.SkipWithError("in-process send failed");
    pellisTotal += std::chrono::duration<double>(t1 - t0).count();
    inProcessTotal += std::chrono::duration<double>(t2 - t1start).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["pellis_ms"] = 1000 * pellisTotal / state.iterations();
  state.counters["in_process_ms"] = 1000 * inProcessTotal / state.iterations();
  state.counters["pellis_over_in_process"] = pellisTotal / inProcessTotal;
}

void BM_PellisStatusAgainstInProcess(benchmark::State& state) {
  if (!pairedBench()) {
    state.SkipWithError("pairing failed");
    return;
  }
  Bench& b = *pairedBench();
  std::chrono::steady_clock::time_point t1, t2;
  if (!b.pellisStatus(&t1) || !b.inProcessStatus(&t2)) {
    state.SkipWithError("warm-up status failed");
    return;
  }
  double pellisTotal = 0, inProcessTotal = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!b.pellisStatus(&t1)) state.SkipWithError("pellis status failed");
    const auto t1start = std::chrono::steady_clock::now();
    if (!b.inProcessStatus(&t2)) state.SkipWithError("in-process status failed");
    pellisTotal += std::chrono::duration<double>(t1 - t0).count();
    inProcessTotal += std::chrono::duration<double>(t2 - t1start).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["pellis_status_ms"] = 1000 * pellisTotal / state.iterations();
  state.counters["in_process_status_ms"] = 1000 * inProcessTotal / state.iterations();
  state.counters["pellis_status_over_in_process"] = pellisTotal / inProcessTotal;   // goal: <= 2
}

}  // namespace

BENCHMARK(BM_PellisStatusAgainstInProcess)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(BM_PellisSendAgainstInProcess)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

BENCHMARK_MAIN();
