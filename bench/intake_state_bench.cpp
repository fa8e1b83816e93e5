// The fair pick of the next message to reason about over 10,000 due rows on
// a migrated profile, with every tenth row holding a receipt (half of them
// still waiting). Goal: next_message under 5 ms for both directions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "intake/intake_state.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"

namespace {

namespace is = kavio::intake::intake_state;

struct Fixture {
  std::filesystem::path dir = kavio::store::testing::make_temp_dir("kavio-intake-state-bench");
  kavio::store::Db con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir));
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z")};
  std::vector<kavio::store::Row> rows;
  Fixture() {
    con.begin();
    auto stmt = con.prepare(
        "INSERT INTO messages (id, source, source_record_id, sender_raw, ts, processed) VALUES (?1, 'signal', ?1, 'x', ?2, 1)");
    for (int i = 1; i <= 10000; ++i) {
      char at[32];
      std::snprintf(at, sizeof at, "2026-03-%02dT%02d:%02d:00Z", 1 + i % 9, i % 24, i % 60);
      stmt.bind_all({i, std::string(at)});
      stmt.run();
      stmt.reset();
      if (i % 10 == 0) {
        std::string key(is::PREFIX), value("{\"attempts\":1,\"source_revision\":1,\"retry_at\":\"");
        key += std::to_string(i);
        value.append(i % 20 == 0 ? "2026-03-11T00:00:00Z" : "2026-03-09T00:00:00Z").append("\"}");
        kavio::store::kv_set(con, key, value);
      }
    }
    con.commit();
    rows = con.query("SELECT * FROM messages ORDER BY id");
  }
  ~Fixture() {
    con.close();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_NextMessage(benchmark::State& state) {
  auto& f = fixture();
  kavio::store::kv_set(f.con, is::TURN_KEY, std::to_string(state.range(0)));
  f.con.commit();
  for (auto _ : state) {
    auto next = is::next_message(f.con, f.rows, f.clock);
    benchmark::DoNotOptimize(next);
  }
}
// Turn 8 picks the newest, turn 7 the oldest.
BENCHMARK(BM_NextMessage)->Arg(8)->Arg(7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
