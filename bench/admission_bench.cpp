// Admission over a whole mailbox: mail_snapshot plus nonhuman_sources on
// 200,000 messages from 3,000 senders should stay within 1.5 s, and within
// 3x a bare SELECT of the same join read in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "intake/admission.hpp"
#include "store/db.hpp"

namespace fs = std::filesystem;

namespace {

// Builds one message database per process and times two ways of reading it: the admission calls,
// and plain SELECTs over the same tables. The rows are computed from their index alone, so each
// build yields the same data. The builder hands out a path, and each benchmark opens its own
// connection to the finished file.
constexpr int MESSAGES = 200000;
constexpr int SENDERS = 3000;

// The first caller pays for the build, before its timing loop starts. The process id in the
// directory name keeps two runs at once apart.
const std::string& bench_db() {
  static const std::string path = [] {
    const fs::path dir = fs::temp_directory_path() / ("kavio-admission-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string p = (dir / "quendo.db").string();
    kavio::store::Db db = kavio::store::open_db(p);
    db.begin();
    auto ins = db.prepare(
        "INSERT INTO messages (source, source_record_id, sender_raw, sender_alias, chat_id, ts, is_bulk, bulk_reason)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    for (int i = 0; i < MESSAGES; ++i) {
      const int s = i % SENDERS;
      const bool mail = i % 5 != 0;
      const std::string sender = (s % 7 == 0 ? "noreply" : "person") + std::to_string(s) + "@x" + std::to_string(s % 40) + ".example";
      const bool bulk = s % 11 == 0;
      ins.reset();
      ins.bind_all({mail ? "mail" : "whatsapp", std::to_string(i), sender, "[[P" + std::to_string(s) + "]]",
                    mail ? kavio::store::Param(nullptr) : kavio::store::Param(std::to_string(s) + "@s.whatsapp.net"),
                    "2026-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T08:00:00Z", bulk,
                    bulk ? "list_id" : ""});
      ins.run();
    }
    auto cls = db.prepare("INSERT INTO mail_sender_class (sender, class, reasons, computed_at) VALUES (?1, ?2, '', '2026-01-01T00:00:00Z')");
    // Every third sender gets a class, 1,000 in all; the rest have no row, which the LEFT JOIN
    // must carry as NULL. The address has to be spelled exactly as in the messages, or the join
    // finds nothing.
    for (int s = 0; s < SENDERS; s += 3) {
      cls.reset();
      cls.bind_all({(s % 7 == 0 ? "noreply" : "person") + std::to_string(s) + "@x" + std::to_string(s % 40) + ".example",
                    s % 2 ? "broadcast" : "correspondence"});
      cls.run();
    }
    db.commit();
    return p;
  }();
  return path;
}

void BM_mail_snapshot_and_nonhuman_sources(benchmark::State& state) {
  kavio::store::Db db = kavio::store::Db::open(bench_db());
  for (auto _ : state) {
    const auto snap = kavio::intake::admission::mail_snapshot(db);
    // Reuses the snapshot just taken, so snap must live through this call.
    const auto nh = kavio::intake::admission::nonhuman_sources(db, &snap);
    benchmark::DoNotOptimize(nh.handles.size());
  }
}
BENCHMARK(BM_mail_snapshot_and_nonhuman_sources)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

// The floor: the same rows read with nothing done to them.
void BM_bare_select_of_the_join(benchmark::State& state) {
  kavio::store::Db db = kavio::store::Db::open(bench_db());
  for (auto _ : state) {
    // Summing ids makes each row's value used. Ids 1 to 200,000 add up to 20,000,100,000, too much
    // for 32 bits.
    std::int64_t n = 0;
    auto st = db.prepare(
        "SELECT m.id, m.is_from_me, m.sender_raw, m.is_bulk, m.bulk_reason, c.class, c.owner_class"
        " FROM messages m LEFT JOIN mail_sender_class c ON c.sender = lower(m.sender_raw) WHERE m.source = 'mail'");
    while (st.step()) n += st.get_int(0);
    auto all = db.prepare("SELECT id, source, sender_raw, sender_alias, chat_id FROM messages");
    while (all.step()) n += all.get_int(0);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_bare_select_of_the_join)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
