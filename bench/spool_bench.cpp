// The message spool and sender resolution at volume. Goals:
// - the direct pass over 16 files x 600 lines: at least 5,000 lines/s, and
//   within 3x bare prepared inserts of the same rows in one transaction
//   (BM_bare_inserts) in the same run;
// - 1,000 one-record files consumed and moved, with 1,000 expired files
//   pruned from done/: within 3 s;
// - resolve_senders of 50,000 unaliased rows against 5,000 vault pairs:
//   within 2 s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/time.h>

#include <nlohmann/json.hpp>

#include "connectors/messages/resolve.hpp"
#include "connectors/messages/spool.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
namespace spool = kavio::connectors::messages::spool;

namespace {

// One pass is 16 x 600 = 9,600 lines. The spool pass and the bare inserts share these numbers,
// which keeps their rates comparable.
constexpr int FILES = 16, LINES = 600;

// Made on first use. The process id in the name keeps two runs at the same time apart, and the
// migrated template is built once so that a round costs a file copy instead of a migration.
const fs::path& bench_dir() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("kavio-spool-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    kavio::store::open_db((d / "template.db").string());   // migrated once
    return d;
  }();
  return dir;
}

// A fresh copy of the migrated database and an empty spool root.
struct Round {
  std::string db;
  fs::path root;
  ordered_json cfg;
  // Clears the directory first because names come back: each repetition starts its round counter
  // at 0 again, and copy_file throws if the target exists. The spool root is only named here;
  // write_files creates it.
  explicit Round(const std::string& name) {
    const fs::path d = bench_dir() / name;
    fs::remove_all(d);
    fs::create_directories(d);
    db = (d / "quendo.db").string();
    fs::copy_file(bench_dir() / "template.db", db);
    root = d / "spool";
    cfg = {{"messages", {{"spool_dir", root.string()}}}};
  }
};

// The id stays unique while i is below 100,000: f = 2, i = 7 gives 3EB0200007. Chat, sender and
// name all follow i % 50, so 50 people write the messages.
ordered_json line_record(int f, int i) {
  return {{"source", "whatsapp"},
          {"source_record_id", "3EB0" + std::to_string(f * 100000 + i)},
          {"chat_id", std::to_string(491510000 + i % 50) + "@s.whatsapp.net"},
          {"sender_raw", std::to_string(491510000 + i % 50)},
          {"sender_name", "Person " + std::to_string(i % 50)},
          {"ts", "2026-03-01T10:00:00Z"},
          {"body", "A message of an ordinary length, about as long as most chat lines are."},
          {"is_from_me", false},
          {"attachments_meta", ordered_json::array()}};
}

// Writes numbered files such as 000012.ndjson, one JSON record per line. The source argument picks
// the directory; the records keep the source that line_record gives them.
void write_files(const Round& r, int files, int lines, const std::string& source = "whatsapp") {
  fs::create_directories(r.root / source);
  for (int f = 0; f < files; ++f) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += kavio::util::json_text(line_record(f, i)) + "\n";
    char name[32];
    std::snprintf(name, sizeof name, "%06d.ndjson", f);
    // The stream is a temporary, so the file is flushed and closed by the end of the statement,
    // before a pass can read it.
    std::ofstream(r.root / source / name, std::ios::binary) << text;
  }
}

// The real clock, since the ages of files in done/ come from file times on disk.
const kavio::util::SystemClock CLOCK;

// A pass changes both the database and the spool, so each iteration gets new ones, set up while
// the timer is paused.
void BM_spool_pass(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Round r("pass-" + std::to_string(round++));
    write_files(r, FILES, LINES);
    kavio::store::Db con = kavio::store::Db::open(r.db);
    state.ResumeTiming();
    benchmark::DoNotOptimize(spool::ingest_spool(con, r.cfg, CLOCK));
  }
  // Gives the lines per second that the goal is stated in: three iterations count 28,800 lines.
  state.SetItemsProcessed(state.iterations() * FILES * LINES);
}
BENCHMARK(BM_spool_pass)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

// The floor: the same rows through one prepared insert in one transaction.
void BM_bare_inserts(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Round r("bare-" + std::to_string(round++));
    kavio::store::Db con = kavio::store::Db::open(r.db);
    state.ResumeTiming();
    // Prepared inside the timed part, but once for the 9,600 rows.
    auto ins = con.prepare(
        "INSERT INTO messages (source, source_record_id, chat_id, sender_raw, sender_name, ts, body, is_from_me,"
        " attachments_meta) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    for (int f = 0; f < FILES; ++f)
      for (int i = 0; i < LINES; ++i) {
        // Building the record is timed too, so the floor contains some JSON work besides the
        // inserts.
        const ordered_json rec = line_record(f, i);
        ins.reset();
        // The order has to follow ?1 to ?9. The last two are the stored forms of the record's
        // false and its empty array.
        ins.bind_all({"whatsapp", rec["source_record_id"].get<std::string>(), rec["chat_id"].get<std::string>(),
                      rec["sender_raw"].get<std::string>(), rec["sender_name"].get<std::string>(),
                      rec["ts"].get<std::string>(), rec["body"].get<std::string>(), 0, "[]"});
        ins.run();
      }
    // A single commit for the whole batch; committing per row would make the floor far slower and
    // the comparison too easy.
    con.commit();
  }
  state.SetItemsProcessed(state.iterations() * FILES * LINES);
}
BENCHMARK(BM_bare_inserts)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_one_record_files(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Round r("files-" + std::to_string(round++));
    // With one line per file, i stays 0 and the ids differ through f alone.
    write_files(r, 1000, 1);
    const fs::path done = r.root / "whatsapp" / "done";
    fs::create_directories(done);
    // Eight days ago in seconds: 8 x 86,400 = 691,200 before now.
    const long long old = std::chrono::duration_cast<std::chrono::seconds>(
                              CLOCK.now().time_since_epoch()).count() - 8 * 86400;
    for (int i = 0; i < 1000; ++i) {
      const fs::path p = done / ("old-" + std::to_string(i) + ".ndjson");
      std::ofstream(p) << "{}\n";
      // The first entry is the access time, the second the modification time. They are set after
      // the file is closed, as a later write would make it new again.
      struct timeval tv[2] = {{old, 0}, {old, 0}};
      ::utimes(p.c_str(), tv);
    }
    kavio::store::Db con = kavio::store::Db::open(r.db);
    state.ResumeTiming();
    benchmark::DoNotOptimize(spool::ingest_spool(con, r.cfg, CLOCK));
  }
}
BENCHMARK(BM_one_record_files)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_resolve_senders(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Round r("resolve-" + std::to_string(round++));
    kavio::store::Db con = kavio::store::Db::open(r.db);
    // 2,500 vault persons: a name and a national number each, 5,000 pairs.
    auto ent = con.prepare("INSERT INTO entities (alias, real_value, kind, role, variants, safe_facts, sensitivity)"
                           " VALUES (?1, ?2, 'person', 'contact', ?3, '', 1)");
    // The vault holds the national form: e = 0 stores 01512000000. The matching handle below is
    // 491512000000, with 49 in place of the leading 0, so a match needs the two forms brought
    // together.
    for (int e = 0; e < 2500; ++e) {
      ent.reset();
      ent.bind_all({"[[Seeded" + std::to_string(e + 1) + "]]", "Person " + std::to_string(e),
                    "[\"0151" + std::to_string(2000000 + e) + "\"]"});
      ent.run();
    }
    // 50,000 rows from 5,000 handles: half known by number, a few with a
    // name of their own, the rest nameless.
    auto msg = con.prepare("INSERT INTO messages (source, source_record_id, sender_raw, sender_name, ts)"
                           " VALUES ('whatsapp', ?1, ?2, ?3, '2026-03-01T10:00:00Z')");
    for (int i = 0; i < 50000; ++i) {
      // Each handle comes up ten times. Handles 0 to 2,499 belong to vault persons, 2,500 to 2,599
      // bring a new name, and the other 2,400 have a null name: 25,000, 1,000 and 24,000 rows.
      const int h = i % 5000;
      const std::string handle = h < 2500 ? "49151" + std::to_string(2000000 + h) : "49170" + std::to_string(3000000 + h);
      msg.reset();
      msg.bind_all({std::to_string(i), handle,
                    h >= 2500 && h < 2600 ? kavio::store::Param("New Person " + std::to_string(h)) : kavio::store::Param()});
      msg.run();
    }
    // Committed while the timer is paused, so the cost of seeding does not fall into the
    // resolver's time.
    con.commit();
    state.ResumeTiming();
    benchmark::DoNotOptimize(kavio::connectors::messages::resolve::resolve_senders(con));
  }
}
BENCHMARK(BM_resolve_senders)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

// Written out instead of using the library's macro so that the scratch directory can be removed
// after the last benchmark, when the rounds' local connections are gone.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(bench_dir());
  return 0;
}
