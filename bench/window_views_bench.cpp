// GET /api/window on a profile with 2,000 calendar rows, 100 promises and 500
// notices, and GET /api/system-map, each beside its floor measured in the
// same run on the same server: one GET /api/product round trip plus the
// view's own selects run bare as prepared statements (and one vault read for
// the window; the counts and the snapshot read for the map). Goal: p50 of
// each route <= 2 x p50 of its floor. Route and floor are timed in turns on
// fresh loopback connections, so load on the machine falls on both alike.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capabilities/snapshot.hpp"
#include "config/config.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "webserver/test_client.hpp"
#include "routes/views.hpp"
#include "webserver/window_server.hpp"

namespace ws = kavio::webserver;
using nlohmann::ordered_json;

namespace {

// The server gets this value as its token and get() sends the same one back in the kavio_session
// cookie, so both uses must stay tied to this constant.
constexpr const char* TOKEN = "window-views-bench";
// The fixture rows and the date bounds of the calendar select are written around this instant, so
// moving it means moving them too.
constexpr const char* NOW = "2026-03-10T12:00:00Z";

// Takes a copy, so the caller's samples keep their order. For an even count it picks the upper
// middle: with 200 samples that is index 100, the 101st smallest. No samples give 0.
double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Wall time of one call in milliseconds, on a clock that never steps back. If fn throws, the
// exception passes through and no sample is recorded.
double timed(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One running server over a private database. The members depend on their order of declaration:
// home has to exist before fresh_db_copy puts the database in it.
struct Served {
  std::filesystem::path home = kavio::store::testing::make_temp_dir("kavio-window-views-bench");
  std::string db = kavio::store::testing::fresh_db_copy(home);
  ordered_json cfg = kavio::config::DEFAULTS();
  std::unique_ptr<ws::WindowServer> server;
  std::thread thread;

  Served() {
    cfg["timezone"] = "Europe/London";
    cfg["local_model"]["base_url"] = "http://127.0.0.1:9";
    // One fixed clock goes to both the snapshot and the server, so they agree on the time however
    // long the run lasts.
    auto clock = std::make_shared<kavio::util::FixedClock>(*kavio::util::parse_iso_utc(NOW));
    {
      kavio::store::Db con = kavio::store::Db::open(db);
      // One transaction around all 2,601 inserts; without it each insert would commit on its own
      // and the setup would be far slower.
      con.begin();
      // 2,000 entries over the weeks around now, a few on the custody calendar.
      for (int i = 0; i < 2000; ++i) {
        // One entry an hour, from 1 February 08:00 to 25 April 15:00. By time, 216 of them (nine
        // days of 24) overlap the range that the calendar select below asks for; the others are
        // there for it to pass over.
        const auto start = *kavio::util::parse_iso_utc("2026-02-01T08:00:00Z") + std::chrono::hours(i);
        const ordered_json payload = {{"summary", "Entry " + std::to_string(i)},
                                      {"calendar", i % 10 ? "Family" : "Custody"},
                                      {"location", "Room " + std::to_string(i % 7)}};
        con.exec("INSERT INTO events(ts, ts_end, source, payload) VALUES (?, ?, 'calendar', ?)",
                 {kavio::util::iso_utc(start), kavio::util::iso_utc(start + std::chrono::minutes(45)), payload.dump()});
      }
      // Every third promise, 34 in all, has no due date, and every fourth, 25 in all, is
      // unconfirmed. Due days run from 11 to 25, so the day has two digits without padding. The
      // status is left to the column's default.
      for (int i = 0; i < 100; ++i)
        con.exec("INSERT INTO promises(made_to, what, made_on, due_by, user_confirmed) VALUES (?, ?, ?, ?, ?)",
                 {"Person " + std::to_string(i), "thing " + std::to_string(i), "2026-03-01T10:00:00Z",
                  i % 3 ? kavio::store::Param("2026-03-" + std::to_string(11 + i % 15) + "T00:00:00Z")
                        : kavio::store::Param(nullptr),
                  i % 4 ? 1 : 0});
      // Odd rows are delivered, and every fifth row has the outcome "down". The ten newest
      // delivered ones are i = 499, 497 and so on to 481; of these, 495 and 485 carry an outcome.
      for (int i = 0; i < 500; ++i)
        con.exec("INSERT INTO recommendations(ts, message, reason_codes, delivered, outcome, intervention_level) "
                 "VALUES ('2026-03-09T10:00:00Z', ?, '[\"routine\"]', ?, ?, ?)",
                 {"Notice " + std::to_string(i), i % 2, i % 5 ? kavio::store::Param(nullptr) : kavio::store::Param("down"),
                  i % 5});
      con.exec("INSERT INTO heartbeats(connector, last_ok) VALUES ('calendar', '2026-03-10T11:55:00Z')");
      con.commit();
      // Runs after the commit, while con is still open; the scope then ends the connection before
      // the server is made.
      kavio::capabilities::refresh_snapshot(con, cfg, *clock);
    }
    ws::ServerParams p;
    // With port 0 the system picks a free port, which is why get() asks the server for the real
    // one.
    p.port = 0;
    p.db_path = db;
    p.token = TOKEN;
    p.clock = clock;
    // Answers each keychain command with the same fixed result and empty text, so commands sent
    // through this runner never reach the machine's own keychain.
    p.keychain_runner = [](const kavio::platform::keychain::KeychainCommand&) {
      return kavio::platform::keychain::KeychainResult{44, ""};
    };
    // Called by each Served, so twice in a process that runs both benchmarks; registering has to
    // bear being repeated.
    kavio::routes::view_routes::register_view_routes();
    server = ws::make_server(cfg, std::move(p));
    // The thread holds this, so the object must stay at its address until the destructor has
    // joined the thread.
    thread = std::thread([this] { server->serve_forever(); });
  }
  ~Served() {
    // The order matters: shutdown has to end serve_forever or join would wait for good, the server
    // may go only when its thread is out of it, and the directory goes last because the database
    // lies in it.
    server->shutdown();
    thread.join();
    server.reset();
    std::filesystem::remove_all(home);
  }
  // Opens a new connection for each call and reads the whole reply, so a sample includes the
  // connect. Any status but 200 throws, which keeps a quick error page from passing as a fast
  // sample.
  std::size_t get(const std::string& target) const {
    ws::testing::Client cl(server->port());
    cl.send(ws::testing::request("GET", target,
                                 {"Host: 127.0.0.1:" + std::to_string(server->port()),
                                  std::string("Cookie: kavio_session=") + TOKEN}));
    const auto r = cl.read_response();
    if (r.status != 200) throw std::runtime_error("GET " + target + " answered " + std::to_string(r.status));
    return r.body.size();
  }
  // Runs each statement to its end, as the view would read it.
  void bare(const std::vector<std::pair<std::string, std::vector<kavio::store::Param>>>& statements) const {
    // Opening the database and preparing each statement happen anew on every call, so both are
    // part of the floor.
    kavio::store::Db con = kavio::store::Db::open(db);
    for (const auto& [sql, params] : statements) {
      auto st = con.prepare(sql);
      st.bind_all(params);
      while (st.step()) benchmark::DoNotOptimize(st.column_count());
    }
  }
};

// Puts the ratio beside the goal: a route at 6 ms over a floor at 4 ms shows 1.5 against 2. A
// ratio above the goal does not fail the run, and a floor of 0 shows as ratio 0.
void report(benchmark::State& state, const std::vector<double>& route_ms, const std::vector<double>& floor_ms) {
  const double route = p50(route_ms), floor = p50(floor_ms);
  state.counters["route_p50_ms"] = route;
  state.counters["floor_p50_ms"] = floor;
  state.counters["ratio"] = floor > 0 ? route / floor : 0;
  state.counters["goal_ratio"] = 2.0;
}

void BM_WindowAgainstProductAndBareSelects(benchmark::State& state) {
  Served served;
  // These have to follow the selects of the view; if the view changes and they don't, the ratio is
  // taken against the wrong floor. The calendar bounds reach from the day before NOW to the end of
  // the seventh day after it, and London midnight equals UTC midnight on those dates.
  const std::vector<std::pair<std::string, std::vector<kavio::store::Param>>> selects = {
      {"SELECT id, ts, ts_end, payload FROM events WHERE source = 'calendar' AND ts < ? AND "
       "((ts_end IS NULL AND ts >= ?) OR ts_end > ?) ORDER BY ts, id",
       {"2026-03-18T00:00:00Z", "2026-03-09T00:00:00Z", "2026-03-09T00:00:00Z"}},
      {"SELECT * FROM promises WHERE status = 'open' AND user_confirmed = 1 ORDER BY due_by IS NULL, due_by, made_on, id",
       {}},
      {"SELECT id, message, reason_codes, outcome FROM recommendations WHERE delivered = 1 ORDER BY id DESC LIMIT 10", {}},
      {"SELECT state_key, value, confidence, evidence_refs FROM state_estimates ORDER BY state_key", {}},
      {"SELECT connector, last_ok, last_error FROM heartbeats ORDER BY connector", {}},
      {"SELECT key, value FROM person_profile WHERE user_confirmed = 1", {}},
      {"SELECT alias, real_value FROM entities", {}},   // the vault read
  };
  std::vector<double> route_ms, floor_ms;
  for (auto _ : state) {
    // The product round trip and the bare selects share one sample, so their sum is the floor, not
    // either part.
    floor_ms.push_back(timed([&] {
      benchmark::DoNotOptimize(served.get("/api/product"));
      served.bare(selects);
    }));
    route_ms.push_back(timed([&] { benchmark::DoNotOptimize(served.get("/api/window")); }));
  }
  report(state, route_ms, floor_ms);
}
// The fixed count gives 200 samples of each kind. The library's own time column covers floor and
// route together, so read the counters instead.
BENCHMARK(BM_WindowAgainstProductAndBareSelects)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_SystemMapAgainstProductAndBareCounts(benchmark::State& state) {
  Served served;
  // The conditions stand in the SQL text itself, so each statement goes in with an empty parameter
  // list.
  std::vector<std::pair<std::string, std::vector<kavio::store::Param>>> counts;
  for (const char* sql : {"SELECT COUNT(*) FROM relationship_profiles", "SELECT COUNT(*) FROM person_profile",
                          "SELECT COUNT(*) FROM goals", "SELECT COUNT(*) FROM memory_items",
                          "SELECT COUNT(*) FROM graph_nodes", "SELECT COUNT(*) FROM graph_edges",
                          "SELECT COUNT(*) FROM learning_questions WHERE status IN ('open', 'pending')",
                          "SELECT COUNT(*) FROM promises WHERE status = 'open' AND user_confirmed = 0",
                          "SELECT COUNT(*) FROM recommendations",
                          "SELECT COUNT(*) FROM action_outbox WHERE status IN ('proposed', 'approved')",
                          "SELECT value FROM sys_kv WHERE key = 'capabilities.snapshot'"})
    counts.push_back({sql, {}});
  std::vector<double> route_ms, floor_ms;
  for (auto _ : state) {
    floor_ms.push_back(timed([&] {
      benchmark::DoNotOptimize(served.get("/api/product"));
      served.bare(counts);
    }));
    route_ms.push_back(timed([&] { benchmark::DoNotOptimize(served.get("/api/system-map")); }));
  }
  report(state, route_ms, floor_ms);
}
BENCHMARK(BM_SystemMapAgainstProductAndBareCounts)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
