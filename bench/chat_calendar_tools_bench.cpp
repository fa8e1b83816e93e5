// The chat calendar tools' two lookups, each beside its floor in the same run:
// - a repeated `calendar_create` under one request identity (the marker found
//   through the reference index) at 50,000 outbox rows against the same call
//   at 5,000 rows (goal: within 1.5x: an index, never a scan);
// - `calendar_search` of one plain term over 20,000 retained calendar records
//   against one prepared scan of the same rows applying the same case-folded
//   substring test (goal: within 2x).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>

#include "chat/tools/calendar_tools.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/crypto.hpp"

namespace fs = std::filesystem;
namespace chat = kavio::chat;
using nlohmann::ordered_json;

namespace {

const ordered_json CFG = {{"timezone", "Europe/London"},
                          {"inference", {{"mode", "claude_subscription"}, {"private_text_consent", true}}}};
// Serves both as the quote in the arguments and as the request text passed to `execute`, so the
// quote is exactly the owner's words.
const std::string REQUEST = "lunch tomorrow at 3pm for an hour";

// One seeded database with the arguments for the create call. The two row counts are independent:
// the create benchmark varies the outbox and the search benchmark the calendar.
struct Profile {
  fs::path dir = kavio::store::testing::make_temp_dir("kavio-cal-tools");
  kavio::store::Db con;
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z")};
  ordered_json args = {{"owner_quote", REQUEST},
                       {"summary", "Lunch"},
                       {"start", "2026-03-11T15:00:00Z"},
                       {"end", "2026-03-11T16:00:00Z"}};
  // The selection repeats the start and end from `args`, and both must agree with the request
  // text: the clock stands at 10 March, London is on UTC that week, so "tomorrow at 3pm for an
  // hour" is 11 March, 15:00Z to 16:00Z. Change one of them and the others must follow.
  ordered_json selection = {{"authorized_tools", {"calendar_create"}},
                            {"calendar_action", "calendar.create"},
                            {"calendar_times", {{"start", "2026-03-11T15:00:00Z"}, {"end", "2026-03-11T16:00:00Z"}}}};
  explicit Profile(int outbox_rows, int calendar_rows) {
    con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir));
    // The calendar source is off until the owner grants it.
    con.exec("INSERT OR REPLACE INTO source_permissions(source, collect, derive, proactive) VALUES ('calendar', 1, 1, 0)");
    // The source permission alone is one row; this adds an enabled calendar row for each module
    // found in the database.
    for (const auto& r : con.query("SELECT id FROM advocate_modules"))
      con.exec("INSERT OR REPLACE INTO module_sources(module, source, enabled, changed_at) VALUES (?, 'calendar', 1, ?)",
               {r.get_text("id"), std::string("2026-03-10T12:00:00Z")});
    auto row = con.prepare(
        "INSERT INTO action_outbox(created_at, updated_at, action_type, target, params, status, disposition, source_refs,"
        " proposed_by) VALUES ('2026-03-01T00:00:00Z', '2026-03-01T00:00:00Z', 'calendar.create', '', '{}', 'executed',"
        " 'auto', ?, 'user')");
    auto ref = con.prepare("INSERT INTO action_source_refs(ref, action_id) VALUES (?, ?)");
    for (int i = 0; i < outbox_rows; ++i) {
      // Each filler row has its own marker, hashed from a numbered text, so the reference table
      // grows by one distinct entry per outbox row.
      const std::string marker = "chat_calendar:" + kavio::util::sha256_hex("other-request-" + std::to_string(i));
      // In SQLite a statement that has been stepped must be reset before it can be bound again,
      // hence the reset at the top of each pass.
      row.reset();
      row.bind(1, "[\"" + marker + "\"]");
      row.run();
      ref.reset();
      ref.bind(1, marker);
      // Reads the id of the outbox row just inserted. This has to happen before `ref.run()`, which
      // performs an insert of its own.
      ref.bind(2, con.last_insert_rowid());
      ref.run();
    }
    auto ev = con.prepare("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, 'calendar', 'appointment', ?)");
    for (int i = 0; i < calendar_rows; ++i) {
      ev.reset();
      ev.bind(1, "2026-03-10T09:00:00Z");
      ev.bind(2, "2026-03-10T10:00:00Z");
      // No summary or location contains the search term "zebra", so neither side can find a match
      // in these rows. Record 19,999, for example, is "Meeting number 19999" in "Room 39".
      ev.bind(3, ordered_json{{"summary", "Meeting number " + std::to_string(i)}, {"location", "Room " + std::to_string(i % 40)}}.dump());
      ev.run();
    }
    // Makes the seeded rows durable in one commit before the first tool call runs on the same
    // connection.
    con.commit();
    // The first call proposes; every later one finds it by its marker.
    chat::calendar_tools::execute(con, CFG, clock, "calendar_create", args, "bench-request-1", REQUEST, selection);
  }
  ~Profile() {
    con.close();
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Keeps one Profile per pair of sizes until the program exits. Indexing the map with a new pair
// creates an empty pointer, which is then filled. The library may call a benchmark function
// several times while it settles on an iteration count, and the cache spares it a new seeding each
// time.
Profile& profile(int outbox_rows, int calendar_rows = 0) {
  static std::map<std::pair<int, int>, std::unique_ptr<Profile>> made;
  auto& p = made[{outbox_rows, calendar_rows}];
  if (!p) p = std::make_unique<Profile>(outbox_rows, calendar_rows);
  return *p;
}

// Repeats the constructor's call with the same request identity, arguments and selection, so the
// timed calls look up an existing proposal. Changing the identity in just one place would measure
// a first create instead.
void BM_RepeatedCreate(benchmark::State& state) {
  auto& p = profile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = chat::calendar_tools::execute(p.con, CFG, p.clock, "calendar_create", p.args, "bench-request-1", REQUEST,
                                           p.selection);
    if (!r["data"].is_object()) state.SkipWithError("the repeated create found no receipt");
    benchmark::DoNotOptimize(r);
  }
}
// The two arguments become part of the benchmark names, as in BM_RepeatedCreate/5000, and the
// reporter looks the times up by exactly those names.
BENCHMARK(BM_RepeatedCreate)->Arg(5000)->Arg(50000)->Unit(benchmark::kMicrosecond);

void BM_CalendarSearch20K(benchmark::State& state) {
  auto& p = profile(0, 20000);
  for (auto _ : state) {
    auto r = chat::calendar_tools::execute(p.con, CFG, p.clock, "calendar_search", {{"query", "zebra"}});
    // The term has to miss: "no_matches" shows that no record ended the search with a result,
    // which keeps it comparable with the floor's full pass.
    if (r["status"] != "no_matches") state.SkipWithError("the search matched");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CalendarSearch20K)->Unit(benchmark::kMillisecond);

void BM_PreparedScanFloor20K(benchmark::State& state) {
  auto& p = profile(0, 20000);
  // Prepared once outside the loop, so the floor pays for stepping, reading and folding the rows
  // but not for preparing the statement.
  auto stmt = p.con.prepare("SELECT payload FROM events WHERE source = 'calendar' ORDER BY ts, id");
  for (auto _ : state) {
    stmt.reset();
    int hits = 0;
    while (stmt.step())
      if (kavio::privacy::casefold(stmt.get_text(0)).find("zebra") != std::string::npos) ++hits;
    // Keeps the count alive, so the compiler cannot drop the substring tests as unused work.
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_PreparedScanFloor20K)->Unit(benchmark::kMillisecond);

// Prints each goal's ratio, measured in this run.
class Reporter : public benchmark::ConsoleReporter {
 public:
  // Remembers the time of each successful run under its full name, then lets the console reporter
  // print as usual. Errored runs are left out and later show as not measured. Adjusted times are
  // in the benchmark's own unit, so the two sides of a ratio must be registered with the same
  // unit.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // Called after the last run, when both sides of each ratio have been collected, so the summary
  // follows the table.
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("repeated calendar_create 50,000 / 5,000 outbox rows", "BM_RepeatedCreate/50000", "BM_RepeatedCreate/5000", 1.5);
    ratio("calendar_search / prepared scan over 20,000 records", "BM_CalendarSearch20K", "BM_PreparedScanFloor20K", 2.0);
  }

 private:
  void ratio(const char* what, const std::string& over, const std::string& under, double goal) {
    // A side is absent when it was filtered out on the command line or ended in an error. The
    // counts are tested first, so the lookup after them cannot insert an empty entry, and the last
    // test avoids dividing by zero.
    if (!times_.count(over) || !times_.count(under) || times_[under] <= 0) {
      std::cout << what << ": not measured" << std::endl;
      return;
    }
    // For example, 30 µs at 50,000 rows over 24 µs at 5,000 rows is 1.25x, which meets a goal of
    // 1.5x. A missed goal changes the printed word but not the exit code.
    const double r = times_[over] / times_[under];
    std::cout << what << ": " << r << "x (goal <= " << goal << "x): " << (r <= goal ? "met" : "MISSED") << std::endl;
  }
  std::map<std::string, double> times_;
};

}  // namespace

// Written out in place of BENCHMARK_MAIN because the custom reporter has to be handed to the run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
