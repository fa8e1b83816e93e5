// The duty roster's round with nothing due on the busy-owner fixture against
// the same round on a fixture a tenth its size (goal: <= 1.5x: every check
// reads at most 100 rows, so the cost must not grow with the data), and the
// folder scan of 500 entries against a bare readdir plus fstatat of the same
// folder (goal: <= 3x), each in the same run.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

struct Owner {
  fs::path dir;
  std::string path;
  kavio::store::Db con;
  Owner(const std::string& name, double scale)
      : dir(fs::temp_directory_path() / ("kavio-duties-bench-" + name + "-" + std::to_string(::getpid()))),
        path((dir / "quendo.db").string()) {
    fs::create_directories(dir);
    kavio::testing::peers::write_busy_owner(path, 7, scale);
    con = kavio::store::Db::open(path);
  }
  ~Owner() {
    con.close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_DutiesNothingDue(benchmark::State& state) {
  // `twice` holds double the rows: past the 100-row bound of every check the
  // round reads the same number of rows, so that ratio shows the bound; the
  // tenth copy holds fewer rows than the bound in its windows.
  static Owner full("full", 1.0), tenth("tenth", 0.1), twice("twice", 2.0);
  const ordered_json cfg = {{"timezone", "Europe/Berlin"}};
  const kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-06-02T08:00:00Z")};
  // The first rounds add the defaults and check them; later ones find nothing due.
  for (Owner* o : {&full, &tenth, &twice})
    for (int i = 0; i < 3; ++i) kavio::duty_roster::run_cycle(o->con, cfg, clock);
  std::vector<double> big, small, double_size;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto a = kavio::duty_roster::run_cycle(full.con, cfg, clock);
    const auto t1 = std::chrono::steady_clock::now();
    const auto b = kavio::duty_roster::run_cycle(tenth.con, cfg, clock);
    const auto t2 = std::chrono::steady_clock::now();
    const auto c = kavio::duty_roster::run_cycle(twice.con, cfg, clock);
    const auto t3 = std::chrono::steady_clock::now();
    if (a["reason"] != "nothing_due" || b["reason"] != "nothing_due" || c["reason"] != "nothing_due")
      state.SkipWithError("a duty was due");
    double_size.push_back(std::chrono::duration<double>(t3 - t2).count() * 1000.0);
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    big.push_back(secs * 1000.0);
    small.push_back(std::chrono::duration<double>(t2 - t1).count() * 1000.0);
  }
  const double m = median(big), s = median(small);
  state.counters["median_ms"] = m;
  state.counters["tenth_median_ms"] = s;
  state.counters["ratio"] = s > 0 ? m / s : 0.0;
  state.counters["goal_ratio"] = 1.5;
  const double d = median(double_size);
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
  const fs::path home = fs::temp_directory_path() / ("kavio-folder-bench-" + std::to_string(::getpid()));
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
