// The memory ledger over 10,000 rows on a migrated profile (WAL, the view's
// triggers and graph nodes in place): active_memories(limit 30) and ranked
// beside a bare SELECT of the same rows through the view in the same run.
// Goal: each within 3x the bare read and under 50 ms.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "memory/memory.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"

namespace {

namespace memory = kavio::memory;

// dir is declared before con because the database copy is made inside it.
struct Fixture {
  std::filesystem::path dir = kavio::store::testing::make_temp_dir("kavio-memory-bench");
  kavio::store::Db con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir));
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z")};
  Fixture() {
    const char* kinds[] = {"fact", "inferred", "message_context", "routine", "estimate"};
    con.begin();
    auto stmt = con.prepare(
        "INSERT INTO memory_items (id, key, kind, value, confidence, user_confirmed, evidence, source_ref, status, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '[]', ?7, ?8, ?9, ?9)");
    // Row 17 shows the pattern: key Topic_17, kind message_context, confidence 0.7, not confirmed,
    // source_ref `message:17`, superseded, stamped 2026-03-09T17:17:00Z. Keys repeat every 2,000
    // rows, so five rows share each key, and as 2,000 is a multiple of 5 they share the kind as
    // well.
    for (int i = 1; i <= 10000; ++i) {
      const char* kind = kinds[i % 5];
      char at[32];
      // Days run from 1 to 9, so each stamp lies before the fixed clock's 10 March.
      std::snprintf(at, sizeof at, "2026-03-%02dT%02d:%02d:00Z", 1 + i % 9, i % 24, i % 60);
      stmt.bind_all({i, "Topic_" + std::to_string(i % 2000), kind, "value number " + std::to_string(i),
                     0.5 + (i % 5) / 10.0, i % 3 == 0 ? 1 : 0,
                     std::string(kind) == "message_context" ? "message:" + std::to_string(i) : std::string(),
                     i % 17 == 0 ? "superseded" : "active", std::string(at)});
      stmt.run();
      stmt.reset();
    }
    con.commit();
  }
  ~Fixture() {
    // Closes the database before its directory is deleted.
    con.close();
    std::filesystem::remove_all(dir);
  }
};

// Built by whichever benchmark runs first, then used by all three, so they see the same rows.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BareSelectThroughView(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // There is no LIMIT: all 9,412 active rows are sorted and fetched, since the fixture writes
    // neither of the excluded kinds. This is the yardstick even for the call that asks for 30.
    auto rows = f.con.query(
        "SELECT id, created_at, updated_at, key, kind, value, confidence, user_confirmed, evidence, source_ref, "
        "valid_from, valid_until, status FROM memory_items WHERE status = 'active' AND kind NOT IN "
        "('playbook_owner', 'playbook_suggestion') ORDER BY user_confirmed DESC, updated_at DESC, id DESC");
    benchmark::DoNotOptimize(rows.data());
  }
}
// No iteration count is set, so the library picks one; the five repetitions appear as aggregates
// only.
BENCHMARK(BM_BareSelectThroughView)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ActiveMemories30(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(memory::active_memories(f.con, &f.clock, 30));
}
BENCHMARK(BM_ActiveMemories30)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Ranked(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(memory::ranked(f.con, f.clock));
}
BENCHMARK(BM_Ranked)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
