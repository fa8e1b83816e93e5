// Care markers of 2,000 threads through one IndexContext (goal: <= 3x)
// against reading the same marker inputs with bare prepared statements (the
// node, its change, cases, instructions, drafts, six latest edges, the
// watermark aggregates, its events and messages) and hashing the same JSON
// texts, in the same run.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "engagement/engagement.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "store/testing/store_testing.hpp"
#include "threads/care/care_markers.hpp"
#include "threads/index_reads.hpp"
#include "util/crypto.hpp"
#include "util/fingerprint_text.hpp"

namespace tc = kavio::threads::thread_care;
using nlohmann::ordered_json;

namespace {

// Thread nodes take ids 1000 to 2999 and person nodes 100000 to 100199. The two kinds share
// graph_nodes, so the ranges must stay apart if either count grows.
constexpr int THREADS = 2000, PEOPLE = 200;

struct Fixture {
  std::filesystem::path dir = kavio::store::testing::make_temp_dir("kavio-care-markers-bench");
  kavio::store::Db con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir));
  std::vector<std::int64_t> nodes;
  Fixture() {
    // Installed before any marker is computed, as the markers reach the engagement part through
    // this seam.
    kavio::threads::thread_care::set_engagement_seam(kavio::engagement::thread_care_part());
    con.begin();
    auto msg = con.prepare(
        "INSERT INTO messages(id, source, source_record_id, chat_id, ts, body, is_from_me) VALUES (?, 'whatsapp', ?, ?, ?, ?, 0)");
    auto ev = con.prepare("INSERT INTO events(id, ts, ts_end, source, payload) VALUES (?, ?, ?, 'calendar', '{}')");
    auto node = con.prepare(
        "INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, created_at, updated_at)"
        " VALUES (?, ?, ?, ?, '{}', ?, 'active', 'x', '2026-03-01T00:00:00Z')");
    auto edge = con.prepare(
        "INSERT INTO graph_edges(src_id, dst_id, type, status, created_at, updated_at) VALUES (?, ?, ?, 'active', 'x', 'y')");
    auto rc = con.prepare(
        "INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, judgment,"
        " operation, state, evidence) VALUES ('x', 'x', ?, 'at', 'r', 'j', 'ask', 'pending', ?)");
    for (int p = 0; p < PEOPLE; ++p) {
      node.bind_all({100000 + p, "person", "person:" + std::to_string(p), "P" + std::to_string(p), "[]"});
      node.run();
      node.reset();
    }
    for (int i = 0; i < THREADS; ++i) {
      // Node id and record id move together: thread i is node 1000 + i, and its message and event
      // are i + 1. Node 1005 thus belongs to record 6, which the bare reads recover as n - 999.
      // Changing either offset means changing that too.
      const std::int64_t id = 1000 + i;
      nodes.push_back(id);
      // The minute runs from 10 to 59, so it always has two digits and the timestamp stays valid.
      // The messages spread over 50 chats, 40 in each.
      msg.bind_all({i + 1, "r" + std::to_string(i), "c" + std::to_string(i % 50), "2026-03-01T00:" + std::to_string(10 + i % 50) + ":00Z",
                    "a message body of a realistic length, " + std::to_string(i)});
      msg.run();
      msg.reset();
      ev.bind_all({i + 1, "2026-03-02T10:00:00Z", "2026-03-02T11:00:00Z"});
      ev.run();
      ev.reset();
      // A JSON array naming the thread's one message and one event. The node and its
      // responsibility both carry it, so they point to the same records.
      const std::string evidence = "[\"messages:" + std::to_string(i + 1) + "\", \"events:" + std::to_string(i + 1) + "\"]";
      node.bind_all({id, "thread", "thread:" + std::to_string(i), "T" + std::to_string(i), evidence});
      node.run();
      node.reset();
      for (int k = 0; k < 2; ++k) {
        // Links each thread to two different people, seven places apart and wrapping at 200:
        // thread 195 is "about" person 195 and "with" person 2. Each person ends up with 20 edges.
        edge.bind_all({id, 100000 + (i + k * 7) % PEOPLE, k ? "with" : "about"});
        edge.run();
        edge.reset();
      }
      rc.bind_all({id, evidence});
      rc.run();
      rc.reset();
    }
    con.commit();
  }
  ~Fixture() {
    con.close();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Expects the parameters to be bound already. It reads every row and then resets the statement, so
// the caller can bind the next id at once. No rows give an empty array.
ordered_json rows_of(kavio::store::Stmt& st) {
  ordered_json out = ordered_json::array();
  while (st.step()) out.push_back(kavio::store::row_json(st.row()));
  st.reset();
  return out;
}

void BM_CareMarkersThroughOneIndexContext(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> ours, bare;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t found = 0;
    {
      // A new context for each iteration means nothing it has read carries over to the next. The
      // inner scope destroys it before t1, so its clean-up is timed as well.
      tc::IndexContext ctx(f.con);
      // Edges and nodes for all the threads are primed before the first marker is asked for, so
      // the loop below works from a context already filled for the whole list.
      tc::_prime_edges(*ctx.reads(), f.nodes);
      ctx.reads()->prime("graph_nodes", f.nodes);
      for (auto n : f.nodes) found += tc::_marker(f.con, n, std::nullopt, {}, ctx) != tc::MISSING;
    }
    const auto t1 = std::chrono::steady_clock::now();
    std::size_t hashed = 0;
    {
      auto node = f.con.prepare("SELECT * FROM graph_nodes WHERE id = ?");
      auto change = f.con.prepare("SELECT at, revision, reason FROM graph_changes WHERE node_id = ?");
      // The cases once, filed by thread (the table has no index on its re-homing column).
      std::map<std::int64_t, ordered_json> cases;
      {
        auto all = f.con.prepare("SELECT * FROM responsibilities ORDER BY id");
        while (all.step()) {
          const auto r = all.row();
          const auto row = kavio::store::row_json(r);
          // A new map entry is JSON null, and push_back turns it into an array. A case that also
          // has a thread_node_id is filed under that thread too; the fixture sets only
          // source_node_id, so each case is filed once.
          cases[r.get_int("source_node_id")].push_back(row);
          if (auto t = r.opt_int("thread_node_id")) cases[*t].push_back(row);
        }
      }
      auto instr = f.con.prepare("SELECT * FROM thread_instructions WHERE source_node_id = ? ORDER BY id");
      auto drafts = f.con.prepare("SELECT * FROM prepared_drafts WHERE source_node_id = ? ORDER BY id");
      // Looks up each end of the edge separately, and UNION drops the repeat when both ends are
      // the same node. The highest six ids are kept; the fixture's threads have two edges each, so
      // none is cut here.
      auto edges = f.con.prepare(
          "SELECT e.*, s.label, s.props, d.label, d.props FROM graph_edges e JOIN graph_nodes s ON s.id = e.src_id "
          "JOIN graph_nodes d ON d.id = e.dst_id WHERE e.id IN (SELECT id FROM graph_edges WHERE src_id = ?1 AND status = "
          "'active' UNION SELECT id FROM graph_edges WHERE dst_id = ?1 AND status = 'active') ORDER BY e.id DESC LIMIT 6");
      auto out = f.con.prepare("SELECT COUNT(*), MAX(id), MAX(updated_at) FROM graph_edges WHERE status = 'active' AND src_id = ?");
      auto in = f.con.prepare("SELECT COUNT(*), MAX(id), MAX(updated_at) FROM graph_edges WHERE status = 'active' AND dst_id = ?");
      auto event = f.con.prepare("SELECT id, ts, ts_end, source, type, payload FROM events WHERE id = ?");
      auto message = f.con.prepare("SELECT * FROM messages WHERE id = ?");
      for (auto n : f.nodes) {
        ordered_json m = ordered_json::object();
        node.bind(1, n);
        m["node"] = rows_of(node);
        m["cases"] = cases[n];
        // These six statements all take the node id as their only parameter, so one loop can bind
        // and read them.
        for (auto* st : {&change, &instr, &drafts, &edges, &out, &in}) {
          st->bind(1, n);
          m[std::to_string(reinterpret_cast<std::uintptr_t>(st) % 97)] = rows_of(*st);
        }
        event.bind(1, n - 999);
        m["events"] = rows_of(event);
        message.bind(1, n - 999);
        m["messages"] = rows_of(message);
        // Counting the non-empty digests gives the hashing a result that is used, and the check
        // after t2 compares it with the number of threads.
        hashed += !kavio::util::sha256_hex(kavio::util::fingerprint_text(m)).empty();
      }
    }
    const auto t2 = std::chrono::steady_clock::now();
    // A ratio is only meaningful if both passes handled every thread, so a missing marker or
    // digest turns the run into an error.
    if (found != f.nodes.size() || hashed != f.nodes.size()) state.SkipWithError("every thread must have a marker");
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    // Only the marker pass counts as the iteration's time. The bare reads run inside the same
    // iteration, which is why the benchmark uses manual time.
    state.SetIterationTime(secs);
    ours.push_back(secs * 1000.0);
    bare.push_back(std::chrono::duration<double>(t2 - t1).count() * 1000.0);
  }
  // With five iterations each median is the third fastest. The ratio divides the two medians, and
  // a zero floor gives 0 instead of a division by zero.
  const double m = median(ours), b = median(bare);
  state.counters["median_ms"] = m;
  state.counters["bare_reads_median_ms"] = b;
  state.counters["ratio"] = b > 0 ? m / b : 0.0;
  state.counters["goal_ratio"] = 3.0;
}
// Each iteration is about three seconds of markers and their bare reads; five
// give a steady median.
BENCHMARK(BM_CareMarkersThroughOneIndexContext)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
