/*
 * Drives the serve daemon inside the test process and checks what it prints, logs, exports, writes
 * to disk and returns. Most tests point HOME, the database and the configuration at a temporary
 * folder, run serve on a second thread through a small fixture, wait on a promise for the bound
 * server, then talk to it over real sockets. They end by shutting the server down and joining the
 * thread, and only then read the exit status. The refusal tests call run_serve directly, because
 * it is expected to return 1 before it serves.
 */
#include "app/serve.hpp"

#include <gtest/gtest.h>

#include <system_error>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "keychain/keychain.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/testing.hpp"
#include "http/frame.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace ws = kavio::webserver;
using ws::testing::Client;
using ws::testing::request;

namespace {

// A launched job that has already ended.
struct EndedChild : kavio::scheduler::ChildHandle {
  // Reports the end at once, so the scheduler has no running child to wait for and no real process
  // is behind it.
  bool exited() override { return true; }
};

// One run of serve on its own thread. `mu` guards `out`, `launched` and `launched_env`, which the
// hooks fill from other threads while the test reads them. The hooks keep `this`, so the object
// has to stay in place until the thread is joined.
struct ServeRun {
  std::mutex mu;
  std::vector<std::string> out;
  std::vector<std::vector<std::string>> launched;   // job command lines
  std::vector<kavio::scheduler::ChildEnv> launched_env;   // what each got on top of ours
  std::condition_variable launch_cv;
  // Fulfilled once by on_serving. A promise takes a single value, so each ServeRun can be started
  // only once.
  std::promise<ws::WindowServer*> serving;
  std::thread thread;
  // Written by the serve thread when run_serve returns; reading it is in order only after
  // `thread.join()`. -1 means that it has not returned.
  int status = -1;

  void start(const kavio::app::ServeOptions& o, std::optional<double> tick = std::nullopt) {
    kavio::app::ServeHooks hooks;
    hooks.job_tick_seconds = tick;
    hooks.out = [this](const std::string& l) {
      std::lock_guard<std::mutex> lock(mu);
      out.push_back(l);
    };
    // Only the address is handed over. The tests use it up to `shutdown()` and not after the join,
    // when run_serve has returned.
    hooks.on_serving = [this](ws::WindowServer& s) { serving.set_value(&s); };
    // Never start real job processes from a test binary.
    hooks.job_runner = [this](const std::vector<std::string>& argv,
                              const kavio::scheduler::ChildEnv& env) -> std::unique_ptr<kavio::scheduler::ChildHandle> {
      {
        // The lock is released before the notify below, so a woken waiter can take the mutex
        // without first blocking on this thread. Both lists grow together: index i of one belongs
        // to index i of the other.
        std::lock_guard<std::mutex> lock(mu);
        launched.push_back(argv);
        launched_env.push_back(env);
      }
      launch_cv.notify_all();
      return std::make_unique<EndedChild>();
    };
    // The options and hooks are copied into the thread, since both end with this call while serve
    // goes on using them.
    thread = std::thread([this, o, hooks] { status = kavio::app::run_serve(o, hooks); });
  }
};

TEST(Serve, WithoutTokenMakesOneForTheJobsOnly) {
  kavio::util::testing::TempDir home;
  // Declared after `home` and so destroyed before it: the environment stops naming the folder
  // before the folder goes.
  kavio::util::testing::ScopedEnv env{{"HOME", home.str()},
                                {"QUENDO_DB", (home / "data" / "quendo.db").string()},
                                {"QUENDO_CONFIG", (home / "data" / "config.yaml").string()},
                                {"KAVIO_CORE_TOKEN", std::nullopt},
                                {"KAVIO_CORE_PORT", std::nullopt},
                                {"KAVIO_EMBEDDED_JOBS", std::nullopt},
                                {"QUENDO_INGEST_TOKEN", std::nullopt}};
  {
    // Two hours down: `messages` is overdue and is launched at the first tick.
    auto db = kavio::store::open_db();
    // The last good run is put two hours back and committed, and the connection closes with this
    // block, before serve opens the same database.
    const auto before = kavio::util::SystemClock().now() - std::chrono::hours(2);
    kavio::store::kv_set(db, "job.last_ok.messages", kavio::util::iso_utc(before));
    db.commit();
  }
  std::vector<std::string> logged;
  ws::set_log_sink_for_testing([&](const std::string& l) { logged.push_back(l); });
  ServeRun run;
  // Port 0 lets the system choose a free port, jobs are on, and the tick is 0.05 s so that the
  // overdue job starts quickly.
  run.start({0, false, true}, 0.05);
  ws::WindowServer* server = run.serving.get_future().get();
  // The port really bound, not the 0 asked for; the expected addresses and the exported variable
  // are built from it.
  const std::string port = std::to_string(server->port());
  // The made token is not in the daemon's own environment, so no child
  // other than a job inherits it.
  EXPECT_EQ(std::getenv("KAVIO_CORE_TOKEN"), nullptr);
  ASSERT_TRUE(server->token().has_value());
  const std::string token = *server->token();
  // 48 lower-case hexadecimal digits, which is 24 bytes written out.
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_STREQ(std::getenv("KAVIO_CORE_PORT"), port.c_str());
  EXPECT_STREQ(std::getenv("KAVIO_EMBEDDED_JOBS"), "1");
  {
    // Four lines here against two with a given token and no jobs: the sign-in link and the jobs
    // line are the extra ones.
    std::lock_guard<std::mutex> lock(run.mu);
    ASSERT_EQ(run.out.size(), 4u);
    EXPECT_EQ(run.out[0], "Kavio's Window: http://127.0.0.1:" + port + "/ (token-locked)");
    EXPECT_EQ(run.out[1], "http://127.0.0.1:" + port + "/auth?token=" + token);
    EXPECT_EQ(run.out[2], "The current sign-in link is kept in " + (home / "data" / "window-link").string());
    // `rfind(..., 0) == 0` tests for a prefix, so the rest of the line may change freely.
    EXPECT_EQ(run.out[3].rfind("background jobs: 20 scheduled", 0), 0u) << run.out[3];
  }
  {
    std::unique_lock<std::mutex> lock(run.mu);
    // The predicate is checked before waiting, so a launch that came before this line is not
    // missed. The 60 seconds are only a ceiling for a slow machine.
    ASSERT_TRUE(run.launch_cv.wait_for(lock, std::chrono::seconds(60), [&] { return !run.launched.empty(); }));
    EXPECT_EQ(run.launched[0].back(), "--startup-catchup");
    // Compares the whole list, so a second added variable would fail it as well as a wrong token.
    EXPECT_EQ(run.launched_env[0], (kavio::scheduler::ChildEnv{{"KAVIO_CORE_TOKEN", token}}));
  }
  Client cl(server->port());
  cl.send(request("GET", "/api/health", {"Host: 127.0.0.1"}));
  EXPECT_EQ(cl.read_response().status, 401);   // guarded even though no token was given
  Client c2(server->port());
  c2.send(request("GET", "/auth?token=" + token, {"Host: 127.0.0.1"}));
  EXPECT_EQ(c2.read_response().status, 200);
  EXPECT_EQ(server->cfg()->at("_runtime").at("embedded_jobs"), true);

  // The database folder is private.
  struct stat st{};
  // The mask keeps the group and other bits: 0700 leaves 0, while 0755 would leave 055 and fail.
  ASSERT_EQ(::stat((home / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  EXPECT_EQ(kavio::util::read_file(home / "data" / "window-link").value_or(""),
            "http://127.0.0.1:" + port + "/auth?token=" + token + "\n");

  // Lets run_serve return on its thread; the join then makes the status and the removal of the
  // link file certain before they are checked.
  server->shutdown();
  run.thread.join();
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(std::filesystem::exists(home / "data" / "window-link"));   // gone with serve
  {
    // Serving has ended, and with it the scheduler: ten ticks on, no job has started.
    std::unique_lock<std::mutex> lock(run.mu);
    // Counted under the lock, so a launch from before this point is not taken for a new one. The
    // wait is 500 ms, ten ticks of 50 ms, and false means it ran out with no launch.
    const auto started = run.launched.size();
    EXPECT_FALSE(run.launch_cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return run.launched.size() > started; }));
  }
  // The sink refers to the local `logged`, so it is taken away before that vector is read and
  // destroyed.
  ws::set_log_sink_for_testing({});
  for (const auto& l : logged) EXPECT_EQ(l.find(token), std::string::npos) << l;
}

// The ingest socket may read the Keychain only under the desktop shell,
// which it tells by the launch token the shell gave, never by a made one.
TEST(Serve, IngestReadsTheKeychainOnlyUnderTheShell) {
  for (const bool shell : {false, true}) {
    SCOPED_TRACE(shell ? "under the shell" : "by hand");
    kavio::util::testing::TempDir home;
    kavio::util::testing::ScopedEnv env{{"HOME", home.str()},
                                  {"QUENDO_DB", (home / "quendo.db").string()},
                                  {"QUENDO_CONFIG", (home / "config.yaml").string()},
                                  {"KAVIO_KEYCHAIN", std::string("file")},
                                  {"KAVIO_KEYCHAIN_FILE", (home / "keychain.json").string()},
                                  {"KAVIO_CORE_TOKEN", shell ? std::optional<std::string>("from-shell") : std::nullopt},
                                  {"QUENDO_INGEST_TOKEN", std::nullopt}};
    // The same keychain entry is stored in both rounds, so the launch token is the only thing that
    // differs between them.
    kavio::platform::keychain::FileKeychain((home / "keychain.json").string()).store("quendo-ingest", "", "kc-ingest");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // serve loads it. Port 0 again takes a free port.
    std::ofstream((home / "config.yaml").string()) << "ingest:\n  bind_ip: 127.0.0.1\n  port: 0\n";
    std::mutex log_mu;
    std::vector<std::string> logged;
    ws::set_log_sink_for_testing([&](const std::string& l) {
      std::lock_guard<std::mutex> lock(log_mu);
      logged.push_back(l);
    });
    ServeRun run;
    run.start({0, false, false});
    ws::WindowServer* server = run.serving.get_future().get();
    bool listening = false;
    {
      std::lock_guard<std::mutex> lock(run.mu);
      for (const auto& l : run.out) listening = listening || l.rfind("quendo ingest: listening on 127.0.0.1:", 0) == 0;
    }
    EXPECT_EQ(listening, shell);
    // getenv gives null when the variable is unset, and a std::string must not be built from null,
    // hence the check. Under the shell the stored value is expected to be exported.
    const char* exported = std::getenv("QUENDO_INGEST_TOKEN");
    EXPECT_EQ(exported ? std::string(exported) : std::string(), shell ? "kc-ingest" : "");
    if (!shell) {
      std::lock_guard<std::mutex> lock(log_mu);
      // An ASSERT, because `back()` on an empty vector is undefined.
      ASSERT_FALSE(logged.empty());
      EXPECT_EQ(logged.back(), "quendo ingest: QUENDO_INGEST_TOKEN is not set \u2014 refusing to start the ingest socket");
    }
    server->shutdown();
    run.thread.join();
    ws::set_log_sink_for_testing({});
    EXPECT_EQ(run.status, 0);
  }
}

// With a token from the environment the server uses exactly that one, and neither output line
// carries it. With jobs off, no jobs variable is exported.
TEST(Serve, GivenTokenIsUsedAndNotPrinted) {
  kavio::util::testing::TempDir home;
  kavio::util::testing::ScopedEnv env{{"HOME", home.str()},
                                {"QUENDO_DB", (home / "quendo.db").string()},
                                {"QUENDO_CONFIG", (home / "config.yaml").string()},
                                {"KAVIO_CORE_TOKEN", std::string("given-token")},
                                {"KAVIO_EMBEDDED_JOBS", std::nullopt}};
  ServeRun run;
  run.start({0, false, false});
  ws::WindowServer* server = run.serving.get_future().get();
  EXPECT_EQ(server->token(), "given-token");
  EXPECT_EQ(std::getenv("KAVIO_EMBEDDED_JOBS"), nullptr);
  {
    std::lock_guard<std::mutex> lock(run.mu);
    ASSERT_EQ(run.out.size(), 2u);
    EXPECT_EQ(run.out[0].find("given-token"), std::string::npos);
    // Only the file is named; the link itself stays in it.
    EXPECT_EQ(run.out[1], "The current sign-in link is kept in " + (home / "window-link").string());
  }
  server->shutdown();
  run.thread.join();
  EXPECT_EQ(run.status, 0);
}

TEST(Serve, AFailingInitialGraphRefreshIsSaidAndServingGoesOn) {
  kavio::util::testing::TempDir home;
  kavio::util::testing::ScopedEnv env{{"HOME", home.str()},
                                {"QUENDO_DB", (home / "quendo.db").string()},
                                {"QUENDO_CONFIG", (home / "config.yaml").string()},
                                {"KAVIO_CORE_TOKEN", std::string("given-token")},
                                {"KAVIO_EMBEDDED_JOBS", std::nullopt}};
  {
    // A profile whose relationship library table is gone: the pass raises.
    auto db = kavio::store::open_db();
    // Done on a connection that closes before serve starts, so the initial refresh meets the
    // missing table.
    db.execute_script("DROP TABLE graph_edge_types");
  }
  std::mutex mu;
  std::vector<std::string> logged;
  ws::set_log_sink_for_testing([&](const std::string& l) {
    std::lock_guard<std::mutex> lock(mu);
    logged.push_back(l);
  });
  ServeRun run;
  run.start({0, false, false});
  ws::WindowServer* server = run.serving.get_future().get();
  Client cl(server->port());
  // Sent without any sign-in and still answered with 200, unlike /api/health in the first test; it
  // shows that requests are served after the failed refresh.
  cl.send(request("GET", "/api/product", {"Host: 127.0.0.1"}));
  const auto reply = cl.read_response();
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("\"kavio-core\""), std::string::npos);
  server->shutdown();
  run.thread.join();
  ws::set_log_sink_for_testing({});
  EXPECT_EQ(run.status, 0);
  std::lock_guard<std::mutex> lock(mu);
  // The expected line carries only the kind of error, not its text.
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "quendo: initial graph refresh failed (SqliteError); using available graph data"),
            logged.end());
}

TEST(Serve, PortInUseFailsWithStatus1) {
  kavio::util::testing::TempDir home;
  kavio::util::testing::ScopedEnv env{{"HOME", home.str()},
                                {"QUENDO_DB", (home / "quendo.db").string()},
                                {"QUENDO_CONFIG", (home / "config.yaml").string()},
                                {"KAVIO_CORE_TOKEN", std::string("t")}};
  // Holds a port of the system's choosing for the whole test, so serve is certain to find it
  // taken.
  ws::HttpServer taken({"127.0.0.1", 0, std::nullopt, 0, std::nullopt, std::nullopt, nullptr}, [](ws::Exchange&) {});
  std::vector<std::string> logged;
  ws::set_log_sink_for_testing([&](const std::string& l) { logged.push_back(l); });
  kavio::app::ServeHooks hooks;
  hooks.out = [](const std::string&) {};
  EXPECT_EQ(kavio::app::run_serve({taken.port(), false, false}, hooks), 1);
  ws::set_log_sink_for_testing({});
  ASSERT_EQ(logged.size(), 1u);
  // The reason is built from the standard error code, so the expected text follows the platform's
  // own wording.
  EXPECT_EQ(logged[0], "quendo: cannot serve the window on 127.0.0.1:" + std::to_string(taken.port()) +
                          " (" + std::make_error_code(std::errc::address_in_use).message() +
                          ") \xE2\x80\x94 another program, perhaps another profile's Kavio, holds that port; start "
                          "this one with --port <n> (or set serve.port)");
}

TEST(Serve, PortSettingsOutsideTheRangeAreRefusedByName) {
  struct Case {
    const char* yaml;
    // Left empty, the port in the configuration decides. The last case gives 0, so the window's
    // port is valid and only ingest.port can be refused; 65536 is one past the largest port.
    std::optional<int> cli_port;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"serve:\n  port: 70000\n", std::nullopt, "quendo: serve.port must be a whole number from 0 to 65535"},
      {"serve:\n  port: -5\n", std::nullopt, "quendo: serve.port must be a whole number from 0 to 65535"},
      {"serve:\n  port: '8000'\n", std::nullopt, "quendo: serve.port must be a whole number from 0 to 65535"},
      {"ingest:\n  port: 65536\n", 0, "quendo: ingest.port must be a whole number from 0 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    kavio::util::testing::TempDir home;
    kavio::util::testing::ScopedEnv env{{"HOME", home.str()},
                                  {"QUENDO_DB", (home / "quendo.db").string()},
                                  {"QUENDO_CONFIG", (home / "config.yaml").string()},
                                  {"KAVIO_CORE_TOKEN", "t"}};
    std::ofstream(home / "config.yaml") << c.yaml;
    std::vector<std::string> logged, out;
    ws::set_log_sink_for_testing([&](const std::string& l) { logged.push_back(l); });
    kavio::app::ServeHooks hooks;
    hooks.out = [&](const std::string& l) { out.push_back(l); };
    bool served = false;
    // If a bad setting were accepted, this shuts the server down, so the test fails on `served`
    // instead of hanging in run_serve.
    hooks.on_serving = [&](ws::WindowServer& s) {
      served = true;
      s.shutdown();
    };
    kavio::app::ServeOptions o;
    o.port = c.cli_port;
    EXPECT_EQ(kavio::app::run_serve(o, hooks), 1);
    ws::set_log_sink_for_testing({});
    EXPECT_FALSE(served);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(logged, std::vector<std::string>{c.line});
  }
}

}  // namespace
