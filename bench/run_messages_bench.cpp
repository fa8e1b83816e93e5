// Whole-process `kavio-core run messages` on an idle lane (empty spool) over a
// database of 100,000 decided messages. It runs every 60 s (15 s under remote
// inference). Goal: median at most 150 ms; its peak resident set (the job's
// process and the server children it waited for) at most
// RUN_MESSAGES_IDLE_RSS_MIB (the per-job goal, below).
//
// A burst: the spool pass of `run messages` (ingest_messages, through the
// program's native sources server: four calls of 16 files) over 64 files of
// 200 records each, against the same 12,800 records handed to ingest_records
// in this process, each on a fresh database. Goal: the pass
// within 1.5x the in-process insert in the same run (see the `ratio` counter
// of BM_RunMessagesBurst, measured against BM_IngestRecordsBurst). Its
// `self_cpu_ms` and `server_cpu_ms` split a pass's CPU time between this
// process and the four server children.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/messages/spool.hpp"
#include "mcp/native_sources.hpp"
#include "rss_launch.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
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

// No memory figure is set for one job but the goal every scheduled job keeps
// on the 200,000-message busy-owner profile (scheduled_jobs_bench): this
// profile is half of it, so the goal holds here too.
constexpr double RUN_MESSAGES_IDLE_RSS_MIB = 256;

void BM_RunMessagesIdle(benchmark::State& state) {
  const Profile& p = profile();
  const std::string exe = std::string(KAVIO_CORE_EXE);
  kavio::util::ProcessOptions opts;
  opts.env = std::map<std::string, std::string>{
      {"HOME", p.dir.string()}, {"PATH", "/usr/bin:/bin"}, {"QUENDO_DB", p.db}, {"QUENDO_CONFIG", p.cfg}};
  opts.timeout = std::chrono::seconds(60);
  long peak_kib = 0;
  for (auto _ : state) {
    auto r = kavio::util::run_process({exe, "run", "messages"}, opts);
    if (r.exit_code != 0 || r.output.rfind("messages: idle", 0) != 0) {
      state.SkipWithError("kavio-core run messages did not report an idle lane");
      break;
    }
  }
  // The peak of one more run, untimed, through the launcher: a run started
  // from here would carry this program's own peak.
  peak_kib = kavio_bench::own_peak_rss_kib({exe, "run", "messages"}, opts);
  state.counters["peak_rss_mib"] = static_cast<double>(peak_kib) / 1024.0;
  state.counters["goal_peak_rss_mib"] = RUN_MESSAGES_IDLE_RSS_MIB;
}

constexpr int BURST_FILES = 64, BURST_RECORDS = 200;

nlohmann::ordered_json burst_record(int f, int i) {
  return {{"source", "whatsapp"},
          {"source_record_id", "m" + std::to_string(f) + "-" + std::to_string(i)},
          {"sender_raw", "49151" + std::to_string(1000 + i % 40) + "@s.whatsapp.net"},
          {"chat_id", "49151" + std::to_string(1000 + i % 40) + "@s.whatsapp.net"},
          {"ts", "2026-03-01T10:00:00Z"},
          {"body", "a message body of ordinary length, number " + std::to_string(i)}};
}

// A burst profile: a fresh copy of the migrated template and a spool of
// BURST_FILES files, or none (the in-process case).
struct Burst {
  fs::path dir;
  std::string db, cfg;
  explicit Burst(bool with_files) {
    static const fs::path base = [] {
      const fs::path d = fs::temp_directory_path() / ("kavio-burst-bench-" + std::to_string(::getpid()));
      fs::create_directories(d);
      kavio::store::open_db((d / "template.db").string());
      return d;
    }();
    static int n = 0;
    dir = base / std::to_string(++n);
    fs::create_directories(dir / "spool" / "whatsapp");
    db = (dir / "quendo.db").string();
    fs::copy_file(base / "template.db", db);
    cfg = (dir / "config.yaml").string();
    std::ofstream(cfg) << "timezone: UTC\nmessages:\n  spool_dir: " << (dir / "spool").string() << "\n";
    if (!with_files) return;
    for (int f = 0; f < BURST_FILES; ++f) {
      std::string text;
      for (int i = 0; i < BURST_RECORDS; ++i) text += burst_record(f, i).dump() + "\n";
      char name[32];
      std::snprintf(name, sizeof name, "message-%03d.ndjson", f);
      std::ofstream(dir / "spool" / "whatsapp" / name) << text;
    }
  }
  ~Burst() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

double& ingest_seconds() {
  static double s = 0;
  return s;
}

// CPU seconds of this process and of its waited-for children so far.
std::pair<double, double> cpu_seconds() {
  auto of = [](int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  return {of(RUSAGE_SELF), of(RUSAGE_CHILDREN)};
}

void BM_IngestRecordsBurst(benchmark::State& state) {
  std::vector<nlohmann::ordered_json> records;
  for (int f = 0; f < BURST_FILES; ++f)
    for (int i = 0; i < BURST_RECORDS; ++i) records.push_back(burst_record(f, i));
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Burst>(false);
    kavio::store::Db con = kavio::store::open_db(b->db);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const long long n = kavio::connectors::messages::spool::ingest_records(con, "whatsapp", records, kavio::util::SystemClock());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    if (n != BURST_FILES * BURST_RECORDS) state.SkipWithError("ingest_records stored fewer rows");
    b.reset();
    state.ResumeTiming();
  }
  ingest_seconds() = total / static_cast<double>(state.iterations());
}

// The spool stage of `run messages` as the job runs it: every file read
// through the program's own native sources server, rows and receipts
// committed per batch, each file moved to done/.
void BM_RunMessagesBurst(benchmark::State& state) {
  kavio::mcp::native_sources::set_native_command(std::string(KAVIO_CORE_EXE));
  double total = 0, self_cpu = 0, child_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Burst>(true);
    ::setenv("QUENDO_CONFIG", b->cfg.c_str(), 1);
    ::setenv("HOME", b->dir.c_str(), 1);
    const nlohmann::ordered_json cfg = {{"timezone", "UTC"}, {"messages", {{"spool_dir", (b->dir / "spool").string()}}}};
    kavio::store::Db con = kavio::store::open_db(b->db);
    kavio::util::SystemClock clock;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const auto [self0, child0] = cpu_seconds();
    const long long n = kavio::mcp::native_sources::ingest_messages(con, cfg, clock);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto [self1, child1] = cpu_seconds();
    self_cpu += self1 - self0;
    child_cpu += child1 - child0;
    state.PauseTiming();
    if (n != BURST_FILES * BURST_RECORDS) state.SkipWithError("the pass did not store every record");
    con.close();
    b.reset();
    state.ResumeTiming();
  }
  const double passes = static_cast<double>(state.iterations());
  const double mean = total / passes;
  if (ingest_seconds() > 0) state.counters["ratio"] = mean / ingest_seconds();
  // Where the pass's time goes: this process, and the server children.
  state.counters["self_cpu_ms"] = self_cpu / passes * 1000;
  state.counters["server_cpu_ms"] = child_cpu / passes * 1000;
}

BENCHMARK(BM_IngestRecordsBurst)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RunMessagesBurst)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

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
