// The app-state and contact stores' bulk writes and the contact cache, each
// against its baseline in the same run:
//   - PutAppStateMutationMACs of 10,000 MACs against 10,000 single-row inserts
//     in one transaction (goal >= 5x faster);
//   - PutAllContactNames of 5,000 contacts against 5,000 single-row upserts in
//     one transaction (goal >= 5x faster);
//   - an unchanged cached PutPushName against a bare mutex-guarded map lookup
//     with the same comparison (goal <= 2x).
// The run ends with the ratios; the exit code is 1 when a goal is missed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tobrin/store/sqlstore/container.h"
#include "tobrin/store/sqlstore/sqlstore.h"
#include "waAdv/WAAdv.pb.h"

namespace fs = std::filesystem;
using namespace tobrin;

namespace {

// Times bulk writes and a cached name write of one SQLStore against hand-written equivalents, all
// on one SQLite file in a temporary directory. main builds that database into g_as after the flags
// are parsed and before a benchmark runs, so the benchmark bodies use its handles without checking
// them. The two MAC benchmarks share one version counter and empty the table after each round,
// while the contact rows stay. AppStateMedianReporter gathers medians by function name, and main
// divides pairs of them to settle the exit code.
rt::Ctx bg() { return rt::Context::background(); }

constexpr int kMACs = 10000;
constexpr int kContacts = 5000;
constexpr int kCached = 1000;

struct AppStateBenchDb {
  fs::path dir;
  std::shared_ptr<sqlstore::Container> c;
  std::shared_ptr<store::Device> d;
  // Borrowed from d->AppState, so it is valid only while d keeps that store.
  sqlstore::SQLStore* s = nullptr;
  std::vector<store::AppStateMutationMAC> macs;
  std::vector<store::ContactEntry> contacts;
  std::vector<types::JID> cached;
};
AppStateBenchDb g_as;

void appstate_bench_make_db() {
  std::string tmpl = (fs::temp_directory_path() / "appstate-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl then holds the real
  // directory name.
  if (!mkdtemp(tmpl.data())) std::abort();
  g_as.dir = tmpl;
  auto c = sqlstore::Container::New(*bg(), "sqlite3", sqldb::FileAddress((g_as.dir / "s.db").string()));
  if (!c) std::abort();
  g_as.c = *c;
  g_as.d = g_as.c->NewDevice();
  g_as.d->ID = types::NewADJID("555", 0, 1);
  auto a = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  a->set_details("d");
  a->set_accountsignaturekey(std::string(32, 'a'));
  a->set_accountsignature(std::string(64, 'a'));
  a->set_devicesignature(std::string(64, 'b'));
  g_as.d->Account = a;
  // The Put calls here return an error that tests true on failure, so a true result aborts the
  // run.
  if (g_as.c->PutDevice(*bg(), *g_as.d)) std::abort();
  g_as.s = dynamic_cast<sqlstore::SQLStore*>(g_as.d->AppState.get());
  if (!g_as.s) std::abort();
  store::Hash128 hash{};
  if (g_as.s->PutAppStateVersion(*bg(), "regular", 1, hash)) std::abort();
  for (int i = 0; i < kMACs; ++i) {
    store::Bytes index(32, 0), value(32, 0xaa);
    // The low four bytes carry i, lowest byte first, so no two MACs of a version share an index: i
    // = 300 (0x12c) gives index[0] = 0x2c and index[1] = 0x01.
    for (int b = 0; b < 4; ++b) index[b] = static_cast<uint8_t>(i >> (8 * b));
    g_as.macs.push_back({index, value});
  }
  // These numbers end at 4915100004999 and the cached ones below start at 4916100000000, so the
  // contact writes never touch a cached JID.
  for (int i = 0; i < kContacts; ++i)
    g_as.contacts.push_back({types::NewJID(std::to_string(4915100000000 + i), types::PhoneServer()), "First", "Full"});
  for (int i = 0; i < kCached; ++i) {
    auto u = types::NewJID(std::to_string(4916100000000 + i), types::PhoneServer());
    // Stores the same name that BM_CachedPutPushName writes later, which is what makes those
    // writes unchanged ones.
    if (!g_as.s->PutPushName(*bg(), u, "Name")) std::abort();
    g_as.cached.push_back(u);
  }
}

// Each round writes a fresh version, so the primary key never repeats.
uint64_t g_version = 100;

void BM_MassInsertMACs10000(benchmark::State& state) {
  for (auto _ : state) {
    const uint64_t v = ++g_version;
    if (g_as.s->PutAppStateMutationMACs(*bg(), "regular", v, g_as.macs)) std::abort();
    state.PauseTiming();
    // Emptying the table outside the timed part lets each round insert into an empty table instead
    // of an ever larger one.
    auto r = g_as.c->DB()->Exec(*bg(), "DELETE FROM tobrin_app_state_mutation_macs");
    if (!r) std::abort();
    state.ResumeTiming();
  }
}

void BM_SingleInsertMACs10000(benchmark::State& state) {
  auto& db = g_as.c->DB();
  for (auto _ : state) {
    const int64_t v = static_cast<int64_t>(++g_version);
    Error e = db->Transact(*bg(), [&](const rt::Context& tx) -> Error {
      for (const auto& m : g_as.macs) {
        // The insert runs on tx, the context Transact hands in, so that all rows belong to the one
        // transaction; bg() would not carry it.
        auto r = db->Exec(tx,
                          "INSERT INTO tobrin_app_state_mutation_macs (jid, name, version, index_mac, value_mac) "
                          "VALUES ($1, $2, $3, $4, $5)",
                          {g_as.s->JID, "regular", v, sqldb::Blob(m.IndexMAC), sqldb::Blob(m.ValueMAC)});
        if (!r) return r.error();
      }
      return {};
    });
    if (e) std::abort();
    state.PauseTiming();
    if (!db->Exec(*bg(), "DELETE FROM tobrin_app_state_mutation_macs")) std::abort();
    state.ResumeTiming();
  }
}

// Nothing is deleted between rounds, so after the first round of either contact benchmark the same
// keys are written again with the same names.
void BM_PutAllContactNames5000(benchmark::State& state) {
  for (auto _ : state)
    if (g_as.s->PutAllContactNames(*bg(), g_as.contacts)) std::abort();
}

void BM_SingleUpsertContacts5000(benchmark::State& state) {
  auto& db = g_as.c->DB();
  for (auto _ : state) {
    Error e = db->Transact(*bg(), [&](const rt::Context& tx) -> Error {
      for (const auto& ce : g_as.contacts) {
        // Rows left by earlier rounds make the conflict clause necessary: a plain insert would
        // fail on the repeated (our_jid, their_jid) pair.
        auto r = db->Exec(tx,
                          "INSERT INTO tobrin_contacts (our_jid, their_jid, first_name, full_name) VALUES ($1, $2, $3, $4) "
                          "ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
                          "full_name=excluded.full_name",
                          {g_as.s->JID, ce.JID.String(), ce.FirstName, ce.FullName});
        if (!r) return r.error();
      }
      return {};
    });
    if (e) std::abort();
  }
}

void BM_CachedPutPushName(benchmark::State& state) {
  // One context serves the whole loop, so creating it is not part of a measurement in nanoseconds.
  auto ctx = bg();
  size_t i = 0;
  for (auto _ : state) {
    auto r = g_as.s->PutPushName(*ctx, g_as.cached[i], "Name");
    benchmark::DoNotOptimize(r);
    // Walks the 1,000 cached JIDs in a circle, 0 to 999 and back to 0, without a division in the
    // timed loop.
    if (++i == g_as.cached.size()) i = 0;
  }
}

void BM_MutexMapLookup(benchmark::State& state) {
  std::mutex mu;
  std::unordered_map<types::JID, std::shared_ptr<types::ContactInfo>> map;
  for (const auto& u : g_as.cached) {
    auto info = std::make_shared<types::ContactInfo>();
    info->Found = true;
    info->PushName = "Name";
    map[u] = info;
  }
  const std::string name = "Name";
  size_t i = 0;
  for (auto _ : state) {
    store::NameChange out;
    {
      std::lock_guard lock(mu);
      auto it = map.find(g_as.cached[i]);
      // Each JID is present with an equal name, so the assignment is never reached and the loop
      // times the lock, the lookup and the comparison.
      if (it == map.end() || it->second->PushName != name) out.Changed = true;
    }
    benchmark::DoNotOptimize(out);
    if (++i == g_as.cached.size()) i = 0;
  }
}

// The median that the reporter keeps is an aggregate, which the library computes only for repeated
// runs; without Repetitions the ratios would have no input.
BENCHMARK(BM_MassInsertMACs10000)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_SingleInsertMACs10000)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_PutAllContactNames5000)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_SingleUpsertContacts5000)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_CachedPutPushName)->Unit(benchmark::kNanosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MutexMapLookup)->Unit(benchmark::kNanosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the median real time of each benchmark, in ns.
class AppStateMedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        // The adjusted time comes in the benchmark's own unit, so a median of 12.5 ms is kept as
        // 12,500,000 and one of 80 ns as 80.
        double scale = r.time_unit == benchmark::kMillisecond ? 1e6 : r.time_unit == benchmark::kMicrosecond ? 1e3 : 1;
        // The bare function name leaves out suffixes such as the repetition count, so it matches
        // the names main looks up.
        medians[r.run_name.function_name] = r.GetAdjustedRealTime() * scale;
      }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the pairs run interleaved, so a slow stretch of the disk
  // falls on both sides of a ratio.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  // Placed right after the program name, ahead of the caller's flags, so the same flag given on
  // the command line is parsed later and wins.
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  appstate_bench_make_db();
  AppStateMedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The database is closed before its directory is removed.
  g_as.c->Close();
  fs::remove_all(g_as.dir);

  auto& m = reporter.medians;
  bool ok = true;
  // With at_most false, a is the slow side: 50 ms against 8 ms gives 6.25, which meets a goal of
  // 5. With at_most true the ratio must stay at or below the goal.
  auto ratio = [&](const char* what, const std::string& a, const std::string& b, double goal, bool at_most) {
    if (!m.count(a) || !m.count(b)) return;  // filtered out
    double r = m[a] / m[b];
    bool met = at_most ? r <= goal : r >= goal;
    ok = ok && met;
    std::printf("%s: %.2f (goal %s %.2f)%s\n", what, r, at_most ? "<=" : ">=", goal, met ? "" : "  MISSED");
  };
  ratio("10,000 single MAC inserts / PutAppStateMutationMACs(10,000)", "BM_SingleInsertMACs10000",
        "BM_MassInsertMACs10000", 5.0, false);
  ratio("5,000 single contact upserts / PutAllContactNames(5,000)", "BM_SingleUpsertContacts5000",
        "BM_PutAllContactNames5000", 5.0, false);
  ratio("unchanged cached PutPushName / mutex-guarded map lookup", "BM_CachedPutPushName", "BM_MutexMapLookup", 2.0,
        true);
  // A pair skipped by a filter leaves ok as it was, so a filtered run fails only on a ratio it
  // measured.
  return ok ? 0 : 1;
}
