// The settings page's two routes beside their floors on the same server.
// GET /api/settings on a profile with 10,000 browser visits and 50 standing
// duty receipts, against one GET /api/product round trip plus the view's
// reads done bare (the configuration copy, the key/value, standing-duty,
// receipt, browser-visit and heartbeat selects). Goal: p50 <= 3 x floor.
// A model.provider switch against one persist_cfg_override of the same two
// sections plus a GET /api/product round trip. Goal: p50 <= 1.5 x floor.
// Timed in turns on fresh loopback connections.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/managed_cloud.hpp"
#include "engagement/engagement.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "http/frame.hpp"
#include "http/settings_writer.hpp"
#include "routes/settings.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace ws = kavio::webserver;
namespace kc = kavio::platform::keychain;
using nlohmann::ordered_json;

namespace {

// Given both to the server's parameters and to the client's session headers, so the two sides of a
// request agree.
constexpr const char* TOKEN = "settings-route-bench";

// Takes its own copy, so sorting leaves the caller's samples in run order. With an even count it
// picks the upper middle: 200 samples give v[100], the 101st smallest. No samples give 0.
double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Wall time in milliseconds on the monotonic clock. The work is done on the server's thread while
// the caller waits, so the caller's CPU time would miss it.
template <typename F>
double timed(const F& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Fills the database before a server exists. The visits alternate between brave (even i) and
// chrome (odd i), 5,000 rows apiece, and the minute is 10 + i % 50 so that it has two digits:
// 10:10 to 10:59.
void seed(const std::string& db) {
  kavio::store::Db con = kavio::store::open_db(db);
  for (int i = 0; i < 10000; ++i)
    con.exec("INSERT INTO browser_visits (ts, browser, url, title, ingested_at) VALUES (?, ?, ?, 'page', ?)",
             {"2026-06-01T10:" + std::to_string(10 + i % 50) + ":00Z", std::string(i % 2 ? "chrome" : "brave"),
              "https://site.test/" + std::to_string(i), std::string("2026-06-01T11:00:00Z")});
  con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_reason,"
           " judgment, operation, state, work_key) VALUES ('2026-06-01T10:00:00Z', '2026-06-01T10:00:00Z', 1,"
           " '2026-06-01T10:00:00Z', 'node_new', 'act', 'prepare', 'done', 'standing-duty:local-mail-triage')");
  // Read straight after the insert, because the next insert on this connection replaces the value.
  // The receipts below hang on this id.
  const auto case_id = con.last_insert_rowid();
  // The day is 1 + i % 14, padded by hand: i = 8 gives "09", i = 9 gives "10" and i = 14 wraps to
  // "01". Multiples of three carry an effect, 16 of the 50 receipts.
  for (int i = 1; i <= 50; ++i)
    con.exec("INSERT INTO agent_steps (responsibility_id, seq, created_at, tool, result) VALUES (?, ?, ?, "
             "'standing_duty_receipt', ?)",
             {case_id, i, "2026-06-" + std::string(i % 14 < 9 ? "0" : "") + std::to_string(1 + i % 14) + "T08:00:00Z",
              std::string(i % 3 ? R"({"status": "reviewed"})" : R"({"status": "reviewed", "effect": "local_suppression"})")});
  con.exec("INSERT INTO heartbeats (connector, last_ok, last_error) VALUES ('browser', '2026-06-01T11:00:00Z', NULL)");
  // The server reads through other connections, which see these rows once they are committed.
  con.commit();
}

// A seeded server on its own thread, with the client call to reach it. Member order matters: db is
// built from home, so home has to be declared first.
struct Served {
  std::filesystem::path home = kavio::store::testing::make_temp_dir("kavio-settings-route-bench");
  std::string db = kavio::store::testing::fresh_db_copy(home);
  std::shared_ptr<kc::MemoryKeychain> keys = std::make_shared<kc::MemoryKeychain>();
  std::unique_ptr<ws::WindowServer> server;
  std::thread thread;

  // The seeding finishes before the server is made, so no request meets a half-filled database.
  Served() {
    seed(db);
    ordered_json cfg = kavio::config::DEFAULTS();
    cfg["timezone"] = "UTC";
    ws::ServerParams p;
    // Port 0 lets the system choose a free port; call() asks the server which one it got.
    p.port = 0;
    p.db_path = db;
    p.cfg_path = (home / "config.yaml").string();
    p.token = TOKEN;
    p.keychain_runner = kc::security_compat_runner(keys);
    // The view's reads as a route of the same server, so the floor pays for HTTP and thread
    // hand-over as the real route does. The sizes and row counts add up in n, which goes out as
    // the body and keeps the results in use.
    p.extra_get_routes.push_back({"/bench/bare-reads", ws::RouteMatch::Target, [](ws::WindowServer& s, ws::Exchange& ex) {
                                    // A full copy of the JSON tree rather than a reference: the
                                    // copy is one of the costs the floor has to contain.
                                    const ordered_json copy = *s.cfg();
                                    kavio::store::Db con = s.con();
                                    std::size_t n = copy.size();
                                    for (const char* key : {"window.theme", "window.auto_speak", "window.tts_voice"})
                                      n += kavio::store::kv_get(con, key).value_or("").size();
                                    n += kavio::engagement::settings_fields(con, copy, s.clock()).size();
                                    auto visits = con.prepare(
                                        "SELECT browser, COUNT(*), MAX(ts), MAX(ingested_at) FROM browser_visits GROUP BY browser");
                                    while (visits.step()) ++n;
                                    auto beat = con.prepare("SELECT last_ok, last_error FROM heartbeats WHERE connector = 'browser'");
                                    while (beat.step()) ++n;
                                    con.close();
                                    ex.send(200, std::to_string(n), "text/plain");
                                  }});
    // The request body is read off the connection but its content is ignored. If reading fails,
    // the handler leaves without writing or answering.
    p.extra_post_routes.push_back({"/bench/bare-write", ws::RouteMatch::Target, [](ws::WindowServer& s, ws::Exchange& ex) {
                                     if (!ex.read_body()) return;
                                     const auto c = s.cfg();
                                     // The model section is written back just as the live
                                     // configuration holds it at that moment, next to an empty
                                     // model_connections, so both sections take part in one write.
                                     kavio::http::persist_cfg_override(s, ordered_json{{"model", (*c)["model"]},
                                                                              {"model_connections", ordered_json::object()}});
                                     ex.send(200, "{}", "application/json");
                                   }});
    kavio::routes::settings_routes::register_settings_routes();
    server = ws::make_server(cfg, std::move(p));
    // The lambda keeps this, so a Served must stay at its address while the thread runs. The
    // thread starts last because it uses server at once.
    thread = std::thread([this] { server->serve_forever(); });
  }
  // The order is fixed: shutdown lets serve_forever return, join waits for it, and the server is
  // destroyed only then, since the thread is still using it until the join. Destroying an unjoined
  // std::thread would end the process. The directory goes last, after its users.
  ~Served() {
    server->shutdown();
    thread.join();
    server.reset();
    std::filesystem::remove_all(home);
  }
  // One request on a new connection, returning the body's size as a value for DoNotOptimize. An
  // answer other than 200 throws, so a quick error reply can't pass for a fast sample.
  std::size_t call(const std::string& method, const std::string& target, const std::string& body = "") const {
    ws::testing::Client cl(server->port());
    std::vector<std::string> heads = ws::testing::session_headers(server->port(), TOKEN);
    if (method == "POST") heads.push_back("Content-Length: " + std::to_string(body.size()));
    cl.send(ws::testing::request(method, target, heads, body));
    const auto r = cl.read_response();
    if (r.status != 200) throw std::runtime_error(method + " " + target + " answered " + std::to_string(r.status));
    return r.body.size();
  }
};

// Floor and route run back to back in each iteration, so a slow spell of the machine touches both.
// The framework's own time covers the two together; the figures to read are the counters.
void BM_SettingsViewAgainstProductAndBareReads(benchmark::State& state) {
  Served served;
  std::vector<double> route_ms, floor_ms;
  for (auto _ : state) {
    floor_ms.push_back(timed([&] {
      benchmark::DoNotOptimize(served.call("GET", "/api/product"));
      benchmark::DoNotOptimize(served.call("GET", "/bench/bare-reads"));
    }));
    route_ms.push_back(timed([&] { benchmark::DoNotOptimize(served.call("GET", "/api/settings")); }));
  }
  const double route = p50(route_ms), floor = p50(floor_ms);
  state.counters["route_p50_ms"] = route;
  state.counters["floor_p50_ms"] = floor;
  // A route of 6 ms over a floor of 3 ms gives 2. A zero floor gives 0 instead of a division by
  // zero.
  state.counters["ratio"] = floor > 0 ? route / floor : 0;
  // Reported beside the ratio for comparison; missing the goal does not fail the run.
  state.counters["goal_ratio"] = 3.0;
}
BENCHMARK(BM_SettingsViewAgainstProductAndBareReads)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_ConnectionSwitchAgainstOneWrite(benchmark::State& state) {
  ::setenv(kavio::config::managed_cloud::BASE_URL_ENV, "https://cloud.kavio.test/kavio/v1", 1);
  // Made after setenv, because changing the environment while a server thread may be reading it is
  // a data race.
  Served served;
  std::vector<double> route_ms, floor_ms;
  bool managed = false;
  for (auto _ : state) {
    floor_ms.push_back(timed([&] {
      benchmark::DoNotOptimize(served.call("GET", "/api/product"));
      benchmark::DoNotOptimize(served.call("POST", "/bench/bare-write", "{}"));
    }));
    // Flipped before use, so the first switch goes to kavio_cloud, the second to anthropic, and no
    // two successive posts ask for the same provider.
    managed = !managed;
    const std::string body = std::string(R"({"key":"model.provider","value":")") + (managed ? "kavio_cloud" : "anthropic") +
                             "\"}";
    route_ms.push_back(timed([&] { benchmark::DoNotOptimize(served.call("POST", "/api/settings", body)); }));
  }
  const double route = p50(route_ms), floor = p50(floor_ms);
  state.counters["route_p50_ms"] = route;
  state.counters["floor_p50_ms"] = floor;
  state.counters["ratio"] = floor > 0 ? route / floor : 0;
  state.counters["goal_ratio"] = 1.5;
}
BENCHMARK(BM_ConnectionSwitchAgainstOneWrite)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
