// One sync pass of the companion mailbox helper beside its floor, in the
// same run against the same loopback fake core and the same store file.
// A pass: 3 pairs, each with 100 down envelopes to save (a new revision
// every round) and 100 up envelopes the phone wrote to post and remove.
// The floor makes the same 602 HTTP calls with bare libcurl on one handle
// and the same 300 record writes and 300 deletes with bare prepared
// statements on the store file.
// Goals: ratio_pass_vs_floor <= 2; rss_growth_ratio (resident memory after
// 1,000 small passes, one envelope each way per pair, over after 10) <= 1.10,
// with the process's thread counts and SQLite's own heap at both points
// beside it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "KavioCloudKit/helper.hpp"

namespace fs = std::filesystem;
namespace cloudkit = kavio::cloudkit;
namespace ck = kavio::cloudkit::ck;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

namespace {

// The request count follows from these two: 1 export, 3 × 100 receipts, 3 × 100 inbound posts and
// 1 status call make 602.
constexpr int PAIRS = 3;
// Keep this a multiple of 50. floor_sql steps through it in batches of 50, so 120 would write 150
// records a pair and the floor would do more work than the pass.
constexpr int PER_PAIR = 100;
// setExport names this container for each pair and phone_writes opens the same one, so both
// directions of a pair meet in one database.
const char* const CONTAINER = "iCloud.app.kavio.desktop";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The text is filler of a fixed length. The pass and the floor both carry it, so their payloads
// have the same size.
std::string cipher() { return std::string(600, 'Q'); }

// The core's four routes, answering at once.
struct FakeCore {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string exportBody;
  // Guards exportBody, which the benchmark thread replaces in setExport while a server thread may
  // be reading it in the export handler.
  std::mutex mu;
  FakeCore() {
    server.Get("/api/companion/export", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard l(mu);
      r.set_content(exportBody, "application/json");
    });
    server.Post("/api/companion/inbound", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"state":"done"})", "application/json");
    });
    server.Post("/api/companion/uploaded", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"ok":true})", "application/json");
    });
    server.Post("/api/companion/transport-status", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"ok":true})", "application/json");
    });
    // The fake core answers without waiting for delayed acknowledgements. The
    // server's code is the compiled library's, so a CPPHTTPLIB_TCP_NODELAY
    // defined here would not reach it: without this, every call waited on
    // the client's delayed ACK, the pass and its floor alike.
    server.set_tcp_nodelay(true);
    // Binding comes before the thread starts, so the port the system picked is already known when
    // base() is first called.
    port = server.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server stops, so it needs a thread of its own. The wait
    // below keeps the constructor from returning before the server runs.
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeCore() {
    // Stopping makes listen_after_bind return, and only then can the join finish. The thread uses
    // the server member, so both steps must come before the members are destroyed.
    server.stop();
    thread.join();
  }
  // Builds the next export body. The ids repeat from round to round (d1000 to d1099 in each pair
  // at 100 envelopes), so the revision is what makes an envelope new: round 0 passes 1, round 1
  // passes 2.
  void setExport(int perPair, std::int64_t revision) {
    ordered_json envelopes = ordered_json::array(), pairs = ordered_json::array();
    for (int p = 0; p < PAIRS; ++p) {
      const std::string pair = "pair" + std::to_string(p);
      pairs.push_back({{"id", pair}, {"container", CONTAINER}, {"state", "paired"}});
      // encode returns text, and parsing it back nests each envelope as a JSON object instead of
      // an escaped string.
      for (int i = 0; i < perPair; ++i)
        envelopes.push_back(ordered_json::parse(cloudkit::encode(
            {1, pair, "d" + std::to_string(1000 + i), revision, "down", cipher()})));
    }
    // The arrays are built before the lock is taken; only the final dump and the assignment hold
    // it.
    std::lock_guard l(mu);
    exportBody = ordered_json{{"envelopes", envelopes}, {"pairs", pairs}}.dump();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Plays the phone by writing straight to the backend, one modifyRecords call per pair. The round
// is part of each id, so round 3, item 7 becomes the record up-u3-7 and never repeats an earlier
// name.
void phone_writes(ck::Backend& b, int perPair, int round) {
  for (int p = 0; p < PAIRS; ++p) {
    const std::string pair = "pair" + std::to_string(p);
    auto db = b.privateDatabase(CONTAINER);
    // The zone is saved ahead of the records that name it. This runs every round, so from the
    // second round on the zone already exists.
    db->saveZone("Kavio-" + pair, {});
    std::vector<ck::Record> recs;
    for (int i = 0; i < perPair; ++i) {
      cloudkit::WireEnvelope e{1, pair, "u" + std::to_string(round) + "-" + std::to_string(i), 1, "up", cipher()};
      ck::Record r;
      r.type = cloudkit::RECORD_TYPE;
      r.id = {"Kavio-" + pair, "up-" + e.id};
      // The revision is stored twice, as a field of its own and inside the encoded envelope; both
      // come from the same e and must agree.
      r.fields["revision"] = e.revision;
      r.fields["envelope"] = ck::Bytes{cloudkit::encode(e)};
      recs.push_back(std::move(r));
    }
    db->modifyRecords(recs, {}, ck::SavePolicy::allKeys, false, {});
  }
}

// libcurl takes a return value other than the byte count it passed in as a write error and ends
// the transfer, so the callback claims the full size while keeping nothing.
size_t drop(char*, size_t size, size_t n, void*) { return size * n; }

// The same HTTP calls, bare, on one handle.
void floor_http(CURL* c, const std::string& base) {
  curl_slist* headers = curl_slist_append(nullptr, "Cookie: kavio_session=t");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // A header name with no value removes that header, so no POST can pause for a 100 Continue
  // answer.
  headers = curl_slist_append(headers, "Expect:");
  // Options stay set on the handle between calls, which is what keeps the connection reusable, so
  // each call must set everything that may differ from the one before.
  const auto call = [&](const std::string& path, const std::string* body) {
    const std::string url = base + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, drop);
    if (body) {
      // libcurl keeps this pointer without copying the body, so the string must live until the
      // transfer ends. The bodies below are locals of the enclosing function and do.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    } else {
      // Switches the handle back from POST. Without it, the export call of a second round would
      // repeat the POST of the round before, whose body string is gone.
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_perform(c);
  };
  call("/api/companion/export", nullptr);
  // One receipt and one envelope serve all 300 posts of their kind, since the fake core answers
  // without looking at the body.
  const std::string receipt = R"({"pair_id":"pair0","delivery_id":"d1000","revision":1,"status":"uploaded"})";
  const std::string up = cloudkit::encode({1, "pair0", "u0-0", 1, "up", cipher()});
  for (int i = 0; i < PAIRS * PER_PAIR; ++i) call("/api/companion/uploaded", &receipt);
  for (int i = 0; i < PAIRS * PER_PAIR; ++i) call("/api/companion/inbound", &up);
  const std::string ok = R"({"ok":true})";
  call("/api/companion/transport-status", &ok);
  // Freed after the last transfer, because libcurl holds the list by pointer. The next floor_http
  // sets a new list before it performs anything.
  curl_slist_free_all(headers);
}

// The same record writes and deletes, bare, in batches of 50.
void floor_sql(sqlite3* db, int round) {
  sqlite3_stmt *rec = nullptr, *field = nullptr, *del = nullptr, *delf = nullptr;
  // The container 'floor' keeps these rows apart from the helper's records in the same tables,
  // though the zone names are the same.
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO records(container, zone, name, type, change_tag, seq) "
                         "VALUES('floor', ?, ?, 'KavioEnvelope', ?, ?)", -1, &rec, nullptr);
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO fields(container, zone, record, key, int_value, bytes_value) "
                         "VALUES('floor', ?, ?, ?, ?, ?)", -1, &field, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM records WHERE container = 'floor' AND zone = ? AND name = ?", -1, &del, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM fields WHERE container = 'floor' AND zone = ? AND record = ?", -1, &delf, nullptr);
  // Bound below as SQLITE_STATIC, so SQLite reads it in place; it has to outlive the last step of
  // the field statement.
  const std::string env = cloudkit::encode({1, "pair0", "d1000", 1, "down", cipher()});
  for (int p = 0; p < PAIRS; ++p) {
    const std::string zone = "Kavio-pair" + std::to_string(p);
    // Each batch writes 50 records in one transaction and deletes the same 50 in a second. Three
    // pairs of two batches make 12 commits, and no floor rows are left for the next round.
    for (int at = 0; at < PER_PAIR; at += 50) {
      // IMMEDIATE takes the write lock at once, so any wait for the backend's connection happens
      // here under the busy timeout and not in the middle of a batch.
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      for (int i = at; i < at + 50; ++i) {
        const std::string name = "down-d" + std::to_string(1000 + i);
        sqlite3_bind_text(rec, 1, zone.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(rec, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        // The string is a temporary that dies with this statement, so SQLite must take its own
        // copy. Round 2, item 7 gives 2007, as tag and as sequence number.
        sqlite3_bind_text(rec, 3, std::to_string(round * 1000 + i).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(rec, 4, round * 1000 + i);
        sqlite3_step(rec);
        sqlite3_reset(rec);
        for (const char* key : {"revision", "envelope"}) {
          sqlite3_bind_text(field, 1, zone.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(field, 2, name.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(field, 3, key, -1, SQLITE_STATIC);
          // Bindings survive sqlite3_reset, so the column a key does not use is set to null by
          // hand. Otherwise the envelope row would carry the revision's integer along.
          if (key[0] == 'r') {
            sqlite3_bind_int64(field, 4, round);
            sqlite3_bind_null(field, 5);
          } else {
            sqlite3_bind_null(field, 4);
            sqlite3_bind_blob(field, 5, env.data(), static_cast<int>(env.size()), SQLITE_STATIC);
          }
          sqlite3_step(field);
          sqlite3_reset(field);
        }
      }
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      for (int i = at; i < at + 50; ++i) {
        const std::string name = "down-d" + std::to_string(1000 + i);
        for (sqlite3_stmt* s : {del, delf}) {
          sqlite3_bind_text(s, 1, zone.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(s, 2, name.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_step(s);
          sqlite3_reset(s);
        }
      }
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
  // sqlite3_close refuses a connection that still has open statements, so all four end here.
  for (sqlite3_stmt* s : {rec, field, del, delf}) sqlite3_finalize(s);
}

// The threads of this process: the transport's timers must not pile up.
long thread_count() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

long rss_kb() {
  // The first two numbers are the total and resident sizes in pages. With 4096-byte pages, 2,500
  // resident pages come to 10,000 kB.
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The process id and the name keep concurrent runs and the two benchmarks apart; the removal
// clears what an earlier process with the same id may have left.
fs::path bench_home(const char* name) {
  const auto dir = fs::temp_directory_path() / ("kavio-cloudkit-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The helper gets a bare pointer to err, so the stream must outlive it. Both benchmarks declare
// err before the helper, which is therefore destroyed first.
cloudkit::HelperOptions options(const FakeCore& core, std::shared_ptr<ck::Backend> backend, std::ostream& err) {
  cloudkit::HelperOptions o;
  o.baseURL = core.base();
  o.token = "t";
  o.backend = std::move(backend);
  o.err = &err;
  return o;
}

void BM_PassVsFloor(benchmark::State& state) {
  FakeCore core;
  const auto home = bench_home("pass");
  const auto path = ck::default_store_path(home.string());
  auto backend = ck::FileBackend::open(path);
  std::ostringstream err;
  cloudkit::CloudKitHelper helper(options(core, backend, err));
  sqlite3* db = nullptr;
  // A second connection to the file the backend already has open, hence the 30-second busy
  // timeout.
  sqlite3_open(path.c_str(), &db);
  sqlite3_busy_timeout(db, 30000);
  CURL* c = curl_easy_init();
  double best_pass = 1e300, best_floor = 1e300, best_http = 1e300;
  int round = 0;
  for (auto _ : state) {
    // Two rounds run in the single iteration and the faster of each side counts, so one-time costs
    // of the first round, such as opening connections, need not decide the ratio.
    for (int i = 0; i < 2; ++i, ++round) {
      core.setExport(PER_PAIR, round + 1);
      phone_writes(*backend, PER_PAIR, round);
      // The clock starts only after the export and the phone's records are in place, so preparing
      // the round is not charged to the pass.
      auto t0 = Clock::now();
      helper.pass();
      best_pass = std::min(best_pass, seconds_since(t0));
      if (helper.passFailed()) state.SkipWithError(err.str().c_str());
      t0 = Clock::now();
      floor_http(c, core.base());
      // A split time: t0 keeps running through floor_sql. With 40 ms of HTTP and 20 ms of SQL, the
      // floor is 60 ms.
      const double http = seconds_since(t0);
      floor_sql(db, round);
      best_floor = std::min(best_floor, seconds_since(t0));
      best_http = std::min(best_http, http);
    }
  }
  curl_easy_cleanup(c);
  sqlite3_close(db);
  state.counters["pass_ms"] = best_pass * 1e3;
  state.counters["floor_ms"] = best_floor * 1e3;
  state.counters["floor_http_ms"] = best_http * 1e3;
  state.counters["ratio_pass_vs_floor"] = best_pass / best_floor;   // goal: <= 2
  fs::remove_all(home);
}

void BM_MemoryOverPasses(benchmark::State& state) {
  FakeCore core;
  const auto home = bench_home("memory");
  auto backend = ck::FileBackend::open(ck::default_store_path(home.string()));
  std::ostringstream err;
  cloudkit::CloudKitHelper helper(options(core, backend, err));
  long after10 = 0, after1000 = 0, threads10 = 0, threads1000 = 0;
  sqlite3_int64 sql10 = 0, sql1000 = 0;
  for (auto _ : state) {
    for (int round = 0; round < 1000; ++round) {
      core.setExport(1, round + 1);
      phone_writes(*backend, 1, round);
      helper.pass();
      // Emptied after every pass, so that collected log text does not show up as memory growth.
      err.str("");
      // Rounds count from 0, so 9 is the tenth pass. Taking the baseline here leaves first-use
      // allocations out of the growth.
      if (round == 9) {
        after10 = rss_kb();
        threads10 = thread_count();
        sql10 = sqlite3_memory_used();
      }
    }
    after1000 = rss_kb();
    threads1000 = thread_count();
    // This figure covers every SQLite connection in the process, not just the store's.
    sql1000 = sqlite3_memory_used();
  }
  state.counters["threads_after_10"] = static_cast<double>(threads10);
  state.counters["threads_after_1000"] = static_cast<double>(threads1000);
  // SQLite's own heap (the store's page caches among it), beside the whole.
  state.counters["sqlite_after_10_kb"] = static_cast<double>(sql10) / 1024;
  state.counters["sqlite_after_1000_kb"] = static_cast<double>(sql1000) / 1024;
  state.counters["rss_after_10_kb"] = static_cast<double>(after10);
  state.counters["rss_after_1000_kb"] = static_cast<double>(after1000);
  state.counters["rss_growth_ratio"] = static_cast<double>(after1000) / static_cast<double>(after10);   // goal: <= 1.10
  fs::remove_all(home);
}

}  // namespace

// One iteration each, since the bodies run their own rounds. A second iteration of the memory
// benchmark would retake its baseline in a process that has already grown. Real time is used
// because much of the work happens on other threads.
BENCHMARK(BM_PassVsFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemoryOverPasses)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
