// Every scheduled job on a busy owner's profile, one process each, with no
// model reachable. The busy-owner profile (seed 7, the one the other
// benchmarks share) is made at scale 1 and at scale 0.25; one `run messages`
// settles each, then every job that `kavio-core run --help` lists runs on its
// own copy of the settled profile,
// the whole benchmark pinned to one core.
// Goals, measured in one run (BM_ScheduledJobs), printed as a table of job,
// wall, peak RSS and rows written:
//   every job at scale 1 at most 60 s wall and 256 MiB peak RSS
//     (worst_wall_s, worst_rss_mib);
//   each job's wall at scale 1 at most 5x its wall at scale 0.25, for 4x the
//     data (worst_growth; jobs under 0.2 s at scale 1 are start-up cost and
//     left out of it);
//   `graph-sync` then `work` leave the edges at most 2x what they were
//     (edges_ratio), and a second `graph-sync` writes no edge
//     (rerun_edges).
// It takes minutes and about 1.5 GB of disk under the temp folder.
// KAVIO_JOBS_BENCH_SCALE=S runs it at S and S/4 instead (a quick look; the
// goals are stated at 1).
// Run: taskset -c 4 build/bench/scheduled_jobs_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "rss_launch.hpp"
#include "store/db.hpp"
#include "testing/peers/busy_owner.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

constexpr std::chrono::seconds JOB_LIMIT{600};
constexpr double STARTUP_WALL_S = 0.2;

const std::string& core_exe() {
  static const std::string exe = KAVIO_CORE_EXE;
  return exe;
}

struct Outcome {
  int exit_code = -1;
  bool killed = false;
  double wall_s = 0;
  double rss_mib = 0;
  std::string tail;   // the last bytes of its output, for a failure's line
};

// One child, its output drained and dropped but for a tail, started through
// the launcher, which reports the child's own peak resident set (the largest
// of it and the children it reaped): started from this process, the child
// would report this process's peak, which holds the profiles.
Outcome run(const std::vector<std::string>& argv, const Env& env) {
  Outcome out;
  kavio::util::ProcessOptions opts;
  opts.env = env;
  kavio::util::PipedChild child;
  const fs::path report = kavio_bench::rss_report_file();
  const auto t0 = std::chrono::steady_clock::now();
  if (!kavio::util::spawn_piped(kavio_bench::through_launcher(report, argv), opts, child)) {
    out.exit_code = 127;
    return out;
  }
  const auto deadline = t0 + JOB_LIMIT;
  int open = 2;
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  char buf[8192];
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !out.killed) {
      ::kill(child.pid, SIGKILL);
      out.killed = true;
    }
    if (::poll(fds, 2, static_cast<int>(std::clamp<long long>(left.count(), 10, 1000))) < 0) continue;
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        out.tail.append(buf, static_cast<std::size_t>(n));
        if (out.tail.size() > 4096) out.tail.erase(0, out.tail.size() - 4096);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(p.fd);
        p.fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.rss_mib = static_cast<double>(kavio_bench::reported_peak_kib(report)) / 1024.0;
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

// The jobs `run --help` lists: the words of its job list line(s).
std::vector<std::string> job_names() {
  const auto help = kavio::util::run_process({core_exe(), "run", "--help"}, {});
  std::vector<std::string> out;
  std::istringstream lines(help.output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto brace = line.find('{');
    const auto close = line.find('}', brace == std::string::npos ? 0 : brace);
    if (brace == std::string::npos || close == std::string::npos) continue;
    std::string list = line.substr(brace + 1, close - brace - 1);
    std::replace(list.begin(), list.end(), ',', ' ');
    std::istringstream words(list);
    for (std::string w; words >> w;)
      if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
  }
  return out;
}

// Rows of every table, summed: what a job wrote, net of what it removed.
long long total_rows(const std::string& db) {
  auto con = kavio::store::Db::open(db);
  std::vector<std::string> tables;
  for (const auto& r : con.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"))
    tables.push_back(r.opt_text("name").value_or(""));
  long long n = 0;
  for (const auto& t : tables) {
    std::string quoted = "\"";
    for (char c : t) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    n += con.scalar_int("SELECT COUNT(*) FROM " + quoted).value_or(0);
  }
  return n;
}

long long edges(const std::string& db) {
  auto con = kavio::store::Db::open(db);
  return con.scalar_int("SELECT COUNT(*) FROM graph_edges").value_or(0);
}

struct Profile {
  fs::path dir;
  Env env;
  std::string db() const { return env.at("QUENDO_DB"); }
};

// A settled profile: the fixture and one `run messages` on it.
Profile settled(const fs::path& root, const std::string& name, double scale) {
  Profile p;
  p.dir = root / name;
  fs::create_directories(p.dir / "spool");
  for (const char* source : {"whatsapp", "mail", "signal", "imessage"}) fs::create_directories(p.dir / "spool" / source);
  const std::string db = (p.dir / "quendo.db").string();
  kavio::testing::peers::write_busy_owner(db, 7, scale);
  std::ofstream(p.dir / "config.yaml") << "timezone: UTC\n";
  p.env = {{"HOME", p.dir.string()},
           {"PATH", "/usr/bin:/bin"},
           {"QUENDO_DB", db},
           {"QUENDO_CONFIG", (p.dir / "config.yaml").string()}};
  run({core_exe(), "run", "messages"}, p.env);
  return p;
}

// The profile's database file set copied beside it, with an environment of its own.
Profile copy_of(const Profile& base, const std::string& name) {
  Profile p = base;
  p.dir = base.dir.parent_path() / name;
  fs::remove_all(p.dir);
  fs::create_directories(p.dir);
  for (const auto& entry : fs::directory_iterator(base.dir)) fs::copy(entry.path(), p.dir / entry.path().filename(),
                                                                      fs::copy_options::recursive);
  // The copy's pages reach the disk before the job starts: left dirty, the
  // job's first checkpoint would flush them and bill the copy to the job.
  for (const auto& entry : fs::recursive_directory_iterator(p.dir)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fsync(fd);
    ::close(fd);
  }
  p.env["HOME"] = p.dir.string();
  p.env["QUENDO_DB"] = (p.dir / "quendo.db").string();
  p.env["QUENDO_CONFIG"] = (p.dir / "config.yaml").string();
  return p;
}

struct Row {
  Outcome outcome;
  long long rows = 0;
};

Row run_job(const Profile& base, const std::string& job) {
  const Profile p = copy_of(base, "job");
  const long long before = total_rows(p.db());
  Row r;
  r.outcome = run({core_exe(), "run", job}, p.env);
  r.rows = total_rows(p.db()) - before;
  fs::remove_all(p.dir);
  return r;
}

void pin_to_one_core() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(c, &one);
      ::sched_setaffinity(0, sizeof one, &one);   // inherited by every child
      return;
    }
}

double scale() {
  const char* text = std::getenv("KAVIO_JOBS_BENCH_SCALE");
  if (!text) return 1.0;
  char* end = nullptr;
  const double s = std::strtod(text, &end);
  return end != text && *end == '\0' && s > 0 && s <= 4 ? s : 1.0;
}

void BM_ScheduledJobs(benchmark::State& state) {
  pin_to_one_core();
  const double whole_scale = scale();
  const auto jobs = job_names();
  if (jobs.empty()) {
    state.SkipWithError("run --help lists no job");
    return;
  }
  std::string tmpl = (fs::temp_directory_path() / "kavio-jobs-bench-XXXXXX").string();
  const char* made = ::mkdtemp(tmpl.data());
  if (!made) {
    state.SkipWithError("no temp folder");
    return;
  }
  const fs::path root = made;
  double worst_wall = 0, worst_rss = 0, worst_growth = 0, edges_ratio = 0;
  long long rerun_edges = -1;
  int failed = 0;
  for (auto _ : state) {
    std::map<std::string, Row> small, large;
    {
      const Profile quarter = settled(root, "quarter", whole_scale / 4);
      for (const auto& job : jobs) small[job] = run_job(quarter, job);
      fs::remove_all(quarter.dir);
    }
    const Profile whole = settled(root, "whole", whole_scale);
    for (const auto& job : jobs) large[job] = run_job(whole, job);
    {
      // The edge goals: graph-sync then work on one copy, then graph-sync again.
      const Profile p = copy_of(whole, "edges");
      const long long at_start = edges(p.db());
      run({core_exe(), "run", "graph-sync"}, p.env);
      run({core_exe(), "run", "work"}, p.env);
      const long long after = edges(p.db());
      run({core_exe(), "run", "graph-sync"}, p.env);
      rerun_edges = edges(p.db()) - after;
      edges_ratio = at_start > 0 ? static_cast<double>(after) / static_cast<double>(at_start) : 0;
      fs::remove_all(p.dir);
    }
    fs::remove_all(whole.dir);

    std::fprintf(stderr, "\n%-16s %9s %9s %9s %12s %8s  %s\n", "job", "wall s", "RSS MiB", "wall 1/4", "rows", "growth",
                 "status");
    for (const auto& job : jobs) {
      const Row& r = large[job];
      const Row& q = small[job];
      const double growth = q.outcome.wall_s > 0 ? r.outcome.wall_s / q.outcome.wall_s : 0;
      const bool ok = !r.outcome.killed && r.outcome.exit_code == 0;
      if (!ok) ++failed;
      worst_wall = std::max(worst_wall, r.outcome.wall_s);
      worst_rss = std::max(worst_rss, r.outcome.rss_mib);
      if (r.outcome.wall_s >= STARTUP_WALL_S) worst_growth = std::max(worst_growth, growth);
      std::fprintf(stderr, "%-16s %9.2f %9.1f %9.2f %12lld %8.2f  %s\n", job.c_str(), r.outcome.wall_s,
                   r.outcome.rss_mib, q.outcome.wall_s, r.rows, growth,
                   r.outcome.killed ? "killed" : ("exit " + std::to_string(r.outcome.exit_code)).c_str());
    }
    std::fprintf(stderr, "edges after graph-sync and work: %.2fx; a second graph-sync wrote %lld edge(s)\n\n",
                 edges_ratio, rerun_edges);
  }
  fs::remove_all(root);
  state.counters["worst_wall_s"] = worst_wall;
  state.counters["worst_rss_mib"] = worst_rss;
  state.counters["worst_growth"] = worst_growth;
  state.counters["edges_ratio"] = edges_ratio;
  state.counters["rerun_edges"] = static_cast<double>(rerun_edges);
  state.counters["failed_jobs"] = failed;
  state.counters["goal_worst_wall_s"] = 60;
  state.counters["goal_worst_rss_mib"] = 256;
  state.counters["goal_worst_growth"] = 5;
  state.counters["goal_edges_ratio"] = 2;
  state.counters["goal_rerun_edges"] = 0;
  state.counters["goal_failed_jobs"] = 0;
}

BENCHMARK(BM_ScheduledJobs)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
