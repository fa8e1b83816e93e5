// The WhatsApp reader's supervision tick and the sender's health check,
// each beside the bare work it cannot avoid: goals are a tick with a running
// eligible child within 3x a read-only open plus the same eligibility
// queries, and ready_account within 3x an lstat and read of the health file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "connectors/whatsapp/programs.hpp"
#include "connectors/whatsapp/reader.hpp"
#include "connectors/whatsapp/sender.hpp"
#include "modules/scope.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

namespace {

namespace fs = std::filesystem;
namespace wa = kavio::connectors::whatsapp;
using nlohmann::ordered_json;

// Measures two operations and, as separate benchmarks, the bare reads each is held against; no
// ratio is computed here, so the printed times are compared by hand. Profile builds a throwaway
// directory with a database, a settings object and a session store holding one paired device, and
// SenderProfile adds what the sender's check needs. Each benchmark function makes its own profile
// outside the timed loop, and the directory is deleted when the profile goes out of scope.
struct Profile {
  fs::path dir;
  std::string db, cfg_path, store;
  ordered_json cfg;
  Profile() {
    dir = kavio::store::testing::make_temp_dir("kavio-wa-bench");
    db = kavio::store::testing::fresh_db_copy(dir);
    cfg_path = (dir / "config.yaml").string();
    store = (dir / "wa-session" / "session.db").string();
    fs::create_directories(dir / "wa-session");
    auto s = kavio::store::Db::open(store);
    s.exec("CREATE TABLE tobrin_device (jid TEXT PRIMARY KEY, registration_id BIGINT NOT NULL)");
    s.exec("INSERT INTO tobrin_device VALUES ('15550001111.0:1@x', 1)");
    s.commit();
    cfg = kavio::config::DEFAULTS();
    cfg["messages"]["whatsapp"]["enabled"] = true;
  }
  ~Profile() { fs::remove_all(dir); }
};

void BM_ReaderTickWithRunningChild(benchmark::State& state) {
  // Declared before the reader, so it is destroyed after it: the directory outlives the reader
  // that uses it.
  Profile p;
  wa::reader::Reader::Params params;
  auto cfg = std::make_shared<const ordered_json>(p.cfg);
  // Hands out the same shared settings object each time, so a tick pays for no copy of the JSON.
  params.cfg = [cfg] { return cfg; };
  params.db_path = p.db;
  params.cfg_path = p.cfg_path;
  params.bridge = "/bin/sleep";
  // Ignores the command it is given and starts a sleep of an hour, long enough for the child to be
  // still running throughout the loop.
  params.starter = [](const std::vector<std::string>&, int* error) {
    return wa::Child::start({"/bin/sleep", "3600"}, {}, {}, error);
  };
  wa::reader::Reader reader(std::move(params));
  // The first tick starts the child; doing it here keeps the start out of the timed ticks.
  reader.tick();
  if (!reader.child_pid()) state.SkipWithError("the child did not start");
  for (auto _ : state) reader.tick();
}
BENCHMARK(BM_ReaderTickWithRunningChild);

void BM_BareEligibilityReads(benchmark::State& state) {
  Profile p;
  for (auto _ : state) {
    kavio::store::OpenFlags flags;
    flags.create = false;
    flags.read_only = true;
    // Opened anew in each iteration, because the open is part of the floor and not set-up.
    auto con = kavio::store::Db::open(p.db, flags);
    benchmark::DoNotOptimize(con.scalar_int("SELECT collect FROM source_permissions WHERE source = ?", {std::string("whatsapp")}));
    benchmark::DoNotOptimize(kavio::modules::scope::readable_without_writing(con, "whatsapp"));
    sqlite3* db = nullptr;
    sqlite3_open_v2(p.store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM tobrin_device WHERE jid IS NOT NULL", -1, &st, nullptr);
    sqlite3_step(st);
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    // The statement is finalised before the close, so the connection is really released in each
    // round.
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
  }
}
BENCHMARK(BM_BareEligibilityReads);

struct SenderProfile : Profile {
  // The base class is built first, so `db` and `cfg_path` are already filled when `where` copies
  // them.
  kavio::util::FixedClock clock{kavio::util::parse_iso_utc("2026-12-15T09:00:00Z").value()};
  wa::sender::Profile where{db, cfg_path};
  std::string health;
  SenderProfile() {
    cfg["actions"]["whatsapp_sender"] = {{"enabled", true}, {"account_id", "15550001111@x"}};
    fs::create_directories(dir / "pellis");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // health record is written.
    std::ofstream(dir / "pellis" / "session.db") << "paired\n";
    // The account id matches the one in the settings above. The record is written and later
    // checked against the same fixed clock, so it does not age however long the loop runs.
    wa::sender::cache_health(cfg, {{"state", "ready"}, {"account_id", "15550001111@x"}}, &clock, where);
    health = (dir / "pellis" / "health.json").string();
  }
};

void BM_ReadyAccount(benchmark::State& state) {
  SenderProfile p;
  // Checked once before timing, so the loop does not measure an early refusal.
  if (!wa::sender::ready_account(p.cfg, &p.clock, p.where)) state.SkipWithError("not ready");
  for (auto _ : state) benchmark::DoNotOptimize(wa::sender::ready_account(p.cfg, &p.clock, p.where));
}
BENCHMARK(BM_ReadyAccount);

void BM_BareHealthRead(benchmark::State& state) {
  SenderProfile p;
  char buf[2049];
  for (auto _ : state) {
    struct stat st{};
    // lstat describes the path itself and does not follow a symbolic link.
    benchmark::DoNotOptimize(::lstat(p.health.c_str(), &st));
    std::ifstream in(p.health, std::ios::binary);
    // A file shorter than the buffer ends the read early, and gcount() still gives the number of
    // bytes that arrived.
    in.read(buf, sizeof buf);
    benchmark::DoNotOptimize(in.gcount());
  }
}
BENCHMARK(BM_BareHealthRead);

}  // namespace

BENCHMARK_MAIN();
