// The chat plan tools' two costs, each beside its floor in the same run:
// - `plan_compose` of 40 blocks into a day's agenda against inserting the
//   same 40 blocks and one revision row with bare prepared statements in one
//   transaction (goal: within 3x);
// - the evidence gate over a nested chain of 99 goal citations against bare
//   prepared lookups of the same rows (goal: within 3x).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>

#include "chat/plan/plan_gate.hpp"
#include "chat/plan/plan_tools.hpp"
#include "chat/verify/grants.hpp"
#include "memory/memory.hpp"
#include "memory/memory_formation.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"

namespace fs = std::filesystem;
namespace chat = kavio::chat;
using nlohmann::ordered_json;

namespace {

const ordered_json CFG = {{"timezone", "Europe/Berlin"},
                          {"inference", {{"mode", "claude_subscription"}, {"private_text_consent", true}}}};
// Used both as the quote in the arguments and as the request text, so the two match exactly.
const std::string OWNER = "Plan tomorrow for me";
// Sets the number of seeded goals and of floor lookups, so both sides touch the same rows.
constexpr int CHAIN = 99;

// Forty quarter-hour blocks in a row from 08:00 local time. Block 0 starts at 08:00 and block 39
// at 480 + 585 = 1065 minutes, which is 17:45, so the plan ends at 18:00. Each start fits the
// six-byte buffer as five characters and a terminator.
ordered_json forty_blocks() {
  ordered_json blocks = ordered_json::array();
  for (int i = 0; i < 40; ++i) {
    const int start = 8 * 60 + i * 15;
    char hm[6];
    std::snprintf(hm, sizeof hm, "%02d:%02d", start / 60, start % 60);
    blocks.push_back({{"title", "Step " + std::to_string(i + 1)}, {"start_local", hm}, {"duration_minutes", 15}, {"basis", "estimated"}});
  }
  return blocks;
}

// One database for all four benchmarks: a draft agenda for the composing pair and a chain of goals
// for the gate pair. The goals are not touched by `reset`, so the order of the benchmarks does not
// matter to the chain.
struct Profile {
  fs::path dir = kavio::store::testing::make_temp_dir("kavio-plan-tools");
  kavio::store::Db con;
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z")};
  std::int64_t agenda_id = 0;
  Profile() {
    con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir));
    con.exec("INSERT OR REPLACE INTO source_permissions(source, collect, derive, proactive) VALUES ('calendar', 1, 1, 0)");
    for (const auto& r : con.query("SELECT id FROM advocate_modules"))
      con.exec("INSERT OR REPLACE INTO module_sources(module, source, enabled, changed_at) VALUES (?, 'calendar', 1, ?)",
               {r.get_text("id"), std::string("2026-03-10T12:00:00Z")});
    // The clock stands at 10 March, noon UTC, which is 13:00 in Berlin, so this agenda's date is
    // the "tomorrow" the compose call asks for.
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES "
             "('2026-03-11', 'Europe/Berlin', 'draft', '2026-03-10T12:00:00Z', '2026-03-10T12:00:00Z')");
    // Must be read before the goals are inserted, since each of those inserts would replace the
    // last row id.
    agenda_id = con.last_insert_rowid();
    // Goal 1 cites goal 2, goal 2 cites goal 3, and so on to goal 99, which cites nothing and is
    // the only one confirmed by the user. Support for goal 1 is therefore found only at the far
    // end of the chain.
    for (int i = 1; i <= CHAIN; ++i)
      con.exec("INSERT INTO goals(id, title, evidence, user_confirmed) VALUES (?, ?, ?, ?)",
               {i, "Goal " + std::to_string(i),
                i < CHAIN ? "[\"goal:" + std::to_string(i + 1) + "\"]" : std::string("[]"), i == CHAIN ? 1 : 0});
    con.commit();
  }
  // Returns the agenda to an empty draft: blocks, revisions and saved plan snapshots go, while the
  // agenda row and its id stay. It commits its own changes, so the next timed section does not
  // start inside an open transaction or pay for this cleanup.
  void reset() {
    con.exec("DELETE FROM agenda_blocks WHERE agenda_id = ?", {agenda_id});
    con.exec("DELETE FROM agenda_revisions WHERE agenda_id = ?", {agenda_id});
    con.exec("DELETE FROM sys_kv WHERE key LIKE 'chat_plan.snapshot:%'");
    con.exec("UPDATE agendas SET status = 'draft' WHERE id = ?", {agenda_id});
    con.commit();
  }
  ~Profile() {
    con.close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Created by whichever benchmark runs first and kept until exit. Each benchmark asks for it before
// its loop, so seeding is not timed.
Profile& profile() {
  static std::unique_ptr<Profile> p;
  if (!p) p = std::make_unique<Profile>();
  return *p;
}

void BM_Compose40(benchmark::State& state) {
  auto& p = profile();
  const ordered_json args = {{"owner_quote", OWNER}, {"blocks", forty_blocks()}};
  const ordered_json sel = {{"authorized_tools", {"plan_compose"}}, {"plan_day", "tomorrow"}};
  int n = 0;
  for (auto _ : state) {
    // The cleanup is paused out of the timing, yet must run before each pass; otherwise the second
    // composition would meet the 40 blocks of the first.
    state.PauseTiming();
    p.reset();
    state.ResumeTiming();
    // The counter gives each pass of the loop its own request id, so a call is not a repeat of the
    // one before it.
    auto r = chat::plan_tools::execute(p.con, CFG, p.clock, "plan_compose", args, "bench-request-" + std::to_string(++n),
                                       OWNER, sel);
    // Any other status means the blocks were not stored, and the time could not be set against the
    // inserts.
    if (r["status"] != "saved") state.SkipWithError("the composition was not saved");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Compose40)->Unit(benchmark::kMicrosecond);

void BM_BareInsertFloor40(benchmark::State& state) {
  auto& p = profile();
  for (auto _ : state) {
    state.PauseTiming();
    p.reset();
    state.ResumeTiming();
    // In SQLite an immediate transaction takes the write lock at the start, and the 40 blocks and
    // the revision then share one commit.
    p.con.begin_immediate();
    // Prepared inside the timed part, so the floor includes preparing the statement once for 40
    // rows.
    auto ins = p.con.prepare(
        "INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, flexibility, priority, reason, consequence, "
        "source_ref, status, revision) VALUES (?, ?, ?, ?, 'intention', 'fixed', 60, 'Estimated.', ?, ?, 'planned', 0)");
    for (int i = 0; i < 40; ++i) {
      char s[32], e[32];
      // The same times as the composed blocks, in UTC: Berlin is one hour ahead on that date, so
      // 08:00 local becomes 07:00Z. Integer division carries full hours over: i = 3 runs from
      // 07:45 to 08:00, and i = 39 from 16:45 to 17:00.
      std::snprintf(s, sizeof s, "2026-03-11T%02d:%02d:00Z", 7 + (i * 15) / 60, (i * 15) % 60);
      std::snprintf(e, sizeof e, "2026-03-11T%02d:%02d:00Z", 7 + (i * 15 + 15) / 60, (i * 15 + 15) % 60);
      ins.reset();
      ins.bind_all({p.agenda_id, std::string(s), std::string(e), "Step " + std::to_string(i + 1),
                    std::string("Kavio composed this for your day."), std::string("owner:compose:estimated:bench")});
      ins.run();
    }
    p.con.exec("INSERT INTO agenda_revisions(agenda_id, created_at, trigger, rationale, changes) VALUES (?, ?, ?, ?, '{}')",
               {p.agenda_id, std::string("2026-03-10T12:00:00Z"), std::string("owner composed plan in Talk"), std::string("")});
    p.con.commit();
  }
}
BENCHMARK(BM_BareInsertFloor40)->Unit(benchmark::kMicrosecond);

// Asks about goal 1 alone, so the gate has to work its way through the citations itself.
void BM_GateChain(benchmark::State& state) {
  auto& p = profile();
  for (auto _ : state) {
    const bool ok = chat::plan_gate::planner_refs_allowed(p.con, {"goal:1"}, nullptr, &p.clock);
    // A refusal would mean the chain was not followed to its confirmed end, and the time would
    // then cover less than the 99 goals.
    if (!ok) state.SkipWithError("the chain did not pass");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_GateChain)->Unit(benchmark::kMicrosecond);

// Fetches the same 99 goals by id in chain order, without reading the citations, so the difference
// to the gate is the cost of parsing and deciding. The statement is prepared once, before the
// loop.
void BM_BareLookupFloor(benchmark::State& state) {
  auto& p = profile();
  auto stmt = p.con.prepare("SELECT evidence, user_confirmed FROM goals WHERE id = ?");
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (int i = 1; i <= CHAIN; ++i) {
      stmt.reset();
      stmt.bind(1, i);
      // Adding up the text lengths makes each row's evidence actually be read.
      if (stmt.step()) bytes += stmt.get_text(0).size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BareLookupFloor)->Unit(benchmark::kMicrosecond);

// Prints each goal's ratio, measured in this run.
class Reporter : public benchmark::ConsoleReporter {
 public:
  // Collects times by benchmark name for the summary and skips errored runs. Both sides of each
  // pair are registered in microseconds, which lets their adjusted times be divided directly.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // The ratios need both members of a pair, so they are computed only when all runs are over. The
  // names here must match the registered functions.
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("plan_compose of 40 blocks / bare inserts", "BM_Compose40", "BM_BareInsertFloor40", 3.0);
    ratio("evidence gate over a 99-citation chain / bare lookups", "BM_GateChain", "BM_BareLookupFloor", 3.0);
  }

 private:
  void ratio(const char* what, const std::string& over, const std::string& under, double goal) {
    // Reports a pair as not measured when one side was filtered out or failed, or when the floor's
    // time is not above zero.
    if (!times_.count(over) || !times_.count(under) || times_[under] <= 0) {
      std::cout << what << ": not measured" << std::endl;
      return;
    }
    // For example, 900 µs over 360 µs prints 2.5x and meets a goal of 3x.
    const double r = times_[over] / times_[under];
    std::cout << what << ": " << r << "x (goal <= " << goal << "x): " << (r <= goal ? "met" : "MISSED") << std::endl;
  }
  std::map<std::string, double> times_;
};

}  // namespace

// Needs its own body for two reasons: the memory checks must be installed before any benchmark
// runs, and the custom reporter must be passed to the run. A missed goal is printed, but the
// program still returns 0.
int main(int argc, char** argv) {
  const auto checks = chat::grants::memory_checks();
  kavio::memory::set_citation_check(checks.citation);
  kavio::memory::memory_formation::seams().refs_allowed = checks.refs_allowed;
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
