// The self-modification lane's own cost. A prepare run with an agent that
// writes one line and instant gates, against its floor in the same run: the
// same git worktree add, add -A, status, commit, rev-parse, the four reads of
// the diff, the blob reads of the invariant tests at both ends, the export of
// the commit (read-tree, checkout-index) and the worktree's removal run bare,
// plus the same number of sandbox starts of `true` (goal: the run <= 2x the
// floor). The ring test over 10,000 paths (goal <= 20 ms).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "actions/executors/code.hpp"
#include "actions/executors/code_sandbox.hpp"
#include "actions/ledger.hpp"
#include "actions/ring.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/process.hpp"

using nlohmann::ordered_json;
namespace code = kavio::actions::executors::code;
namespace fs = std::filesystem;

namespace {

void run(const std::vector<std::string>& argv, const fs::path& cwd) {
  kavio::util::ProcessOptions o;
  o.cwd = cwd.string();
  o.timeout = std::chrono::milliseconds(60000);
  auto r = kavio::util::run_process(argv, o);
  if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.output + r.error_output);
}

void git(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "user.name=B", "-c", "user.email=b@b.invalid"});
  run(args, repo);
}

struct Fixture {
  fs::path dir = kavio::store::testing::make_temp_dir("kavio-selfmod-bench");
  kavio::store::Db con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir));
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z")};
  fs::path repo = dir / "repo";
  ordered_json cfg;
  Fixture() {
    fs::create_directories(repo / "core/actions");
    std::ofstream(repo / "CMakeLists.txt") << "project(x)\n";
    std::ofstream(repo / "core/actions/ledger_test.cpp") << "// t\n";
    run({"git", "init", "-q", "-b", "main"}, repo);
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "init"});
    cfg = {{"timezone", "UTC"},
           {"actions",
            {{"code_change",
              {{"repo_root", repo.string()}, {"work_dir", (dir / "work").string()}, {"daily_budget", 1000000},
               {"build_cmd", {{"true"}}}, {"test_cmd", {"true"}}, {"lint_cmd", {"true"}}}}}}};
  }
  ~Fixture() {
    con.close();
    fs::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PrepareRun(benchmark::State& state) {
  auto& f = fixture();
  code::CodeChangeDeps deps;
  deps.push = kavio::deliver::Push::of([](const kavio::deliver::PushNotice&) {});
  deps.runner = [](const std::string& wt, const std::string&) { std::ofstream(fs::path(wt) / "note.txt") << "n\n"; };
  for (auto _ : state) {
    state.PauseTiming();
    kavio::actions::ledger::Proposal p;
    p.action_type = "code.change";
    p.params = {{"title", "t"}, {"request", "r"}};
    p.proposed_by = "user";
    const auto id = kavio::actions::ledger::propose_action(f.con, f.clock, p);
    state.ResumeTiming();
    benchmark::DoNotOptimize(code::execute_change(f.con, f.cfg, f.clock, id, p.params, deps));
    state.PauseTiming();
    // The merge it proposed is left, so the next run is not refused.
    kavio::actions::ledger::reject_action(f.con, f.clock, id + 1);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PrepareRun)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_PrepareFloor(benchmark::State& state) {
  auto& f = fixture();
  const fs::path wt = f.dir / "floor-wt";
  kavio::actions::executors::code_sandbox::Box box;
  box.worktree = f.dir.string();
  for (auto _ : state) {
    git(f.repo, {"worktree", "add", "-q", "-b", "floor", wt.string(), "HEAD"});
    std::ofstream(wt / "note.txt") << "n\n";
    git(wt, {"add", "-A"});
    git(wt, {"status", "--porcelain"});
    git(wt, {"commit", "-q", "-m", "floor"});
    git(wt, {"rev-parse", "HEAD"});
    git(wt, {"diff", "--binary", "--no-ext-diff", "--no-renames", "HEAD~1..HEAD"});
    for (const char* form : {"--name-only", "--raw", "--numstat"}) git(wt, {"diff", "-z", "--no-renames", form, "HEAD~1..HEAD"});
    for (const char* end : {"HEAD~1", "HEAD"})
      for (const auto& t : kavio::actions::ring::INVARIANT_TESTS()) {
        kavio::util::ProcessOptions o;
        o.cwd = wt.string();
        kavio::util::run_process({"git", "cat-file", "blob", std::string(end) + ":" + t}, o);
      }
    const fs::path out = f.dir / "floor-export";
    fs::create_directories(out);
    {
      kavio::util::ProcessOptions o;
      o.cwd = out.string();
      o.env = kavio::util::current_environment();
      (*o.env)["GIT_INDEX_FILE"] = (f.dir / "floor-index").string();
      const std::string gd = "--git-dir=" + (f.repo / ".git").string(), tree = "--work-tree=" + out.string();
      kavio::util::run_process({"git", gd, tree, "read-tree", "HEAD"}, o);
      kavio::util::run_process({"git", gd, tree, "checkout-index", "-a", "-f"}, o);
    }
    // Build and test: two sandbox starts (no source file, so no lint).
    for (int i = 0; i < 2; ++i)
      kavio::actions::executors::code_sandbox::run_boxed(box, {"true"}, std::chrono::seconds(30));
    fs::remove_all(out);
    fs::remove(f.dir / "floor-index");
    fs::remove_all(wt);
    git(f.repo, {"worktree", "prune"});
    git(f.repo, {"branch", "-D", "floor"});
  }
}
BENCHMARK(BM_PrepareFloor)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_RingHits10k(benchmark::State& state) {
  std::vector<std::string> paths;
  const char* roots[] = {"core/briefs/", "core/actions/", "./desktop/src/", "core\\store\\", "tobrin/binary/",
                         "core/persona/packs/kavio/prompts/", "docs/", "ops/tarvel/"};
  for (int i = 0; i < 10000; ++i) paths.push_back(std::string(roots[i % 8]) + "file_" + std::to_string(i) + ".cpp");
  for (auto _ : state) benchmark::DoNotOptimize(kavio::actions::ring::ring_hits(paths));
}
BENCHMARK(BM_RingHits10k)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
