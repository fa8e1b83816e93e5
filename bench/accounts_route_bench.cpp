// GET /api/accounts on a window server with two granted Google accounts and
// a phone pairing, beside its floor on the same server: one GET /api/product
// round trip plus the rows' reads done bare (the secret-store existence
// checks, the configuration read, the pair and permission selects, the
// WhatsApp pairing status). Goal: p50 of the route <= 2 x p50 of the floor.
// Both are timed in turns on fresh loopback connections.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/google_auth.hpp"
#include "accounts/source_permissions.hpp"
#include "companion/service.hpp"
#include "config/config.hpp"
#include "connectors/whatsapp/pairing.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "http/frame.hpp"
#include "routes/accounts.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace ws = kavio::webserver;
namespace kc = kavio::platform::keychain;
using nlohmann::ordered_json;

namespace {

// Runs a real window server on its own thread over a temporary home, an in-memory keychain and a
// copied database, then times client requests against it. Served owns all of these for the length
// of the benchmark, and both sides are measured through its one request method. The floor's reads
// are mounted on the server as an extra GET route, so they pay for the same loopback connection
// and dispatch as the route under test. Each iteration adds one sample to each series, and the
// medians become the counters.
constexpr const char* TOKEN = "accounts-route-bench";

// Takes the samples by value because it sorts them. With an even count the upper middle one is
// used: 300 samples give index 150. An empty series gives 0.
double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Served {
  std::filesystem::path home = kavio::store::testing::make_temp_dir("kavio-accounts-route-bench");
  std::string db = kavio::store::testing::fresh_db_copy(home);
  std::shared_ptr<kc::MemoryKeychain> keys = std::make_shared<kc::MemoryKeychain>();
  std::unique_ptr<ws::WindowServer> server;
  std::thread thread;

  Served() {
    ordered_json cfg = kavio::config::DEFAULTS();
    cfg["timezone"] = "UTC";
    cfg["calendars"]["write_provider"] = "google";
    cfg["calendars"]["google"] = {{"client_id", "bench-client"}, {"accounts", {"owner@example.org", "second@example.org"}}};
    // One runner over one keychain serves the token writes here, the server and the bare reads, so
    // all of them see the same two accounts.
    const kc::KeychainRunner runner = kc::security_compat_runner(keys);
    kavio::accounts::google_auth::store_refresh_token("owner@example.org", "1//a", runner);
    kavio::accounts::google_auth::store_refresh_token("second@example.org", "1//b", runner);
    ws::ServerParams p;
    // Port 0 lets the system choose a free port; clients ask the running server which one it got.
    p.port = 0;
    p.db_path = db;
    p.cfg_path = (home / "config.yaml").string();
    p.token = TOKEN;
    p.keychain_runner = runner;
    // The rows' reads, bare.
    p.extra_get_routes.push_back({"/bench/bare-reads", ws::RouteMatch::Target, [runner](ws::WindowServer& s, ws::Exchange& ex) {
                                    const auto c = s.cfg();
                                    const auto connected = kavio::accounts::google_auth::connected_accounts(*c, runner);
                                    kavio::store::Db con = s.con();
                                    const auto perm = kavio::accounts::read(con, "browser");
                                    const ordered_json pairs = kavio::companion::status(con, s.clock());
                                    // The remote sign-ins' rows: their connection and feed cursor.
                                    std::size_t remote = 0;
                                    for (const char* id : {"notion", "linear"}) {
                                      // Each row found adds one, so the total lies between 0 and
                                      // 6.
                                      remote += con.query_one("SELECT manifest FROM mcp_connections WHERE id = ?", {id}) ? 1 : 0;
                                      remote += con.query_one("SELECT enabled, last_error FROM mcp_connections WHERE id = ?", {id}) ? 1 : 0;
                                      remote += con.scalar_int("SELECT 1 FROM mcp_cursors WHERE connection_id = ? AND stream = 'feed'", {id}) ? 1 : 0;
                                    }
                                    benchmark::DoNotOptimize(remote);
                                    con.close();
                                    const ordered_json wa = kavio::connectors::whatsapp::pairing::status(std::nullopt);
                                    // The sizes go into the reply so that the result of each read
                                    // is used.
                                    ex.send(200, std::to_string(connected.size() + pairs.size() + wa.size() + (perm ? 1 : 0)),
                                            "text/plain");
                                  }});
    kavio::routes::accounts_routes::register_accounts_routes();
    server = ws::make_server(cfg, std::move(p));
    // Started last, because the thread uses the server pointer through this at once.
    thread = std::thread([this] { server->serve_forever(); });
  }
  // The order matters: shutdown lets serve_forever return, join waits for that, and only then may
  // the server be destroyed. The directory goes last.
  ~Served() {
    server->shutdown();
    thread.join();
    server.reset();
    std::filesystem::remove_all(home);
  }
  // Opens a new client per call, so each sample includes the connect. Any status but 200 throws,
  // which keeps a quick error reply out of the samples.
  std::size_t get(const std::string& target) const {
    ws::testing::Client cl(server->port());
    cl.send(ws::testing::request("GET", target,
                                 ws::testing::session_headers(server->port(), TOKEN)));
    const auto r = cl.read_response();
    if (r.status != 200) throw std::runtime_error("GET " + target + " answered " + std::to_string(r.status));
    return r.body.size();
  }
};

void BM_AccountsRouteAgainstProductAndBareReads(benchmark::State& state) {
  Served served;
  std::vector<double> route_ms, floor_ms;
  const auto timed = [](const auto& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    // A floor sample spans two requests against the route's one. If each took 0.2 ms, the floor
    // would be 0.4 ms and the route could take 0.8 ms within the goal.
    floor_ms.push_back(timed([&] {
      benchmark::DoNotOptimize(served.get("/api/product"));
      benchmark::DoNotOptimize(served.get("/bench/bare-reads"));
    }));
    route_ms.push_back(timed([&] { benchmark::DoNotOptimize(served.get("/api/accounts")); }));
  }
  const double route = p50(route_ms), floor = p50(floor_ms);
  state.counters["route_p50_ms"] = route;
  state.counters["floor_p50_ms"] = floor;
  state.counters["ratio"] = floor > 0 ? route / floor : 0;
  state.counters["goal_ratio"] = 2.0;
}
BENCHMARK(BM_AccountsRouteAgainstProductAndBareReads)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
