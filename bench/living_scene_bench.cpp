// GET /api/living/scene on a profile of about 20 MB, beside its floor on the
// same server: one round trip that makes an online backup of the same file
// into memory and runs the scene's reads on the copy (the calendar rows, the
// active graph) as bare statements (goal: p50 of the route <= 1.5 x p50 of
// the floor). Peak resident memory is reported beside the file's size
// (goal: <= 3 x).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "http/frame.hpp"
#include "webserver/test_client.hpp"
#include "routes/views.hpp"
#include "webserver/window_server.hpp"

namespace ws = kavio::webserver;
using nlohmann::ordered_json;

namespace {

// The server's token and the client's session headers both take this constant, so the two agree.
constexpr const char* TOKEN = "living-scene-bench";
constexpr const char* NOW = "2026-03-10T06:00:00Z";

// For the 20 samples of a run this is v[10], the eleventh smallest. An empty list gives 0.
double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Messages of 2 KB until the file passes 20 MB, a graph of 3,000 nodes.
void fill(kavio::store::Db& con) {
  // One transaction for all 10,499 rows; otherwise each insert would be a commit of its own.
  con.begin();
  const std::string body(2000, 'x');
  for (int i = 0; i < 4500; ++i)
    con.exec("INSERT INTO messages(source, source_record_id, ts, body) VALUES ('mail', ?, ?, ?)",
             {"m" + std::to_string(i), NOW, body});
  for (int i = 0; i < 3000; ++i)
    con.exec("INSERT INTO graph_nodes(type, node_key, label, created_at, updated_at) VALUES ('claim', ?, 'fact', ?, ?)",
             {"k" + std::to_string(i), NOW, NOW});
  // Links the nodes in one chain of 2,999 edges, 1 to 2 up to 2999 to 3000. It relies on the node
  // inserts above having received the ids 1 to 3000, as they do in a table that was empty.
  for (int i = 1; i < 3000; ++i)
    con.exec("INSERT INTO graph_edges(src_id, dst_id, type, created_at, updated_at) VALUES (?, ?, 'about', ?, ?)",
             {i, i + 1, NOW, NOW});
  con.commit();
}

// Owns the profile folder, the server and the thread that serves it. The thread keeps `this`, so
// an instance must stay where it was built.
struct Served {
  std::filesystem::path home = kavio::store::testing::make_temp_dir("kavio-scene-bench");
  std::string db = kavio::store::testing::fresh_db_copy(home);
  std::unique_ptr<ws::WindowServer> server;
  std::thread thread;

  Served() {
    {
      // The inner block closes this connection before the server is made on the same file.
      kavio::store::Db con = kavio::store::Db::open(db);
      fill(con);
    }
    ordered_json cfg = kavio::config::DEFAULTS();
    cfg["timezone"] = "UTC";
    ws::ServerParams p;
    // Port 0 lets the system pick a free port; get() asks the server which one it got.
    p.port = 0;
    p.db_path = db;
    p.token = TOKEN;
    // The clock stands at the moment the rows were stamped with, so the scene doesn't depend on
    // the day of the run.
    p.clock = std::make_shared<kavio::util::FixedClock>(*kavio::util::parse_iso_utc(NOW));
    // The handler runs long after this constructor has returned, so it captures the path by value.
    p.extra_get_routes.push_back({"/bench/scene-floor", ws::RouteMatch::Target, [path = db](ws::WindowServer&, ws::Exchange& ex) {
                                    kavio::store::Db copy = kavio::store::Db::open(":memory:");
                                    {
                                      kavio::store::Db file = kavio::store::Db::open(path, {false, true});
                                      sqlite3_backup* b = sqlite3_backup_init(copy.handle(), "main", file.handle(), "main");
                                      // A page count of -1 copies all remaining pages in a single
                                      // step.
                                      sqlite3_backup_step(b, -1);
                                      // The backup object uses both connections, so it is finished
                                      // before `file` closes at the end of this block. The reads
                                      // below then touch only the copy in memory.
                                      sqlite3_backup_finish(b);
                                    }
                                    std::size_t rows = 0;
                                    for (const char* sql : {"SELECT * FROM events WHERE source = 'calendar'",
                                                            "SELECT * FROM graph_edges WHERE status = 'active' ORDER BY id",
                                                            "SELECT * FROM graph_nodes WHERE status = 'active' ORDER BY id LIMIT 40"}) {
                                      auto st = copy.prepare(sql);
                                      while (st.step()) ++rows;
                                    }
                                    ex.json(ordered_json{{"rows", rows}});
                                  }});
    kavio::routes::view_routes::register_view_routes();
    server = ws::make_server(cfg, std::move(p));
    thread = std::thread([this] { server->serve_forever(); });
  }
  // The order matters: shutdown ends serve_forever, join waits until the thread no longer uses
  // `server`, and only then are the server and its folder removed. Destroying a thread that is
  // still joinable would end the process.
  ~Served() {
    server->shutdown();
    thread.join();
    server.reset();
    std::filesystem::remove_all(home);
  }
  // Opens a new connection for each request, so connecting is part of both timings. A status other
  // than 200 throws, which keeps a quick error answer out of the samples.
  void get(const std::string& target) const {
    ws::testing::Client cl(server->port());
    cl.send(ws::testing::request("GET", target,
                                 ws::testing::session_headers(server->port(), TOKEN)));
    const auto r = cl.read_response();
    if (r.status != 200) throw std::runtime_error("GET " + target + " answered " + std::to_string(r.status));
  }
};

void BM_SceneAgainstBackupAndReads(benchmark::State& state) {
  Served served;
  std::vector<double> route_ms, floor_ms;
  const auto timed = [](const auto& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  // Floor and route take turns, so a slow spell of the machine tends to hit both. The library's
  // own time per iteration covers the two requests together; the separate figures are in the
  // counters.
  for (auto _ : state) {
    floor_ms.push_back(timed([&] { served.get("/bench/scene-floor"); }));
    route_ms.push_back(timed([&] { served.get("/api/living/scene"); }));
  }
  rusage ru{};
  // The peak is that of the whole process: filling the database, the client and the floor's copies
  // in memory count as well as the route.
  getrusage(RUSAGE_SELF, &ru);
  // Measured while `served` is alive, since its destructor deletes the file.
  const double file_mb = static_cast<double>(std::filesystem::file_size(served.db)) / 1048576.0;
  const double route = p50(route_ms), floor = p50(floor_ms);
  state.counters["route_p50_ms"] = route;
  state.counters["floor_p50_ms"] = floor;
  state.counters["ratio"] = floor > 0 ? route / floor : 0;
  state.counters["goal_ratio"] = 1.5;
  state.counters["file_mb"] = file_mb;
  // Linux gives ru_maxrss in KiB, so dividing by 1024 yields the same MiB unit as file_mb.
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.counters["goal_rss_mb"] = 3 * file_mb;
}
BENCHMARK(BM_SceneAgainstBackupAndReads)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
