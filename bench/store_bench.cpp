// open_db on an up-to-date database is paid by every request and job: it
// should stay within 1 ms (median), next to a bare open with the same pragmas.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "store/db.hpp"
#include "store/migrations.hpp"

namespace fs = std::filesystem;

namespace {

// Times open_db on a file that is already migrated, in memory from nothing, and on a new file in
// each iteration, with a raw SQLite open as the reference for the first. The up-to-date open and
// the raw open share one database, which bench_db creates on its first call and hands out by path
// afterwards. Both call it before their loops, so its migration is not timed.
const std::string& bench_db() {
  static const std::string path = [] {
    const fs::path dir = fs::temp_directory_path() / ("kavio-store-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string p = (dir / "quendo.db").string();
    kavio::store::open_db(p);   // migrate once
    return p;
  }();
  return path;
}

void BM_open_db_up_to_date(benchmark::State& state) {
  const std::string& p = bench_db();
  for (auto _ : state) {
    // The handle goes out of scope inside the loop, so its destruction is timed too, as the bare
    // loop times sqlite3_close_v2.
    kavio::store::Db db = kavio::store::open_db(p);
    benchmark::DoNotOptimize(db.handle());
  }
}
BENCHMARK(BM_open_db_up_to_date)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_bare_open_with_pragmas(benchmark::State& state) {
  const std::string& p = bench_db();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, 30000);
    sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // With no callback the value read is dropped; the statement is here only for its cost.
    sqlite3_exec(db, "PRAGMA user_version", nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(db);
    sqlite3_close_v2(db);
  }
}
BENCHMARK(BM_bare_open_with_pragmas)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_fresh_migration_all_scripts(benchmark::State& state) {
  for (auto _ : state) {
    // Each :memory: open is a separate empty database, so no iteration finds the work of the one
    // before.
    kavio::store::Db db = kavio::store::open_db(":memory:");
    benchmark::DoNotOptimize(db.handle());
  }
  state.counters["scripts"] = static_cast<double>(kavio::store::_migrations().size());
}
BENCHMARK(BM_fresh_migration_all_scripts)->Unit(benchmark::kMillisecond);

void BM_fresh_migration_file(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("kavio-store-bench-fresh-" + std::to_string(::getpid()));
  int i = 0;
  for (auto _ : state) {
    fs::create_directories(dir);
    kavio::store::Db db = kavio::store::open_db((dir / ("f" + std::to_string(i++) + ".db")).string());
    benchmark::DoNotOptimize(db.handle());
  }
  // The library may call this function several times while it settles the iteration count, and i
  // restarts at 0 each time. Removing the folder keeps a later call from finding f0.db already
  // migrated.
  fs::remove_all(dir);
}
BENCHMARK(BM_fresh_migration_file)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
