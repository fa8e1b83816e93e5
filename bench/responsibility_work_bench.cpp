// The durable case lanes at volume. Goals, each a ratio to a floor measured
// in the same run:
// - run_one's candidate read and reserved_sources over 10,000 cases and
//   20,000 work items: within 3x the bare indexed select of the same
//   candidate rows;
// - basis of a goal with 100 relevant nodes among 30,000: within 3x the bare
//   two-hop recursive query over the same rows plus a SHA-256 of each
//   reached row's JSON text.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "preparation/documents.hpp"
#include "responsibility/goal_work.hpp"
#include "responsibility/responsibility_work.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Two items for each case give exactly 20,000, so changing one number calls for a look at the
// other.
constexpr int CASES = 10000, ITEMS = 20000;
// The count includes the goal, so the relevant nodes are id 1 and the 99 claims with ids 2 to 100.
constexpr int NODES = 30000, RELEVANT = 100;   // the goal's node among them
const char* const T = "2026-06-01T10:00:00Z";

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Works on a copy. For the 20 samples taken here it returns the eleventh in order, the upper of
// the two middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Owns a temporary directory with a fresh database in it; dir must stay above db, whose
// initialiser uses it. The benchmarks declare their connections after the profile, so those are
// destroyed before the directory is removed.
struct Profile {
  fs::path dir = kavio::store::testing::make_temp_dir("kavio-rw-bench");
  std::string db = kavio::store::testing::fresh_db_copy(dir);
  ~Profile() { fs::remove_all(dir); }
};

// A plain connection of its own, opened once: the floors' statements run on it.
struct Bare {
  sqlite3* db = nullptr;
  // Opened read-only, so a floor statement cannot change the data that the measured side reads.
  explicit Bare(const std::string& path) { sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr); }
  ~Bare() { sqlite3_close(db); }
};

// One statement prepared, stepped to the end in a read transaction, every
// column read: the floor.
std::size_t bare_rows(sqlite3* db, const char* sql, bool hash = false) {
  // The explicit transaction holds one snapshot for the whole statement. It ends in a rollback, as
  // nothing was written.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  std::size_t n = 0, bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const int cols = sqlite3_column_count(st);
    if (hash) {
      // The row as a JSON object of its columns, then its digest.
      Json row = Json::object();
      for (int i = 0; i < cols; ++i) {
        const char* name = sqlite3_column_name(st, i);
        // SQLite types each value and not the column, so the type is asked for again on every row.
        // Integers, floats and nulls keep their JSON form; text takes the default branch.
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER: row[name] = sqlite3_column_int64(st, i); break;
          case SQLITE_FLOAT: row[name] = sqlite3_column_double(st, i); break;
          case SQLITE_NULL: row[name] = nullptr; break;
          default: row[name] = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        }
      }
      // Adding up the digest's length makes its result count for something, so the hashing stays
      // part of the measured work.
      bytes += kavio::util::sha256_hex(row.dump()).size();
    } else {
      // Asking for the length in bytes makes SQLite convert numbers to text, so the columns are
      // really read and not just stepped over.
      for (int i = 0; i < cols; ++i) bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, i));
    }
    ++n;
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  benchmark::DoNotOptimize(bytes);
  return n;
}

// 10,000 task nodes, each with its change row and one case: 200 admitted
// documents pending, 100 waiting for the owner with a live document item,
// 100 evidence waits that are due, the rest done; 20,000 work items, the
// rest of them finished.
void fill_cases(kavio::store::Db& con) {
  // One transaction covers the whole fill; a commit for each row would make the setup far slower.
  con.begin();
  auto node = con.prepare("INSERT INTO graph_nodes (id, type, node_key, label, created_at, updated_at)"
                          " VALUES (?, 'task', ?, ?, ?, ?)");
  auto change = con.prepare("INSERT INTO graph_changes (node_id, at, reason, considered_at) VALUES (?, ?, 'node_new', ?)");
  // The source_revision is read back from the node's graph_changes row, so the change has to be
  // inserted before the case. The numbered parameters let ?4 serve both as the source node and in
  // that subquery.
  auto rcase = con.prepare(
      "INSERT INTO responsibilities (id, created_at, updated_at, source_node_id, source_changed_at, source_revision,"
      " source_reason, judgment, operation, operation_payload, state, next_wakeup, evidence)"
      " VALUES (?1, ?2, ?3, ?4, ?5, (SELECT revision FROM graph_changes WHERE node_id = ?4), 'node_new', 'act', ?6, ?7,"
      " ?8, ?9, '[]')");
  auto item = con.prepare("INSERT INTO work_items (work_key, kind, source_ref, source_version, ready_at, created_at,"
                          " state, resource_key) VALUES (?, ?, ?, 'v', ?, ?, ?, ?)");
  int items = 0;
  for (int i = 1; i <= CASES; ++i) {
    node.reset();
    node.bind(1, i).bind(2, "task:" + std::to_string(i)).bind(3, "Task " + std::to_string(i)).bind(4, T).bind(5, T);
    node.run();
    change.reset();
    change.bind(1, i).bind(2, T).bind(3, T);
    change.run();
    // Every run of 100 cases has the same mix: 0 and 1 are pending documents, 2 waits for
    // evidence, 3 is a document waiting for the owner, and the other 96 are done. Over 10,000
    // cases that makes 200, 100, 100 and 9,600. The benchmark checks for totals that follow from
    // this split.
    const int k = i % 100;
    const bool document = k < 2 || k == 3;
    const char* state = k < 2 ? "pending" : k == 2 ? "waiting_evidence" : k == 3 ? "waiting_owner" : "done";
    rcase.reset();
    rcase.bind(1, i).bind(2, T).bind(3, T).bind(4, i).bind(5, T).bind(6, document ? "prepare" : "investigate");
    rcase.bind(7, document ? "{\"deliverable\": true, \"prepared\": \"Write it\"}" : "{}").bind(8, state);
    // Nine o'clock is three hours before the benchmark's clock, which makes the evidence wait due.
    // The other cases have no wakeup time.
    if (k == 2) rcase.bind(9, "2026-06-01T09:00:00Z");
    else rcase.bind(9, nullptr);
    rcase.run();
    const std::string ref = "responsibility:" + std::to_string(i);
    // The second test caps the total at ITEMS; with two items for each of the 10,000 cases the cap
    // is met just as the last case ends.
    for (int j = 0; j < 2 && items < ITEMS; ++j, ++items) {
      // Only the first item of a case waiting for the owner is still open, stored as blocked. That
      // leaves 100 open items among 19,900 finished ones.
      const bool live = k == 3 && j == 0;
      item.reset();
      // Case and position together make the key unique: case 3 gets prepare:3:0 and prepare:3:1.
      item.bind(1, "prepare:" + std::to_string(i) + ":" + std::to_string(j))
          .bind(2, j == 0 ? kavio::responsibility_work::PREPARE : "scheduled_job")
          .bind(3, ref)
          .bind(4, T)
          .bind(5, T)
          .bind(6, live ? "blocked" : "done")
          .bind(7, ref);
      item.run();
    }
  }
  con.commit();
}

void BM_CandidatesAndReservedSources(benchmark::State& state) {
  // The hooks are installed before the first call into the lane, so the measured calls run with
  // the preparation module's behaviour in place.
  kavio::responsibility_work::set_hooks(kavio::preparation::responsibility_work_hooks());
  Profile p;
  auto con = kavio::store::Db::open(p.db);
  fill_cases(con);
  const kavio::util::FixedClock clock(*kavio::util::parse_iso_utc("2026-06-01T12:00:00Z"));
  // A second connection sees only committed rows; fill_cases has committed by the time this one is
  // used.
  const Bare plain(p.db);
  std::vector<double> lane_ms, read_ms, bare_ms;
  std::size_t found = 0, reserved = 0, bare = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    found = kavio::responsibility_work::candidates(con, clock).size();
    // Both readings start from the same t0: this one covers the candidate read alone, the next one
    // that read plus reserved_sources. The ratio uses the longer of the two.
    read_ms.push_back(ms_since(t0));
    reserved = kavio::responsibility_work::reserved_sources(con, clock).size();
    lane_ms.push_back(ms_since(t0));
    t0 = std::chrono::steady_clock::now();
    // Selects the four states that are not done, which the fill gives to 400 cases.
    bare = bare_rows(plain.db,
                     "SELECT * FROM responsibilities WHERE state IN ('pending', 'working', 'waiting_owner',"
                     " 'waiting_evidence') ORDER BY id");
    bare_ms.push_back(ms_since(t0));
  }
  state.counters["candidates"] = static_cast<double>(found);
  state.counters["reserved"] = static_cast<double>(reserved);
  state.counters["bare_rows"] = static_cast<double>(bare);
  // The 400 are the 200 pending cases and the two groups of 100 that wait. The 300 equals the
  // number of document cases, 200 pending and 100 waiting for the owner. Changing the mix in
  // fill_cases means changing these numbers too.
  if (found != bare || found != 400 || reserved != 300) state.SkipWithError("unexpected candidate rows");
  const double l = median(lane_ms), b = median(bare_ms);
  state.counters["lane_ms"] = l;
  state.counters["candidate_read_ms"] = median(read_ms);
  state.counters["bare_ms"] = b;
  state.counters["ratio"] = l / b;
  state.counters["goal_ratio"] = 3.0;
}
BENCHMARK(BM_CandidatesAndReservedSources)->Unit(benchmark::kMillisecond)->Iterations(20);

// A goal node with 99 confirmed claims one hop away and 29,900 other nodes
// in chains of their own that never reach it.
void fill_goal(kavio::store::Db& con) {
  con.begin();
  // The goal has to exist before the claims, as the edges point to node 1. Its node id and the id
  // inside _model are both 1, the id that the benchmark asks goal() for.
  con.exec("INSERT INTO graph_nodes (id, type, node_key, label, props, user_confirmed, created_at, updated_at)"
           " VALUES (1, 'goal', 'goal:1', 'Run a half marathon', ?, 1, ?, ?)",
           {Json{{"_model",
                  {{"collection", "goals"}, {"id", 1}, {"title", "Run a half marathon"}, {"status", "active"},
                   {"user_confirmed", 1}}}}
                .dump(),
            T, T});
  auto node = con.prepare("INSERT INTO graph_nodes (id, type, node_key, label, props, user_confirmed, created_at,"
                          " updated_at) VALUES (?, 'claim', ?, ?, ?, 1, ?, ?)");
  auto edge = con.prepare("INSERT INTO graph_edges (src_id, dst_id, type, created_at, updated_at)"
                          " VALUES (?, ?, 'related_to', ?, ?)");
  // Starts at 2 because the goal is node 1. Node 101 gets no edge: tied to its predecessor, node
  // 100, it would lie two hops from the goal and be reached.
  for (int i = 2; i <= NODES; ++i) {
    node.reset();
    node.bind(1, i).bind(2, "claim:" + std::to_string(i)).bind(3, "Claim " + std::to_string(i));
    node.bind(4, "{\"what\": \"a fact of ordinary length\"}").bind(5, T).bind(6, T);
    node.run();
    // The first hundred hang off the goal; the others off their predecessor.
    if (i == RELEVANT + 1) continue;
    edge.reset();
    // Claim 50 points to the goal; node 102 points to 101, node 103 to 102, and so on to the end.
    // The far nodes therefore have edges that can be followed, yet none that leads to the goal.
    edge.bind(1, i).bind(2, i <= RELEVANT ? 1 : i - 1).bind(3, T).bind(4, T);
    edge.run();
  }
  con.commit();
}

void BM_GoalBasis(benchmark::State& state) {
  kavio::responsibility_work::set_hooks(kavio::preparation::responsibility_work_hooks());   // the row fingerprint
  Profile p;
  auto con = kavio::store::Db::open(p.db);
  fill_goal(con);
  const auto goal = kavio::goal_work::goal(con, 1);
  // Without a goal there is nothing to measure, and the dereference in the loop would be invalid,
  // so the benchmark stops before the loop.
  if (!goal) {
    state.SkipWithError("no adopted goal");
    return;
  }
  const Bare plain(p.db);
  std::vector<double> basis_ms, bare_ms;
  std::size_t nodes = 0, bare = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const auto b = kavio::goal_work::basis(con, *goal);
    basis_ms.push_back(ms_since(t0));
    nodes = b.value["nodes"].size();
    // Marks the version as used, so that computing it stays part of the work.
    benchmark::DoNotOptimize(b.version);
    t0 = std::chrono::steady_clock::now();
    // Edges are followed in both directions, and the CASE picks the far end. From (1, 0) the first
    // step reaches nodes 2 to 100 at depth 1, the second comes back to (1, 2). UNION drops only
    // equal pairs of id and depth, so without the depth limit this walk back and forth would never
    // end. The IN test then folds the two entries for node 1 into one row, which leaves 100.
    bare = bare_rows(plain.db,
                     "WITH RECURSIVE reach(id, depth) AS (SELECT 1, 0 UNION"
                     " SELECT CASE WHEN e.src_id = r.id THEN e.dst_id ELSE e.src_id END, r.depth + 1"
                     " FROM reach r JOIN graph_edges e ON (e.src_id = r.id OR e.dst_id = r.id) AND e.status = 'active'"
                     " WHERE r.depth < 2)"
                     " SELECT n.* FROM graph_nodes n WHERE n.id IN (SELECT id FROM reach) AND n.status = 'active'"
                     " ORDER BY n.id",
                     true);
    bare_ms.push_back(ms_since(t0));
  }
  state.counters["basis_nodes"] = static_cast<double>(nodes);
  state.counters["bare_rows"] = static_cast<double>(bare);
  // Both sides must arrive at the goal and its 99 claims. A different count means that they did
  // not cover the same nodes, and the ratio would compare unequal work.
  if (nodes != RELEVANT || bare != RELEVANT) state.SkipWithError("unexpected basis rows");
  const double b = median(basis_ms), f = median(bare_ms);
  state.counters["basis_ms"] = b;
  state.counters["bare_ms"] = f;
  state.counters["ratio"] = b / f;
  state.counters["goal_ratio"] = 3.0;
}
// The fixed count gives both medians 20 samples, whatever one round costs.
BENCHMARK(BM_GoalBasis)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
