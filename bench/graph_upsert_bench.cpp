// Graph upserts against bare SQLite inserts of the same rows, on a file
// database: 30,000 nodes and 90,000 edges, then a refresh with identical
// values, which must write no feed row. Each upsert commits (the store's
// contract), so the bare baseline commits per row as well; the one-transaction
// baseline is reported for scale.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"

namespace {

// Must stay above the largest stride, 13: the modulo in graph_pass then leads each edge to a
// different node than its source, never back to itself.
constexpr int NODES = 30000;
constexpr int EDGES_PER_NODE = 3;
// Edges run from node i to i+1, i+7 and i+13. The strides are distinct and smaller than NODES, so
// no source and target pair occurs twice. A repeated pair would violate UNIQUE(src_id, dst_id,
// type) in the bare table and would turn a graph insert into an update.
constexpr int STRIDES[EDGES_PER_NODE] = {1, 7, 13};

std::filesystem::path temp_dir() {
  // mkdtemp overwrites the six X characters in place, which is why the string is mutable and
  // passed through data(). The returned path is the name it filled in.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kavio-graph-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Uses the steady clock, so a change of the wall clock during a pass cannot distort the result.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string key(int i) { return "entity:" + std::to_string(i); }

// Writes the whole graph through the library and returns the seconds taken. Nodes come first
// because the edges need the ids that upsert_node returned. All values derive from the loop index,
// so a second call on the same database repeats the first exactly; that is what makes it the
// identical refresh.
double graph_pass(kavio::store::Db& con, const kavio::util::Clock& clock, std::vector<std::int64_t>& ids) {
  using nlohmann::ordered_json;
  const auto t0 = std::chrono::steady_clock::now();
  ids.assign(NODES, 0);
  for (int i = 0; i < NODES; ++i) {
    kavio::graph::Fields f;
    f.label = "person " + std::to_string(i);
    f.evidence = {"messages:" + std::to_string(i)};
    ids[i] = kavio::graph::upsert_node(con, clock, "person", key(i), ordered_json{{"n", i}}, f);
  }
  for (int i = 0; i < NODES; ++i)
    for (int s : STRIDES) {
      kavio::graph::Fields f;
      f.evidence = {"messages:" + std::to_string(i)};
      // The target index wraps at the end of the range: for i = 29999 and stride 13 it is 30012 %
      // 30000 = 12.
      kavio::graph::add_edge(con, clock, ids[i], ids[(i + s) % NODES], "knows", f);
    }
  return seconds_since(t0);
}

// Creates its own tables, so it needs an empty database: a second call on the same file would fail
// at CREATE TABLE. The tables are committed before t0 and stay out of the measured time, while
// preparing the two statements is inside it.
double bare_pass(kavio::store::Db& con, bool one_transaction) {
  con.exec("CREATE TABLE n (id INTEGER PRIMARY KEY, type TEXT, node_key TEXT, label TEXT, props TEXT, "
           "confidence REAL, evidence TEXT, user_confirmed INTEGER, status TEXT, created_at TEXT, updated_at TEXT, "
           "UNIQUE(type, node_key))");
  con.exec("CREATE TABLE e (id INTEGER PRIMARY KEY, src_id INTEGER, dst_id INTEGER, type TEXT, props TEXT, "
           "confidence REAL, evidence TEXT, user_confirmed INTEGER, status TEXT, created_at TEXT, updated_at TEXT, "
           "UNIQUE(src_id, dst_id, type))");
  con.commit();
  const auto t0 = std::chrono::steady_clock::now();
  auto ni = con.prepare("INSERT INTO n(type, node_key, label, props, confidence, evidence, user_confirmed, status, "
                        "created_at, updated_at) VALUES ('person', ?, ?, ?, 0.7, ?, 0, 'active', ?, ?)");
  auto ei = con.prepare("INSERT INTO e(src_id, dst_id, type, props, confidence, evidence, user_confirmed, status, "
                        "created_at, updated_at) VALUES (?, ?, 'knows', '{}', 0.7, ?, 0, 'active', ?, ?)");
  const std::string now = "2025-03-01T09:00:00Z";
  // With one_transaction set, this transaction stays open across both loops and is ended by the
  // commit after them. Otherwise each row has its own commit straight after run().
  if (one_transaction) con.begin_immediate();
  for (int i = 0; i < NODES; ++i) {
    ni.reset();
    // Bound in the order of the placeholders: node_key, label, props, evidence, created_at,
    // updated_at. Props and evidence are JSON text assembled by hand; for i = 5 they are {"n":5}
    // and ["messages:5"].
    ni.bind_all({key(i), "person " + std::to_string(i), "{\"n\":" + std::to_string(i) + "}",
                 "[\"messages:" + std::to_string(i) + "\"]", now, now});
    ni.run();
    if (!one_transaction) con.commit();
  }
  for (int i = 0; i < NODES; ++i)
    for (int s : STRIDES) {
      ei.reset();
      // Node ids are computed, not read back. The table starts empty and rows go in by index, so
      // SQLite gives node i the rowid i + 1. For i = 29999 and stride 13 the edge is 30000 to 13.
      ei.bind_all({i + 1, (i + s) % NODES + 1, "[\"messages:" + std::to_string(i) + "\"]", now, now});
      ei.run();
      if (!one_transaction) con.commit();
    }
  // Inside the timed span, so the one-transaction run pays for its single commit.
  con.commit();
  return seconds_since(t0);
}

void BM_GraphUpsertVersusBareInserts(benchmark::State& state) {
  // One node row plus three edge rows per node: 30,000 * 4 = 120,000, the numerator of every rate
  // below.
  const double rows = NODES * (1.0 + EDGES_PER_NODE);
  for (auto _ : state) {
    const auto dir = temp_dir();
    kavio::util::FixedClock clock(kavio::util::Instant(std::chrono::sys_days(std::chrono::year{2025} / 3 / 1)));
    double upsert_s = 0, refresh_s = 0, bare_s = 0, bare_tx_s = 0;
    std::int64_t feed_before = 0, feed_after = 0, rev_before = 0, rev_after = 0;
    {
      // Migrated by open_db, measured on a plain connection like the baseline.
      kavio::store::open_db((dir / "graph.db").string()).close();
      // The block ends this connection's lifetime before the directory is removed further down;
      // the two baselines are scoped the same way, each with its own database file.
      auto con = kavio::store::Db::open((dir / "graph.db").string());
      std::vector<std::int64_t> ids;
      upsert_s = graph_pass(con, clock, ids);
      // Count and highest revision are taken between the two passes, so their differences describe
      // the refresh alone.
      feed_before = *con.scalar_int("SELECT COUNT(*) FROM graph_changes");
      // MAX over an empty table is NULL; COALESCE turns that into 0 so that there is a number to
      // dereference.
      rev_before = *con.scalar_int("SELECT COALESCE(MAX(revision), 0) FROM graph_changes");
      refresh_s = graph_pass(con, clock, ids);
      feed_after = *con.scalar_int("SELECT COUNT(*) FROM graph_changes");
      rev_after = *con.scalar_int("SELECT COALESCE(MAX(revision), 0) FROM graph_changes");
    }
    {
      auto con = kavio::store::Db::open((dir / "bare.db").string());
      bare_s = bare_pass(con, false);
    }
    {
      auto con = kavio::store::Db::open((dir / "bare_tx.db").string());
      bare_tx_s = bare_pass(con, true);
    }
    std::filesystem::remove_all(dir);
    // Checking the highest revision as well as the count also catches feed rows that replaced
    // others and left the count unchanged.
    if (feed_after != feed_before || rev_after != rev_before) state.SkipWithError("identical refresh wrote feed rows");
    state.counters["upsert_rows_per_s"] = rows / upsert_s;
    state.counters["refresh_rows_per_s"] = rows / refresh_s;
    state.counters["bare_rows_per_s"] = rows / bare_s;
    state.counters["bare_one_tx_rows_per_s"] = rows / bare_tx_s;
    // Both passes write the same number of rows, so the ratio of times equals the ratio of
    // throughputs. With 3 s bare and 10 s for the upserts it is 0.3, exactly the goal; higher is
    // better.
    state.counters["ratio_vs_bare"] = bare_s / upsert_s;   // goal: >= 0.3
    state.counters["refresh_feed_rows_written"] = static_cast<double>(rev_after - rev_before);
  }
}
// One iteration already covers all four passes. The counters are assigned, not summed, so with
// more iterations they would show only the last one.
BENCHMARK(BM_GraphUpsertVersusBareInserts)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
