// GET /api/horizon?minutes=525600 over 4,096 calendar events and a year of
// agendas of 60 blocks a day, beside its floor on the same server: one round
// trip whose handler runs the selects the field cannot do without (planning
// events, plan blocks, stored roles, pending decisions, open ledger entries)
// as bare prepared statements, reading every row (goal: p50 of the route <=
// 3 x p50 of the floor). Timed in turns on fresh loopback connections.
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
#include "util/clock.hpp"
#include "http/frame.hpp"
#include "webserver/test_client.hpp"
#include "routes/views.hpp"
#include "webserver/window_server.hpp"

namespace ws = kavio::webserver;
using nlohmann::ordered_json;

namespace {

constexpr const char* TOKEN = "horizon-route-bench";
// Serves both as the start of the generated data and as the server's fixed clock, so the data
// begins at the server's present whenever the benchmark runs.
constexpr const char* NOW = "2026-03-10T06:00:00Z";

// Takes a copy because it sorts. With nine samples it returns index 4, the fifth smallest; with an
// even number, the upper of the two middle values; with none, 0.
double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Fills the year from NOW in one transaction. Changing the spacing or the counts changes how much
// of the data falls within the 525,600 minutes that the route is asked for.
void fill(kavio::store::Db& con) {
  const auto now = *kavio::util::parse_iso_utc(NOW);
  con.begin();
  for (int i = 0; i < 4096; ++i) {
    // Events start 128 minutes apart, the first an hour after NOW. The last one starts at 60 +
    // 4095 * 128 = 524,220 minutes, still inside the requested year.
    const auto s = now + std::chrono::minutes(60 + i * 128);
    const ordered_json p = {{"source_record_id", "uid-" + std::to_string(i)},
                            {"summary", "Meeting " + std::to_string(i)},
                            {"calendar", i % 3 ? "Work" : "Home"}};
    con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, 'calendar', 'appointment', ?)",
             {kavio::util::iso_utc(s), kavio::util::iso_utc(s + std::chrono::minutes(50)), p.dump()});
  }
  for (int d = 0; d < 365; ++d) {
    const auto day = now + std::chrono::hours(24 * d);
    // The first ten characters of the ISO time are the date. Each day is a multiple of 24 hours
    // after 06:00 UTC, so every agenda gets its own date.
    const std::string date = kavio::util::iso_utc(day).substr(0, 10);
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', 'accepted', ?, ?)",
             {date, NOW, NOW});
    // Kept in a variable because each block insert below changes the last rowid.
    const auto agenda = con.last_insert_rowid();
    for (int b = 0; b < 60; ++b) {
      // Sixty adjoining quarter hours cover 06:00 to 21:00 UTC. Over 365 days that makes 21,900
      // blocks.
      const auto s = day + std::chrono::minutes(b * 15);
      con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, reason, atom_kind, layer) "
               "VALUES (?, ?, ?, 'Block', 'suggestion', 'because', 'work_deep', 'layer1')",
               {agenda, kavio::util::iso_utc(s), kavio::util::iso_utc(s + std::chrono::minutes(15))});
    }
  }
  con.commit();
}

// A filled database with a running server on it. The members are declared in order of dependence:
// db is a copy made inside home, and the thread uses server. The thread captures this, so the
// object has to stay at one address while the server runs.
struct Served {
  std::filesystem::path home = kavio::store::testing::make_temp_dir("kavio-horizon-bench");
  std::string db = kavio::store::testing::fresh_db_copy(home);
  std::unique_ptr<ws::WindowServer> server;
  std::thread thread;

  Served() {
    {
      // Scoped so that the filling connection is gone before the server is built.
      kavio::store::Db con = kavio::store::Db::open(db);
      fill(con);
    }
    ordered_json cfg = kavio::config::DEFAULTS();
    cfg["timezone"] = "Europe/London";
    ws::ServerParams p;
    // Port 0 lets the system choose a free port; get() asks the server which one it became.
    p.port = 0;
    p.db_path = db;
    p.token = TOKEN;
    p.clock = std::make_shared<kavio::util::FixedClock>(*kavio::util::parse_iso_utc(NOW));
    // The floor runs as a route of the same server, so connection, request parsing and reply cost
    // count on both sides of the ratio. The handler opens its own connection, steps through every
    // row of the five selects and replies with just the row count.
    p.extra_get_routes.push_back({"/bench/horizon-floor", ws::RouteMatch::Target, [](ws::WindowServer& s, ws::Exchange& ex) {
                                    kavio::store::Db con = s.con();
                                    std::size_t rows = 0;
                                    for (const char* sql :
                                         {"SELECT * FROM events WHERE source = 'calendar' ORDER BY ts, id",
                                          "SELECT * FROM agenda_blocks ORDER BY start_at, id",
                                          "SELECT * FROM agenda_event_roles",
                                          "SELECT * FROM action_outbox WHERE status = 'proposed' ORDER BY id DESC LIMIT 12",
                                          "SELECT * FROM unresolved WHERE resolved_at IS NULL"}) {
                                      auto st = con.prepare(sql);
                                      while (st.step()) ++rows;
                                    }
                                    con.close();
                                    ex.json(ordered_json{{"rows", rows}});
                                  }});
    kavio::routes::view_routes::register_view_routes();
    server = ws::make_server(cfg, std::move(p));
    // serve_forever occupies its thread until shutdown, so it cannot run on the one that sends the
    // requests.
    thread = std::thread([this] { server->serve_forever(); });
  }
  // The order is essential: without shutdown first, join would wait for a loop that does not end.
  // The server is destroyed before its database directory is deleted.
  ~Served() {
    server->shutdown();
    thread.join();
    server.reset();
    std::filesystem::remove_all(home);
  }
  // Opens a new client for each call, so both routes pay for a connection each time. Any status
  // but 200 throws, so an error reply is never counted as a quick success. Returns the body size.
  std::size_t get(const std::string& target) const {
    ws::testing::Client cl(server->port());
    cl.send(ws::testing::request("GET", target,
                                 {"Host: 127.0.0.1:" + std::to_string(server->port()),
                                  std::string("Cookie: kavio_session=") + TOKEN}));
    const auto r = cl.read_response();
    if (r.status != 200) throw std::runtime_error("GET " + target + " answered " + std::to_string(r.status));
    return r.body.size();
  }
};

// Setup happens once, when Served is constructed before the loop. The library's own time per
// iteration covers both requests together; the separate figures are in the counters.
void BM_HorizonYearAgainstBareSelects(benchmark::State& state) {
  Served served;
  std::vector<double> route_ms, floor_ms;
  // Runs the callable once and returns the elapsed milliseconds.
  const auto timed = [](const auto& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Floor and route alternate within each iteration, so a slow spell of the machine affects both
    // sample sets and not just one.
    floor_ms.push_back(timed([&] { benchmark::DoNotOptimize(served.get("/bench/horizon-floor")); }));
    route_ms.push_back(timed([&] { bytes = served.get("/api/horizon?minutes=525600"); }));
  }
  const double route = p50(route_ms), floor = p50(floor_ms);
  state.counters["route_p50_ms"] = route;
  state.counters["floor_p50_ms"] = floor;
  // Guards the division for the case that no floor sample was taken or the median is 0.
  state.counters["ratio"] = floor > 0 ? route / floor : 0;
  state.counters["goal_ratio"] = 3.0;
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
// Each iteration is about two seconds of a year's reply and its floor; nine
// give a steady median.
BENCHMARK(BM_HorizonYearAgainstBareSelects)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
