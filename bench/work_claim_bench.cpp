// claim() against a realistic work history: 50,000 items and 150,000
// attempts (a generator below builds it once). Goal: p95 of one claim <= 5 ms.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/testing.hpp"
#include "work/work_scheme.hpp"

namespace {

using namespace kavio;

// Dates the generated rows and is also the time the benchmark's clock gives, so due, ready and
// lease times keep their distance from now during the run.
const util::Instant NOW = *util::parse_iso_utc("2025-03-01T10:00:00Z");

std::string at(long long seconds_from_now) { return util::iso_utc(NOW + std::chrono::seconds(seconds_from_now)); }

// 45,000 done, 2,000 cancelled, 2,500 ready, 400 blocked, 100 running items;
// three attempts each.
void generate(store::Db& db) {
  // The fixed seed gives the same mix on every run. Adding or moving a draw shifts all later ones
  // and so changes the data.
  std::mt19937 rng(7);
  const char* kinds[] = {"source_review", "responsibility_prepare", "thread_care", "mail_review", "scheduled_job"};
  // All 200,000 inserts share one transaction, and nothing is kept unless commit is reached.
  store::ImmediateTx tx(db);
  auto item = db.prepare(
      "INSERT INTO work_items(work_key, kind, goal, trigger, priority, source_ref, due_at, ready_at, created_at,"
      " resource_key, state, lease_token, lease_until, waiting_reason, wake_condition, wake_at, result)"
      " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  auto attempt = db.prepare(
      "INSERT INTO work_attempts(id, work_id, executor, started_at, finished_at, outcome, result) VALUES(?,?,?,?,?,?,?)");
  for (int i = 0; i < 50000; ++i) {
    // Items are a minute apart: the first is 50,000 minutes old (almost 35 days), the last one
    // minute. So every ready_at lies in the past.
    const long long age = -static_cast<long long>(50000 - i) * 60;
    std::string state = i < 45000 ? "done" : i < 47000 ? "cancelled" : i < 49500 ? "ready" : i < 49900 ? "blocked" : "running";
    const std::string kind = kinds[rng() % 5];
    const std::string ref = "graph:" + std::to_string(rng() % 20000);
    // Bound as the lease token of a running item and again as the id of its open attempt, which
    // ties the two rows together.
    const std::string token = work::new_attempt_id();
    // The statement is reused for each row, so it is rewound and its old values dropped before the
    // next bind.
    item.reset();
    item.clear_bindings();
    item.bind_all({"bench:" + std::to_string(i), kind, "Goal", "first_review", static_cast<int>(rng() % 5), ref,
                   rng() % 3 == 0 ? store::Param(at(3600 * (rng() % 48))) : store::Param(), at(age), at(age),
                   rng() % 2 ? store::Param(ref) : store::Param(), state,
                   state == "running" ? store::Param(token) : store::Param(),
                   state == "running" ? store::Param(at(1800)) : store::Param(),
                   state == "blocked" ? store::Param("transient_failure") : store::Param(),
                   state == "blocked" ? store::Param("retry_at") : store::Param(),
                   state == "blocked" ? store::Param(at(7200)) : store::Param(),
                   state == "done" ? store::Param("{\"status\": \"inspected\"}") : store::Param()});
    item.run();
    const std::int64_t id = db.last_insert_rowid();
    for (int a = 0; a < 3; ++a) {
      const bool last = a == 2;
      // Only the third attempt of a running item stays open, with no end, outcome or result. The
      // others start 10 seconds apart and end 5 seconds after their start.
      const bool open = last && state == "running";
      attempt.reset();
      attempt.clear_bindings();
      attempt.bind_all({open ? token : work::new_attempt_id(), id, "code", at(age + a * 10),
                        open ? store::Param() : store::Param(at(age + a * 10 + 5)),
                        open ? store::Param() : store::Param(last && state == "done" ? "done" : "ready"),
                        open ? store::Param() : store::Param("{}")});
      attempt.run();
    }
  }
  tx.commit();
}

// Times claim() alone: closing the claim and refilling the queue come after t1 and stay out of the
// sample.
void BM_Claim(benchmark::State& state) {
  kavio::util::testing::TempDir dir;
  const std::string path = (dir.path() / "quendo.db").string();
  store::Db db = store::open_db(path);
  generate(db);
  util::FixedClock clock(NOW);
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    work::ClaimRequest req;
    req.executor = "code";
    auto got = work::claim(db, clock, req);
    const auto t1 = std::chrono::steady_clock::now();
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    ms.push_back(secs * 1000.0);
    if (!got) {
      state.SkipWithError("no candidate");
      break;
    }
    // Closes the claimed item, so that it doesn't stay leased while the next rounds run.
    work::finish(db, clock, *got);
    // Keep the ready queue at its size.
    work::EnqueueRequest r;
    // The counter makes each key new. It rises before the priority is taken, so refill:0 gets
    // priority 1 and refill:4 gets 0.
    r.key = "refill:" + std::to_string(n++);
    r.kind = "source_review";
    r.priority = n % 5;
    work::enqueue(db, clock, r);
  }
  // With 500 samples p50 is index 250 and p95 index 475. If the loop stopped early, the figures
  // cover the samples taken so far.
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  }
}
// Manual time makes the library report the seconds given to SetIterationTime instead of the whole
// loop body.
BENCHMARK(BM_Claim)->UseManualTime()->Iterations(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
