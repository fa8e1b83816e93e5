// The owner's notes feed at its page size, through the fake MCP server over
// standard input and output. Goals, each a ratio to a floor measured in the
// same run (medians, the two sides interleaved):
// - a notes_v1 poll of a 256-item page: within 1.5x the same tool call
//   through the MCP client alone plus the same 256 upserts with bare
//   prepared statements in one transaction (BM_NotesPoll);
// - the same page polled again unchanged: within 1.2x the same call plus
//   256 bare seen_at updates in one transaction (BM_UnchangedRepoll).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mcp/connections.hpp"
#include "mcp/feeds.hpp"
#include "mcp/invoke.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

namespace fs = std::filesystem;
namespace feeds = kavio::mcp::feeds;
namespace connections = kavio::mcp::connections;
using kavio::mcp::Json;

namespace {

// Measures a notes poll against the same tool call plus hand-written SQLite writes. Setup scripts
// a fake server with one page of this many items, registers it as a connection and approves its
// search tool; both benchmarks share that one Setup and its database. ratio then alternates the
// two sides, resetting state before each where the benchmark asks for it. The poll writes through
// the benchmark's own store connection, while the floor writes through a second, raw SQLite handle
// on the same file.
constexpr int ITEMS = 256;
constexpr const char* ID = "notes";

// Builds everything in dependency order: scratch directory and environment, script, database,
// registered connection, stored inventory, approval, and last the raw handle. The environment is
// pointed at the scratch directory before the store is opened, so the run doesn't work on the
// user's own home.
struct Setup {
  fs::path dir = fs::temp_directory_path() / ("kavio-feeds-bench-" + std::to_string(::getpid()));
  std::string db;
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-12-10T12:00:00Z")};
  Json page = Json::object();
  // Becomes part of the manifest. Its tool and arguments must stay equal to what bare_call sends,
  // or the two sides would no longer ask for the same thing.
  Json poll = {{"tool", "search"}, {"adapter", "notes_v1"}, {"arguments", {{"query", ""}}},
               {"since_argument", "filter.since"}};
  Setup() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("QUENDO_CONFIG", (dir / "config.yaml").c_str(), 1);
    db = (dir / "quendo.db").string();
    Json results = Json::array();
    for (int i = 0; i < ITEMS; ++i)
      results.push_back(Json{{"id", "note-" + std::to_string(i)},
                             {"title", "Note number " + std::to_string(i)},
                             {"last_edited_time", "2026-12-01T10:00:00Z"},
                             {"url", "https://notes.example/" + std::to_string(i)},
                             {"highlight", "Something worth remembering about item " + std::to_string(i)},
                             {"path", {"Home", "Lists"}}});
    // has_more is false, so the 256 results are the whole answer and there is no second page to
    // ask for.
    page = Json{{"results", results}, {"has_more", false}};
    const Json tool = {{"name", "search"},
                       {"description", "Searches the owner's notes."},
                       {"inputSchema", {{"type", "object"}}},
                       {"annotations", {{"readOnlyHint", true}}}};
    const Json step = {{"result", {{"content", Json::array()}, {"structuredContent", page}, {"isError", false}}}};
    const fs::path script = dir / "script.json";
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before the server is first started with its path.
    std::ofstream(script) << Json{{"tools", {tool}}, {"calls", {{"search", {step}}}}}.dump();
    const Json manifest = {{"transport", "stdio"},
                           {"location", "local"},
                           {"command", KAVIO_PEER_FAKE_MCP},
                           {"args", {"--script", script.string()}},
                           {"poll", poll}};
    auto con = kavio::store::open_db(db);
    connections::register_connection(con, clock, ID, manifest);
    // The inventory run uses the manifest as the store returns it, not the local one it was
    // registered from.
    const Json m = connections::stored_manifest(con, ID);
    // Opens a real session with the fake server to list its tools and stores the answer; the
    // approval of search below comes after that tool is on record.
    connections::store_inventory(
        con, ID,
        kavio::mcp::run(m, [](kavio::mcp::ClientSession& s) { return kavio::mcp::inventory(s); },
                        kavio::platform::keychain::default_keychain_runner()));
    connections::approve_reads(con, clock, ID, Json::array({"search"}));
    // Opened after open_db, so the tables the floor writes to already exist. The 30-second busy
    // timeout makes this handle wait for a lock held by the benchmark's other connection instead
    // of failing at once.
    sqlite3_open(db.c_str(), &bare);
    sqlite3_busy_timeout(bare, 30000);
  }
  ~Setup() {
    // The handle is closed before its file is deleted.
    sqlite3_close(bare);
    fs::remove_all(dir);
  }
  sqlite3* bare = nullptr;   // the floor's own connection, opened once
};

Setup& setup() {
  // Built on the first call and destroyed at exit. Rows left by one benchmark are therefore still
  // there for the next, which is why each of them resets the tables itself.
  static Setup s;
  return s;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  // Sorts its own copy. With 15 samples it takes index 7, the true middle; an even count would
  // give the upper of the two middle values, and an empty list gives 0.
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void reset(kavio::store::Db& con) {
  // Items and cursors go together, so that the next poll starts from nothing and counts all 256
  // items as new; BM_UnchangedRepoll shows that a repeated poll counts none.
  con.exec("DELETE FROM external_items");
  con.exec("DELETE FROM mcp_cursors");
  con.commit();
}

// The floor's rows: the mapped fields computed outside the timing.
struct BareRow {
  std::string id, title, updated_at, url, excerpt, payload;
};

std::vector<BareRow> bare_rows(const Json& page) {
  std::vector<BareRow> out;
  for (const auto& item : page["results"]) {
    const Json m = feeds::map_note(item);
    // Filled by position, so the order here must match BareRow's members. A mapped field that
    // isn't text would throw in the conversion to std::string.
    out.push_back({m["id"], m["title"], m["updated_at"], m["url"], m["excerpt"], feeds::payload(m)});
  }
  return out;
}

// The tool call through the MCP client alone.
Json bare_call(kavio::store::Db& con, const Setup& s) {
  return kavio::mcp::invoke(con, s.clock, ID, Json::object(), "search", Json{{"query", ""}});
}

// One bare prepared statement run once per row in one transaction; each
// row's texts bound at 1.. in order, `now` last.
void bare_write(sqlite3* h, const char* sql, const std::vector<BareRow>& rows, const std::string& now,
                bool all_fields) {
  // Takes the write lock at the start, so any waiting happens here and not at the first row.
  sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, sql, -1, &st, nullptr);
  for (const auto& r : rows) {
    int i = 0;
    // SQLITE_STATIC means SQLite keeps the pointer and makes no copy; the strings belong to `rows`
    // and `now`, which outlive the loop. ++i numbers the parameters: with all fields the id is 1,
    // the payload 6 and `now` 7; without them the id is 1 and `now` 2.
    auto text = [&](const std::string& v) { sqlite3_bind_text(st, ++i, v.c_str(), -1, SQLITE_STATIC); };
    text(r.id);
    if (all_fields)
      for (const std::string* v : {&r.title, &r.updated_at, &r.url, &r.excerpt, &r.payload}) text(*v);
    text(now);
    sqlite3_step(st);
    // Needed before the next row can be bound; the prepared statement itself is kept.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
}

void bare_upserts(sqlite3* db, const std::vector<BareRow>& rows, const std::string& now) {
  bare_write(db,
             "INSERT INTO external_items (source, kind, item_id, title, state, due, updated_at, url, excerpt,"
             " payload, seen_at) VALUES ('mcp_notes', 'notes', ?1, ?2, NULL, NULL, ?3, ?4, ?5, ?6, ?7)"
             " ON CONFLICT(source, item_id) DO UPDATE SET title = excluded.title,"
             " updated_at = excluded.updated_at, url = excluded.url, excerpt = excluded.excerpt,"
             " payload = excluded.payload, seen_at = excluded.seen_at",
             rows, now, true);
}

void bare_touches(sqlite3* db, const std::vector<BareRow>& rows, const std::string& now) {
  // The parameters are numbered, so the id is still bound first although ?2 comes earlier in the
  // text.
  bare_write(db, "UPDATE external_items SET seen_at = ?2 WHERE source = 'mcp_notes' AND item_id = ?1", rows, now,
             false);
}

// Interleaves the poll and its floor, each timed alone after the untimed
// `before`, and reports medians.
template <class Before, class Poll, class Floor>
void ratio(benchmark::State& state, double goal, Before&& before, Poll&& poll, Floor&& floor) {
  std::vector<double> polled, floors;
  for (auto _ : state) {
    // Runs ahead of each side, not once per iteration, so the floor doesn't find the rows the poll
    // has just written.
    before();
    auto t0 = std::chrono::steady_clock::now();
    poll();
    polled.push_back(ms_since(t0));
    before();
    t0 = std::chrono::steady_clock::now();
    floor();
    floors.push_back(ms_since(t0));
  }
  const double p = median(polled), f = median(floors);
  state.counters["poll_ms"] = p;
  state.counters["floor_ms"] = f;
  state.counters["ratio"] = p / f;
  state.counters["goal_ratio"] = goal;
}

void BM_NotesPoll(benchmark::State& state) {
  auto& s = setup();
  auto con = kavio::store::open_db(s.db);
  // The rows are mapped here, ahead of the loop, so the floor is charged for the call and the
  // writes but not for the mapping.
  const auto rows = bare_rows(s.page);
  const std::string now = kavio::util::iso_utc(s.clock.now());
  ratio(
      state, 1.5, [&] { reset(con); },
      [&] {
        // A poll that imported fewer items would look fast, so a short count turns the result into
        // an error.
        if (feeds::poll(con, Json::object(), s.clock) != ITEMS) state.SkipWithError("the page was not imported whole");
      },
      [&] {
        benchmark::DoNotOptimize(bare_call(con, s));
        bare_upserts(s.bare, rows, now);
      });
}
BENCHMARK(BM_NotesPoll)->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_UnchangedRepoll(benchmark::State& state) {
  auto& s = setup();
  auto con = kavio::store::open_db(s.db);
  const auto rows = bare_rows(s.page);
  const std::string now = kavio::util::iso_utc(s.clock.now());
  reset(con);
  // One untimed poll fills the table. Without it the first timed poll would import everything, and
  // the floor's updates would match no rows.
  feeds::poll(con, Json::object(), s.clock);
  ratio(
      state, 1.2, [] {},
      [&] {
        // Here the count must be 0: any other value means the poll treated the same page as
        // changed and did more than touch it.
        if (feeds::poll(con, Json::object(), s.clock) != 0) state.SkipWithError("an unchanged page was counted");
      },
      [&] {
        benchmark::DoNotOptimize(bare_call(con, s));
        bare_touches(s.bare, rows, now);
      });
}
BENCHMARK(BM_UnchangedRepoll)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
