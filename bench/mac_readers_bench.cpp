// The Messages reader's costs beside their floors, same run. Goals:
// - collect over an unchanged store (BM_collect_unchanged) within 2x two
//   stat calls, one sys_kv read and one heartbeat touch done bare
//   (BM_unchanged_floor);
// - over a changed 1 GiB store, the private copy (BM_copy_changed) within
//   1.3x `cp` of the same two files (BM_cp_floor), and the read of 20,000
//   rows in pages (BM_read_rows) within 1.5x the same join as one bare
//   prepared statement on the copy (BM_bare_join).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "connectors/mac/imessage.hpp"
#include "connectors/mac/snapshot.hpp"
#include "connectors/messages/spool.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
namespace mac = kavio::connectors::mac;
using kavio::store::Db;

namespace {

constexpr int ROWS = 20000;
constexpr long long STORE_BYTES = 1LL << 30;

// The folder is made on the first call and carries the process id, so two runs at once don't share
// files. main removes it at the end.
const fs::path& bench_dir() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("kavio-mac-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

const kavio::util::SystemClock CLOCK;

// Fills a Messages-like store. Message i goes to handle and chat 1 + i % 50: i = 0 gets 1, i = 49
// gets 50, i = 50 gets 1 again. This needs the 50 handles and chats to have the row ids 1 to 50,
// so the tables must be empty at the start. Adding i to the date makes each message one nanosecond
// younger than the one before.
void make_messages(Db& db, int rows, long long apple_ns) {
  db.execute_script(
      "CREATE TABLE IF NOT EXISTS handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS chat_message_join (chat_id INTEGER, message_id INTEGER, PRIMARY KEY (chat_id, message_id));"
      "CREATE INDEX IF NOT EXISTS chat_message_join_message ON chat_message_join (message_id);"
      "CREATE TABLE IF NOT EXISTS message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT NOT NULL, text TEXT,"
      " attributedBody BLOB, handle_id INTEGER DEFAULT 0, date INTEGER, is_from_me INTEGER DEFAULT 0,"
      " cache_roomnames TEXT, account TEXT, destination_caller_id TEXT, associated_message_type INTEGER DEFAULT 0,"
      " item_type INTEGER DEFAULT 0);");
  db.begin();
  for (int h = 1; h <= 50; ++h) {
    db.exec("INSERT INTO handle (id) VALUES (?)", {"+49151" + std::to_string(10000000 + h)});
    db.exec("INSERT INTO chat (guid) VALUES (?)", {"iMessage;-;+49151" + std::to_string(10000000 + h)});
  }
  auto ins = db.prepare("INSERT INTO message (guid, text, handle_id, date, is_from_me) VALUES (?, ?, ?, ?, 0)");
  auto join = db.prepare("INSERT INTO chat_message_join (chat_id, message_id) VALUES (?, ?)");
  for (int i = 0; i < rows; ++i) {
    ins.reset();
    ins.bind_all({"guid-" + std::to_string(i), "A message of an ordinary length, about as long as most chat lines are.",
                  1 + i % 50, apple_ns + i});
    ins.run();
    join.reset();
    // last_insert_rowid must be read here, after the message insert and before join.run() adds a
    // row of its own.
    join.bind_all({1 + i % 50, db.last_insert_rowid()});
    join.run();
  }
  db.commit();
}

// Whole seconds since APPLE_EPOCH, scaled to nanoseconds. With 700,000,000 seconds that is 7 x
// 10^17, well inside 64 bits.
long long apple_ns_now() {
  return (std::chrono::duration_cast<std::chrono::seconds>(CLOCK.now().time_since_epoch()).count() -
          mac::imessage::APPLE_EPOCH) * 1000000000LL;
}

// A home with a small unchanged store, read once so its stamp is saved.
struct Unchanged {
  fs::path home, store;
  std::string db;
  ordered_json cfg;
  Unchanged() {
    const fs::path d = bench_dir() / "unchanged";
    home = d / "home";
    store = home / mac::imessage::STORE;
    fs::create_directories(store.parent_path());
    {
      // The block closes the store before collect reads it, so no writer is left open on it.
      Db s = Db::open(store.string());
      make_messages(s, 100, apple_ns_now());
    }
    db = (d / "quendo.db").string();
    cfg = {{"messages", {{"spool_dir", (d / "spool").string()}}}};
    Db con = kavio::store::open_db(db);
    // Without this first read, the first timed collect would find no saved stamp and would have to
    // read the messages.
    mac::imessage::collect(con, cfg, CLOCK, home);
  }
};
Unchanged& unchanged() {
  static Unchanged u;
  return u;
}

// The fixture is static, so all repetitions use the same store, and its set-up happens before the
// timed loop starts.
void BM_collect_unchanged(benchmark::State& state) {
  Unchanged& u = unchanged();
  Db con = Db::open(u.db);
  for (auto _ : state) benchmark::DoNotOptimize(mac::imessage::collect(con, u.cfg, CLOCK, u.home));
}
BENCHMARK(BM_collect_unchanged)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_unchanged_floor(benchmark::State& state) {
  Unchanged& u = unchanged();
  Db con = Db::open(u.db);
  const fs::path wal = u.store.string() + "-wal";
  // Has to name the file that collect touches, or the floor would time a different path.
  const fs::path hb = fs::path(u.cfg["messages"]["spool_dir"].get<std::string>()) / "imessage" / ".heartbeat";
  for (auto _ : state) {
    struct stat a {}, b {};
    benchmark::DoNotOptimize(::stat(u.store.c_str(), &a));
    // The log may be absent. The result is ignored, because a failing stat is still the one call
    // to be timed.
    benchmark::DoNotOptimize(::stat(wal.c_str(), &b));
    benchmark::DoNotOptimize(kavio::store::kv_get(con, mac::imessage::STAMP_KEY));
    // O_CREAT makes the file but not its folder. The null times passed to futimens below mean the
    // current time.
    const int fd = ::open(hb.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::futimens(fd, nullptr);
    ::close(fd);
  }
}
BENCHMARK(BM_unchanged_floor)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

// A 1 GiB store whose newest 20,000 messages are still in its write-ahead
// log, held open so the log stays.
struct Large {
  fs::path store;
  Db writer;
  Large() {
    store = bench_dir() / "large" / "chat.db";
    fs::create_directories(store.parent_path());
    {
      Db s = Db::open(store.string());
      s.scalar_text("PRAGMA journal_mode=DELETE");
      s.execute_script("PRAGMA synchronous=OFF; CREATE TABLE padding (b BLOB);");
      s.begin();
      // STORE_BYTES >> 20 is 1024 rows; at 1,048,000 bytes each they hold 1,073,152,000 bytes,
      // just under 1 GiB before SQLite's own overhead.
      for (long long n = 0; n < STORE_BYTES >> 20; ++n) s.exec("INSERT INTO padding VALUES (zeroblob(1048000))");
      s.commit();
    }
    writer = Db::open(store.string());
    // Stops automatic checkpoints, which would move the new messages from the log into the main
    // file. Closing the last connection would do so too, so `writer` stays a member.
    writer.execute_script("PRAGMA wal_autocheckpoint=0;");
    make_messages(writer, ROWS, apple_ns_now());
  }
};
Large& large() {
  static Large l;
  return l;
}

void BM_copy_changed(benchmark::State& state) {
  Large& l = large();
  for (auto _ : state) {
    auto copy = mac::snapshot::opened_copy(l.store);
    benchmark::DoNotOptimize(copy->db().is_open());
    // Destroying the copy is kept out of the timing, since cp's floor doesn't time its clean-up
    // either.
    state.PauseTiming();
    copy.reset();
    state.ResumeTiming();
  }
  // Counts the main file without the log. BM_cp_floor uses the same sum, so the two rates compare.
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(fs::file_size(l.store)));
}
BENCHMARK(BM_copy_changed)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_cp_floor(benchmark::State& state) {
  Large& l = large();
  const fs::path to = bench_dir() / "cp";
  for (auto _ : state) {
    state.PauseTiming();
    // The target is emptied outside the timing, so cp creates new files each time and never
    // overwrites old ones.
    fs::remove_all(to);
    fs::create_directories(to);
    state.ResumeTiming();
    auto r = kavio::util::run_process({"cp", l.store.string(), l.store.string() + "-wal", to.string()});
    benchmark::DoNotOptimize(r.exit_code);
  }
  fs::remove_all(to);
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(fs::file_size(l.store)));
}
BENCHMARK(BM_cp_floor)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

// One copy of the large store, shared by BM_read_rows and BM_bare_join so that both read the same
// file.
struct OpenCopy {
  std::unique_ptr<mac::snapshot::Copy> copy = mac::snapshot::opened_copy(large().store);
};
OpenCopy& open_copy() {
  static OpenCopy c;
  return c;
}

// Pages by row id: each call asks for rows after the last id seen. If a page held 500 rows, the
// 20,000 would take 40 calls.
void BM_read_rows(benchmark::State& state) {
  Db& db = open_copy().copy->db();
  for (auto _ : state) {
    std::int64_t after = 0;
    long long read = 0;
    while (read < ROWS) {
      const auto rows = mac::imessage::read_rows(db, after, std::nullopt, mac::imessage::PAGE_ROWS);
      // Ends the loop should the store hold fewer than ROWS rows; it also keeps rows.back() from
      // being called on an empty page.
      if (rows.empty()) break;
      read += static_cast<long long>(rows.size());
      after = rows.back().get_int("rowid");
    }
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(BM_read_rows)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

// The same join, every row at once, each value read.
void BM_bare_join(benchmark::State& state) {
  Db& db = open_copy().copy->db();
  for (auto _ : state) {
    // Prepared inside the loop, so the floor includes the cost of preparing once per pass. The
    // subquery takes the lowest chat id, so a message in several chats still gives one row.
    auto st = db.prepare(
        "SELECT m.ROWID AS rowid, m.guid AS guid, m.text AS text, m.attributedBody AS attributedBody, m.date AS date,"
        " m.is_from_me AS is_from_me, m.cache_roomnames AS cache_roomnames, h.id AS handle, c.guid AS chat_guid,"
        " m.account AS account, m.destination_caller_id AS destination_caller_id,"
        " m.associated_message_type AS associated_message_type, m.item_type AS item_type FROM message m"
        " LEFT JOIN handle h ON h.ROWID = m.handle_id LEFT JOIN chat c ON c.ROWID = (SELECT j.chat_id FROM"
        " chat_message_join j WHERE j.message_id = m.ROWID ORDER BY j.chat_id LIMIT 1) WHERE m.ROWID > ?1"
        " ORDER BY m.ROWID LIMIT ?2");
    // Row ids start at 1, so "greater than 0" takes in the first message.
    st.bind(1, 0).bind(2, ROWS);
    long long read = 0;
    while (st.step()) {
      // 13 is the number of columns selected above and has to change with them.
      for (int i = 0; i < 13; ++i) benchmark::DoNotOptimize(st.value(i));
      ++read;
    }
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(BM_bare_join)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

// Written out in place of BENCHMARK_MAIN because the files must be removed after the last
// benchmark.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The copy is released before the folder goes; left to the static's destructor, that would
  // happen only after main returns.
  open_copy().copy.reset();
  std::error_code ec;
  // With an error code remove_all doesn't throw, so a failed clean-up leaves the exit status at 0.
  fs::remove_all(bench_dir(), ec);
  return 0;
}
