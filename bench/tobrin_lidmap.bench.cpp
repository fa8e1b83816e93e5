// The cached LID map and the decryption transaction, each against its
// baseline in the same run:
//   - a warm GetLIDForPN against a bare lookup in a shared-locked
//     std::unordered_map that builds the same JID (goal <= 2x);
//   - a cold GetManyLIDsForPNs of 1,000 numbers against 1,000 cold single
//     lookups (goal >= 10x faster);
//   - DoDecryptionTxn with one PutSession and one PutBufferedEvent against the
//     same two statements in a bare Transact (goal <= 1.3x).
// The run ends with the ratios; the exit code is 1 when a goal is missed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tobrin/store/sqlstore/container.h"
#include "tobrin/store/sqlstore/sqlstore.h"
#include "waAdv/WAAdv.pb.h"

namespace fs = std::filesystem;
using namespace tobrin;

namespace {

rt::Ctx bg() { return rt::Context::background(); }

constexpr int kNumbers = 1000;

// One database shared by all benchmarks. main fills it through make_db before the first benchmark
// runs, then closes it and removes the directory after the last.
struct Db {
  fs::path dir;
  std::shared_ptr<sqlstore::Container> c;
  std::shared_ptr<store::Device> d;
  std::vector<types::JID> pns;  // every stored number, device 3
};
Db g_db;

void make_db() {
  std::string tmpl = (fs::temp_directory_path() / "lidmap-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
  // buffer.
  if (!mkdtemp(tmpl.data())) std::abort();
  g_db.dir = tmpl;
  auto c = sqlstore::Container::New(*bg(), "sqlite3", sqldb::FileAddress((g_db.dir / "s.db").string()));
  if (!c) std::abort();
  g_db.c = *c;
  g_db.d = g_db.c->NewDevice();
  // BM_BareTransact inserts its rows under this same ID, so both sides of the transaction ratio
  // write for one device.
  g_db.d->ID = types::NewADJID("555", 0, 1);
  auto a = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  a->set_details("d");
  a->set_accountsignaturekey(std::string(32, 'a'));
  a->set_accountsignature(std::string(64, 'a'));
  a->set_devicesignature(std::string(64, 'b'));
  g_db.d->Account = a;
  // An Error tests true on failure, the reverse of the results from New or GetLIDForPN, which test
  // true on success.
  if (g_db.c->PutDevice(*bg(), *g_db.d)) std::abort();
  std::vector<store::LIDMapping> pairs;
  for (int i = 0; i < kNumbers; ++i) {
    auto pn = types::NewJID(std::to_string(4915100000000 + i), types::PhoneServer());
    // The pair takes its copy of pn before Device is set, so the mapping is stored without a
    // device while the lookups ask for device 3. For i = 5, number 4915100000005 maps to LID user
    // 100000000000005.
    pairs.push_back({types::NewJID(std::to_string(100000000000000 + i), types::LinkedIdServer()), pn});
    pn.Device = 3;
    g_db.pns.push_back(pn);
  }
  if (g_db.c->LIDMap->PutManyLIDMappings(*bg(), pairs)) std::abort();
}

void BM_WarmGetLIDForPN(benchmark::State& state) {
  auto& lids = *g_db.c->LIDMap;
  // Looks up each number once before timing, so the loop below finds the map already warm.
  for (const auto& pn : g_db.pns)
    if (!lids.GetLIDForPN(*bg(), pn)) std::abort();
  auto ctx = bg();
  size_t i = 0;
  for (auto _ : state) {
    auto got = lids.GetLIDForPN(*ctx, g_db.pns[i]);
    benchmark::DoNotOptimize(got);
    // Wraps by comparison instead of a modulo, which would add a division to a measurement in
    // nanoseconds.
    if (++i == g_db.pns.size()) i = 0;
  }
}

void BM_SharedMapLookup(benchmark::State& state) {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::string> cache;
  // Holds the same number and LID pairs that make_db stores, so both benchmarks return equal JIDs.
  for (int i = 0; i < kNumbers; ++i) cache[g_db.pns[i].User] = std::to_string(100000000000000 + i);
  size_t i = 0;
  for (auto _ : state) {
    const auto& pn = g_db.pns[i];
    types::JID out;
    {
      // The lock covers the search and the copy of the string, since it->second must not change
      // while it is read. With one thread it is never contended, so only its bare cost is counted.
      std::shared_lock lock(mu);
      auto it = cache.find(pn.User);
      if (it != cache.end()) {
        out.User = it->second;
        out.Device = pn.Device;
        out.Server = types::LinkedIdServer();
      }
    }
    benchmark::DoNotOptimize(out);
    if (++i == g_db.pns.size()) i = 0;
  }
}

void BM_ColdManyLookup1000(benchmark::State& state) {
  for (auto _ : state) {
    // Cold refers to the map object: each iteration builds a new one over the database that stays
    // open. Its construction and its destruction below are both kept out of the timing.
    state.PauseTiming();
    auto lids = std::make_unique<sqlstore::CachedLIDMap>(g_db.c->DB());
    state.ResumeTiming();
    auto got = lids->GetManyLIDsForPNs(*bg(), g_db.pns);
    if (!got || got->size() != g_db.pns.size()) std::abort();
    state.PauseTiming();
    lids.reset();
    state.ResumeTiming();
  }
}

void BM_ColdSingleLookups1000(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto lids = std::make_unique<sqlstore::CachedLIDMap>(g_db.c->DB());
    state.ResumeTiming();
    for (const auto& pn : g_db.pns) {
      auto got = lids->GetLIDForPN(*bg(), pn);
      // A lookup can succeed and still give an empty JID, so both cases are checked; otherwise a
      // missing mapping would pass as a fast result.
      if (!got || got->IsEmpty()) std::abort();
    }
    state.PauseTiming();
    lids.reset();
    state.ResumeTiming();
  }
}

// Spreads n over the first eight bytes, lowest byte first, and leaves the rest zero. For n = 258
// the hash starts 2, 1, 0. Distinct numbers therefore always give distinct hashes.
store::Hash32 bench_hash(uint64_t n) {
  store::Hash32 h{};
  for (int i = 0; i < 8; ++i) h[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  return h;
}

// Shared by both transaction benchmarks and never reset, so no hash repeats across repetitions or
// between the two. Each transaction then adds a new event row instead of meeting an old one.
uint64_t g_next_hash = 1;
const store::Bytes kSession(600, 's');
const store::Bytes kPlaintext(200, 'p');

void BM_DecryptionTxn(benchmark::State& state) {
  auto* eb = g_db.d->EventBuffer.get();
  auto* sessions = g_db.d->Sessions.get();
  for (auto _ : state) {
    const auto h = bench_hash(g_next_hash++);
    // Both writes take tx, not the outer context, which is what places them in this transaction.
    // If PutSession fails, its error is returned and the event is not written.
    Error e = eb->DoDecryptionTxn(*bg(), [&](const rt::Context& tx) -> Error {
      if (Error w = sessions->PutSession(tx, "4455:0", kSession)) return w;
      return eb->PutBufferedEvent(tx, h, kPlaintext, store::Time::Unix(1700000000));
    });
    if (e) std::abort();
  }
}

void BM_BareTransact(benchmark::State& state) {
  auto& db = *g_db.c->DB();
  const std::string jid = g_db.d->ID->String();
  for (auto _ : state) {
    const auto h = bench_hash(g_next_hash++);
    Error e = db.Transact(*bg(), [&](const rt::Context& tx) -> Error {
      // The session row is updated in place after the first run because the address stays the
      // same, while the event table below gains one row per transaction.
      auto r = db.Exec(tx,
                       "INSERT INTO tobrin_sessions (our_jid, their_id, session) VALUES ($1, $2, $3) "
                       "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
                       {jid, "4455:0", sqldb::Blob(kSession)});
      if (!r) return r.error();
      r = db.Exec(tx,
                  "INSERT INTO tobrin_event_buffer (our_jid, ciphertext_hash, plaintext, server_timestamp, "
                  "insert_timestamp) VALUES ($1, $2, $3, $4, $5)",
                  {jid, h, sqldb::Blob(kPlaintext), int64_t{1700000000}, int64_t{1700000000000}});
      return r ? Error{} : r.error();
    });
    if (e) std::abort();
  }
}

// The medians used for the ratios exist only because of Repetitions; a single run produces no
// aggregates.
BENCHMARK(BM_WarmGetLIDForPN)->Unit(benchmark::kNanosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SharedMapLookup)->Unit(benchmark::kNanosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ColdManyLookup1000)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ColdSingleLookups1000)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecryptionTxn)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareTransact)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

// Keeps the median real time of each benchmark, in ns.
class LidmapMedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        // The adjusted time comes in the benchmark's own unit, so it is scaled to nanoseconds: 1.5
        // with kMillisecond becomes 1,500,000. Ratios then hold even between benchmarks with
        // different units.
        double scale = r.time_unit == benchmark::kMillisecond ? 1e6 : r.time_unit == benchmark::kMicrosecond ? 1e3 : 1;
        // function_name carries no repetition suffix, so the keys match the plain names that main
        // looks up.
        medians[r.run_name.function_name] = r.GetAdjustedRealTime() * scale;
      }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the pairs run interleaved, so a slow stretch of the disk
  // (every transaction waits for its sync) falls on both sides of a ratio.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  // Placed right after the program name and before the caller's own arguments, so the same flag
  // given on the command line comes later and wins. The vector stores only a pointer, so
  // interleave must outlive Initialize.
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  make_db();
  LidmapMedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The container is closed before its directory is removed.
  g_db.c->Close();
  fs::remove_all(g_db.dir);

  auto& m = reporter.medians;
  bool ok = true;
  // Divides median a by median b and tests the result in the direction at_most selects. With a
  // goal of 10 and at_most false, 12.5 is met and 8 is missed. A pair with a filtered-out side
  // prints nothing and leaves the exit code alone.
  auto ratio = [&](const char* what, const std::string& a, const std::string& b, double goal, bool at_most) {
    if (!m.count(a) || !m.count(b)) return;  // filtered out
    double r = m[a] / m[b];
    bool met = at_most ? r <= goal : r >= goal;
    ok = ok && met;
    std::printf("%s: %.2f (goal %s %.2f)%s\n", what, r, at_most ? "<=" : ">=", goal, met ? "" : "  MISSED");
  };
  ratio("warm GetLIDForPN / shared-locked map lookup", "BM_WarmGetLIDForPN", "BM_SharedMapLookup", 2.0, true);
  // The slower variant is the numerator here, so the ratio reads as a speedup: 25 ms for single
  // lookups over 2 ms for the batch gives 12.5.
  ratio("1,000 cold single lookups / cold GetManyLIDsForPNs(1,000)", "BM_ColdSingleLookups1000",
        "BM_ColdManyLookup1000", 10.0, false);
  ratio("DoDecryptionTxn / bare Transact of the same statements", "BM_DecryptionTxn", "BM_BareTransact", 1.3, true);
  return ok ? 0 : 1;
}
