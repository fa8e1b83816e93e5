// Bounded graph reads on the projected busy-owner graph. Goals: execute_query
// with 4 hops, fan-out 32 and a bound of 12 has a p95 of at most 20 ms and at
// most 3x a bare recursive CTE over the same edge types and depth, from the
// same anchors in the same run; _record_lookup with its trim takes at most
// 2 ms over a full receipt table.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <unistd.h>

#include "commitments/projection.hpp"
#include "config/config.hpp"
#include "graph/project.hpp"
#include "graph/utility.hpp"
#include "store/db.hpp"
#include "testing/peers/busy_owner.hpp"

namespace fs = std::filesystem;
namespace project = kavio::graph::project;
namespace utility = kavio::graph::utility;
using nlohmann::ordered_json;

namespace {

struct QueryGraph {
  fs::path dir = fs::temp_directory_path() / ("kavio-graph-query-" + std::to_string(::getpid()));
  std::string db;
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-06-01T12:00:00Z")};
  std::vector<std::int64_t> anchors;

  QueryGraph() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = (dir / "quendo.db").string();
    kavio::testing::peers::write_busy_owner(db, 7, 1.0);
    ordered_json cfg = kavio::config::DEFAULTS();
    cfg["timezone"] = "UTC";
    auto pack = kavio::commitments::projection::configured_pack(cfg);
    auto con = kavio::store::open_db(db);
    project::sync_all(con, cfg, clock, &pack, kavio::commitments::projection::projectors());
    // The best-connected active nodes: the reads that reach furthest.
    for (const auto& r : con.query(
             "SELECT n.id FROM graph_nodes n JOIN graph_edges e ON e.src_id = n.id OR e.dst_id = n.id "
             "WHERE n.status = 'active' GROUP BY n.id ORDER BY COUNT(*) DESC, n.id LIMIT 40"))
      anchors.push_back(r.get_int("id"));
  }
  ~QueryGraph() { fs::remove_all(dir); }
};

QueryGraph& graph() {
  static QueryGraph g;
  return g;
}

utility::GraphQuerySpec four_hop_spec() {
  utility::GraphQuerySpec s;
  s.id = "bench.four_hops";
  s.consumer = "quendo.bench";
  s.user_goal = "A benchmark reads the neighbourhood.";
  s.outcome_class = "context";
  for (int i = 0; i < 4; ++i) {
    utility::GraphHop h;
    h.edge_types = utility::CHAT_CONNECTED_EDGE_TYPES();
    h.direction = "both";
    h.max_fanout = 32;
    s.hops.push_back(h);
  }
  s.max_results = 12;
  s.acceptance_tests = {"graph_query_bench"};
  s.temporal = "any";
  return s;
}

// The same walk without policy, paths or bounds: every node within four hops
// over the same edge types, both directions.
std::int64_t bare_walk(kavio::store::Db& con, std::int64_t anchor) {
  std::string types;
  std::vector<kavio::store::Param> params{anchor};
  for (const auto& t : utility::CHAT_CONNECTED_EDGE_TYPES()) {
    types += types.empty() ? "?" : ", ?";
    params.emplace_back(t);
  }
  auto st = con.prepare(
      "WITH RECURSIVE walk(id, depth) AS (SELECT ?, 0 UNION "
      "SELECT CASE WHEN e.src_id = w.id THEN e.dst_id ELSE e.src_id END, w.depth + 1 "
      "FROM walk w JOIN graph_edges e ON (e.src_id = w.id OR e.dst_id = w.id) AND e.type IN (" + types +
      ") WHERE w.depth < 4) SELECT DISTINCT id FROM walk");
  st.bind_all(params);
  std::int64_t n = 0;
  while (st.step()) ++n;
  return n;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(0.95 * static_cast<double>(v.size())))];
}

void BM_FourHopQueryBesideABareWalk(benchmark::State& state) {
  auto& g = graph();
  if (g.anchors.empty()) {
    state.SkipWithError("the projected graph has no edges");
    return;
  }
  auto con = kavio::store::open_db(g.db);
  const auto spec = four_hop_spec();
  for (auto _ : state) {
    std::vector<double> query_ms, bare_ms;
    std::size_t facts = 0;
    for (const auto anchor : g.anchors) {
      auto t0 = std::chrono::steady_clock::now();
      facts += utility::execute_query(con, spec, {anchor}, g.clock.now()).size();
      query_ms.push_back(ms_since(t0));
      t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(bare_walk(con, anchor));
      bare_ms.push_back(ms_since(t0));
    }
    state.counters["query_p95_ms"] = p95(query_ms);                      // goal: <= 20
    state.counters["bare_p95_ms"] = p95(bare_ms);
    state.counters["ratio_to_bare"] = p95(query_ms) / p95(bare_ms);      // goal: <= 3
    state.counters["facts_per_query"] = static_cast<double>(facts) / static_cast<double>(g.anchors.size());
  }
}
// The counters are those of the last iteration, so the count is left to the
// library: one iteration once a round of 40 anchors outlasts its minimum time.
BENCHMARK(BM_FourHopQueryBesideABareWalk)->Unit(benchmark::kMillisecond);

void BM_RecordLookupWithItsTrim(benchmark::State& state) {
  auto& g = graph();
  auto con = kavio::store::open_db(g.db);
  con.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
      "INSERT INTO graph_lookups(at, query_id, consumer) SELECT '2026-01-01T00:00:00Z', 'old', 'x' FROM n");
  con.commit();
  const auto spec = four_hop_spec();
  const auto facts = utility::execute_query(con, spec, {g.anchors.front()}, g.clock.now());
  for (auto _ : state) utility::_record_lookup(con, spec, {g.anchors.front()}, facts, g.clock.now(), 1.0, "sqlite", {});
  const auto kept = con.scalar_int("SELECT COUNT(*) FROM graph_lookups").value_or(0);
  if (kept != utility::GRAPH_LOOKUP_RETENTION) state.SkipWithError("the trim did not keep the retention");
}
BENCHMARK(BM_RecordLookupWithItsTrim)->Unit(benchmark::kMillisecond);   // goal: <= 2 ms

}  // namespace

BENCHMARK_MAIN();
