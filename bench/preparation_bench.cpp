// Checked timing terms over ordinary and adversarial bodies, each beside a
// bare PCRE2 scan for durations over the same bodies, and the drafts
// listing of 100 prepared documents, alone and through GET /api/drafts.
// BM_TimingTermsAgainstBareScan times both in turns within each iteration
// and reports medians and ratios.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "preparation/documents.hpp"
#include "privacy/regex.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "util/testing.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"
#include "work_generation/timing_terms.hpp"
#include "routes/owner_work.hpp"

namespace {

using json = nlohmann::ordered_json;

// Builds twelve bodies of exactly 2,000 bytes, with day counts from 3 to 14. For the first, the
// sentence takes 110 bytes: 18 whole copies make 1,980, and the 19th is cut off at "We can deliver
// 3 wor". That leaves 18 complete durations in it.
std::vector<std::string> ordinary_bodies() {
  std::vector<std::string> out;
  for (int i = 0; i < 12; ++i) {
    std::string b;
    while (b.size() < 2000)
      b += "We can deliver " + std::to_string(3 + i) +
           " working days after the drawings are approved; installation is included. Thanks for the call. ";
    b.resize(2000);
    out.push_back(std::move(b));
  }
  return out;
}

// Crowds bounds, connectives, a range and a list together with no full stop anywhere. The phrase
// is 59 bytes, so 407 copies reach 24,013 before the cut to 24,000.
std::string adversarial_body() {
  std::string b;
  while (b.size() < 24000) b += "within 3 days after within 4 days of once 5-6 days, 7 days ";
  return b.substr(0, 24000);
}

// The duration pattern alone (bound phrase, digits or number words, unit),
// without any milestone reading.
const kavio::privacy::Regex& bare_scan() {
  // Compiled once, on first use, and shared by later calls. The lookbehind stops a match from
  // starting inside a longer number or word: "12345 days" gives none, because four digits are the
  // limit and the scan may not restart at the 2. In "5-6 days" the 5 fails, as a unit must follow
  // the hyphen, and the match is "6 days".
  static const kavio::privacy::Regex r(
      R"((?<![\w.])(?:(?:within|up\s+to|no\s+more\s+than|at\s+most|at\s+least|less\s+than|more\s+than|about|around|approximately|roughly)\s+)?)"
      R"((?:\d{1,4}(?:[.,]\d{1,3})?|(?:twenty|thirty|forty|fifty)[ -](?:one|two|three|four|five|six|seven|eight|nine))"
      R"(|thirteen|fourteen|fifteen|sixteen|seventeen|eighteen|nineteen|twenty|thirty|forty|fifty)"
      R"(|eleven|twelve|three|seven|eight|four|five|nine|one|two|six|ten|an|a))"
      R"((?:\s+|[\-\x{2013}\x{2011}])(?:(?:working|business|calendar)\s+)?(?:days?|weeks?|hours?|minutes?)\b)",
      kavio::privacy::Regex::Caseless);
  return r;
}

// Visits every duration match, as the reading of timing terms does, and
// keeps nothing.
std::size_t bare_count(std::string_view body) {
  std::size_t n = 0;
  // Counting gives the scan a result that depends on every match; the first ordinary body gives
  // 18.
  bare_scan().scan(body, [&n](const kavio::privacy::Match&) { ++n; });
  return n;
}

// One iteration reads all twelve bodies, 24,000 bytes together. That is the size of the
// adversarial body, so the ordinary and adversarial times can be compared directly. The bodies are
// built before the loop and stay out of the timing.
void BM_TimingTermsOrdinary(benchmark::State& state) {
  const auto bodies = ordinary_bodies();
  for (auto _ : state)
    for (const auto& b : bodies) benchmark::DoNotOptimize(kavio::work_generation::_timing_terms(b));
}
BENCHMARK(BM_TimingTermsOrdinary)->Unit(benchmark::kMillisecond);

// Uses the same bodies as BM_TimingTermsOrdinary, so the gap between the two is the cost of
// reading the terms beyond finding the durations.
void BM_BareScanOrdinary(benchmark::State& state) {
  const auto bodies = ordinary_bodies();
  for (auto _ : state)
    for (const auto& b : bodies) benchmark::DoNotOptimize(bare_count(b));
}
BENCHMARK(BM_BareScanOrdinary)->Unit(benchmark::kMillisecond);

void BM_TimingTermsAdversarial(benchmark::State& state) {
  const std::string body = adversarial_body();
  for (auto _ : state) benchmark::DoNotOptimize(kavio::work_generation::_timing_terms(body));
}
BENCHMARK(BM_TimingTermsAdversarial)->Unit(benchmark::kMillisecond);

// The floor for BM_TimingTermsAdversarial, over an identical body.
void BM_BareScanAdversarial(benchmark::State& state) {
  const std::string body = adversarial_body();
  for (auto _ : state) benchmark::DoNotOptimize(bare_count(body));
}
BENCHMARK(BM_BareScanAdversarial)->Unit(benchmark::kMillisecond);

// Thousands of durations behind one leading milestone in one clause: each
// one's phrase runs from the milestone, so the reading is bound by those
// phrases (about 41 MB here), not by rescanning the clause per duration.
void BM_TimingTermsOneLongClause(benchmark::State& state) {
  std::string body = "once approved, ";
  while (body.size() < 24000) body += "5 days ";
  // After the 15-byte opening, 3,427 copies of 7 bytes reach 24,004, and the cut leaves the last
  // one as "5 d". So 3,426 durations remain, whose phrases average about 12,000 bytes, which is
  // where the 41 MB comes from.
  body.resize(24000);
  for (auto _ : state) benchmark::DoNotOptimize(kavio::work_generation::_timing_terms(body));
}
BENCHMARK(BM_TimingTermsOneLongClause)->Unit(benchmark::kMillisecond);

// Takes the upper of the two middle values when the count is even: 400 samples give the 201st
// smallest and 50 give the 26th. An empty list gives 0 rather than an out-of-range read.
double bench_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Both readings of both body sets in turns, so that load on a shared machine
// falls on each side alike.
void BM_TimingTermsAgainstBareScan(benchmark::State& state) {
  const auto bodies = ordinary_bodies();
  const std::string adversarial = adversarial_body();
  std::vector<double> terms_ord, bare_ord, terms_adv, bare_adv;
  // Times a single call of whatever it is given, so one ordinary sample covers all twelve bodies
  // and not one of them.
  auto ms = [](auto&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    terms_ord.push_back(ms([&] {
      for (const auto& b : bodies) benchmark::DoNotOptimize(kavio::work_generation::_timing_terms(b));
    }));
    bare_ord.push_back(ms([&] {
      for (const auto& b : bodies) benchmark::DoNotOptimize(bare_count(b));
    }));
    terms_adv.push_back(ms([&] { benchmark::DoNotOptimize(kavio::work_generation::_timing_terms(adversarial)); }));
    bare_adv.push_back(ms([&] { benchmark::DoNotOptimize(bare_count(adversarial)); }));
  }
  const double to = bench_median(terms_ord), bo = bench_median(bare_ord);
  const double ta = bench_median(terms_adv), ba = bench_median(bare_adv);
  state.counters["ordinary_ms"] = to;
  state.counters["ordinary_bare_ms"] = bo;
  // The guard avoids a division by zero when the floor's median is 0. A ratio of 0 therefore means
  // that there was no usable floor, not that the reading was fast.
  state.counters["ordinary_ratio"] = bo > 0 ? to / bo : 0.0;
  state.counters["adversarial_ms"] = ta;
  state.counters["adversarial_bare_ms"] = ba;
  state.counters["adversarial_ratio"] = ba > 0 ? ta / ba : 0.0;
  state.counters["goal_ratio"] = 3.0;
}
// The fixed count gives each of the four lists 400 samples, so the medians rest on equal numbers.
BENCHMARK(BM_TimingTermsAgainstBareScan)->Iterations(400)->Unit(benchmark::kMillisecond);

// One case with 100 versions of a 600-character checklist.
void seed_drafts(kavio::store::Db& con) {
  // The case goes in first because each draft row refers to its id, and that id must be read
  // before the draft inserts change last_insert_rowid.
  con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_reason,"
           " judgment, operation, state) VALUES ('2026-06-01T10:00:00Z', '2026-06-01T10:00:00Z', 1,"
           " '2026-06-01T10:00:00Z', 'node_new', 'act', 'prepare', 'waiting_owner')");
  const auto case_id = con.last_insert_rowid();
  for (int i = 1; i <= 100; ++i)
    con.exec("INSERT INTO prepared_drafts (responsibility_id, version, created_at, title, kind, body, source_refs,"
             " source_node_id, source_changed_at, source_revision, basis) VALUES (?, ?, '2026-06-01T10:00:00Z',"
             " 'Venue checklist', 'checklist', ?, '[\"messages:1\"]', 1, '2026-06-01T10:00:00Z', 1, '{}')",
             {case_id, i, std::string(600, 'x')});
  // The route benchmark reads these rows through the server, not through this connection, so they
  // have to be committed to be visible there.
  con.commit();
}

// Calls the listing directly, without HTTP; set beside BM_DraftsRoute, it shows what the server
// and the loopback trip add. dir is declared before con, so the connection is destroyed before the
// directory.
void BM_DraftsListing(benchmark::State& state) {
  kavio::util::testing::TempDir dir;
  const std::string path = kavio::store::testing::fresh_db_copy(dir.path());
  kavio::store::Db con = kavio::store::Db::open(path);
  const kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-06-01T12:00:00Z")};
  seed_drafts(con);
  for (auto _ : state) benchmark::DoNotOptimize(kavio::preparation::listing(con, clock));
}
BENCHMARK(BM_DraftsListing)->Unit(benchmark::kMillisecond);

// The route itself: GET /api/drafts from the window server over loopback.
void BM_DraftsRoute(benchmark::State& state) {
  namespace ws = kavio::webserver;
  // HOME and the keychain file are pointed into this directory so that the run does not use the
  // user's own. This happens before the server thread exists, since changing the environment while
  // another thread reads it is unsafe. The settings stay in place for the rest of the process.
  kavio::util::testing::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("KAVIO_KEYCHAIN", "file", 1);
  ::setenv("KAVIO_KEYCHAIN_FILE", (std::filesystem::path(dir.path()) / "kc.json").c_str(), 1);
  const std::string path = kavio::store::testing::fresh_db_copy(dir.path());
  {
    // The inner scope destroys the seeding connection before the server is given the same path.
    kavio::store::Db con = kavio::store::Db::open(path);
    seed_drafts(con);
  }
  ws::ServerParams p;
  // Port 0 lets the system pick a free port. The real number is known only from server->port(), so
  // the request text has to be built after the server is made.
  p.port = 0;
  p.db_path = path;
  p.cfg_path = (std::filesystem::path(dir.path()) / "config.yaml").string();
  // The Cookie header in the request below carries this same string, so the two must change
  // together.
  p.token = std::string("bench-token");
  p.clock = std::make_shared<kavio::util::FixedClock>(*kavio::util::parse_iso_utc("2026-06-01T12:00:00Z"));
  kavio::routes::owner_work_routes::register_owner_work_routes();
  auto server = ws::make_server(json::object(), std::move(p));
  // The thread uses server by reference, so the object has to outlive it.
  std::thread serving([&] { server->serve_forever(); });
  const std::string get = ws::testing::request(
      "GET", "/api/drafts", {"Host: 127.0.0.1:" + std::to_string(server->port()), "Cookie: kavio_session=bench-token"});
  std::vector<double> times;
  std::size_t listed = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // A new connection is opened for each iteration, so the sample covers connecting, sending and
    // reading the whole response. Parsing the JSON comes after the sample is taken.
    ws::testing::Client cl(server->port());
    cl.send(get);
    const auto r = cl.read_response();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    // With exceptions off, a malformed body becomes a discarded value, for which contains() is
    // false, and the count falls to 0. A throw here would unwind past a thread that is still
    // joinable, which ends the process.
    const json body = json::parse(r.body, nullptr, false);
    listed = r.status == 200 && body.contains("drafts") ? body["drafts"].size() : 0;
  }
  // The order matters: shutdown lets serve_forever return, join waits for that, and only then may
  // the server be destroyed.
  server->shutdown();
  serving.join();
  server.reset();
  state.counters["median_ms"] = bench_median(times);
  state.counters["goal_ms"] = 250;
  state.counters["drafts"] = static_cast<double>(listed);
  // Checked after the server is down, so a failure skips no cleanup. listed is overwritten on each
  // iteration, so this judges the last response; a fast error reply would otherwise pass for a
  // good time.
  if (listed != 100) state.SkipWithError("the route did not list the 100 drafts");
}
BENCHMARK(BM_DraftsRoute)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
