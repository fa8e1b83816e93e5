// The machine's own senses at volume. Goals, each a ratio to a floor measured
// in the same run:
// - the browser sweep of a 100 MB History holding 10,000 new visits: within
//   1.5x copying the same file, reading the same rows with one bare prepared
//   statement and inserting them with bare statements in one transaction;
// - scan_report over 2,000 unchanged documents: within 1.5x the same
//   corpus_index call and 2,000 corpus_file calls issued directly (both
//   sides call the native server's handlers in process);
// - scan_report over 2,000 unchanged documents: at most 11x over 200.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/browser/history_mirror.hpp"
#include "connectors/corpus/corpus.hpp"
#include "connectors/corpus/reading.hpp"
#include "mcp/native/handlers.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
namespace browser = kavio::connectors::browser;
namespace corpus = kavio::connectors::corpus;

namespace {

// The static is set by a lambda that runs on the first call only, so the directory and the
// migrated template are made once per process. The process id in the name keeps two runs at the
// same time apart.
const fs::path& bench_dir() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("kavio-context-senses-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    kavio::store::open_db((d / "template.db").string());   // migrated once
    return d;
  }();
  return dir;
}

// Each call hands out a copy of the template, which spares the caller the migration. The old file
// is removed first because copy_file without options fails when the target exists.
std::string fresh_db(const std::string& name) {
  const fs::path db = bench_dir() / (name + ".db");
  fs::remove(db);
  fs::copy_file(bench_dir() / "template.db", db);
  return db.string();
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Works on its own copy, since sorting reorders it. An even count gives the upper of the two
// middle values; {5, 1, 3} sorts to 1, 3, 5 and gives v[1] = 3. No samples give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// 10,000 visits and about 100 MB of other pages' data.
const fs::path& history_file() {
  static const fs::path file = [] {
    const fs::path f = bench_dir() / "History";
    sqlite3* db = nullptr;
    sqlite3_open(f.c_str(), &db);
    // BEGIN is left open here and closed by the COMMIT after both insert loops, so the 11,500 rows
    // cost one commit instead of one each.
    sqlite3_exec(db,
                 "CREATE TABLE urls (id INTEGER PRIMARY KEY, url TEXT, title TEXT, last_visit_time INTEGER);"
                 "CREATE TABLE favicon_bitmaps (id INTEGER PRIMARY KEY, image_data BLOB);"
                 "BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO urls (url, title, last_visit_time) VALUES (?, ?, ?)", -1, &st, nullptr);
    for (int i = 0; i < 10000; ++i) {
      const std::string url = "https://site" + std::to_string(i % 500) + ".example/page/" + std::to_string(i);
      const std::string title = "A page about topic " + std::to_string(i % 97);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text, because url and title are
      // destroyed at the end of each turn while the statement lives on.
      sqlite3_bind_text(st, 1, url.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, title.c_str(), -1, SQLITE_TRANSIENT);
      // The step of 1,000,000 gives each row its own time, rising with i, so ordering by
      // last_visit_time returns the rows in insertion order.
      sqlite3_bind_int64(st, 3, 13350000000000000LL + i * 1000000LL);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    // 1,500 blobs of 65,536 bytes come to 98,304,000 bytes. The floor's SELECT reads only urls, so
    // there these rows weigh on the file copy alone.
    sqlite3_prepare_v2(db, "INSERT INTO favicon_bitmaps (image_data) VALUES (randomblob(65536))", -1, &st, nullptr);
    for (int i = 0; i < 1500; ++i) {
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return f;
  }();
  return file;
}

void BM_BrowserSweep100MB(benchmark::State& state) {
  const kavio::util::SystemClock clock;
  // Built before the loop, so the cost of making the file falls in neither measured time.
  const fs::path history = history_file();
  std::vector<double> sweep_ms, bare_ms;
  int round = 0;
  for (auto _ : state) {
    {
      // A new database per round keeps all 10,000 visits new to the sweep.
      const std::string db = fresh_db("sweep-" + std::to_string(round));
      auto con = kavio::store::Db::open(db);
      con.exec("INSERT INTO source_permissions (source, collect, derive, proactive) VALUES ('browser', 1, 1, 0)");
      con.commit();
      // The clock starts after the permission row is committed, so only the sweep itself is timed.
      const auto t0 = std::chrono::steady_clock::now();
      const long long n = browser::sweep(con, clock, Json::object(), browser::direct_reader(),
                                         std::vector<browser::BrowserProfile>{{"chrome", history}});
      sweep_ms.push_back(ms_since(t0));
      // 10,000 is the number of rows history_file() writes. Any other count would mean that the
      // sweep and the floor did different work, and their ratio would say nothing.
      if (n != 10000) state.SkipWithError("the sweep did not insert every visit");
    }
    {
      // The floor: the copy, one bare read and bare inserts in one transaction.
      const std::string db = fresh_db("bare-" + std::to_string(round));
      auto con = kavio::store::Db::open(db);
      const fs::path copy = bench_dir() / ("copy-" + std::to_string(round));
      const auto t0 = std::chrono::steady_clock::now();
      fs::copy_file(history, copy, fs::copy_options::overwrite_existing);
      sqlite3* h = nullptr;
      // immutable=1 tells SQLite that the file will not change, so it takes no locks and looks for
      // no changes. SQLITE_OPEN_URI is needed for the parameters after the question mark to be
      // read.
      const std::string uri = "file:" + copy.string() + "?mode=ro&immutable=1";
      sqlite3_open_v2(uri.c_str(), &h, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(h, "SELECT last_visit_time, url, title FROM urls WHERE last_visit_time > -1 ORDER BY last_visit_time",
                         -1, &st, nullptr);
      con.begin_immediate();
      auto ins = con.prepare(
          "INSERT OR IGNORE INTO browser_visits (ts, browser, url, title, ingested_at) VALUES (?, 'chrome', ?, ?, ?)");
      // The pointers from sqlite3_column_text hold only until the next step, so the text is copied
      // into strings. The insert is reset before new values are bound, as SQLite refuses to bind
      // to a statement that has run and not been reset.
      while (sqlite3_step(st) == SQLITE_ROW) {
        ins.reset();
        ins.bind_all({browser::chrome_to_utc(sqlite3_column_int64(st, 0)),
                      std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))),
                      std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 2))), std::string("t")});
        ins.run();
      }
      con.commit();
      sqlite3_finalize(st);
      sqlite3_close(h);
      // Closing and deleting the copy still count towards the floor.
      fs::remove(copy);
      bare_ms.push_back(ms_since(t0));
    }
    ++round;
  }
  const double s = median(sweep_ms), b = median(bare_ms);
  state.counters["sweep_ms"] = s;
  state.counters["bare_ms"] = b;
  state.counters["ratio"] = s / b;
  state.counters["goal_ratio"] = 1.5;
}
// Three fixed rounds give the median an exact middle value. The counters carry the result, as the
// framework's own time covers both halves and the set-up of their databases.
BENCHMARK(BM_BrowserSweep100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// Answers a tool call by calling its handler directly; the database, config, clock and first
// string are ignored. A tool name other than corpus_index and corpus_file goes to corpus_paths.
kavio::connectors::messages::NativeCall in_process() {
  return [](kavio::store::Db&, const Json&, const kavio::util::Clock&, const std::string&, const std::string& tool,
            const Json& args) -> Json {
    namespace h = kavio::mcp::native_server::handlers;
    if (tool == "corpus_index") return h::corpus_index(args);
    if (tool == "corpus_file") return h::corpus_file(args);
    return h::corpus_paths(args);
  };
}

// n documents, each already read (a receipt holding its hash).
struct Corpus {
  std::string db;
  fs::path folder;
  Json cfg;
  explicit Corpus(int n) {
    // The receipt key below hashes the path's text, so two spellings of one file would give two
    // keys. canonical resolves links in the directory before the paths are built.
    folder = fs::canonical(bench_dir()) / ("docs-" + std::to_string(n));
    fs::remove_all(folder);
    fs::create_directories(folder);
    db = fresh_db("corpus-" + std::to_string(n));
    cfg = Json{{"corpus", {{"roots", {folder.string()}}}}};
    auto con = kavio::store::Db::open(db);
    for (int i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "doc-%05d.md", i);
      const std::string text = "# Note " + std::to_string(i) + "\n" + std::string(1500, 'x') + "\n";
      // Binary mode writes the bytes unchanged, so the hash of text is also the hash of the file.
      std::ofstream(folder / name, std::ios::binary) << text;
      const std::string path = (folder / name).string();
      kavio::store::kv_set(con, "corpus.file." + kavio::util::sha256_hex(path),
                           kavio::util::canonical_json(
                               Json{{"hash", kavio::util::sha256_hex(text)}, {"path", path}, {"reader_version", 3}}));
    }
    con.commit();
  }
};

// Returns the time of one scan in milliseconds, or -1 if the report counts a processed or failed
// document. The work on the database before the scan is not timed.
double scan_ms(const Corpus& c) {
  const kavio::util::SystemClock clock;
  auto con = kavio::store::Db::open(c.db);
  // Each scan starts from the same stored value, whatever an earlier scan of this database left
  // under the key.
  kavio::store::kv_set(con, corpus::WALK_AFTER_KEY, "");
  con.commit();
  corpus::Reader reader;
  reader.native = in_process();
  reader.ask = [](const std::string&, const std::string&, const Json&) { return Json{{"extractions", Json::array()}}; };
  const auto t0 = std::chrono::steady_clock::now();
  const Json r = corpus::scan_report(con, c.cfg, clock, reader);
  const double ms = ms_since(t0);
  return r["processed"] == 0 && r["failed"] == 0 ? ms : -1;
}

void BM_CorpusScanUnchanged(benchmark::State& state) {
  const Corpus big(2000), small(200);
  std::vector<double> scan_big, scan_small, bare, presence, retire;
  for (auto _ : state) {
    scan_big.push_back(scan_ms(big));
    scan_small.push_back(scan_ms(small));
    // The floor: the index and one read per file, issued directly.
    const auto t0 = std::chrono::steady_clock::now();
    namespace h = kavio::mcp::native_server::handlers;
    const Json roots = Json::array({big.folder.string()});
    const Json index = h::corpus_index(Json{{"roots", roots}, {"limit", 2000}});
    for (const auto& f : index["files"])
      benchmark::DoNotOptimize(h::corpus_file(Json{{"path", f["path"]}, {"roots", roots}, {"max_bytes", 262144}}));
    bare.push_back(ms_since(t0));
    // The path list is built before the clock starts, so presence holds the corpus_paths call
    // alone. Like the retire time below, it is shown beside the ratio and does not enter it.
    Json paths = Json::array();
    for (const auto& f : index["files"]) paths.push_back(f["path"]);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(h::corpus_paths(Json{{"paths", paths}, {"roots", roots}}));
    presence.push_back(ms_since(t1));
    {
      auto con = kavio::store::Db::open(big.db);
      const kavio::util::SystemClock clock;
      const auto t2 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(corpus::retire_missing(con, big.cfg, clock, in_process()));
      retire.push_back(ms_since(t2));
    }
  }
  // One negative time is enough to reject the run, since the median could hide it: -1, 40, 42
  // would give 40.
  if (std::count_if(scan_big.begin(), scan_big.end(), [](double v) { return v < 0; }))
    state.SkipWithError("an unchanged document was read again");
  const double s = median(scan_big), s200 = median(scan_small), b = median(bare);
  state.counters["scan_2000_ms"] = s;
  state.counters["scan_200_ms"] = s200;
  state.counters["bare_ms"] = b;
  state.counters["presence_ms"] = median(presence);
  state.counters["retire_ms"] = median(retire);
  state.counters["ratio"] = s / b;
  state.counters["goal_ratio"] = 1.5;
  // Ten times the documents at an unchanged cost per document gives 10, so the goal of 11 leaves a
  // tenth for growth beyond linear.
  state.counters["scaling"] = s / s200;
  state.counters["goal_scaling"] = 11;
}
BENCHMARK(BM_CorpusScanUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
