// Goals, each measured against its own baseline in the same run:
// - the read-side wording checks (heading and summary with the read flag,
//   second_person, render_days) over 10 000 titles of 200 characters cost
//   at most 20 times one precompiled JIT match of one alternation over the
//   same texts;
// - a 25 MiB upload through the file route costs at most 4 times writing
//   and fsyncing the same bytes.
// A run over its goal is reported as an error with the ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "graph/nodes.hpp"
#include "privacy/regex.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "threads/style/thread_style.hpp"
#include "webserver/test_client.hpp"
#include "routes/threads.hpp"
#include "webserver/window_server.hpp"

namespace {

namespace style = kavio::threads::style;
using Clock = std::chrono::steady_clock;

// Deterministic texts: title i starts at word i % 18, and the next words follow from k = k * 7 +
// 3, so the runs compare the same input. Title 0 has k = 0, 3, 24 and begins "lease the Anna".
std::vector<std::string> bench_titles() {
  const char* words[] = {"lease",  "renewal", "for",  "the",   "flat",   "with", "Anna",  "deposit", "dentist",
                         "report", "invoice", "call", "about", "school", "trip", "on",    "Friday",  "form"};
  std::vector<std::string> out;
  out.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    std::string t;
    for (int k = i; t.size() < 200; k = k * 7 + 3) {
      t += words[static_cast<unsigned>(k) % (sizeof words / sizeof words[0])];
      t += ' ';
    }
    // The loop stops at the first word that reaches or passes 200 characters, so the cut may fall
    // inside a word.
    t.resize(200);
    // Titles 0, 5, 10 and so on, 2,000 in all, carry a written date. Its 23 characters replace 22,
    // which leaves these titles at 201.
    if (i % 5 == 0) t.replace(40, 22, "on the morning of 2 Oct");
    out.push_back(std::move(t));
  }
  return out;
}

// Wall time of one call in seconds on the monotonic clock. Both sides of each ratio are taken with
// it, so the unit cancels out.
double bench_seconds(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times the checks and the baseline itself, one after the other in each iteration, because the
// library's own figure covers the sum of both.
void BM_ReadSideChecksAgainstOneMatch(benchmark::State& state) {
  const auto titles = bench_titles();
  const std::vector<std::string> surfaces = {"[[Person1]]", "Sam Rivers"};
  // Compiled once, outside the loop, so the baseline holds matching only. The lookarounds reject a
  // hit inside a longer word: "something" matches, "somethings" does not.
  const kavio::privacy::Regex one("(?<!\\w)(?:no\\s+current\\s+work|needs?\\s+review|subject\\s+unclear|"
                                  "promised|something|message\\s+\\d+)(?!\\w)",
                                  kavio::privacy::Regex::Caseless);
  // Taken once, so that each render_days call works from the same moment.
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  // The fastest pass of each, so that a busy machine's stalls count less.
  double checks = 1e9, baseline = 1e9;
  // The 1e9 seconds above are larger than any real pass, so the first iteration replaces them.
  for (auto _ : state) {
    checks = std::min(checks, bench_seconds([&] {
      for (const auto& t : titles) {
        // The results are not used otherwise; DoNotOptimize keeps the compiler from dropping the
        // calls.
        benchmark::DoNotOptimize(style::heading_problem(t, true));
        benchmark::DoNotOptimize(style::summary_problem(t, true));
        benchmark::DoNotOptimize(style::second_person(t, surfaces));
        benchmark::DoNotOptimize(style::render_days(t, now, "Europe/Berlin"));
      }
    }));
    baseline = std::min(baseline, bench_seconds([&] {
      for (const auto& t : titles) benchmark::DoNotOptimize(one.search(t));
    }));
  }
  // For example, 0.30 s of checks over a baseline of 0.02 s gives 15, within the goal of 20.
  const double ratio = checks / baseline;
  state.counters["ratio"] = ratio;
  state.counters["goal"] = 20;
  // Counted outside the timed passes. A title with both problems adds 1, since || yields a single
  // true.
  int flagged = 0;
  for (const auto& t : titles) flagged += style::heading_problem(t, true) || style::summary_problem(t, true);
  state.counters["flagged"] = flagged;
  // Each check's own share, in units of the baseline.
  auto part = [&](const std::function<void(const std::string&)>& f) {
    // One pass per check, not the fastest of several, and with an indirect call per title, so the
    // four shares need not add up to the ratio. It divides by the final baseline and must stay
    // after the loop.
    return bench_seconds([&] {
             for (const auto& t : titles) f(t);
           }) /
           baseline;
  };
  state.counters["heading"] = part([](const std::string& t) { benchmark::DoNotOptimize(style::heading_problem(t, true)); });
  state.counters["summary"] = part([](const std::string& t) { benchmark::DoNotOptimize(style::summary_problem(t, true)); });
  state.counters["voice"] = part([&](const std::string& t) { benchmark::DoNotOptimize(style::second_person(t, surfaces)); });
  state.counters["days"] =
      part([&](const std::string& t) { benchmark::DoNotOptimize(style::render_days(t, now, "Europe/Berlin")); });
  // Static, so the pointer from c_str() stays valid after the function returns.
  static std::string read_error;
  read_error = "read-side checks at " + std::to_string(ratio) + "x one match, over 20x";
  if (ratio > 20) state.SkipWithError(read_error.c_str());
}
// The fixed count gives each side five passes to take its minimum from.
BENCHMARK(BM_ReadSideChecksAgainstOneMatch)->Unit(benchmark::kMillisecond)->Iterations(5);

// Runs a real server on its own thread and sends it whole HTTP requests, then writes the same
// bytes to a plain file in each iteration.
void BM_UploadAgainstWriteAndFsync(benchmark::State& state) {
  namespace fs = std::filesystem;
  namespace ws = kavio::webserver;
  // The environment is pointed into the temporary directory before the database is opened and the
  // server is made, so code that reads it from then on gets these paths.
  const fs::path home = kavio::store::testing::make_temp_dir("kavio-threads-bench");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("KAVIO_KEYCHAIN", "file", 1);
  ::setenv("KAVIO_KEYCHAIN_FILE", (home / "kc.json").c_str(), 1);
  const std::string db = kavio::store::testing::fresh_db_copy(home / "data");
  // The id outlives the block below, while the connection is gone before the server gets the same
  // database path.
  std::int64_t node = 0;
  {
    auto con = kavio::store::Db::open(db);
    kavio::util::SystemClock clock;
    node = kavio::graph::upsert_node(con, clock, "obligation", "ob:bench");
  }
  ws::ServerParams p;
  // Port 0 lets the system pick a free port; the requests read the real one from server->port().
  p.port = 0;
  p.db_path = db;
  p.cfg_path = (home / "config.yaml").string();
  p.token = std::string("bench-token");
  kavio::routes::thread_routes::register_thread_routes();
  auto server = ws::make_server(nlohmann::ordered_json::object(), std::move(p));
  // The thread uses server by reference, so the object must live until the join below.
  std::thread serving([&] { server->serve_forever(); });
  // 25 * 1024 * 1024 = 26,214,400 bytes.
  const std::string bytes(26214400, 'b');
  double route = 1e9, disk = 1e9;
  int n = 0;
  for (auto _ : state) {
    ++n;
    // Built before the clock starts, so copying 25 MiB into the request is not charged to the
    // route. The counter gives each upload its own request key.
    const std::string upload = ws::testing::request(
        "POST", "/api/threads/files?node_id=" + std::to_string(node),
        {"Host: 127.0.0.1:" + std::to_string(server->port()), "Cookie: kavio_session=bench-token",
         "X-File-Name: big.bin", "X-Request-Key: bench-upload-" + std::to_string(n),
         "Content-Length: " + std::to_string(bytes.size())},
        bytes);
    // The span covers connecting, sending and waiting for the response.
    route = std::min(route, bench_seconds([&] {
      ws::testing::Client cl(server->port());
      cl.send(upload);
      if (cl.read_response().status != 200) state.SkipWithError("upload refused");
    }));
    // The counter in the name and O_EXCL make each pass create a new file, not rewrite an old one.
    disk = std::min(disk, bench_seconds([&] {
      const std::string path = (home / ("plain-" + std::to_string(n))).string();
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      std::size_t off = 0;
      // write may take fewer bytes than asked, so the loop goes on from off until all are written.
      while (fd >= 0 && off < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
      // fsync belongs to the timed part: without it the baseline could be little more than a copy
      // into the page cache.
      if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
    }));
  }
  // The order matters: shutdown ends serve_forever, join waits for the thread, and only then may
  // the server be destroyed.
  server->shutdown();
  serving.join();
  server.reset();
  std::error_code ec;
  // With the error code overload, a failed removal does not throw and the results are still
  // reported.
  fs::remove_all(home, ec);
  const double ratio = route / disk;
  state.counters["ratio"] = ratio;
  state.counters["goal"] = 4;
  static std::string upload_error;
  upload_error = "upload at " + std::to_string(ratio) + "x write and fsync, over 4x";
  if (ratio > 4) state.SkipWithError(upload_error.c_str());
}
BENCHMARK(BM_UploadAgainstWriteAndFsync)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
