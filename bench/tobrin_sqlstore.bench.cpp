// Start-up cost of the session database, paid by every run of the sender:
// New (open + a no-op upgrade) and GetFirstDevice on an existing file, against
// a bare sqlite3_open_v2 + PRAGMA foreign_keys + one SELECT of the device row
// in the same run. Goals: median <= 10 ms and <= 3x the bare open.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "tobrin/store/sqlstore/container.h"
#include "waAdv/WAAdv.pb.h"

namespace fs = std::filesystem;
using namespace tobrin;

namespace {

// Set by make_file before any benchmark runs, read by both of them, and used by main to find the
// directory to delete.
std::string g_path;

void make_file() {
  std::string tmpl = (fs::temp_directory_path() / "sqlstore-bench-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so the template has to be a writable string.
  if (!mkdtemp(tmpl.data())) std::abort();
  g_path = tmpl + "/session.db";
  auto ctx = rt::Context::background();
  // This first New creates the database, so the timed calls find a file that is already set up.
  auto c = sqlstore::Container::New(*ctx, "sqlite3", sqldb::FileAddress(g_path));
  if (!c) std::abort();
  auto d = (*c)->NewDevice();
  d->ID = types::NewADJID("123", 0, 7);
  auto a = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  a->set_details("details");
  a->set_accountsignaturekey(std::string(32, '\1'));
  a->set_accountsignature(std::string(64, '\2'));
  a->set_devicesignature(std::string(64, '\3'));
  d->Account = a;
  // Both benchmarks depend on this row: one checks the loaded device's ID, the other expects
  // SQLITE_ROW.
  if ((*c)->PutDevice(*ctx, *d)) std::abort();
  (*c)->Close();
}

void BM_ContainerStart(benchmark::State& state) {
  const std::string address = sqldb::FileAddress(g_path);
  auto ctx = rt::Context::background();
  for (auto _ : state) {
    auto c = sqlstore::Container::New(*ctx, "sqlite3", address);
    if (!c) state.SkipWithError(c.error().message().c_str());
    auto d = (*c)->GetFirstDevice(*ctx);
    if (!d || !(*d)->ID) state.SkipWithError("no device");
    benchmark::DoNotOptimize(d);
    (*c)->Close();
  }
}

void BM_BareOpen(benchmark::State& state) {
  const std::string address = "file:" + g_path;
  for (auto _ : state) {
    sqlite3* db = nullptr;
    // The URI flag makes SQLite parse the file: prefix. With no CREATE flag, a missing file is an
    // error instead of a new empty database.
    sqlite3_open_v2(address.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
    // SQLite keeps this setting per connection, so it is part of the cost of every open.
    sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    // sqlite3_open_v2 puts off reading the file. Preparing and stepping a real query brings the
    // schema and row reads into the baseline.
    sqlite3_prepare_v2(db,
                       "SELECT jid, lid, registration_id, noise_key, identity_key, signed_pre_key, "
                       "signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, adv_account_sig, "
                       "adv_account_sig_key, adv_device_sig, platform, business_name, push_name, facebook_uuid, "
                       "lid_migration_ts, companion_meta_nonce FROM tobrin_device",
                       -1, &st, nullptr);
    if (sqlite3_step(st) != SQLITE_ROW) state.SkipWithError("no row");
    // Column 3, counted from zero, is noise_key. Its pointer is valid only until the statement is
    // stepped again or finalized.
    benchmark::DoNotOptimize(sqlite3_column_blob(st, 3));
    // The statement must go first: sqlite3_close refuses to close a connection that still has open
    // statements.
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
}

BENCHMARK(BM_ContainerStart)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareOpen)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

// Keeps the median real time of each benchmark, in nanoseconds.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;
  // Stores aggregates under the bare function name, without the repetition suffix. The factor of
  // 1e3 relies on both benchmarks being registered in microseconds: 250 us is kept as 250,000 ns.
  // The base call still prints the table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians[r.run_name.function_name] = r.GetAdjustedRealTime() * 1e3;  // reported in us
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  make_file();
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fs::remove_all(fs::path(g_path).parent_path());
  // This check must come before the lookups below, because operator[] would insert a zero median
  // for an absent name.
  if (!reporter.medians.count("BM_ContainerStart") || !reporter.medians.count("BM_BareOpen")) return 0;  // filtered
  const double start = reporter.medians["BM_ContainerStart"], bare = reporter.medians["BM_BareOpen"];
  std::printf("container start %.0f us, bare open %.0f us, ratio %.2f (goals: <= 10000 us, <= 3.00)\n", start / 1e3,
              bare / 1e3, start / bare);
  // Medians are in nanoseconds, so 10e6 is 10 ms. A start of 900 us against a bare open of 350 us
  // passes (limit 1,050 us); against 250 us it fails (limit 750 us) and the exit code is 1.
  return start <= 10e6 && start <= 3 * bare ? 0 : 1;
}
