// The duty roster's round with nothing due on the busy-owner fixture against
// the same round on a copy of it holding a tenth of its obligations, events
// and cases (goal: <= 1.5x: every check reads a bounded window, so the cost
// must not grow with the data), and the folder scan of 500 entries against a
// bare readdir plus fstatat of the same folder (goal: <= 3x), each in the
// same run. The copy keeps every row inside the windows the checks read and
// drops the others: both rounds read the same rows, and what differs is
// only how much history lies beside them. A fixture generated at a tenth of
// the scale (a tenth of the calendar density too, so a tenth of the rows in
// each window) is measured beside it for comparison.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "responsibility/duty_roster.hpp"
#include "store/db.hpp"
#include "testing/peers/busy_owner.hpp"
#include "util/clock.hpp"

using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

const char* const NOW = "2026-06-02T08:00:00Z";

struct Owner {
  fs::path dir;
  std::string path;
  kavio::store::Db con;
  explicit Owner(const std::string& name)
      : dir(fs::temp_directory_path() / ("kavio-duties-bench-" + name + "-" + std::to_string(::getpid()))),
        path((dir / "quendo.db").string()) {
    fs::create_directories(dir);
  }
  Owner(const std::string& name, double scale) : Owner(name) {
    kavio::testing::peers::write_busy_owner(path, 7, scale);
    con = kavio::store::Db::open(path);
  }
  // A copy of `from` with a tenth of its obligations, events and cases: the
  // rows inside the checks' windows stay, and of the others every k-th.
  Owner(const std::string& name, Owner& from) : Owner(name) {
    from.con.exec("VACUUM INTO ?", {path});
    con = kavio::store::Db::open(path);
    const auto now = *kavio::util::parse_iso_utc(NOW);
    const std::string early = kavio::util::iso_utc(now - std::chrono::hours(24 * 5));
    const std::string late = kavio::util::iso_utc(now + std::chrono::hours(24 * 10));
    thin("events", "ts >= ?1 AND ts < ?2 OR COALESCE(ts_end, ts) >= ?1 AND ts < ?2", {early, late});
    thin("graph_nodes",
         "type <> 'obligation' OR json_extract(props, '$._model.debtor') = 'owner' AND "
         "json_extract(props, '$._model.state') IN ('requested', 'promised')",
         {});
    con.exec("DELETE FROM prepared_drafts WHERE responsibility_id IN (SELECT id FROM responsibilities WHERE id % 10 <> 0 "
             "AND state IN ('done', 'cancelled') AND updated_at < ?)",
             {early});
    con.exec("DELETE FROM responsibilities WHERE id % 10 <> 0 AND state IN ('done', 'cancelled') AND updated_at < ?",
             {early});
    con.commit();
    con.exec("VACUUM");
  }
  // Keeps the rows `inside` matches and so many of the others that a tenth
  // of the table (of obligations, for the graph) is left.
  void thin(const std::string& table, const std::string& inside, std::vector<kavio::store::Param> params) {
    const std::string kind = table == "graph_nodes" ? " AND type = 'obligation'" : "";
    const auto total = con.scalar_int("SELECT COUNT(*) FROM " + table + " WHERE 1" + kind).value_or(0);
    const auto kept =
        con.scalar_int("SELECT COUNT(*) FROM " + table + " WHERE (" + inside + ")" + kind, params).value_or(0);
    const auto room = std::max<std::int64_t>(0, total / 10 - kept);
    const auto others = total - kept;
    const std::int64_t every = room > 0 ? (others + room - 1) / room : others + 1;
    const std::string slot = "?" + std::to_string(params.size() + 1);
    params.emplace_back(every);
    con.exec("DELETE FROM " + table + " WHERE NOT (" + inside + ")" + kind + " AND id % " + slot + " <> 0", params);
    con.commit();
  }
  ~Owner() {
    con.close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_DutiesNothingDue(benchmark::State& state) {
  // `generated` and `twice` are fixtures of a tenth and of double the
  // scale: their windows hold a tenth and double the rows.
  static Owner full("full", 1.0), tenth("tenth", full), generated("generated", 0.1), twice("twice", 2.0);
  const ordered_json cfg = {{"timezone", "Europe/Berlin"}};
  const kavio::util::FixedClock clock{*kavio::util::parse_iso_utc(NOW)};
  // The first rounds add the defaults and check them; later ones find nothing due.
  for (Owner* o : {&full, &tenth, &generated, &twice})
    for (int i = 0; i < 3; ++i) kavio::duty_roster::run_cycle(o->con, cfg, clock);
  std::vector<double> big, small, gen, double_size;
  auto timed = [&](Owner& o, std::vector<double>& into) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = kavio::duty_roster::run_cycle(o.con, cfg, clock);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r["reason"] != "nothing_due") state.SkipWithError("a duty was due");
    into.push_back(secs * 1000.0);
    return secs;
  };
  for (auto _ : state) {
    state.SetIterationTime(timed(full, big));
    timed(tenth, small);
    timed(generated, gen);
    timed(twice, double_size);
  }
  const double m = median(big), s = median(small), g = median(gen), d = median(double_size);
  state.counters["median_ms"] = m;
  state.counters["tenth_median_ms"] = s;
  state.counters["ratio"] = s > 0 ? m / s : 0.0;
  state.counters["goal_ratio"] = 1.5;
  state.counters["generated_tenth_median_ms"] = g;
  state.counters["generated_tenth_ratio"] = g > 0 ? m / g : 0.0;
  state.counters["events"] = static_cast<double>(full.con.scalar_int("SELECT COUNT(*) FROM events").value_or(0));
  state.counters["tenth_events"] =
      static_cast<double>(tenth.con.scalar_int("SELECT COUNT(*) FROM events").value_or(0));
  state.counters["twice_median_ms"] = d;
  state.counters["twice_ratio"] = m > 0 ? d / m : 0.0;
}
BENCHMARK(BM_DutiesNothingDue)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The floor: every entry's name and status through the folder's descriptor.
std::size_t bare_scan(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = ::fdopendir(fd);
  std::size_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) ++n;
  }
  ::closedir(d);
  return n;
}

void BM_FolderScan(benchmark::State& state) {
  // The scan refuses system folders, /dev among them, so a temporary folder
  // in /dev/shm (the benchmark runner's) gives way to the disk's.
  fs::path base = fs::temp_directory_path();
  if (fs::weakly_canonical(base).string().rfind("/dev/", 0) == 0) base = P_tmpdir;
  const fs::path home = base / ("kavio-folder-bench-" + std::to_string(::getpid()));
  const fs::path folder = home / "Documents" / "scan";
  fs::create_directories(folder);
  for (int i = 0; i < 500; ++i) std::ofstream(folder / ("file-" + std::to_string(i) + ".txt")) << std::string(i % 97, 'x');
  const std::string path = fs::canonical(folder).string();
  ordered_json previous = kavio::duty_roster::folder_scan(path, ordered_json());
  std::vector<double> ours, bare;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const ordered_json out = kavio::duty_roster::folder_scan(path, previous);
    const auto t1 = std::chrono::steady_clock::now();
    const std::size_t n = bare_scan(path);
    const auto t2 = std::chrono::steady_clock::now();
    if (out["file_count"] != 500 || n != 500) state.SkipWithError("the folder must hold 500 files");
    benchmark::DoNotOptimize(out);
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    ours.push_back(secs * 1000.0);
    bare.push_back(std::chrono::duration<double>(t2 - t1).count() * 1000.0);
  }
  const double m = median(ours), b = median(bare);
  state.counters["median_ms"] = m;
  state.counters["bare_median_ms"] = b;
  state.counters["ratio"] = b > 0 ? m / b : 0.0;
  state.counters["goal_ratio"] = 3.0;
  std::error_code ec;
  fs::remove_all(home, ec);
}
BENCHMARK(BM_FolderScan)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
