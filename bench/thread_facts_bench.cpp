// Thread facts at index scale, each against a floor in the same run:
// - the revision pieces of a page of 100 threads (_revision_rows and the
//   hashed text; goal <= 1.5x) against the same nine statements run with
//   bare prepared statements over the same ids, writing the same JSON text;
// - anchoring 5,000 cases through one primed IndexReads (goal <= 2x) against
//   the bare reads of the rows anchoring consults: the source nodes, the
//   obligation nodes by key and one scan of the obligations.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "threads/views/anchors.hpp"
#include "threads/index_reads.hpp"
#include "threads/views/revision.hpp"
#include "util/fingerprint_text.hpp"
#include "util/json_text.hpp"

namespace ir = kavio::threads::index_reads;
namespace rv = kavio::threads::revision;
using nlohmann::ordered_json;

namespace {

// Measures two bulk reads of thread data against hand-written SQL over the same database: the
// revision pieces of a page of threads, and the anchoring of many cases. Both benchmarks share one
// Fixture, filled on first use in a single transaction and deleted at exit. Each iteration times
// the library code and then the floor, back to back, and only the library's time is handed to the
// benchmark library. The report function turns both series into medians and a ratio; a ratio over
// its goal is shown but does not fail the run.
constexpr int PAGE = 100;
constexpr int CASES = 5000;
// Containers take the node ids 1000 to 1049, clear of the page's ids 1 to PAGE. PAGE must stay
// below 1000, as the query that fills cases tells the two groups apart by that bound.
constexpr int CONTAINERS = 50;
constexpr int OBLIGATIONS = 1000;

// Builds the data for both benchmarks: the page's threads with all their related rows, and a
// separate load of cases to anchor. The folder is initialised before the connection that opens a
// database copy inside it, so the two members must keep this order.
struct Fixture {
  std::filesystem::path dir = kavio::store::testing::make_temp_dir("kavio-thread-facts-bench");
  kavio::store::Db con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir));
  std::vector<std::int64_t> page;
  std::vector<kavio::store::Row> cases;
  Fixture() {
    // One transaction for all the inserts avoids a commit for each of the many thousands of rows.
    con.begin();
    auto node = con.prepare("INSERT INTO graph_nodes(id, type, node_key, label, created_at, updated_at) VALUES "
                            "(?, ?, ?, 'Label', '2026-10-01T00:00:00Z', '2026-10-01T00:00:00Z')");
    for (int i = 1; i <= PAGE; ++i) {
      node.bind_all({i, "task", "task:" + std::to_string(i)});
      node.run();
      // A statement must be reset after it has run before it can be bound again; every insert loop
      // below follows the same bind, run, reset order.
      node.reset();
      page.push_back(i);
    }
    for (int i = 0; i < CONTAINERS; ++i) {
      node.bind_all({1000 + i, "thread", "thread:c" + std::to_string(i)});
      node.run();
      node.reset();
    }
    auto ob = con.prepare("INSERT INTO obligations(id, debtor, creditor, what, state, evidence) VALUES (?, 'owner', 'Ana', 'x', "
                          "'promised', ?)");
    for (int i = 1; i <= OBLIGATIONS; ++i) {
      // Odd obligations carry a promise reference as evidence and even ones an empty list:
      // obligation 3 gets ["promise:3"], obligation 4 gets []. The anchoring load below relies on
      // this parity.
      ob.bind_all({i, i % 2 ? "[\"promise:" + std::to_string(i) + "\"]" : std::string("[]")});
      ob.run();
      ob.reset();
    }
    auto cs = con.prepare("INSERT INTO responsibilities(created_at, updated_at, source_node_id, thread_node_id, "
                          "source_changed_at, source_reason, judgment, operation, state, evidence, action_id) VALUES "
                          "('2026-10-01T00:00:00Z', ?, ?, ?, ?, 'r', 'j', 'ask', 'pending', ?, ?)");
    auto act = con.prepare("INSERT INTO action_outbox(created_at, updated_at, action_type, params, status, disposition) VALUES "
                           "('2026-10-01T00:00:00Z', '2026-10-01T00:00:00Z', 'calendar.create', '{\"summary\": \"Dentist\"}', "
                           "'proposed', 'notify_confirm')");
    auto step = con.prepare("INSERT INTO agent_steps(responsibility_id, seq, created_at, tool) VALUES (?, 1, 'x', 'mcp_read')");
    auto q = con.prepare("INSERT INTO inbox_questions(created_at, question, question_key, gate_kind, gate_id) VALUES "
                         "('x', 'Which?', ?, 'responsibility', ?)");
    // The page: three cases a thread (one re-homed from a container), an
    // action, a step and a question on each case, instructions,
    // comparisons, a graph change and a preference row.
    int key = 0;
    for (int n = 1; n <= PAGE; ++n) {
      for (int k = 0; k < 3; ++k) {
        act.run();
        act.reset();
        // Must be read before the next insert on this connection, which would replace it; the case
        // stores it as its action_id.
        const auto a = con.last_insert_rowid();
        // The third case of each thread has a container as its source and the thread in
        // thread_node_id. For n = 60 that is source 1010 and thread 60. Such a case is found only
        // through the second half of the page query's OR.
        const bool rehomed = k == 2;
        cs.bind_all({"2026-10-02T00:00:00Z", rehomed ? 1000 + n % CONTAINERS : n, rehomed ? kavio::store::Param(n) : nullptr,
                     "p" + std::to_string(++key), "[\"messages:1\"]", a});
        cs.run();
        cs.reset();
        // The case's own id, which the agent step and the question below refer to.
        const auto c = con.last_insert_rowid();
        step.bind_all({c});
        step.run();
        step.reset();
        q.bind_all({"q" + std::to_string(c), c});
        q.run();
        q.reset();
      }
      // The accented letter puts a non-ASCII character into the text that is later escaped.
      con.exec("INSERT INTO thread_instructions(source_node_id, created_at, body) VALUES (?, 'x', 'Call her back é')", {n});
      con.exec("INSERT INTO thread_comparisons(source_node_id, created_at, source_revision, assessment) VALUES (?, 'x', 1, "
               "'{\"modules\": [\"health\"]}')",
               {n});
      con.exec("INSERT INTO graph_changes(node_id, at, reason) VALUES (?, 'x', 'r')", {n});
      con.exec("INSERT INTO thread_preferences(source_node_id, paused_until, updated_at) VALUES (?, '2026-11-01T00:00:00Z', 'x')",
               {n});
    }
    // The anchoring load: cases on containers citing obligations and promises.
    for (int i = 0; i < CASES; ++i) {
      // Runs through 1 to 1000 and starts again, so 5,000 cases cite each obligation five times.
      const int o = i % OBLIGATIONS + 1;
      // Follows the parity set above: i = 0 gives o = 1 and cites promise:1, which obligation 1
      // holds as evidence; i = 1 gives o = 2 and cites obligation:2 by its key.
      const std::string ev = o % 2 ? "[\"promise:" + std::to_string(o) + "\"]" : "[\"obligation:" + std::to_string(o) + "\"]";
      // The null thread_node_id is what separates these cases from the re-homed ones, which also
      // have a container as their source.
      cs.bind_all({"2026-10-02T00:00:00Z", 1000 + i % CONTAINERS, nullptr, "a" + std::to_string(i), ev, nullptr});
      cs.run();
      cs.reset();
    }
    con.commit();
    // Selects just the anchoring load: the page's direct cases have sources below 1000, and its
    // re-homed cases have a thread_node_id.
    cases = con.query("SELECT * FROM responsibilities WHERE source_node_id >= 1000 AND thread_node_id IS NULL ORDER BY id");
  }
  ~Fixture() {
    // The connection is closed before its folder is deleted.
    con.close();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  // Built on the first call and kept until the process exits, so the setup cost is paid once,
  // before either timed loop.
  static Fixture f;
  return f;
}

// Takes a copy, so sorting leaves the caller's samples in order. With an even count it returns the
// upper of the two middle values: of 40 samples, the 21st. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Text, integers and reals keep their type; whatever else the value holds becomes JSON null.
ordered_json value_of(const kavio::store::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return nullptr;
}

void report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& bare, double goal) {
  const double m = median(ours), b = median(bare);
  state.counters["median_ms"] = m;
  state.counters["floor_median_ms"] = b;
  // A floor of zero yields ratio 0 instead of a division by zero.
  state.counters["ratio"] = b > 0 ? m / b : 0.0;
  state.counters["goal_ratio"] = goal;
}

void BM_RevisionRowsOfAPage(benchmark::State& state) {
  auto& f = fixture();
  // The numbered parameter ?1 lets a statement use the id list twice with a single bind.
  static const char* const BARE[] = {
      "SELECT source_node_id, id, updated_at, state, result, operation_payload FROM responsibilities WHERE source_node_id IN "
      "(SELECT value FROM json_each(?1)) OR thread_node_id IN (SELECT value FROM json_each(?1)) ORDER BY id",
      "SELECT source_node_id, id, version, disposition FROM prepared_drafts WHERE source_node_id IN (SELECT value FROM json_each(?1))",
      "SELECT source_node_id, id, body, target_draft_id, target_draft_version, consumed_at FROM thread_instructions WHERE "
      "source_node_id IN (SELECT value FROM json_each(?1))",
      "SELECT source_node_id, id, assessment FROM thread_comparisons WHERE source_node_id IN (SELECT value FROM json_each(?1))",
      "SELECT node_id, at, revision, considered_at, outcome FROM graph_changes WHERE node_id IN (SELECT value FROM json_each(?1))",
      "SELECT a.id, a.status, a.executed_at, a.updated_at, a.params, a.failure, a.result FROM action_outbox a WHERE a.id IN "
      "(SELECT action_id FROM responsibilities WHERE source_node_id IN (SELECT value FROM json_each(?1)) OR thread_node_id IN "
      "(SELECT value FROM json_each(?1)))",
      "SELECT s.responsibility_id, s.seq, s.created_at, s.tool, s.arguments, s.result FROM agent_steps s WHERE s.responsibility_id "
      "IN (SELECT id FROM responsibilities WHERE source_node_id IN (SELECT value FROM json_each(?1)) OR thread_node_id IN "
      "(SELECT value FROM json_each(?1)))",
      "SELECT id, stage, answered_at, answer, choices FROM inbox_questions WHERE gate_kind = 'responsibility' AND gate_id IN "
      "(SELECT id FROM responsibilities WHERE source_node_id IN (SELECT value FROM json_each(?1)) OR thread_node_id IN "
      "(SELECT value FROM json_each(?1)))",
      "SELECT source_node_id, modules, closed_at, trashed_at, paused_until, ice_level FROM thread_preferences WHERE "
      "source_node_id IN (SELECT value FROM json_each(?1))"};
  // The ids travel as one JSON array that json_each expands, so the SQL text does not depend on
  // the page's size.
  const std::string ids = kavio::util::compact_json(ordered_json(f.page));
  std::vector<double> ours, bare;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    const auto pieces = rv::_revision_rows(f.con, f.page);
    // Building each node's text is part of what is measured, and the byte total keeps its result
    // in use.
    for (const auto& [n, list] : pieces) bytes += rv::revision_text(list).size();
    const auto t1 = std::chrono::steady_clock::now();
    // The floor gathers the rows of all statements in one array and serialises it once, without
    // grouping them by node.
    ordered_json all = ordered_json::array();
    for (const char* sql : BARE) {
      auto st = f.con.prepare(sql);
      st.bind(1, ids);
      while (st.step()) {
        ordered_json row = ordered_json::array();
        for (int i = 0; i < st.column_count(); ++i) row.push_back(value_of(st.value(i)));
        all.push_back(std::move(row));
      }
    }
    const std::size_t floor_bytes = kavio::util::fingerprint_text(all, kavio::util::NonAscii::Escape).size();
    const auto t2 = std::chrono::steady_clock::now();
    // Guards against timing empty work: each of the 100 nodes must have an entry, and both sides
    // must have produced text.
    if (pieces.size() != PAGE || bytes == 0 || floor_bytes == 0) state.SkipWithError("every node must have pieces");
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    // With UseManualTime this value is the iteration's time, so the floor run above does not count
    // towards it.
    state.SetIterationTime(secs);
    ours.push_back(secs * 1000.0);
    bare.push_back(std::chrono::duration<double>(t2 - t1).count() * 1000.0);
  }
  report(state, ours, bare, 1.5);
}
BENCHMARK(BM_RevisionRowsOfAPage)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_AnchorCases(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> ours, bare;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t anchored = 0;
    {
      // A new IndexReads in each iteration means nothing primed earlier is reused. It is destroyed
      // at the end of this block, before t1 is taken, so its construction, priming and destruction
      // are all timed.
      ir::IndexReads reads(f.con);
      std::vector<std::int64_t> sources;
      std::vector<std::pair<std::string, std::string>> keys;
      // One entry per case, so each of the 50 container ids appears 100 times; the floor below
      // binds each id once.
      for (const auto& c : f.cases) sources.push_back(c.get_int("source_node_id"));
      for (int o = 1; o <= OBLIGATIONS; ++o) keys.emplace_back("obligation", "obligation:" + std::to_string(o));
      // Both prime calls come before the loop so that the cases can share these bulk reads.
      reads.prime("graph_nodes", sources);
      reads.prime_node_keys(keys);
      // has_value adds 1 for an anchored case and 0 otherwise, which makes the sum comparable with
      // the number of cases.
      for (const auto& c : f.cases) anchored += kavio::threads::anchors::anchor_for_case(f.con, c, nullptr, &reads).has_value();
    }
    const auto t1 = std::chrono::steady_clock::now();
    std::size_t rows = 0;
    {
      // The floor reads whole rows, as SELECT * and row() fetch every column, but it does no
      // matching of cases to rows.
      auto st = f.con.prepare("SELECT * FROM graph_nodes WHERE id IN (SELECT value FROM json_each(?))");
      std::vector<std::int64_t> sources;
      for (int i = 0; i < CONTAINERS; ++i) sources.push_back(1000 + i);
      st.bind(1, kavio::util::compact_json(ordered_json(sources)));
      while (st.step()) rows += st.row().size() > 0;
      auto keys = f.con.prepare("SELECT * FROM graph_nodes WHERE type = 'obligation' AND node_key IN (SELECT value FROM json_each(?))");
      ordered_json list = ordered_json::array();
      for (int o = 1; o <= OBLIGATIONS; ++o) list.push_back("obligation:" + std::to_string(o));
      keys.bind(1, kavio::util::compact_json(list));
      while (keys.step()) rows += keys.row().size() > 0;
      // A single pass over the whole table, with no lookup per case.
      auto scan = f.con.prepare("SELECT * FROM obligations");
      while (scan.step()) rows += scan.row().size() > 0;
    }
    const auto t2 = std::chrono::steady_clock::now();
    // A case without an anchor might have cost less work, so the comparison holds only if all of
    // them were anchored.
    if (anchored != f.cases.size() || rows == 0) state.SkipWithError("every case must anchor");
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    ours.push_back(secs * 1000.0);
    bare.push_back(std::chrono::duration<double>(t2 - t1).count() * 1000.0);
  }
  report(state, ours, bare, 2.0);
}
// Ten iterations give ten samples a side, of which the median is the sixth smallest.
BENCHMARK(BM_AnchorCases)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
