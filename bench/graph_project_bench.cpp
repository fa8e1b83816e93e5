// The projection pass on the busy-owner profile. Goals: a re-run over the
// projected graph writes no row (sqlite3_total_changes stays), takes at most
// 5 s and at most 4x the bare reads it needs in the same run (the same source
// aggregates plus one keyed lookup per compared row); upsert_projected_node of an
// unchanged node takes at most 30 us.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <unistd.h>

#include "commitments/projection.hpp"
#include "config/config.hpp"
#include "graph/project.hpp"
#include "graph/rows.hpp"
#include "intake/admission.hpp"
#include "store/db.hpp"
#include "testing/peers/busy_owner.hpp"

namespace fs = std::filesystem;
namespace project = kavio::graph::project;
using nlohmann::ordered_json;

namespace {

// Both benchmarks share this one database, which has been through two full passes by the time the
// constructor returns, so they meet a graph that already holds its nodes and edges.
struct Projected {
  fs::path dir = fs::temp_directory_path() / ("kavio-graph-project-" + std::to_string(::getpid()));
  std::string db;
  ordered_json cfg = kavio::config::DEFAULTS();
  // The clock never advances, so time windows computed from it select the same rows on the first
  // pass, the settling pass and the measured one.
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-06-01T12:00:00Z")};
  project::Pack pack;
  project::Projectors projectors = kavio::commitments::projection::projectors();
  double first_s = 0;

  Projected() {
    // A process id can come round again, so a directory left behind by a run that ended early is
    // removed first.
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = (dir / "quendo.db").string();
    kavio::testing::peers::write_busy_owner(db, 7, 1.0);
    // The timezone has to be set before configured_pack reads the configuration, and both passes
    // then use this same cfg.
    cfg["timezone"] = "UTC";
    pack = kavio::commitments::projection::configured_pack(cfg);
    auto con = kavio::store::open_db(db);
    // The timer starts after the fixture is written and the database opened, so first_s covers the
    // first pass alone.
    const auto t0 = std::chrono::steady_clock::now();
    project::sync_all(con, cfg, clock, &pack, projectors);
    first_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    project::sync_all(con, cfg, clock, &pack, projectors);   // settles what the first pass's own writes moved
  }
  ~Projected() { fs::remove_all(dir); }
};

// Built on the first call, which both benchmarks make ahead of their loops, so the costly setup
// stays out of the measured iterations.
Projected& projected() {
  static Projected p;
  return p;
}

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Steps every row of a read.
std::int64_t drain(kavio::store::Db& con, const char* sql, const std::vector<kavio::store::Param>& params = {}) {
  auto st = con.prepare(sql);
  st.bind_all(params);
  std::int64_t n = 0;
  while (st.step()) ++n;
  return n;
}

// What the pass cannot do without: its source aggregates and one keyed
// lookup per node and edge it compares.
double bare_reads(kavio::store::Db& con, const kavio::util::Clock& clock) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto mail = kavio::intake::admission::mail_snapshot(con);
  benchmark::DoNotOptimize(kavio::intake::admission::nonhuman_sources(con, &mail));
  drain(con, "SELECT id, alias, kind, role FROM entities ORDER BY id");
  // A null or empty chat_id falls back to sender_raw, so messages without a chat are grouped by
  // sender. MAX over a comparison gives 1 when at least one message of the group matches.
  drain(con, "SELECT source, COALESCE(NULLIF(chat_id, ''), sender_raw) AS k, COUNT(*), MIN(id), "
             "MAX(conversation_kind = 'group'), MAX(conversation_kind = 'broadcast'), "
             "MAX(conversation_kind = 'newsletter'), MAX(conversation_kind = 'direct') "
             "FROM messages WHERE source != 'manual' GROUP BY source, k ORDER BY source, k");
  // Picks the newest name per sender: SQLite takes sender_name from the row that holds the single
  // MAX. The id is padded to 19 digits because the key compares as text, where an unpadded "9"
  // would sort above "10" at an equal ts.
  drain(con, "SELECT source, sender_raw, sender_name, MAX(ts || char(31) || printf('%019d', id)) FROM messages "
             "WHERE is_from_me = 0 AND source != 'manual' AND sender_name IS NOT NULL AND sender_name != '' "
             "GROUP BY source, sender_raw");
  // Grouped by chat as well as sender, so someone who writes in two chats gives two rows.
  drain(con, "SELECT source, sender_raw, COALESCE(NULLIF(chat_id, ''), sender_raw) AS k, MIN(id), MAX(sender_alias), "
             "MAX(source != 'whatsapp' OR conversation_kind = 'direct'), MAX(source = 'whatsapp' AND conversation_kind = 'unknown') "
             "FROM messages WHERE is_from_me = 0 AND source != 'manual' GROUP BY source, sender_raw, k ORDER BY source, sender_raw, k");
  // With the fixture's clock the window runs from 2026-05-01 to 2026-08-31, both at noon;
  // life_history events are read whatever their date.
  drain(con, "SELECT * FROM events WHERE source = 'life_history' OR (ts >= ? AND ts <= ?)",
            {kavio::util::iso_utc(clock.now() - std::chrono::hours(24 * 31)),
             kavio::util::iso_utc(clock.now() + std::chrono::hours(24 * 91))});
  drain(con, "SELECT id, ts, source, payload FROM events WHERE source = 'calendar' ORDER BY id");
  drain(con, "SELECT * FROM obligations ORDER BY id");
  drain(con, "SELECT * FROM action_outbox WHERE substr(action_type, 1, 9) = 'calendar.'");
  // The same read runs twice and counts twice in the floor. Nodes whose props hold an _admission
  // object are included whatever their status or type.
  for (int reconcile = 0; reconcile < 2; ++reconcile)
    drain(con, "SELECT id, props, evidence FROM graph_nodes WHERE (status = 'active' AND type IN ('claim', 'event', "
               "'obligation', 'person', 'contact', 'thread')) OR json_type(props, '$._admission') = 'object'");
  drain(con, "SELECT id, type, node_key, evidence FROM graph_nodes WHERE status = 'active'");
  // One keyed lookup per compared node and edge.
  auto node = con.prepare("SELECT * FROM graph_nodes WHERE type = ? AND node_key = ?");
  for (const auto& r : con.query("SELECT type, node_key FROM graph_nodes WHERE type IN ('person', 'thread', 'contact', "
                                 "'participant', 'event', 'subject', 'obligation', 'transaction')")) {
    // The statement is prepared once and reused; SQLite refuses new bindings on a statement that
    // has been stepped and not reset.
    node.reset();
    node.bind_all({r.get_text("type"), r.get_text("node_key")});
    while (node.step()) {
    }
  }
  // An edge is looked up by both ends and its type, since the same two nodes may be joined by
  // edges of several types.
  auto edge = con.prepare("SELECT * FROM graph_edges WHERE src_id = ? AND dst_id = ? AND type = ?");
  for (const auto& r : con.query("SELECT src_id, dst_id, type FROM graph_edges WHERE type IN ('member_of', 'attends', "
                                 "'about', 'owes', 'owed_to', 'concerns', 'part_of', 'knows', 'related_to')")) {
    edge.reset();
    edge.bind_all({r.get_int("src_id"), r.get_int("dst_id"), r.get_text("type")});
    while (edge.step()) {
    }
  }
  return seconds(t0);
}

void BM_ProjectionRerunOnTheBusyOwner(benchmark::State& state) {
  auto& p = projected();
  auto con = kavio::store::open_db(p.db);
  // Each projector's share of the re-run, beside the pass's own steps.
  std::map<std::string, double> step_s;
  // Wrapping happens on a copy, so the shared fixture keeps its plain projectors.
  project::Projectors timed = p.projectors;
  for (auto& [name, body] : timed.steps)
    body = [name = name, inner = body, &step_s](kavio::store::Db& c, const ordered_json& cfg,
                                                 const kavio::util::Clock& clock, project::Tally& t, std::int64_t owner) {
      const auto t0 = std::chrono::steady_clock::now();
      inner(c, cfg, clock, t, owner);
      // Times add up under a projector's name and are not cleared between iterations; with the
      // single iteration registered below, each sum belongs to one pass.
      step_s[name] += seconds(t0);
    };
  for (auto _ : state) {
    // SQLite's counter grows over the connection's whole life, so only the difference across the
    // pass tells what it wrote.
    const auto before = sqlite3_total_changes64(con.handle());
    const auto t0 = std::chrono::steady_clock::now();
    const auto tallies = project::sync_all(con, p.cfg, p.clock, &p.pack, timed);
    const double rerun_s = seconds(t0);
    const auto written = sqlite3_total_changes64(con.handle()) - before;
    // Runs after the written count is taken, on the same connection and in the same iteration, so
    // both times come from the same machine state.
    const double bare_s = bare_reads(con, p.clock);
    long long counted = 0;
    for (const auto& t : tallies)
      if (t.tally) counted += t.tally->created + t.tally->updated;
    // The two checks complement each other: the connection's counter also catches a row change
    // that no tally reports.
    if (written != 0 || counted != 0) state.SkipWithError("the re-run wrote rows");
    state.counters["first_pass_s"] = p.first_s;
    state.counters["rerun_s"] = rerun_s;                 // goal: <= 5
    state.counters["bare_reads_s"] = bare_s;
    state.counters["ratio_to_bare"] = rerun_s / bare_s;   // goal: <= 4
    state.counters["rows_written"] = static_cast<double>(written);   // goal: 0
    double projectors_s = 0;
    for (const auto& [name, s] : step_s) {
      state.counters["step_" + name + "_s"] = s;
      projectors_s += s;
    }
    // What remains once the wrapped projectors are subtracted: a 3 s pass with 2.2 s in projectors
    // leaves 0.8 s.
    state.counters["pass_own_steps_s"] = rerun_s - projectors_s;
    state.counters["nodes"] = static_cast<double>(*con.scalar_int("SELECT COUNT(*) FROM graph_nodes"));
    state.counters["edges"] = static_cast<double>(*con.scalar_int("SELECT COUNT(*) FROM graph_edges"));
  }
}
BENCHMARK(BM_ProjectionRerunOnTheBusyOwner)->Iterations(1)->Unit(benchmark::kSecond);

// Reads back one stored thread and offers its own values to the upsert again, so the comparison
// should find no difference and the time is that of the unchanged path.
void BM_UpsertOfAnUnchangedNode(benchmark::State& state) {
  auto& p = projected();
  auto con = kavio::store::open_db(p.db);
  const auto thread = con.query_one("SELECT node_key, label, props, confidence, evidence, user_confirmed FROM graph_nodes "
                                    "WHERE type = 'thread' ORDER BY id LIMIT 1");
  if (!thread) {
    state.SkipWithError("no thread was projected");
    return;
  }
  const ordered_json props = ordered_json::parse(thread->get_text("props"));
  kavio::graph::Fields f;
  f.label = thread->get_text("label");
  f.confidence = thread->get_double("confidence");
  for (const auto& e : ordered_json::parse(thread->get_text("evidence"))) f.evidence.push_back(e.get<std::string>());
  f.queue = false;
  project::Tally t;
  // Taken once around the whole loop, so a write in a single iteration is enough to fail the run
  // without adding a check to the timed work.
  const auto before = sqlite3_total_changes64(con.handle());
  for (auto _ : state)
    benchmark::DoNotOptimize(project::upsert_projected_node(con, p.clock, t, "thread", thread->get_text("node_key"), props, f));
  if (t.created + t.updated != 0 || sqlite3_total_changes64(con.handle()) != before)
    state.SkipWithError("an unchanged node was written");
}
// No iteration count is fixed, unlike the full pass: a call this short needs many repeats for a
// steady mean.
BENCHMARK(BM_UpsertOfAnUnchangedNode)->Unit(benchmark::kMicrosecond);   // goal: <= 30 us

}  // namespace

BENCHMARK_MAIN();
