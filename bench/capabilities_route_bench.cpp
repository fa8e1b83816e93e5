// GET /api/capabilities on a window server whose stored snapshot is fresh,
// beside its floor on the same server: a route that makes one read of the
// stored snapshot text and answers it (goal: p50 of the route <= 1.5 x p50
// of the floor). The two are timed in turns on fresh loopback connections,
// as the window makes them, so load on the machine falls on both alike.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capabilities/snapshot.hpp"
#include "config/config.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "http/frame.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"
#include "routes/capabilities.hpp"

namespace ws = kavio::webserver;
using nlohmann::ordered_json;

namespace {

constexpr const char* TOKEN = "capabilities-route-bench";

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Served {
  std::filesystem::path home = kavio::store::testing::make_temp_dir("kavio-caps-route-bench");
  std::string db = kavio::store::testing::fresh_db_copy(home);
  std::unique_ptr<ws::WindowServer> server;
  std::thread thread;
  std::size_t stored_bytes = 0;

  Served() {
    ordered_json cfg = kavio::config::DEFAULTS();
    cfg["timezone"] = "UTC";
    cfg["local_model"]["base_url"] = "http://127.0.0.1:9";
    auto clock = std::make_shared<kavio::util::FixedClock>(*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z"));
    {
      kavio::store::Db con = kavio::store::Db::open(db);
      kavio::capabilities::refresh_snapshot(con, cfg, *clock);
      stored_bytes = kavio::capabilities::load_snapshot_text(con)->size();
    }
    ws::ServerParams p;
    p.port = 0;
    p.db_path = db;
    p.token = TOKEN;
    p.clock = clock;
    p.keychain_runner = [](const kavio::platform::keychain::KeychainCommand&) {
      return kavio::platform::keychain::KeychainResult{44, ""};
    };
    // The floor: one read of the stored snapshot text, answered as it is.
    p.extra_get_routes.push_back({"/bench/stored-snapshot", ws::RouteMatch::Target, [](ws::WindowServer& s, ws::Exchange& ex) {
                                    kavio::store::Db con = s.con();
                                    const auto text = kavio::capabilities::load_snapshot_text(con);
                                    con.close();
                                    ex.send(200, text.value_or("{}"), "application/json");
                                  }});
    kavio::routes::capability_routes::register_capability_routes();
    server = ws::make_server(cfg, std::move(p));
    thread = std::thread([this] { server->serve_forever(); });
  }
  ~Served() {
    server->shutdown();
    thread.join();
    server.reset();
    std::filesystem::remove_all(home);
  }
  std::size_t get(const std::string& target) const {
    ws::testing::Client cl(server->port());
    cl.send(ws::testing::request("GET", target,
                                 ws::testing::session_headers(server->port(), TOKEN)));
    const auto r = cl.read_response();
    if (r.status != 200) throw std::runtime_error("GET " + target + " answered " + std::to_string(r.status));
    return r.body.size();
  }
};

void BM_CapabilitiesRouteAgainstOneStoredRead(benchmark::State& state) {
  Served served;
  std::vector<double> route_ms, floor_ms;
  const auto timed = [](const auto& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    floor_ms.push_back(timed([&] { benchmark::DoNotOptimize(served.get("/bench/stored-snapshot")); }));
    route_ms.push_back(timed([&] {
      if (served.get("/api/capabilities") != served.stored_bytes) throw std::runtime_error("not the stored text");
    }));
  }
  const double route = p50(route_ms), floor = p50(floor_ms);
  state.counters["route_p50_ms"] = route;
  state.counters["floor_p50_ms"] = floor;
  state.counters["ratio"] = floor > 0 ? route / floor : 0;
  state.counters["goal_ratio"] = 1.5;
  state.counters["snapshot_bytes"] = static_cast<double>(served.stored_bytes);
}
BENCHMARK(BM_CapabilitiesRouteAgainstOneStoredRead)->Unit(benchmark::kMillisecond)->Iterations(400);

}  // namespace

BENCHMARK_MAIN();
