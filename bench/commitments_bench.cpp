// The commitment ledgers at realistic sizes. Goals: sync_from_promises over
// 3,000 unchanged promises <= 300 ms and over 6,000 <= 2.2x that (linear);
// enqueue_deadline_crossings <= 50 ms; the ledger sweep <= 300 ms on 100,000
// messages.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "commitments/obligations.hpp"
#include "ledger/ledger.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/testing.hpp"

namespace {

using namespace kavio;

// Every timestamp here is an offset from this instant and the fixed clocks stand at it, so what is
// overdue never shifts with the real date.
const util::Instant NOW = *util::parse_iso_utc("2026-07-08T14:00:00Z");

// Negative offsets lie in the past: at(-86400) is 2026-07-07T14:00:00Z.
std::string at(long long seconds) { return util::iso_utc(NOW + std::chrono::seconds(seconds)); }

// n promises: most typed and dated, some detected candidates from messages.
void promises(store::Db& db, int n) {
  store::ImmediateTx tx(db);
  auto m = db.prepare(
      "INSERT INTO messages(id, source, source_record_id, sender_raw, ts, body, is_from_me, processed) "
      "VALUES (?, 'signal', ?, '+447700900123', ?, 'I will send it on Friday at 3pm', 1, 1)");
  auto p = db.prepare(
      "INSERT INTO promises(made_to, what, made_on, due_by, source, user_confirmed, provenance, due_basis, confidence) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (int i = 0; i < n; ++i) {
    // Every fourth promise is a detected one with a message behind it, so 3,000 promises include
    // 750.
    const bool detected = i % 4 == 0;
    if (detected) {
      m.reset();
      // The explicit id lets the promise cite its message: row 8 is message:1000008. Starting at
      // 1,000,000 also keeps clear of the 100,000 messages BM_LedgerSweep inserts first.
      m.bind_all({1000000 + i, "p" + std::to_string(i), at(-86400 - i)});
      m.run();
    }
    p.reset();
    // Every third promise has no due date. The others fall due between 30 and about 17.5 days
    // before NOW, so all of them are overdue: row 1 is due 3,600 - 2,592,000 seconds from NOW, 719
    // hours ago.
    p.bind_all({"[[Contact" + std::to_string(i % 200) + "]]", "task " + std::to_string(i), at(-86400 * 3 - i),
                i % 3 ? store::Param(at(3600 * (i % 300) - 86400 * 30)) : store::Param(), detected ? "message" : "manual",
                detected ? 0 : 1, detected ? "[\"message:" + std::to_string(1000000 + i) + "\"]" : "[]",
                i % 3 ? (detected ? "date_resolved_time_defaulted" : "explicit_date") : "unresolved",
                detected ? 0.6 : 1.0});
    p.run();
  }
  tx.commit();
}

void BM_SyncUnchangedPromises(benchmark::State& state) {
  kavio::util::testing::TempDir dir;
  store::Db db = store::open_db((dir.path() / "quendo.db").string());
  util::FixedClock clock(NOW);
  promises(db, static_cast<int>(state.range(0)));
  commitments::obligations::sync_from_promises(db, clock);   // the ledger now mirrors every promise
  // Moves the setup's writes from the write-ahead log into the database file and empties the log,
  // so the timed syncs do not pay for them.
  db.query("PRAGMA wal_checkpoint(TRUNCATE)");
  for (auto _ : state) {
    auto c = commitments::obligations::sync_from_promises(db, clock);
    // A sync that writes would be measuring other work than the unchanged case, so it counts as an
    // error.
    if (c.created || c.updated) state.SkipWithError("an unchanged sync wrote something");
  }
}
BENCHMARK(BM_SyncUnchangedPromises)->Arg(1500)->Arg(3000)->Arg(6000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EnqueueDeadlineCrossings(benchmark::State& state) {
  kavio::util::testing::TempDir dir;
  store::Db db = store::open_db((dir.path() / "quendo.db").string());
  util::FixedClock clock(NOW);
  promises(db, 3000);
  commitments::obligations::sync_from_promises(db, clock);
  // Crossing needs an active, confirmed node: the typed promises are.
  const auto first = commitments::obligations::enqueue_deadline_crossings(db, clock);
  // Taken from the untimed first pass; the loop then times repeated passes at the same instant.
  state.counters["first_pass_crossed"] = static_cast<double>(first);
  for (auto _ : state) commitments::obligations::enqueue_deadline_crossings(db, clock);
}
BENCHMARK(BM_EnqueueDeadlineCrossings)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_LedgerSweep(benchmark::State& state) {
  kavio::util::testing::TempDir dir;
  store::Db db = store::open_db((dir.path() / "quendo.db").string());
  util::FixedClock clock(NOW);
  {
    // The inner block ends this transaction and its statements before promises() opens a
    // transaction of its own on the same connection.
    store::ImmediateTx tx(db);
    auto m = db.prepare(
        "INSERT INTO messages(source, source_record_id, sender_raw, ts, body, processed) VALUES ('mail', ?, 'a@b.c', ?, 'x', ?)");
    auto d = db.prepare("INSERT INTO intake_decisions(source_ref, decision) VALUES (?, 'ignore')");
    // One message a minute going back about 69 days. Every fiftieth is unprocessed, 2,000 in all,
    // and those with i divisible by 3 get no decision: message 50 is unprocessed but decided,
    // message 150 is neither.
    for (int i = 0; i < 100000; ++i) {
      m.reset();
      m.bind_all({"r" + std::to_string(i), at(-60 * i), i % 50 ? 1 : 0});
      m.run();
      if (i % 3) {
        d.reset();
        // The row id has to be read before d.run() inserts, which would replace it.
        d.bind_all({"message:" + std::to_string(db.last_insert_rowid())});
        d.run();
      }
    }
    tx.commit();
  }
  // Of the 50, the 33 whose index is not divisible by 3 have a due date.
  promises(db, 50);   // a few dozen overdue promises, each re-affirmed (and committed) per sweep
  const nlohmann::ordered_json cfg{{"timezone", "Europe/London"}};
  for (auto _ : state) ledger::sweep(db, cfg, clock);
}
BENCHMARK(BM_LedgerSweep)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
