// Whole-process `kavio-core run messages` on an idle lane (empty spool) over a
// database of 100,000 decided messages. It runs every 60 s (15 s under remote
// inference). Goal: median at most 150 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;

struct Profile {
  fs::path dir;
  std::string db, cfg;
};

const Profile& profile() {
  static const Profile p = [] {
    Profile out;
    out.dir = fs::temp_directory_path() / ("kavio-messages-bench-" + std::to_string(::getpid()));
    fs::create_directories(out.dir / "spool");
    out.db = (out.dir / "quendo.db").string();
    out.cfg = (out.dir / "config.yaml").string();
    std::ofstream(out.cfg) << "timezone: UTC\nmessages:\n  spool_dir: " << (out.dir / "spool").string() << "\n";
    kavio::store::Db con = kavio::store::open_db(out.db);
    con.begin();
    auto msg = con.prepare(
        "INSERT INTO messages(id, source, source_record_id, sender_raw, ts, body, processed)"
        " VALUES (?, 'whatsapp', ?, 'sender', ?, 'body text of a message', 1)");
    auto dec = con.prepare("INSERT INTO intake_decisions(source_ref, source, decision, resolved) VALUES (?, 'whatsapp', 'ignore', 1)");
    for (int i = 1; i <= 100000; ++i) {
      msg.reset();
      msg.bind_all({i, "rec-" + std::to_string(i), "2024-05-01T10:00:00Z"}).run();
      dec.reset();
      dec.bind_all({"message:" + std::to_string(i)}).run();
    }
    con.commit();
    return out;
  }();
  return p;
}

void BM_RunMessagesIdle(benchmark::State& state) {
  const Profile& p = profile();
  const std::string exe = std::string(KAVIO_BUILD_DIR) + "/core/kavio-core";
  kavio::util::ProcessOptions opts;
  opts.env = std::map<std::string, std::string>{
      {"HOME", p.dir.string()}, {"PATH", "/usr/bin:/bin"}, {"QUENDO_DB", p.db}, {"QUENDO_CONFIG", p.cfg}};
  opts.timeout = std::chrono::seconds(60);
  for (auto _ : state) {
    auto r = kavio::util::run_process({exe, "run", "messages"}, opts);
    if (r.exit_code != 0 || r.output.rfind("messages: idle", 0) != 0) {
      state.SkipWithError("kavio-core run messages did not report an idle lane");
      break;
    }
  }
}

BENCHMARK(BM_RunMessagesIdle)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(profile().dir, ec);
  return 0;
}
