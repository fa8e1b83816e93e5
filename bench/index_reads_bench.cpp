// The thread index's bulk reads at 5,000 messages: priming every message id
// and then answering each of them from the reads (goal: <= 1.5x) against
// the same 500-id `SELECT * FROM messages WHERE id IN (...)` chunks run with
// bare prepared statements, decoding the same rows, in the same run.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "threads/index_reads.hpp"

namespace ir = kavio::threads::index_reads;

namespace {

constexpr int MESSAGES = 5000;

// The message table that both sides read, with the inserted ids kept in order. As dir is declared
// before con, it exists when the database copy is made.
struct Fixture {
  std::filesystem::path dir = kavio::store::testing::make_temp_dir("kavio-index-reads-bench");
  kavio::store::Db con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir));
  std::vector<std::int64_t> ids;
  Fixture() {
    con.begin();
    auto stmt = con.prepare(
        "INSERT INTO messages(id, source, source_record_id, chat_id, ts, body, is_from_me) VALUES (?, 'whatsapp', ?, ?, ?, ?, ?)");
    for (int i = 0; i < MESSAGES; ++i) {
      // Skips one id after every nine: i = 8 gives 9, i = 9 gives 11, and the last, i = 4999,
      // gives 4999 + 555 + 1 = 5555. The ids still rise strictly, so none repeats.
      const std::int64_t id = i + i / 9 + 1;   // gaps in the ids
      ids.push_back(id);
      stmt.bind_all({id, "r" + std::to_string(i), "c" + std::to_string(i % 50), "2026-03-01T00:00:" + std::to_string(i % 60),
                     "a message body of a realistic length, " + std::to_string(i), i % 4 == 0});
      stmt.run();
      stmt.reset();
    }
    con.commit();
  }
  ~Fixture() {
    con.close();
    std::filesystem::remove_all(dir);
  }
};

// Filled on first use and kept until exit. The benchmark calls it before its loop, so the inserts
// are not timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_PrimeAndAnswerMessages(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> ours, bare;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t found = 0;
    {
      // Created anew in each iteration, so nothing primed earlier is reused. The block also puts
      // its destruction inside the measured time.
      ir::IndexReads reads(f.con);
      reads.prime("messages", f.ids);
      for (auto id : f.ids)
        if (auto r = reads.row("messages", id)) found += r->size() > 0;
    }
    const auto t1 = std::chrono::steady_clock::now();
    std::vector<kavio::store::Row> rows;
    rows.reserve(f.ids.size());
    // Advances by the library's own chunk size, so both sides split the ids alike. std::min
    // shortens the last chunk if the ids do not divide evenly.
    for (std::size_t at = 0; at < f.ids.size(); at += ir::CHUNK) {
      const std::size_t n = std::min(ir::CHUNK, f.ids.size() - at);
      std::string sql = "SELECT * FROM messages WHERE id IN (";
      // Builds one placeholder per id with commas only between them: n = 3 gives ?,?,? and the
      // closing bracket is added at prepare.
      for (std::size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
      auto st = f.con.prepare(sql + ")");
      // SQLite numbers parameters from 1, hence i + 1, while the ids are read from the chunk's
      // offset.
      for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), f.ids[at + i]);
      while (st.step()) rows.push_back(st.row());
    }
    const auto t2 = std::chrono::steady_clock::now();
    // Every id exists in the table, so both sides must return exactly as many rows as there are
    // ids; fewer would mean a time for less work.
    if (found != f.ids.size() || rows.size() != f.ids.size()) state.SkipWithError("every primed id must answer");
    benchmark::DoNotOptimize(rows.data());
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    // Only the library's part counts as iteration time; the bare chunks appear solely in the
    // counters.
    state.SetIterationTime(secs);
    ours.push_back(secs * 1000.0);
    bare.push_back(std::chrono::duration<double>(t2 - t1).count() * 1000.0);
  }
  const double m = median(ours), b = median(bare);
  state.counters["median_ms"] = m;
  state.counters["bare_chunks_median_ms"] = b;
  state.counters["ratio"] = b > 0 ? m / b : 0.0;
  state.counters["goal_ratio"] = 1.5;
}
BENCHMARK(BM_PrimeAndAnswerMessages)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
