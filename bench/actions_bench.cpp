// The outbox at 50,000 rows: an owner's email proposal against a bare
// prepared INSERT of the same row in the same run (goal: median <= 1 ms and
// <= 5x the bare insert), and the execution pass's selection (goal <= 5 ms).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "actions/ledger.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"

using nlohmann::ordered_json;
namespace ledger = kavio::actions::ledger;

namespace {

// Fills one outbox in a temporary database and runs three benchmarks over it: a proposal through
// the ledger, a bare insert bound by hand, and a call of the execution pass. The data is built
// once and shared through a function-local static, so rows committed by one benchmark are still
// there for the next. All three use the same connection. The clock stands at 2026-03-10, 22 days
// before the approved rows may run.
struct Fixture {
  std::filesystem::path dir = kavio::store::testing::make_temp_dir("kavio-actions-bench");
  kavio::store::Db con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir));
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z")};
  Fixture() {
    // A single transaction covers the whole fill; a commit per row would make the setup far
    // slower.
    con.begin();
    auto stmt = con.prepare(
        "INSERT INTO action_outbox (created_at, updated_at, action_type, target, params, status, disposition,"
        " not_before) VALUES ('2026-03-01T00:00:00Z', '2026-03-01T00:00:00Z', 'email.send', 'x@example.org',"
        " '{}', ?1, 'conversation_confirm', ?2)");
    const char* statuses[] = {"executed", "rejected", "proposed", "failed", "approved"};
    // The five statuses take turns, which gives 10,000 rows of each; rows 4, 9 and 14 are the
    // first approved ones.
    for (int i = 0; i < 50000; ++i) {
      const char* s = statuses[i % 5];
      // Approved rows all wait inside a window, so the pass selects none.
      stmt.bind_all({s, std::string(s) == "approved" ? kavio::store::Param("2026-04-01T00:00:00Z") : kavio::store::Param()});
      stmt.run();
      // SQLite takes no new bindings on a stepped statement until it is reset.
      stmt.reset();
    }
    con.commit();
  }
  ~Fixture() {
    con.close();
    std::filesystem::remove_all(dir);
  }
};

// Built on the first call, which each benchmark makes before its loop, so the fill is not timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

ledger::Proposal owner_email() {
  ledger::Proposal p;
  p.action_type = "email.send";
  p.params = {{"to", "bob@example.org"}, {"subject", "Friday"}, {"body", "See you at five"}};
  p.reason_codes = {"manual_email_draft"};
  p.proposed_by = "user";
  return p;
}

void BM_ProposeOwnerEmail(benchmark::State& state) {
  auto& f = fixture();
  const auto p = owner_email();
  for (auto _ : state) benchmark::DoNotOptimize(ledger::propose_action(f.con, f.clock, p));
}
BENCHMARK(BM_ProposeOwnerEmail)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BarePreparedInsert(benchmark::State& state) {
  auto& f = fixture();
  // Prepared once outside the loop, so parsing the SQL is not part of the bare figure. ?1 fills
  // both timestamps.
  auto stmt = f.con.prepare(
      "INSERT INTO action_outbox (created_at, updated_at, action_type, target, params, status, disposition,"
      " reason_codes, features_used, goal_refs, source_refs, tainted, requires_confirmation, proposed_by)"
      " VALUES (?1, ?1, 'email.send', 'bob@example.org', ?2, 'proposed', 'conversation_confirm',"
      " '[\"manual_email_draft\"]', '[]', '[]', '[]', 0, 1, 'user')");
  const std::string params = "{\"to\": \"bob@example.org\", \"subject\": \"Friday\", \"body\": \"See you at five\"}";
  for (auto _ : state) {
    stmt.bind_all({"2026-03-10T12:00:00Z", params});
    stmt.run();
    stmt.reset();
    // Each iteration commits its own row, so the figure includes the cost of a commit.
    f.con.commit();
  }
}
BENCHMARK(BM_BarePreparedInsert)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ExecuteReadySelection(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto [executed, errors] = ledger::execute_ready(f.con, ordered_json::object(), f.clock, 10);
    benchmark::DoNotOptimize(executed);
    benchmark::DoNotOptimize(errors);
  }
}
BENCHMARK(BM_ExecuteReadySelection)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
