// Verification of a downloaded model blob: the 4 MiB chunked SHA-256 with a
// stop test between chunks, beside `sha256sum` of the same 1 GiB file in the
// same run (both from the page cache, read once beforehand), and how soon a
// stop lands.
// Goals: at least 400 MB/s, at least 0.8 times sha256sum's speed, and a stop
// that lands within one chunk: of five stops, none lets the verification read
// more than one further chunk (the times to return are shown beside it; a
// loaded machine may deschedule the thread, which is no fault of the loop).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "llm/local_model_setup.hpp"
#include "util/crypto.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace setup = kavio::llm::local_model_setup;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t BLOB_BYTES = 1073741824;

// Bytes this process has read so far (rchar of /proc/self/io).
std::uint64_t bytes_read() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A models folder with one 1 GiB blob and its manifest, and the choice that pins them.
struct Store {
  fs::path dir;
  ordered_json choice;
  std::string blob;
  Store() {
    dir = fs::temp_directory_path() / ("kavio-verify-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "blobs");
    std::string chunk(setup::HASH_CHUNK, '\0');
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(chunk.data() + i, &v, 8);
    }
    const fs::path tmp = dir / "blobs" / "tmp";
    {
      std::ofstream out(tmp, std::ios::binary);
      for (std::uint64_t done = 0; done < BLOB_BYTES; done += chunk.size()) {
        chunk[0] = static_cast<char>(done / chunk.size());   // no two chunks alike
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
    const auto hashed = kavio::util::run_process({"sha256sum", tmp.string()});
    const std::string digest = "sha256:" + hashed.output.substr(0, 64);
    blob = setup::blob_path(dir, digest).string();
    fs::rename(tmp, blob);
    const std::string manifest = ordered_json{{"layers", {{{"digest", digest}, {"size", BLOB_BYTES}}}}}.dump();
    const fs::path mpath = setup::manifest_path(dir, "bench:1");
    fs::create_directories(mpath.parent_path());
    std::ofstream(mpath, std::ios::binary) << manifest;
    // The config entry is the same blob: the benchmark hashes the layer alone.
    choice = {{"model", "bench:1"},
              {"manifest", {{"config", {{"digest", digest}, {"size", BLOB_BYTES}}}, {"layers", ordered_json::array()}}},
              {"manifest_sha256", kavio::util::sha256_hex(manifest)}};
  }
  ~Store() { fs::remove_all(dir); }
};

void BM_VerifyOneGibBlob(benchmark::State& state) {
  static Store store;
  std::atomic<bool> stop{false};
  kavio::util::run_process({"cat", store.blob}, {});   // into the page cache
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    auto t0 = Clock::now();
    setup::verify(store.choice, store.dir, stop);
    ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    kavio::util::ProcessOptions o;
    const auto r = kavio::util::run_process({"sha256sum", store.blob}, o);
    theirs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (r.exit_code != 0) {
      state.SkipWithError("sha256sum failed");
      return;
    }
  }
  const double mb = static_cast<double>(BLOB_BYTES) / 1e6;
  const double ours_mb_s = mb / median(ours), theirs_mb_s = mb / median(theirs);
  state.counters["verify_MB_per_s"] = ours_mb_s;
  state.counters["sha256sum_MB_per_s"] = theirs_mb_s;
  state.counters["ratio"] = ours_mb_s / theirs_mb_s;

  // A stop set while hashing: the time until verify returns, against one chunk's time.
  std::vector<double> latencies;
  std::uint64_t most_after_stop = 0;
  for (int i = 0; i < 5; ++i) {
    std::atomic<bool> halt{false};
    std::atomic<bool> interrupted{false};
    std::thread worker([&] {
      try {
        setup::verify(store.choice, store.dir, halt);
      } catch (const setup::Interrupted&) {
        interrupted = true;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 37 * i));
    const std::uint64_t before = bytes_read();
    const auto t0 = Clock::now();
    halt = true;
    worker.join();
    most_after_stop = std::max(most_after_stop, bytes_read() - before);
    if (!interrupted) {
      state.SkipWithError("the verification ended before the stop");
      return;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double chunk_ms = static_cast<double>(setup::HASH_CHUNK) / 1e6 / ours_mb_s * 1000.0;
  const double worst = *std::max_element(latencies.begin(), latencies.end());
  state.counters["stop_worst_ms"] = worst;
  state.counters["stop_median_ms"] = median(latencies);
  state.counters["chunk_ms"] = chunk_ms;
  state.counters["read_after_stop_MiB"] = static_cast<double>(most_after_stop) / 1048576.0;
  state.counters["goal_met"] =
      ours_mb_s >= 400 && ours_mb_s >= 0.8 * theirs_mb_s && most_after_stop <= setup::HASH_CHUNK + 4096;   // + the reads of /proc/self/io
}
BENCHMARK(BM_VerifyOneGibBlob)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
