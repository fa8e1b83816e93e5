// The bridge's spool writer beside the bare system calls it cannot avoid, in
// the same run on the same folder.
// Goals: ratio_record_vs_bare <= 1.3 (one record: create, write, fsync,
// close, rename, folder fsync and the heartbeat's futimens), and
// ratio_history_vs_bare <= 2 (a 10,000-message history blob: its records
// parsed, encoded and written beside 10,000 bare create, write, close and
// rename plus one syncfs and one folder fsync).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "ops/tarvel/bridge.hpp"
#include "tobrin/store/memstore/memstore.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Measures the spool writer against plain system calls, once for single records and once for a
// whole history blob. Each benchmark alternates the two sides in one folder, keeps the fastest
// time of each, and reports the ratio of those minima as a counter; a ratio over its goal does not
// fail the run. The folder is emptied outside the timed spans, so cleanup is charged to neither
// side.
constexpr int HISTORY_MESSAGES = 10000;

// Deletes whatever an earlier run left under this name, so every benchmark starts with an empty
// folder.
fs::path bench_dir(const std::string& name) {
  fs::path p = fs::path(KAVIO_BUILD_DIR) / "bench" / "tarvel-spool" / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// The heartbeat file is spared so that later rounds open an existing file instead of creating it
// again.
void empty_folder(const fs::path& p) {
  for (const auto& e : fs::directory_iterator(p))
    if (e.path().filename() != ".heartbeat") fs::remove(e.path());
}

// The number goes into both the id and the body, so records with different n are distinct while
// their sizes differ by only a few digits.
tarvel::spoolRecord record(int n) {
  tarvel::spoolRecord r;
  r.SourceRecordID = "3EB0" + std::to_string(n);
  r.ChatID = "15550001111@" + tobrin::types::PhoneServer();
  r.ConversationKind = "direct";
  r.SenderRaw = "15550001111";
  r.SenderName = "Someone";
  r.TS = "2026-03-01T08:15:00Z";
  r.Body = "a message of some ordinary length, number " + std::to_string(n);
  return r;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The floor of one record: the same calls, nothing else.
void bare_record(const fs::path& dir, const std::string& line, int n) {
  const std::string part = (dir / ("bare-" + std::to_string(n) + ".part")).string();
  // Drops the five characters of ".part": bare-7.part becomes bare-7.ndjson.
  const std::string done = part.substr(0, part.size() - 5) + ".ndjson";
  // O_EXCL makes the open fail if the name exists, so n must not repeat while an unrenamed file of
  // that number remains.
  int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // This check also catches a failed open, since writing to descriptor -1 returns -1.
  if (::write(fd, line.data(), line.size()) < 0) std::abort();
  ::fsync(fd);
  ::close(fd);
  ::rename(part.c_str(), done.c_str());
  // Syncing the file does not cover its directory entry; the folder needs its own fsync for the
  // rename to be durable.
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(d);
  ::close(d);
  // A null times argument to futimens sets both timestamps to the current time.
  int hb = ::open((dir / ".heartbeat").c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  ::futimens(hb, nullptr);
  ::close(hb);
}

void BM_RecordVsBare(benchmark::State& state) {
  const fs::path dir = bench_dir("record");
  // Encoded once ahead of the loop, so the floor pays for no encoding, while the writeSpool span
  // also includes building record(n).
  const std::string line = tarvel::encodeRecord(record(0));
  // The start value is larger than any real duration, so the first sample replaces it. The minimum
  // is kept because outside disturbance can only add time.
  double best_ours = 1e300, best_bare = 1e300;
  int n = 0;
  for (auto _ : state) {
    for (int round = 0; round < 200; ++round, ++n) {
      auto t0 = Clock::now();
      bare_record(dir, line, n);
      best_bare = std::min(best_bare, seconds_since(t0));
      t0 = Clock::now();
      // A truthy result from writeSpool means failure.
      if (tarvel::writeSpool(dir.string(), record(n))) state.SkipWithError("writeSpool failed");
      best_ours = std::min(best_ours, seconds_since(t0));
      // Runs after rounds 49, 99, 149 and 199, so the folder never holds more than 50 rounds of
      // files.
      if (round % 50 == 49) empty_folder(dir);
    }
  }
  state.counters["bare_us"] = best_bare * 1e6;
  state.counters["record_us"] = best_ours * 1e6;
  state.counters["ratio_record_vs_bare"] = best_ours / best_bare;  // goal: <= 1.3
  fs::remove_all(dir);
}

std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync> history_blob() {
  auto hs = std::make_shared<WAWebProtobufsHistorySync::HistorySync>();
  hs->set_synctype(3);
  for (int c = 0; c < 100; ++c) {
    auto* conv = hs->add_conversations();
    const std::string chat = std::to_string(15550000000 + c) + "@" + tobrin::types::PhoneServer();
    conv->set_id(chat);
    // 100 chats of 100 messages give the 10,000 expected by the check on counts.imported.
    // HISTORY_MESSAGES must stay a multiple of 100, or the division drops the remainder.
    for (int m = 0; m < HISTORY_MESSAGES / 100; ++m) {
      auto* info = conv->add_messages()->mutable_message();
      info->mutable_key()->set_remotejid(chat);
      info->mutable_key()->set_fromme(m % 4 == 0);
      // Ids stay unique because m is below 1000: chat 2, message 5 gives 3EB02005.
      info->mutable_key()->set_id("3EB0" + std::to_string(c * 1000 + m));
      info->set_messagetimestamp(1700000000 + m);
      info->set_pushname("Someone");
      info->mutable_message()->set_conversation("a stored message of some ordinary length, number " + std::to_string(m));
    }
  }
  return hs;
}

void bare_history(const fs::path& dir, const std::string& line) {
  for (int n = 0; n < HISTORY_MESSAGES; ++n) {
    const std::string part = (dir / ("bare-" + std::to_string(n) + ".part")).string();
    int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (::write(fd, line.data(), line.size()) < 0) std::abort();
    ::close(fd);
    ::rename(part.c_str(), (part.substr(0, part.size() - 5) + ".ndjson").c_str());
  }
  // One syncfs flushes the file system holding the folder, in place of an fsync for each of the
  // 10,000 files.
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::syncfs(d);
  ::fsync(d);
  ::close(d);
}

void BM_HistoryVsBare(benchmark::State& state) {
  const fs::path dir = bench_dir("history");
  auto device = tobrin::store::memstore::NewDevice(1);
  device->ID = tobrin::types::NewADJID("15550009999", 0, 7);
  auto client = tobrin::NewClient(device);
  const auto blob = history_blob();
  const std::string line = tarvel::encodeRecord(record(0));
  double best_ours = 1e300, best_bare = 1e300;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      auto t0 = Clock::now();
      bare_history(dir, line);
      best_bare = std::min(best_bare, seconds_since(t0));
      // Each side starts from an empty folder, so neither pays for entries the other left.
      empty_folder(dir);
      t0 = Clock::now();
      auto counts = tarvel::spoolHistory(*client, dir.string(), blob);
      best_ours = std::min(best_ours, seconds_since(t0));
      // A shortfall would make the writer look faster than it is, so it is reported as an error.
      if (counts.imported != HISTORY_MESSAGES) state.SkipWithError("a history record was not written");
      empty_folder(dir);
    }
  }
  state.counters["bare_ms"] = best_bare * 1e3;
  state.counters["history_ms"] = best_ours * 1e3;
  state.counters["ratio_history_vs_bare"] = best_ours / best_bare;  // goal: <= 2
  fs::remove_all(dir);
}

}  // namespace

// One iteration is enough because the function repeats its rounds itself. The time the library
// prints covers both sides and the cleanup; the counters hold the comparison.
BENCHMARK(BM_RecordVsBare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HistoryVsBare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
