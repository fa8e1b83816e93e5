// The social-attention duty's reasons over 500 owner-owed obligations and
// 500 calendar entries of the coming week, against a floor in the same run:
// the same rows read with bare prepared statements (goal: <= 2x). Two floors:
// `bare` reads the obligation and event rows only; `reads` also reads, by
// bare prepared lookups, the rows the duty must read for them (each event's
// stored role and graph node, each person's edges from the owner), so that
// it compares like with like.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "commitments/obligations.hpp"
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "graph/project.hpp"
#include "responsibility/social_attention.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

using nlohmann::ordered_json;

namespace {

// One database shared by the benchmark's runs, with its contents tied to a fixed clock so that the
// coming week holds the same entries on whatever day it runs.
struct Fixture {
  std::filesystem::path dir = kavio::store::testing::make_temp_dir("kavio-attention-bench");
  kavio::store::Db con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir));
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-06-01T09:00:00Z")};
  std::int64_t owner = 0;
  std::vector<std::int64_t> people;
  Fixture() {
    kavio::graph::Fields f;
    f.label = "You";
    // The owner's node comes first because the edges to the people start from its id.
    owner = kavio::graph::upsert_node(con, clock, "person", "owner", ordered_json::object(), f);
    std::vector<std::string> aliases;
    // Person p has the alias numbered p + 1: Person0 is [[Contact1]], Person49 is [[Contact50]].
    for (int p = 0; p < 50; ++p) {
      const std::string name = "Person" + std::to_string(p);
      const std::string alias = "[[Contact" + std::to_string(p + 1) + "]]";
      con.exec("INSERT INTO entities(alias, real_value, kind) VALUES (?, ?, 'contact')", {alias, name});
      // Taken before the graph calls below, which write through the same connection and could
      // change the last row id.
      const auto entity = con.last_insert_rowid();
      con.commit();
      f.label = name;
      // The node key carries the entities row's id, which links the graph node to the alias and
      // name stored there.
      const auto node = kavio::graph::upsert_node(con, clock, "person", "entity:" + std::to_string(entity),
                                                  ordered_json::object(), f);
      people.push_back(node);
      // Odd p get parent_of and even p get knows, 25 edges of each. Both types are in the list the
      // edge lookup below selects, and the owner is the source side, as that lookup expects.
      kavio::graph::add_edge(con, clock, owner, node, p % 2 ? "parent_of" : "knows",
                             ordered_json{{"relationship", "friend"}});
      aliases.push_back(alias);
    }
    // Ten obligations fall to each of the 50 people. Every fifth one, 100 in total, is left
    // unconfirmed, so both values of user_confirmed occur.
    for (int i = 0; i < 500; ++i) {
      kavio::commitments::obligations::OpenArgs a;
      a.debtor = "owner";
      // The creditor is the bracketed alias, not the plain name that the event titles use.
      a.creditor = aliases[static_cast<std::size_t>(i % 50)];
      a.what = "Task " + std::to_string(i);
      a.state = "promised";
      a.user_confirmed = i % 5 != 0;
      kavio::commitments::obligations::open(con, clock, a);
    }
    for (int i = 0; i < 500; ++i) {
      // Starts are 20 minutes apart: the first at 09:20 on 1 June, the last 10,000 minutes on, at
      // 07:40 on 8 June. That is still inside the seven days ending at 09:00, so all 500 fall in
      // the window. At 30 minutes long, neighbours overlap by ten.
      const std::string ts = kavio::util::iso_utc(clock.now() + std::chrono::minutes(20 * (i + 1)));
      const std::string end = kavio::util::iso_utc(clock.now() + std::chrono::minutes(20 * (i + 1) + 30));
      // The number matches a seeded name: i = 7 gives "Dinner with Person7", while i = 51, a
      // multiple of three, gives "Birthday Person1".
      const ordered_json payload = {{"title", (i % 3 ? "Dinner with Person" : "Birthday Person") + std::to_string(i % 50)}};
      con.exec("INSERT INTO events(ts, ts_end, source, payload) VALUES (?, ?, 'calendar', ?)", {ts, end, payload.dump()});
      // The event's node key is made from this id, so it is read before the node is written.
      const auto id = con.last_insert_rowid();
      con.commit();
      f.label = payload["title"].get<std::string>();
      kavio::graph::upsert_node(con, clock, "event",
                                kavio::graph::project::event_node_key_text("calendar", payload.dump(), id, ts), payload, f);
    }
  }
  // The connection is closed before the directory holding its database is deleted.
  ~Fixture() {
    con.close();
    std::filesystem::remove_all(dir);
  }
};

// Built on the first call and kept until the process exits, so its cost stays out of the timed
// sections and repeated calls reuse the same rows.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Sorts a copy. Ten samples give v[5], the sixth smallest; an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Times three things per iteration: the bare rows, those rows plus the lookups, and the duty
// itself. Both floors use the fixture's connection, as the duty does.
void BM_AttentionReasons(benchmark::State& state) {
  auto& f = fixture();
  const ordered_json cfg{{"timezone", "Europe/London"}};
  const std::string now = kavio::util::iso_utc(f.clock.now());
  const std::string until = kavio::util::iso_utc(f.clock.now() + std::chrono::hours(24 * 7));
  std::vector<double> ours, bare;
  std::size_t people = 0;
  // Prepared once outside the loop, so the floors pay for running the statements but not for
  // parsing them. Being locals, the statements are gone before the static fixture closes its
  // connection.
  auto obligations = f.con.prepare(
      "SELECT id, creditor, what, state, tau, evidence, user_confirmed, opened_by, created_at FROM obligations "
      "WHERE debtor = 'owner' AND state IN ('requested', 'promised') ORDER BY id DESC LIMIT 500");
  // Keeps events that start before ?1 and have not ended by ?2; one without an end counts as
  // ending at its start. Times are compared as text, which works because both sides share one ISO
  // UTC form.
  auto events = f.con.prepare(
      "SELECT id, ts, ts_end, payload FROM events WHERE source = 'calendar' AND ts < ?1 AND COALESCE(ts_end, ts) >= ?2 "
      "ORDER BY ts LIMIT 500");
  // json_each turns one bound JSON array into rows, so a single prepared statement serves a list
  // of whatever length.
  auto role = f.con.prepare(
      "SELECT event_ref, role, subject FROM agenda_event_roles WHERE event_ref IN (SELECT value FROM json_each(?))");
  auto node = f.con.prepare(
      "SELECT id, node_key, label, status, props FROM graph_nodes WHERE type = 'event' AND node_key IN (SELECT value "
      "FROM json_each(?))");
  auto edges = f.con.prepare(
      "SELECT type, props FROM graph_edges WHERE src_id = ? AND dst_id = ? AND status = 'active' AND type IN "
      "('knows', 'partner_of', 'parent_of', 'child_of')");
  std::vector<double> reads;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    long long rows = 0;
    // A statement that has run to its end must be reset before it can give its rows again.
    obligations.reset();
    while (obligations.step()) ++rows;
    events.reset();
    events.clear_bindings();
    events.bind(1, until).bind(2, now);
    std::vector<std::int64_t> ids;
    while (events.step()) {
      ++rows;
      ids.push_back(events.get_int(0));
    }
    // The clock t is not restarted here, so the later reads figure includes this one.
    bare.push_back(ms_since(t));
    // Each event's role and graph node, one read each for the window (the
    // fixture's payloads name no source record: the node key is the row's).
    ordered_json refs = ordered_json::array();
    for (const auto id : ids) refs.push_back("event:" + std::to_string(id));
    const std::string list = refs.dump();
    role.reset();
    role.bind(1, list);
    while (role.step()) ++rows;
    node.reset();
    node.bind(1, list);
    while (node.step()) ++rows;
    // One lookup per person, 50 in all, rather than one joined read.
    for (const auto person : f.people) {
      edges.reset();
      edges.bind(1, f.owner).bind(2, person);
      while (edges.step()) ++rows;
    }
    reads.push_back(ms_since(t));
    // Restarted so that the duty's time leaves out both floors.
    t = std::chrono::steady_clock::now();
    const auto found = kavio::social_attention::reasons(f.con, cfg, f.clock);
    const double m = ms_since(t);
    ours.push_back(m);
    people = found.people.size();
    // Manual time is given in seconds, hence the division; the framework then reports the duty
    // alone.
    state.SetIterationTime(m / 1000.0);
    // The 500 obligations and 500 events alone make 1,000 rows. Fewer, or a duty that finds
    // nobody, would make the ratio meaningless.
    if (rows < 1000 || people == 0) state.SkipWithError("the fixture must give 1,000 rows and some people");
  }
  const double m = median(ours), b = median(bare), r = median(reads);
  state.counters["people"] = static_cast<double>(people);
  state.counters["median_ms"] = m;
  state.counters["bare_median_ms"] = b;
  state.counters["rows_ratio"] = b > 0 ? m / b : 0.0;
  state.counters["reads_median_ms"] = r;
  // This is the ratio that belongs to the goal: 6 ms against 4 ms of reads gives 1.5. rows_ratio
  // sets the same time against the smaller floor and so comes out at least as high in the usual
  // case.
  state.counters["ratio"] = r > 0 ? m / r : 0.0;
  state.counters["goal_ratio"] = 2.0;
}
BENCHMARK(BM_AttentionReasons)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
