// Sense intake at volume. Goals, each a ratio to a floor measured in the same run:
// - POST /ingest/observations of 1,000 envelopes end to end: within 1.5x
//   publishing the same payload with ingress_buffer::put, one ingress_batch
//   native call, inserting the same 1,000 rows with bare prepared statements
//   in one BEGIN IMMEDIATE transaction and deleting the envelope;
// - pings_to_visits over 100,000 pings: at most 11x the same over 10,000;
// - process_location over 1,000 new visits beside 10,000 places: at most 11x
//   the same over 100 new visits.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/ingress/ingress_buffer.hpp"
#include "connectors/location/location.hpp"
#include "mcp/native_sources.hpp"
#include "observations/observations.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "app/serve.hpp"
#include "webserver/ingest_server.hpp"
#include "webserver/test_client.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
namespace location = kavio::connectors::location;

namespace {

// The route's reply check below spells this count out as text, so a change here has to be made
// there too.
constexpr int ENVELOPES = 1000;

// Built on first use and shared by the Rounds, whose constructor calls in here; that is also how
// the native command gets set before the first native call. The pid in the name keeps two runs at
// once apart. A run filtered to the pings benchmark never comes here.
const fs::path& bench_dir() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("kavio-senses-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    kavio::store::open_db((d / "template.db").string());   // migrated once
    kavio::mcp::native_sources::set_native_command(std::string(KAVIO_CORE_EXE));
    return d;
  }();
  return dir;
}

// A fresh database per measurement, copied from the template so that no migration is paid again.
// The folder is wiped first because copy_file refuses an existing target. The spool folder is only
// named here, not created.
struct Round {
  std::string db;
  fs::path root;
  Json cfg;
  explicit Round(const std::string& name) {
    const fs::path d = bench_dir() / name;
    fs::remove_all(d);
    fs::create_directories(d);
    db = (d / "quendo.db").string();
    fs::copy_file(bench_dir() / "template.db", db);
    root = d / "spool";
    cfg = {{"messages", {{"spool_dir", root.string()}}}};
  }
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Takes a copy because it sorts. The middle is v[size / 2]: index 1 of three samples, the upper of
// the two middle ones for an even count, and 0 for no samples.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Ids run from r0-0 to r0-999 in round 0, so none repeats within a round or between rounds. Both
// halves of a round call this with the same number and so carry equal envelopes.
Json envelopes(int round) {
  Json list = Json::array();
  for (int i = 0; i < ENVELOPES; ++i)
    list.push_back(Json{{"source", "garden-sensor"},
                        {"source_record_id", "r" + std::to_string(round) + "-" + std::to_string(i)},
                        {"ts", "2026-07-29T10:00:00Z"},
                        {"kind", "soil"},
                        {"body", "moisture reading"},
                        {"attrs", {{"v", i}}}});
  return list;
}

// Each iteration runs the route and then its floor, so both medians come from the same stretch of
// machine time. The library's own time also covers set-up; the counters are the figures to read.
void BM_ObservationsEndToEnd(benchmark::State& state) {
  const kavio::util::SystemClock clock;
  std::vector<double> route_ms, bare_ms;
  int round = 0;
  for (auto _ : state) {
    {
      Round r("route-" + std::to_string(round));
      kavio::webserver::IngestOptions o;
      o.handlers = kavio::app::sense_ingest_handlers(r.cfg, r.db);
      // Port 0 has the kernel pick a free port, which the client reads back through server.port().
      kavio::webserver::IngestServer server("127.0.0.1", 0, "tok", std::move(o));
      std::thread t([&] { server.serve_forever(); });
      const std::string body = envelopes(round).dump();
      const auto t0 = std::chrono::steady_clock::now();
      kavio::webserver::testing::Client c(server.port());
      c.send(kavio::webserver::testing::request(
          "POST", "/ingest/observations",
          {"Authorization: Bearer tok", "Content-Length: " + std::to_string(body.size())}, body));
      const auto resp = c.read_response();
      // The sample ends once the reply is read, leaving shutdown out. The join must still come
      // before the block ends: the thread holds the server by reference, and destroying a joinable
      // std::thread ends the program.
      route_ms.push_back(ms_since(t0));
      server.shutdown();
      t.join();
      if (resp.status != 200 || resp.body.find("\"accepted\": 1000") == std::string::npos)
        state.SkipWithError("the route did not accept every envelope");
    }
    {
      // The floor: the same publication, read, rows and deletion by hand.
      Round r("bare-" + std::to_string(round));
      auto con = kavio::store::Db::open(r.db);
      const Json payload = Json{{"envelopes", envelopes(round)}};
      const auto t0 = std::chrono::steady_clock::now();
      // One id ties the published envelope, its attempt row and the native call together.
      const std::string id = kavio::util::random_hex(32);
      const auto [path, sha] = kavio::connectors::ingress_buffer::put(r.root, "observations", id, payload);
      con.exec("INSERT INTO native_ingress_attempts (kind, batch_id, payload_sha256, state, attempt_count, receipt_json,"
               " created_at, updated_at) VALUES ('observations', ?, ?, 'pending', 0, '{}', 't', 't')",
               {id, sha});
      // SQLite refuses a BEGIN inside an open transaction, so the attempt row has to be committed
      // before begin_immediate below.
      con.commit();
      const Json reply = kavio::mcp::native_sources::call(con, r.cfg, clock, "ingress", "ingress_batch",
                                                          Json{{"kind", "observations"}, {"batch_id", id}});
      con.begin_immediate();
      auto st = con.prepare(
          "INSERT OR IGNORE INTO observations (source, source_record_id, kind, ts, body, attrs, ingested_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)");
      // The rows come from the native reply, not from the payload already in memory, so the floor
      // pays for the read back as well.
      for (const auto& e : reply["payload"]["envelopes"]) {
        // SQLite will not bind to a statement that has been stepped and not reset, so the reset
        // comes before each bind.
        st.reset();
        st.bind_all({e["source"].get<std::string>(), e["source_record_id"].get<std::string>(),
                     e["kind"].get<std::string>(), e["ts"].get<std::string>(), e["body"].get<std::string>(),
                     e["attrs"].dump(), std::string("t")});
        st.run();
      }
      con.commit();
      ::unlink(path.c_str());
      bare_ms.push_back(ms_since(t0));
    }
    ++round;
  }
  const double d = median(route_ms), b = median(bare_ms);
  state.counters["route_ms"] = d;
  state.counters["bare_ms"] = b;
  // A route median of 30 ms over a bare median of 20 ms gives 1.5, just at the goal. The goal is
  // only reported beside the ratio; nothing here fails on it.
  state.counters["ratio"] = d / b;
  state.counters["goal_ratio"] = 1.5;
}
BENCHMARK(BM_ObservationsEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(3);

// A day of movement: dwells of 12 pings a minute apart, then a jump.
std::vector<location::Fix> pings(int n) {
  std::vector<location::Fix> out;
  out.reserve(static_cast<std::size_t>(n));
  const auto start = *kavio::util::parse_iso_utc("2026-01-01T00:00:00Z");
  for (int i = 0; i < n; ++i) {
    // Integer division groups the pings: 0 to 11 share latitude 50.00, 12 to 23 share 50.01. A
    // step of 0.01 degrees is about 1.1 km.
    const int dwell = i / 12;
    out.push_back({kavio::util::iso_utc(start + std::chrono::minutes(i)), 50.0 + dwell * 0.01, 10.0});
  }
  return out;
}

// Both lists are built before the clock starts, and the two sizes take turns three times so that a
// slow spell touches both. Ten times the pings at linear cost gives a ratio near 10, while
// quadratic cost would give near 100.
void BM_PingsToVisits(benchmark::State& state) {
  double small = 0, large = 0;
  for (auto _ : state) {
    const auto few = pings(10000), many = pings(100000);
    std::vector<double> a, b;
    for (int i = 0; i < 3; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(location::pings_to_visits(few));
      a.push_back(ms_since(t0));
      t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(location::pings_to_visits(many));
      b.push_back(ms_since(t0));
    }
    small = median(a);
    large = median(b);
  }
  state.counters["pings_10k_ms"] = small;
  state.counters["pings_100k_ms"] = large;
  state.counters["ratio"] = large / small;
  state.counters["goal_ratio"] = 11.0;
}
BENCHMARK(BM_PingsToVisits)->Unit(benchmark::kMillisecond)->Iterations(1);

double process_ms(int visits) {
  // The clock stands well after the last ping: 1,000 visits of ten minutes end on 2026-01-07.
  const kavio::util::FixedClock clock(*kavio::util::parse_iso_utc("2027-01-01T00:00:00Z"));
  Round r("process-" + std::to_string(visits));
  Json cfg = r.cfg;
  cfg["location"] = {{"spool_dir", (bench_dir() / "no-spool").string()}};
  auto con = kavio::store::Db::open(r.db);
  con.begin();
  auto place = con.prepare("INSERT INTO places (lat, lon, first_seen, visit_count) VALUES (?, ?, 't', 1)");
  for (int i = 0; i < 10000; ++i) {
    place.reset();
    // A grid of 100 by 100 places, 0.1 degrees apart: i = 1234 lands at -58.8, -96.6. The pings
    // below start at latitude 40, longitude 10, far from the whole grid, so the visits are to new
    // places.
    place.bind_all({-60.0 + (i / 100) * 0.1, -100.0 + (i % 100) * 0.1});
    place.run();
  }
  auto ping = con.prepare(
      "INSERT INTO location_pings (ts, tid, lat, lon, \"trigger\", raw, ingested_at) VALUES (?, 'ph', ?, ?, '', '', 't')");
  const auto start = *kavio::util::parse_iso_utc("2026-01-01T00:00:00Z");
  for (int v = 0; v < visits; ++v)
    for (int k = 0; k < 10; ++k) {
      ping.reset();
      // Visit 3 fills minutes 30 to 39 at latitude 40.03, so time runs on without gaps and only
      // the position parts one visit from the next.
      ping.bind_all({kavio::util::iso_utc(start + std::chrono::minutes(v * 10 + k)), 40.0 + v * 0.01, 10.0});
      ping.run();
    }
  con.commit();
  // Stands in for the native server and lists no files, so process_location has just the seeded
  // pings to work on and no child process enters the time.
  const kavio::connectors::messages::NativeCall none = [](kavio::store::Db&, const Json&, const kavio::util::Clock&,
                                                          const std::string&, const std::string&, const Json&) {
    return Json{{"files", Json::array()}};
  };
  const auto t0 = std::chrono::steady_clock::now();
  const auto made = location::process_location(con, cfg, clock, none);
  const double ms = ms_since(t0);
  // Ten pings make one visit, so the larger case expects 1,000. A different count goes to stderr
  // and leaves the returned time as it is.
  if (made != visits) std::fprintf(stderr, "process_location made %lld of %d visits\n", made, visits);
  return ms;
}

// Both sizes keep the same 10,000 places, so the ratio shows growth in visits alone: 20 ms against
// 180 ms would give 9.
void BM_ProcessLocation(benchmark::State& state) {
  double small = 0, large = 0;
  for (auto _ : state) {
    small = process_ms(100);
    large = process_ms(1000);
  }
  state.counters["visits_100_ms"] = small;
  state.counters["visits_1000_ms"] = large;
  state.counters["ratio"] = large / small;
  state.counters["goal_ratio"] = 11.0;
}
// One iteration already runs both sizes, and a further one would overwrite the two times, not
// average them.
BENCHMARK(BM_ProcessLocation)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
