// The native source boundary at speed. Goals:
// - a native call round trip (spawn, initialise, list, one call, close):
//   median at most 150 ms (BM_native_round_trip);
// - `mcp-serve` answering its first line: at most 50 ms from spawn
//   (BM_serve_first_reply);
// - ingest_messages of 16 files x 600 lines: at least 5,000 rows/s and
//   within 3x a bare sqlite3 bulk insert of the same rows in the same run
//   (BM_bulk_insert).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "mcp/framing.hpp"
#include "mcp/native_sources.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/interactive_child.hpp"
#include "util/json_text.hpp"

namespace fs = std::filesystem;
using kavio::mcp::Json;
namespace native = kavio::mcp::native_sources;

namespace {

// Every benchmark over the spool handles 16 x 600 = 9,600 rows per iteration, and the ids built in
// record() stay distinct only while LINES is at most 100,000.
constexpr int FILES = 16, LINES = 600;
// One executable plays both parts: it is registered as the native command below and spawned
// directly with `mcp-serve` in BM_serve_first_reply.
const std::string CORE = std::string(KAVIO_CORE_EXE);

// The static initialiser runs once, on the first call, and later calls only return the path. HOME
// and QUENDO_CONFIG are set in there before the first database is opened, so code that reads them
// finds the temporary profile. The process id in the name keeps two runs at the same time apart.
const fs::path& bench_dir() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("kavio-mcp-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    ::setenv("HOME", d.c_str(), 1);
    ::setenv("QUENDO_CONFIG", (d / "config.yaml").c_str(), 1);
    // Leaves a database with its schema on disk for each Round to copy. The returned handle is
    // dropped at the end of this statement, before any copy is made.
    kavio::store::open_db((d / "template.db").string());
    native::set_native_command(CORE);
    return d;
  }();
  return dir;
}

// One benchmark's private database, spool path and config. Only the paths are prepared here: the
// spool directory itself is made by the caller or by write_files.
struct Round {
  std::string db;
  fs::path root;
  Json cfg;
  explicit Round(const std::string& name) {
    const fs::path d = bench_dir() / name;
    // Needed because names come back: each repetition calls the benchmark function again and its
    // round counter restarts at 0. Without the removal, copy_file would throw on the existing
    // quendo.db, and old spool files would be read again.
    fs::remove_all(d);
    fs::create_directories(d);
    db = (d / "quendo.db").string();
    fs::copy_file(bench_dir() / "template.db", db);
    root = d / "spool";
    cfg = {{"messages", {{"spool_dir", root.string()}}}};
  }
};

// The row depends on f and i alone, so the ingest and the bare insert get identical data. Record f
// = 2, i = 57 has the id 3EB0200057 and the chat 491510007; with i % 50 each file spreads its 600
// lines over 50 chats, 12 lines each.
Json record(int f, int i) {
  return {{"source", "whatsapp"},
          {"source_record_id", "3EB0" + std::to_string(f * 100000 + i)},
          {"chat_id", std::to_string(491510000 + i % 50)},
          {"sender_raw", std::to_string(491510000 + i % 50)},
          {"ts", "2026-03-01T10:00:00Z"},
          {"body", "A message of an ordinary length, about as long as most chat lines are."}};
}

void write_files(const Round& r) {
  fs::create_directories(r.root / "whatsapp");
  for (int f = 0; f < FILES; ++f) {
    std::string text;
    // One compact object per line, each closed by a newline, the last one too.
    for (int i = 0; i < LINES; ++i) text += kavio::util::json_text(record(f, i), kavio::util::JsonForm::Compact) + "\n";
    char name[32];
    // Zero padding makes the order by name equal the order by number: file 3 becomes
    // 000003.ndjson.
    std::snprintf(name, sizeof name, "%06d.ndjson", f);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before anything reads it.
    std::ofstream(r.root / "whatsapp" / name, std::ios::binary) << text;
  }
}

const kavio::util::SystemClock CLOCK;

void BM_native_round_trip(benchmark::State& state) {
  Round r("trip");
  // The source directory exists but holds no files, so the time measured is that of the exchange
  // and not of reading rows.
  fs::create_directories(r.root / "whatsapp");
  const Json manifest = native::manifest(r.cfg);
  for (auto _ : state) {
    auto result = kavio::mcp::call_read(manifest, "message_batches", Json{{"source", "whatsapp"}},
                                        kavio::platform::keychain::default_keychain_runner(), true);
    benchmark::DoNotOptimize(result);
  }
}
// The iteration count is fixed at 10, and the three repetitions are reported as aggregates, among
// them the median that the goal speaks of.
BENCHMARK(BM_native_round_trip)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_serve_first_reply(benchmark::State& state) {
  bench_dir();
  const std::map<std::string, std::string> env{{"HOME", bench_dir().string()}, {"PATH", "/usr/bin:/bin"}};
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
  for (auto _ : state) {
    // One deadline of ten seconds covers both the start and the wait for the reply; it is renewed
    // for each child.
    auto deadline = kavio::util::InteractiveChild::Clock::now() + std::chrono::seconds(10);
    auto child = kavio::util::InteractiveChild::start({CORE, "mcp-serve"}, env, deadline);
    if (!child) {
      state.SkipWithError("mcp-serve did not start");
      return;
    }
    kavio::mcp::write_line(child->input(), init);
    kavio::mcp::LineReader reader(child->output());
    std::string line;
    if (reader.next(line, deadline) != kavio::mcp::LineReader::Status::Line) state.SkipWithError("no reply");
    // Ending the child lies outside the timing, which therefore runs from the spawn to the first
    // complete line.
    state.PauseTiming();
    child->finish();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_serve_first_reply)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_ingest_messages(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration gets a new database and spool, so no ingest meets rows stored by an earlier
    // one. Copying, writing the files and opening the database are all untimed.
    Round r("ingest-" + std::to_string(round++));
    write_files(r);
    kavio::store::Db con = kavio::store::Db::open(r.db);
    state.ResumeTiming();
    benchmark::DoNotOptimize(native::ingest_messages(con, r.cfg, CLOCK));
  }
  // Turns the time into rows per second: three iterations count as 28,800 items.
  state.SetItemsProcessed(state.iterations() * FILES * LINES);
}
BENCHMARK(BM_ingest_messages)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

// The read alone: one message_batches call over the 16 files.
void BM_batches_read(benchmark::State& state) {
  Round r("read");
  // Written once before the loop; each iteration reads the same 16 files again.
  write_files(r);
  const Json manifest = native::manifest(r.cfg);
  for (auto _ : state) {
    auto result = kavio::mcp::call_read(manifest, "message_batches", Json{{"source", "whatsapp"}},
                                        kavio::platform::keychain::default_keychain_runner(), true);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_batches_read)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

// The floor: the same rows through bare sqlite3, one prepared insert, one transaction.
void BM_bulk_insert(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A copy of the same template as in BM_ingest_messages, so both insert into the same schema.
    Round r("bulk-" + std::to_string(round++));
    sqlite3* db = nullptr;
    sqlite3_open(r.db.c_str(), &db);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages (source, source_record_id, chat_id, sender_raw, ts, body)"
                       " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                       -1, &st, nullptr);
    for (int f = 0; f < FILES; ++f)
      for (int i = 0; i < LINES; ++i) {
        // The record is built inside the timed part, so the floor includes the cost of making the
        // JSON value.
        const Json rec = record(f, i);
        // A statement that has been stepped must be reset before it can be bound again. On the
        // first pass this has no effect.
        sqlite3_reset(st);
        // SQLite numbers parameters from 1, so the key list below has to keep the order of the
        // columns in the INSERT. SQLITE_TRANSIENT makes SQLite copy the text, which lets rec go
        // out of scope.
        int k = 1;
        for (const char* key : {"source", "source_record_id", "chat_id", "sender_raw", "ts", "body"})
          sqlite3_bind_text(st, k++, rec[key].get_ref<const std::string&>().c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
      }
    // sqlite3_close refuses to close a connection that still has an unfinalised statement, so this
    // has to come first.
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * FILES * LINES);
}
BENCHMARK(BM_bulk_insert)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The directory is shared by all the benchmarks, so it is removed once, after the last of them
  // has run.
  fs::remove_all(bench_dir());
  return 0;
}
