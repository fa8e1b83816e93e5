// Goals, each measured against its own floor in the same run:
// - GET /api/day over today's and tomorrow's agendas of 60 blocks each, 200
//   calendar rows on those days and 50 open ledger entries costs at most 2
//   times one GET /api/product round trip on the same server plus the same
//   selects (blocks, events, stored roles, ledger rows, receipts) as bare
//   prepared statements and one vault read;
// - 20 000 more calendar rows outside the two days cost at most 1.2 times
//   the read with none (the page does not grow with history).
// A run over its goal is reported as an error with the ratio.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "accounts/source_permissions.hpp"
#include "ledger/ledger.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "webserver/test_client.hpp"
#include "routes/day.hpp"
#include "webserver/window_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = kavio::webserver;
using Steady = std::chrono::steady_clock;
using nlohmann::ordered_json;

// The served clock and the ledger entries both stand at this instant. It is 10:00 in Berlin, so
// today is 10 March and tomorrow 11 March, the two days that profile() fills and floor_reads()
// selects. Moving it means moving those dates too.
constexpr const char* NOW = "2026-03-10T09:00:00Z";

double seconds(const std::function<void()>& f) {
  const auto start = Steady::now();
  f();
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Minutes count from midnight UTC and do not carry into the next day, so they must stay below
// 1440. at(10, 370) gives 2026-03-10T06:10:00Z.
std::string at(int day, int minutes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-03-%02dT%02d:%02d:00Z", day, minutes / 60, minutes % 60);
  return buf;
}

// A profile with the day's material; `history` more calendar rows in the
// months before.
std::string profile(const fs::path& home, int history) {
  const std::string db = kavio::store::testing::fresh_db_copy(home / "data");
  auto con = kavio::store::Db::open(db);
  kavio::accounts::grant_if_undecided(con, "calendar");
  con.commit();
  con.begin();
  for (int d : {10, 11}) {
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'Europe/Berlin', "
             "'draft', 't', 't')",
             {"2026-03-" + std::to_string(d)});
    const auto id = con.last_insert_rowid();
    // Blocks start every 12 minutes from 06:00 and last 10. The last one, i = 59, runs from 17:48
    // to 17:58, so none leaves its day.
    for (int i = 0; i < 60; ++i)
      con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, reason, atom_kind) VALUES "
               "(?, ?, ?, ?, 'suggestion', 'because', 'leisure')",
               {id, at(d, 360 + i * 12), at(d, 370 + i * 12), "Block " + std::to_string(i)});
  }
  std::int64_t event = 1;
  // Even i falls on the 10th and odd i on the 11th, and each pair shares a start time. For i = 7
  // that is the 11th from 05:30 to 06:00. The last pair ends at 22:00, inside the window that
  // floor_reads() selects.
  for (int i = 0; i < 200; ++i, ++event) {
    const int d = 10 + i % 2, m = 300 + (i / 2) * 10;
    const ordered_json p = {{"source_record_id", "uid-" + std::to_string(event)}, {"summary", "Entry"},
                            {"calendar", "Home"}, {"all_day", false}};
    con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (?, ?, ?, 'calendar', 'appointment', ?)",
             {event, at(d, m), at(d, m + 30), p.dump()});
    // A third of the entries get a stored role, on both days because the step of 3 changes parity
    // each time. The reference must repeat the event's id behind the "event:" prefix.
    if (i % 3 == 0)
      con.exec("INSERT INTO agenda_event_roles(event_ref, role, subject, confidence, judged_at) VALUES (?, 'notice', "
               "'owner', 0.9, 't')",
               {"event:" + std::to_string(event)});
  }
  // The event counter runs on from the loop above, so ids and record ids stay unique. Days stop at
  // 28 to be valid in every month: i = 13 gives 2025-02-14T13:00:00Z. The timestamps repeat after
  // 168 rows, but all lie in 2025, well before the two measured days.
  for (int i = 0; i < history; ++i, ++event) {
    const ordered_json p = {{"source_record_id", "uid-" + std::to_string(event)}, {"summary", "Old"}, {"calendar", "Home"}};
    char ts[32];
    std::snprintf(ts, sizeof ts, "2025-%02d-%02dT%02d:00:00Z", 1 + i % 12, 1 + i % 28, i % 24);
    con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (?, ?, ?, 'calendar', 'appointment', ?)",
             {event, std::string(ts), std::string(ts), p.dump()});
  }
  con.commit();
  kavio::util::FixedClock clock(*kavio::util::parse_iso_utc(NOW));
  for (int i = 0; i < 50; ++i)
    kavio::ledger::open_entry(con, clock, {"question", "q" + std::to_string(i), "Open matter " + std::to_string(i)});
  // The path is returned instead of the connection, because the server and floor_reads() each open
  // the database themselves.
  return db;
}

// Runs one server on its own thread for as long as the object lives. The thread holds `this`, so
// the object must stay where it was built. The unique_ptr rules out copying, and the declared
// destructor keeps the compiler from adding a move.
struct Served {
  std::unique_ptr<ws::WindowServer> server;
  std::thread thread;
  explicit Served(const std::string& db) {
    ws::ServerParams p;
    // Port 0 lets the system pick a free port, so two servers can run side by side in the history
    // benchmark. Callers learn the number from server->port().
    p.port = 0;
    p.db_path = db;
    p.token = std::string("bench-token");
    p.clock = std::make_shared<kavio::util::FixedClock>(*kavio::util::parse_iso_utc(NOW));
    kavio::routes::day_page::register_day_routes();
    server = ws::make_server(ordered_json{{"timezone", "Europe/Berlin"}}, std::move(p));
    thread = std::thread([this] { server->serve_forever(); });
  }
  ~Served() {
    // The shutdown must come before the join: serve_forever() has to return first, or the join
    // would wait forever. Without the join, destroying a running std::thread would end the
    // process.
    server->shutdown();
    thread.join();
  }
  // Each call makes a new client, so both sides of the ratio pay for a connection. The cookie
  // value must equal the token set in the constructor.
  int get(const std::string& path) {
    ws::testing::Client cl(server->port());
    cl.send(ws::testing::request(
        "GET", path, {"Host: 127.0.0.1:" + std::to_string(server->port()), "Cookie: kavio_session=bench-token"}));
    return cl.read_response().status;
  }
};

// The same reads as bare prepared statements, plus one vault read.
void floor_reads(const std::string& db) {
  // The connection is opened here, inside the timed call, so opening it counts towards the floor.
  auto con = kavio::store::Db::open(db);
  auto run = [&](const char* sql, const std::vector<kavio::store::Param>& params) {
    auto st = con.prepare(sql);
    st.bind_all(params);
    // Every column of every row is read, so the floor pays for fetching the data and not just for
    // finding the rows.
    while (st.step())
      for (int i = 0; i < st.column_count(); ++i) benchmark::DoNotOptimize(st.value(i));
  };
  run("SELECT b.* FROM agenda_blocks b JOIN agendas a ON a.id = b.agenda_id WHERE a.local_date IN (?, ?) "
      "ORDER BY b.start_at, b.id",
      {"2026-03-10", "2026-03-11"});
  // The bounds are Berlin's midnights in UTC+1, from the start of the 10th to the end of the 11th.
  // An event without an end counts as lasting an instant. Comparing text works because all the
  // timestamps share one fixed-width format.
  run("SELECT * FROM events WHERE source = 'calendar' AND ts < ? AND COALESCE(ts_end, ts) >= ? ORDER BY ts, id",
      {"2026-03-11T23:00:00Z", "2026-03-09T23:00:00Z"});
  run("SELECT * FROM agenda_event_roles", {});
  run("SELECT * FROM unresolved WHERE resolved_at IS NULL", {});
  // The semicolon is the character right after the colon in ASCII, so this half-open range takes
  // exactly the keys that begin with the prefix.
  run("SELECT * FROM sys_kv WHERE key >= 'handover.plan-review:' AND key < 'handover.plan-review;'", {});
  run("SELECT * FROM entities", {});
}

void BM_DayAgainstFloor(benchmark::State& state) {
  const fs::path home = kavio::store::testing::make_temp_dir("kavio-day-bench");
  ::setenv("HOME", home.c_str(), 1);
  const std::string db = profile(home, 0);
  Served served(db);
  // The starting value is larger than any real reading, so the first iteration replaces it.
  // Keeping the minimum drops iterations slowed by other work on the machine.
  double day = 1e9, floor = 1e9;
  for (auto _ : state) {
    day = std::min(day, seconds([&] {
      if (served.get("/api/day") != 200) state.SkipWithError("GET /api/day failed");
    }));
    floor = std::min(floor, seconds([&] {
      if (served.get("/api/product") != 200) state.SkipWithError("GET /api/product failed");
      floor_reads(db);
    }));
  }
  const double ratio = day / floor;
  state.counters["ratio"] = ratio;
  state.counters["goal"] = 2;
  state.counters["day_ms"] = day * 1000;
  // Static, so the text handed over as a pointer outlives this function.
  static std::string error;
  error = "GET /api/day at " + std::to_string(ratio) + "x its floor, over 2x";
  // With a day read of 9 ms over a floor of 4 ms the ratio is 2.25, and the run is reported as an
  // error.
  if (ratio > 2) state.SkipWithError(error.c_str());
  fs::remove_all(home);
}
BENCHMARK(BM_DayAgainstFloor)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_DayDoesNotGrowWithHistory(benchmark::State& state) {
  const fs::path home = kavio::store::testing::make_temp_dir("kavio-day-bench");
  ::setenv("HOME", home.c_str(), 1);
  const std::string lean = profile(home / "lean", 0);
  const std::string full = profile(home / "full", 20000);
  // The two profiles differ only in their old rows, and both servers stay up for the whole run.
  Served a(lean), b(full);
  double none = 1e9, history = 1e9;
  for (auto _ : state) {
    // The two reads alternate within an iteration, so a slow drift of the machine touches both
    // minimums alike.
    none = std::min(none, seconds([&] { a.get("/api/day"); }));
    history = std::min(history, seconds([&] { b.get("/api/day"); }));
  }
  const double ratio = history / none;
  state.counters["ratio"] = ratio;
  state.counters["goal"] = 1.2;
  static std::string error;
  error = "GET /api/day with 20 000 old rows at " + std::to_string(ratio) + "x the read without, over 1.2x";
  if (ratio > 1.2) state.SkipWithError(error.c_str());
  fs::remove_all(home);
}
BENCHMARK(BM_DayDoesNotGrowWithHistory)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
