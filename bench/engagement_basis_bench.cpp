// Prepared work's evidence checks on the busy-owner profile: the currentness
// test of 100 drafts, as one batch, against a bare re-read of their rows in
// the same run (goal: at most 4x, and at most 250 ms; the same drafts checked
// one at a time are shown beside it), and the source policy of 250
// message-backed nodes against the bare reads of those nodes and messages
// (goal: at most 5x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/wiring.hpp"
#include "engagement/engagement.hpp"
#include "graph/nodes.hpp"
#include "preparation/basis.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "testing/peers/busy_owner.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using kavio::store::Db;

namespace {

struct Owner {
  fs::path dir = fs::temp_directory_path() / ("kavio-basis-owner-" + std::to_string(::getpid()));
  std::string db;
  ordered_json cfg = ordered_json::object();
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z")};
  std::vector<std::int64_t> nodes, drafts;
  Owner() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = (dir / "quendo.db").string();
    kavio::testing::peers::write_busy_owner(db, 7, 1.0);
    // The currentness test asks the engagement policy, as in the program.
    kavio::app::wiring::engagement_policy([] { return ordered_json::object(); });
    // The basis reads thread care, which reads engagement's part: wired as the program wires it.
    kavio::app::wiring::thread_care();
    Db con = kavio::store::open_db(db);
    // 250 sources, each citing one message of a busy chat.
    for (const auto& r : con.query("SELECT id FROM messages WHERE chat_id IS NOT NULL ORDER BY id LIMIT 250 OFFSET 5000")) {
      const std::int64_t m = r.get_int("id");
      kavio::graph::Fields f;
      f.label = "Bench source " + std::to_string(m);
      f.evidence = {"messages:" + std::to_string(m)};
      nodes.push_back(kavio::graph::upsert_node(con, clock, "claim", "bench:" + std::to_string(m), ordered_json::object(), f));
    }
    for (std::size_t i = 0; i < 100 && i < nodes.size(); ++i) {
      const auto ch = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {nodes[i]});
      const auto evidence = con.scalar_text("SELECT evidence FROM graph_nodes WHERE id = ?", {nodes[i]}).value_or("[]");
      con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_revision,"
               " source_reason, judgment, operation, state, evidence) VALUES (?1, ?1, ?2, ?1, ?3, 'node_new', 'act',"
               " 'prepare', 'waiting_owner', ?4)",
               {ch->get_text("at"), nodes[i], ch->get_int("revision"), evidence});
      const std::int64_t case_id = con.last_insert_rowid();
      con.commit();
      const auto record = *kavio::responsibility::get(con, case_id);
      const ordered_json basis = kavio::preparation::_basis(con, record);
      con.exec("INSERT INTO prepared_drafts (responsibility_id, version, created_at, source_node_id, source_changed_at,"
               " source_revision, basis) VALUES (?, 1, ?, ?, ?, ?, ?)",
               {case_id, ch->get_text("at"), nodes[i], ch->get_text("at"), ch->get_int("revision"),
                kavio::preparation::basis_text(basis)});
      drafts.push_back(con.last_insert_rowid());
      con.commit();
    }
  }
  ~Owner() { fs::remove_all(dir); }
};

Owner& owner() {
  static Owner o;
  return o;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double once_ms(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The rows the test reads, read bare: draft, case, source node, feed entry and
// every row its basis names.
void bare_draft_reads(Db& con, const std::vector<std::int64_t>& drafts) {
  for (std::int64_t d : drafts) {
    const auto draft = con.query_one("SELECT * FROM prepared_drafts WHERE id = ?", {d});
    benchmark::DoNotOptimize(con.query_one("SELECT * FROM responsibilities WHERE id = ?", {draft->get_int("responsibility_id")}));
    benchmark::DoNotOptimize(con.query_one("SELECT * FROM graph_nodes WHERE id = ?", {draft->get_int("source_node_id")}));
    benchmark::DoNotOptimize(con.query_one("SELECT * FROM graph_changes WHERE node_id = ?", {draft->get_int("source_node_id")}));
    const ordered_json basis = ordered_json::parse(draft->get_text("basis"));
    for (auto it = basis.begin(); it != basis.end(); ++it) {
      const std::string& key = it.key();
      const auto colon = key.find(':');
      const std::string table = key.substr(0, colon);
      const std::int64_t id = std::stoll(key.substr(colon + 1));
      if (table == "messages") benchmark::DoNotOptimize(con.query_one("SELECT * FROM messages WHERE id = ?", {id}));
      else if (table == "graph_nodes") benchmark::DoNotOptimize(con.query_one("SELECT * FROM graph_nodes WHERE id = ?", {id}));
    }
  }
}

void BM_BasisCurrentOf100Drafts(benchmark::State& state) {
  auto& o = owner();
  Db con = kavio::store::open_db(o.db);
  std::vector<double> test_ms, bare_ms, single_ms;
  for (auto _ : state) {
    bare_ms.push_back(once_ms([&] { bare_draft_reads(con, o.drafts); }));
    // The same drafts asked one at a time, each check with its own care context.
    single_ms.push_back(once_ms([&] {
      for (std::int64_t d : o.drafts)
        benchmark::DoNotOptimize(kavio::preparation::basis_current(
            con, *con.query_one("SELECT * FROM prepared_drafts WHERE id = ?", {d}), o.clock));
    }));
    test_ms.push_back(once_ms([&] {
      int current = 0;
      kavio::preparation::CurrentnessBatch batch(con);
      for (std::int64_t d : o.drafts)
        current += batch.current(*con.query_one("SELECT * FROM prepared_drafts WHERE id = ?", {d}), o.clock);
      if (current != static_cast<int>(o.drafts.size())) state.SkipWithError("a fresh draft is not current");
    }));
  }
  state.counters["median_ms"] = median(test_ms);
  state.counters["bare_ms"] = median(bare_ms);
  state.counters["one_by_one_ms"] = median(single_ms);
  state.counters["ratio"] = median(test_ms) / std::max(median(bare_ms), 1e-6);
}

void BM_SourcePolicyOf250Nodes(benchmark::State& state) {
  auto& o = owner();
  Db con = kavio::store::open_db(o.db);
  std::vector<double> test_ms, bare_ms;
  for (auto _ : state) {
    bare_ms.push_back(once_ms([&] {
      for (std::int64_t n : o.nodes) {
        const auto node = kavio::graph::get_node(con, n);
        benchmark::DoNotOptimize(con.query_one("SELECT * FROM graph_changes WHERE node_id = ?", {n}));
        for (const auto& ref : node->evidence())
          benchmark::DoNotOptimize(con.query_one("SELECT * FROM messages WHERE id = ?",
                                                 {std::stoll(ref.get<std::string>().substr(9))}));
      }
    }));
    test_ms.push_back(once_ms([&] {
      for (std::int64_t n : o.nodes) benchmark::DoNotOptimize(kavio::engagement::source_policy(con, o.cfg, o.clock, n));
    }));
  }
  state.counters["median_ms"] = median(test_ms);
  state.counters["bare_ms"] = median(bare_ms);
  state.counters["ratio"] = median(test_ms) / std::max(median(bare_ms), 1e-6);
}

}  // namespace

BENCHMARK(BM_BasisCurrentOf100Drafts)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SourcePolicyOf250Nodes)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
