// Memory formation on a migrated profile. `supported` over 10,000 memories
// with three support rows each, beside the bare join of the same rows; and
// `form` of one claim from three messages, beside inserting the same memory
// row and support rows with bare prepared statements in one BEGIN IMMEDIATE
// transaction. Goal: each within 2x its floor of the same run (the ratio is
// printed as the counter `ratio`).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

#include "memory/memory_formation.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"

namespace {

namespace mf = kavio::memory::memory_formation;
using nlohmann::ordered_json;

// Sets the fixture's size too: three messages per memory make 30,000 messages and 30,000 support
// rows.
constexpr int MEMORIES = 10000;

// Member order matters: con is opened on a copy made inside dir, so dir has to be declared, and
// thus initialised, first.
struct Fixture {
  std::filesystem::path dir = kavio::store::testing::make_temp_dir("kavio-formation-bench");
  kavio::store::Db con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir));
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z")};
  Fixture() {
    // One transaction holds all 60,000 inserts; without it each row would be a commit of its own
    // and the setup would dominate the run.
    con.begin();
    auto msg = con.prepare(
        "INSERT INTO messages(id, source, source_record_id, chat_id, sender_raw, ts, body, conversation_kind)"
        " VALUES (?1, 'whatsapp', ?2, 'chat', '4915550001@s.whatsapp.net', '2026-03-09T08:00:00Z', 'body', 'direct')");
    for (int i = 1; i <= 3 * MEMORIES; ++i) {
      msg.bind_all({i, "r" + std::to_string(i)});
      msg.run();
      msg.reset();
    }
    auto sup = con.prepare("INSERT INTO memory_support VALUES (?1, ?2, 1)");
    for (int m = 1; m <= MEMORIES; ++m)
      for (int k = 0; k < 3; ++k) {
        // Memory m is supported by messages 3(m-1)+1 to 3m, with none shared: m = 2 gets 4, 5 and
        // 6, and m = 10,000 gets 29,998 to 30,000. The last id equals the last message inserted
        // above.
        sup.bind_all({m, 3 * (m - 1) + k + 1});
        sup.run();
        sup.reset();
      }
    con.commit();
  }
  ~Fixture() {
    // The connection is closed before its files are deleted; the member itself would be destroyed
    // only after this body.
    con.close();
    std::filesystem::remove_all(dir);
  }
};

// Built on the first call and shared by both benchmarks, so the costly setup is paid once and rows
// added by BM_FormOneClaim stay until the process ends.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The floor for `supported`: one statement, prepared once inside the timing and run per memory.
// The LEFT JOIN also yields a support row whose message is gone, with nulls for the message
// columns. Counting the rows forces each one to be stepped through.
double bare_join_seconds(Fixture& f) {
  const auto start = std::chrono::steady_clock::now();
  auto stmt = f.con.prepare(
      "SELECT s.source_revision, m.id, m.source, m.is_from_me, m.sender_raw, m.is_bulk, m.bulk_reason,"
      " m.source_revision FROM memory_support s LEFT JOIN messages m ON m.id = s.message_id WHERE s.memory_id = ?");
  long long n = 0;
  for (int m = 1; m <= MEMORIES; ++m) {
    stmt.bind_all({m});
    while (stmt.step()) ++n;
    stmt.reset();
  }
  benchmark::DoNotOptimize(n);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Floor and measured call take turns within an iteration, so a slow spell of the machine tends to
// touch both. The library's own time covers the two together; the figure to read is the counter, a
// quotient of sums: 30 ms measured over a floor of 20 ms gives 1.5.
void BM_SupportedOver10000(benchmark::State& state) {
  auto& f = fixture();
  double floor = 0, measured = 0;
  for (auto _ : state) {
    floor += bare_join_seconds(f);
    const auto start = std::chrono::steady_clock::now();
    int held = 0;
    for (int m = 1; m <= MEMORIES; ++m) held += mf::supported(f.con, m) ? 1 : 0;
    benchmark::DoNotOptimize(held);
    measured += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ratio"] = measured / floor;
}
BENCHMARK(BM_SupportedOver10000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FormOneClaim(benchmark::State& state) {
  auto& f = fixture();
  std::vector<kavio::store::Row> obs;
  // Loaded once, outside the timing. The dereference relies on the fixture having written messages
  // 1 to 3.
  for (int i = 1; i <= 3; ++i) obs.push_back(*f.con.query_one("SELECT * FROM messages WHERE id = ?", {i}));
  double floor = 0, measured = 0;
  int n = 0;
  for (auto _ : state) {
    ++n;
    // Floor: the same row and support rows, bare, in one write transaction.
    auto start = std::chrono::steady_clock::now();
    f.con.begin_immediate();
    // Iteration n writes the id -n, so iteration 7 adds memory -7 under the key `inferred:bare 7`.
    // Negative ids stay clear of memories 1 to 10,000, which already have support rows from the
    // fixture.
    f.con.exec("INSERT INTO memory_items(id, key, kind, value, confidence, user_confirmed, evidence, source_ref, status,"
               " created_at, updated_at) VALUES (?, ?, 'message_context', 'Meets at the usual place', 0.8, 0,"
               " '[\"message:1\", \"message:2\", \"message:3\"]', 'message:3', 'active', '2026-03-10T12:00:00Z',"
               " '2026-03-10T12:00:00Z')",
               {-n, "inferred:bare " + std::to_string(n)});
    auto sup = f.con.prepare("INSERT INTO memory_support VALUES (?1, ?2, 1)");
    for (int i = 1; i <= 3; ++i) {
      sup.bind_all({-n, i});
      sup.run();
      sup.reset();
    }
    // The commit belongs to the timed part, so the floor pays for a whole write transaction.
    f.con.commit();
    floor += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    start = std::chrono::steady_clock::now();
    // The number in the claim's name makes it a new one in each iteration, while the value, the
    // kind and the three messages stay the same.
    benchmark::DoNotOptimize(
        mf::form(f.con, f.clock, "claim " + std::to_string(n), "Meets at the usual place", "message_context", 0.8, obs));
    measured += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ratio"] = measured / floor;
}
BENCHMARK(BM_FormOneClaim)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
