// The buffered-batch coordinator and the nugget reader at volume. Goals,
// each a ratio to a floor measured in the same run:
// - drain of 32 pending batches of 100 records, applied by an apply that
//   inserts them: within 1.5x the same 32 ingress_batch native calls plus
//   the same rows and receipts written with bare prepared statements in 32
//   BEGIN IMMEDIATE transactions and the same 32 deletions;
// - pending(32) beside 100,000 done rows: within 2x the same beside 1,000
//   (the clean-up walks 64 rows a call);
// - nugget_metadata over 140,000 nuggets (200,000 pass the metadata byte
//   cap by themselves): within 2x reading the same
//   columns with one bare prepared statement in a read transaction and
//   encoding the same list.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/ingress.hpp"
#include "mcp/native_sources.hpp"
#include "mcp/nugget_server.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
namespace ingress = kavio::mcp::ingress;

namespace {

// Times three pieces of work, each beside a hand-written floor in the same process: draining
// registered batches, listing due batches next to many finished rows, and reading nugget metadata.
// The first two build a Round per measurement, a fresh database copied from one migrated template,
// so no sample inherits rows from another. Setup runs inside the benchmark loop, so the figures
// that matter are the counters, built from samples taken with ms_since and reduced by median, and
// not the loop time the library prints.
constexpr int BATCHES = 32, RECORDS = 100;
// 200,000 metadata entries pass the 8,388,608-byte cap by themselves (each
// takes over 41 bytes), so the reader is timed over the largest corpus that
// fits it.
constexpr int NUGGETS = 140000;

// The static is filled by the first call and its side effects belong to it: the template is
// migrated and the native command is set before any Round can exist. The process id in the name
// keeps two runs at the same time out of each other's folders.
const fs::path& bench_dir() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("kavio-ingress-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    // The returned handle is a temporary that dies at the end of this statement, so it is gone
    // before any Round copies the file.
    kavio::store::open_db((d / "template.db").string());   // migrated once
    kavio::mcp::native_sources::set_native_command(std::string(KAVIO_CORE_EXE));
    return d;
  }();
  return dir;
}

// One isolated profile: a copied database, plus a config that points the spool at a folder beside
// it. The root is only named here, not created. The connection used for setup ends with the
// constructor, and callers open their own.
struct Round {
  std::string db;
  fs::path root;
  Json cfg;
  explicit Round(const std::string& name) {
    const fs::path d = bench_dir() / name;
    // Round numbers restart at 0 whenever a benchmark function is entered again, and copy_file
    // throws when its target exists, so an old folder of the same name has to go first.
    fs::remove_all(d);
    fs::create_directories(d);
    db = (d / "quendo.db").string();
    fs::copy_file(bench_dir() / "template.db", db);
    root = d / "spool";
    cfg = {{"messages", {{"spool_dir", root.string()}}}};
    auto con = kavio::store::Db::open(db);
    // No key and no index, so the constant batch value "x" never conflicts and both sides pay the
    // same plain insert cost.
    con.execute_script("CREATE TABLE bench_records (batch TEXT NOT NULL, record TEXT NOT NULL, value INTEGER)");
  }
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Takes a copy because it sorts. An even count gives the upper of the two middle values (200
// samples give index 100), and an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The content depends on b alone, so the drained round and the bare round register identical
// batches. Ids run from "b3-0" to "b3-99" for batch 3 and do not repeat across batches.
Json payload(int b) {
  Json items = Json::array();
  for (int i = 0; i < RECORDS; ++i)
    items.push_back(Json{{"id", "b" + std::to_string(b) + "-" + std::to_string(i)}, {"value", i}, {"text", "a reading"}});
  return Json{{"records", items}};
}

// Inserts every record of the batch.
ingress::Apply insert_records() {
  // Prepares once per batch and reuses the statement for its 100 records, just as the floor does.
  // It neither begins nor commits, so the transaction is left to whoever calls it.
  return [](kavio::store::Db& con, const Json& p) {
    auto st = con.prepare("INSERT INTO bench_records (batch, record, value) VALUES (?, ?, ?)");
    long long n = 0;
    for (const auto& r : p["records"]) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      st.reset();
      st.bind(1, "x").bind(2, r["id"].get<std::string>()).bind(3, r["value"].get<long long>());
      st.run();
      ++n;
    }
    return Json{{"inserted", n}};
  };
}

void BM_DrainThirtyTwoBatches(benchmark::State& state) {
  const kavio::util::SystemClock clock;
  std::vector<double> drain_ms, bare_ms;
  int round = 0;
  for (auto _ : state) {
    ingress::set_apply("companion-senses", insert_records());
    {
      Round r("drain-" + std::to_string(round));
      auto con = kavio::store::Db::open(r.db);
      for (int b = 0; b < BATCHES; ++b)
        ingress::register_batch(con, r.cfg, clock, "companion-senses", "b" + std::to_string(b), payload(b));
      // The clock starts after registration, so only the drain itself is counted.
      const auto t0 = std::chrono::steady_clock::now();
      const auto drained = ingress::drain(con, r.cfg, clock, BATCHES);
      drain_ms.push_back(ms_since(t0));
      // A drain that stopped early would look fast, so a partial one fails the benchmark.
      if (drained.completed != BATCHES) state.SkipWithError("drain did not complete every batch");
    }
    {
      // The floor: the same reads, rows, receipts and deletions by hand.
      Round r("bare-" + std::to_string(round));
      auto con = kavio::store::Db::open(r.db);
      std::vector<fs::path> paths;
      for (int b = 0; b < BATCHES; ++b)
        paths.push_back(ingress::register_batch(con, r.cfg, clock, "companion-senses", "b" + std::to_string(b), payload(b)).path);
      const auto t0 = std::chrono::steady_clock::now();
      for (int b = 0; b < BATCHES; ++b) {
        const std::string id = "b" + std::to_string(b);
        // The batch is read before BEGIN IMMEDIATE, so the write lock is not held during the
        // native call.
        const Json reply = kavio::mcp::native_sources::call(con, r.cfg, clock, "ingress", "ingress_batch",
                                                            Json{{"kind", "companion-senses"}, {"batch_id", id}});
        con.begin_immediate();
        auto st = con.prepare("INSERT INTO bench_records (batch, record, value) VALUES (?, ?, ?)");
        for (const auto& rec : reply["payload"]["records"]) {
          st.reset();
          st.bind(1, "x").bind(2, rec["id"].get<std::string>()).bind(3, rec["value"].get<long long>());
          st.run();
        }
        // The receipt is a literal that matches RECORDS = 100, so it has to change along with that
        // constant.
        con.exec("UPDATE native_ingress_attempts SET state = 'done', receipt_json = ?, updated_at = ?"
                 " WHERE kind = 'companion-senses' AND batch_id = ? AND state = 'pending'",
                 {std::string("{\"inserted\":100}"), kavio::util::iso_utc(clock.now()), id});
        // Commit comes before the unlink: a stop between the two leaves a spare file beside a
        // finished row, never a deleted file whose rows were lost.
        con.commit();
        ::unlink(paths[static_cast<std::size_t>(b)].c_str());
      }
      bare_ms.push_back(ms_since(t0));
    }
    ++round;
  }
  // The apply is registered by kind for the whole process, so it is replaced with an empty
  // function once the loop is over.
  ingress::set_apply("companion-senses", {});
  const double d = median(drain_ms), b = median(bare_ms);
  state.counters["drain_ms"] = d;
  state.counters["bare_ms"] = b;
  state.counters["ratio"] = d / b;
  state.counters["goal_ratio"] = 1.5;
}
BENCHMARK(BM_DrainThirtyTwoBatches)->Unit(benchmark::kMillisecond)->Iterations(3);

// pending(32) beside `done` done rows, with 32 due.
double pending_ms(int done, int iterations) {
  const kavio::util::SystemClock clock;
  Round r("pending-" + std::to_string(done));
  // The rows below go straight into the table without register_batch, so the folder for this kind
  // is made by hand.
  fs::create_directories(r.root / "native-ingress" / "observations");
  auto con = kavio::store::Db::open(r.db);
  con.begin();
  auto st = con.prepare(
      "INSERT INTO native_ingress_attempts (kind, batch_id, payload_sha256, state, attempt_count, receipt_json,"
      " created_at, updated_at) VALUES ('observations', ?, ?, ?, 0, '{}', ?, ?)");
  const std::string sha(64, 'a');
  // The first `done` rows are finished and the last 32 are pending: with done = 1000, rows 0 to
  // 999 are done and 1000 to 1031 are due.
  for (int i = 0; i < done + BATCHES; ++i) {
    char ts[32];
    // One second per row: i = 100031 becomes 2026-03-02T03:47:11Z. The % 28 keeps the day valid in
    // March for larger counts.
    std::snprintf(ts, sizeof ts, "2026-03-%02dT%02d:%02d:%02dZ", 1 + (i / 86400) % 28, (i / 3600) % 24, (i / 60) % 60, i % 60);
    st.reset();
    st.bind(1, "o" + std::to_string(i)).bind(2, sha).bind(3, i < done ? "done" : "pending").bind(4, ts).bind(5, ts);
    st.run();
  }
  con.commit();
  std::vector<double> ms;
  for (int i = 0; i < iterations; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    // The clean-up goes on across these calls: at 64 rows a call, 200 calls walk at most 12,800
    // rows, which can cover the small table but not the large one.
    const auto due = ingress::pending(con, r.cfg, clock, BATCHES);
    ms.push_back(ms_since(t0));
    benchmark::DoNotOptimize(due);
  }
  return median(ms);
}

void BM_PendingBesideDoneRows(benchmark::State& state) {
  double many = 0, few = 0;
  for (auto _ : state) {
    few = pending_ms(1000, 200);
    many = pending_ms(100000, 200);
  }
  state.counters["pending_100k_ms"] = many;
  state.counters["pending_1k_ms"] = few;
  state.counters["ratio"] = many / few;
  state.counters["goal_ratio"] = 2.0;
}
// One iteration is enough, since it already holds 200 samples per size and has to insert 101,064
// rows first.
BENCHMARK(BM_PendingBesideDoneRows)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_NuggetMetadata(benchmark::State& state) {
  // Only the folder is resolved, because canonical needs an existing path and corpus.db is not
  // there yet.
  const fs::path corpus = fs::canonical(bench_dir()) / "corpus.db";
  // The script uses plain CREATE TABLE, which would fail on a file left by an earlier entry.
  fs::remove(corpus);
  {
    sqlite3* db = nullptr;
    sqlite3_open(corpus.c_str(), &db);
    // The recursive query counts from 1 to NUGGETS inside SQLite, which makes the fill a single
    // INSERT. Dividing by 100.0 forces real arithmetic: nugget 250 gets 0.5, where integer
    // division would give 0.
    const std::string fill =
                 "CREATE TABLE nuggets (id INTEGER PRIMARY KEY, content TEXT, category TEXT, confidence REAL);"
                 "CREATE TABLE events (id INTEGER PRIMARY KEY, event_date TEXT, date_precision TEXT);"
                 "CREATE TABLE sources (id INTEGER PRIMARY KEY, type TEXT);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(NUGGETS) + ")"
                 " INSERT INTO nuggets SELECT i, 'a remembered fact of ordinary length', 'fact', (i % 100) / 100.0 FROM n;";
    sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ::setenv(kavio::mcp::nugget_server::GRANT_ENV, corpus.c_str(), 1);
  const auto spec = kavio::mcp::nugget_server::spec();
  std::vector<double> tool_ms, bare_ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // The tool is picked by position, so reordering the list would time another one. The size
    // check below catches that unless the other tool also lists every nugget.
    const Json meta = spec.tools[0].call(Json::object());
    const std::string text = kavio::util::json_text(meta, kavio::util::JsonForm::Compact, kavio::util::NonAscii::Keep);
    tool_ms.push_back(ms_since(t0));
    if (meta.value("nuggets", Json::array()).size() != static_cast<std::size_t>(NUGGETS))
      state.SkipWithError("metadata does not list every nugget");
    // Done after the sample is taken, so the next iteration does not start with this one's
    // snapshot still open.
    kavio::mcp::nugget_server::close_snapshot();

    t0 = std::chrono::steady_clock::now();
    sqlite3* db = nullptr;
    // The "file:" name and its mode=ro are only understood with SQLITE_OPEN_URI.
    sqlite3_open_v2(("file:" + corpus.string() + "?mode=ro").c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, category, confidence FROM nuggets ORDER BY id", -1, &st, nullptr);
    Json list = Json::array();
    // Column text is valid only until the next step, so each row is copied into the list at once.
    while (sqlite3_step(st) == SQLITE_ROW)
      list.push_back(Json{{"id", sqlite3_column_int64(st, 0)},
                          {"category", reinterpret_cast<const char*>(sqlite3_column_text(st, 1))},
                          {"confidence", sqlite3_column_double(st, 2)}});
    sqlite3_finalize(st);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    const std::string bare = kavio::util::json_text(list, kavio::util::JsonForm::Compact, kavio::util::NonAscii::Keep);
    bare_ms.push_back(ms_since(t0));
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(bare);
  }
  const double t = median(tool_ms), b = median(bare_ms);
  state.counters["metadata_ms"] = t;
  state.counters["bare_ms"] = b;
  state.counters["ratio"] = t / b;
  state.counters["goal_ratio"] = 2.0;
}
BENCHMARK(BM_NuggetMetadata)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
