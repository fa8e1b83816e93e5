// GET /api/onboarding/status on a profile holding 100,000 messages, beside
// its floor on the same server: one GET /api/product round trip plus seven
// bare `SELECT 1 ... LIMIT 1` probes of the content tables. Goal: p50 of the
// route <= 2 x p50 of the floor. Both are timed in turns on fresh loopback
// connections.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "http/frame.hpp"
#include "routes/onboarding.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace ws = kavio::webserver;
using nlohmann::ordered_json;

namespace {

constexpr const char* TOKEN = "onboarding-status-bench";

// Takes the upper middle value without averaging: of 300 samples it is the 151st smallest. An
// empty list gives 0.
double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs the real server on its own thread over a temporary profile. home is declared before db
// because db is made from it. The thread holds a pointer to this object, so it must stay where it
// was built.
struct Served {
  std::filesystem::path home = kavio::store::testing::make_temp_dir("kavio-onboarding-status-bench");
  std::string db = kavio::store::testing::fresh_db_copy(home);
  std::unique_ptr<ws::WindowServer> server;
  std::thread thread;

  Served() {
    {
      auto con = kavio::store::Db::open(db);
      // The recursive query makes the 100,000 rows inside SQLite in one statement. i % 500 spreads
      // them over 500 chats of 200 messages each.
      con.exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
          "INSERT INTO messages (source, source_record_id, chat_id, sender_raw, ts, body) "
          "SELECT 'mail', 'r' || i, 'c' || (i % 500), 's', '2026-03-10T10:00:00Z', 'message ' || i FROM n");
      con.commit();
    }
    ws::ServerParams p;
    // Port 0 lets the system choose a free one; get asks the server which it was.
    p.port = 0;
    p.db_path = db;
    p.cfg_path = (home / "config.yaml").string();
    p.token = TOKEN;
    // The floor's probes run inside the server with a connection opened per request. A table with
    // a row adds 1; an empty one returns no value and adds 0.
    p.extra_get_routes.push_back({"/bench/bare-probes", ws::RouteMatch::Target, [](ws::WindowServer& s, ws::Exchange& ex) {
                                    kavio::store::Db con = s.con();
                                    long long found = 0;
                                    for (const char* table : kavio::routes::onboarding_routes::ONBOARDING_CONTENT_TABLES)
                                      found += con.scalar_int(std::string("SELECT 1 FROM ") + table + " LIMIT 1").value_or(0);
                                    con.close();
                                    ex.send(200, std::to_string(found), "text/plain");
                                  }});
    // Done before the server exists, so no request can come in ahead of the route.
    kavio::routes::onboarding_routes::register_onboarding_routes();
    server = ws::make_server(kavio::config::DEFAULTS(), std::move(p));
    thread = std::thread([this] { server->serve_forever(); });
  }
  ~Served() {
    // The order matters: join would wait forever without the shutdown, and the server must outlive
    // the thread that runs in it. The directory goes last because the database is in it.
    server->shutdown();
    thread.join();
    server.reset();
    std::filesystem::remove_all(home);
  }
  // Each call makes a new client, so a sample includes the connect. A status other than 200
  // throws, so an error reply cannot pass as a fast sample.
  std::size_t get(const std::string& target) const {
    ws::testing::Client cl(server->port());
    cl.send(ws::testing::request("GET", target,
                                 ws::testing::session_headers(server->port(), TOKEN)));
    const auto r = cl.read_response();
    if (r.status != 200) throw std::runtime_error("GET " + target + " answered " + std::to_string(r.status));
    return r.body.size();
  }
};

void BM_OnboardingStatusAgainstProductAndBareProbes(benchmark::State& state) {
  Served served;
  std::vector<double> route_ms, floor_ms;
  const auto timed = [](const auto& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    // One floor sample is the sum of two requests, each on its own connection. Floor and route
    // alternate, so a slow spell of the machine falls on both.
    floor_ms.push_back(timed([&] {
      benchmark::DoNotOptimize(served.get("/api/product"));
      benchmark::DoNotOptimize(served.get("/bench/bare-probes"));
    }));
    route_ms.push_back(timed([&] { benchmark::DoNotOptimize(served.get("/api/onboarding/status")); }));
  }
  const double route = p50(route_ms), floor = p50(floor_ms);
  // The counters show the result but nothing here fails when the goal is missed. A route of 3 ms
  // over a floor of 2 ms gives a ratio of 1.5 against the 2.0 shown beside it.
  state.counters["route_p50_ms"] = route;
  state.counters["floor_p50_ms"] = floor;
  state.counters["ratio"] = floor > 0 ? route / floor : 0;
  state.counters["goal_ratio"] = 2.0;
}
BENCHMARK(BM_OnboardingStatusAgainstProductAndBareProbes)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
