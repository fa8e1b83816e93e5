// The topic rule of the link pass and an unchanged re-run of the knowledge
// projectors, on the busy-owner profile.
// Goals:
// - the topic rule over 5,000 topics and the newest 20,000 messages takes at
//   most 2x tokenising the same 20,000 bodies once with the same normaliser
//   into word sets, and 5,000 topics take at most 2x the time of 500;
// - an unchanged re-run of the memory, goal, state and recommendation
//   projectors over 10,000 memory rows and 5,000 goals, states and
//   recommendations takes at most 2x reading the same rows with bare
//   prepared statements, and writes no row.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <unordered_set>
#include <unistd.h>

#include "commitments/projectors.hpp"
#include "graph/nodes.hpp"
#include "graph/links.hpp"
#include "graph/project.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "testing/peers/busy_owner.hpp"

namespace fs = std::filesystem;
namespace project = kavio::graph::project;
namespace projectors = kavio::commitments::projectors;
using nlohmann::ordered_json;

namespace {

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Topic labels: a few the fixture's bodies hold (single words and pairs),
// the rest words of a wider vocabulary that they never hold.
std::vector<std::string> topic_labels(std::size_t n) {
  static const char* const held[] = {"train ticket", "dinner please", "budget review", "school meeting",
                                     "flight tomorrow", "gym thanks", "parcel rent", "doctor call"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(i % 1000 < std::size(held) ? std::string(held[i % 1000]) : "Thema" + std::to_string(i) + " Klettern");
  return out;
}

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("kavio-graph-links-" + std::to_string(::getpid()));
  std::string db;
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-12-31T12:00:00Z")};
  std::int64_t owner = 0;

  Fixture() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = (dir / "quendo.db").string();
    kavio::testing::peers::write_busy_owner(db, 7, 1.0);
    auto con = kavio::store::open_db(db);
    // Setting up is not measured: its many small commits skip the disk flush.
    con.exec("PRAGMA synchronous = OFF");
    project::Tally t;
    owner = projectors::project_owner(con, clock, t);
    projectors::project_messages(con, clock, t);
    // The fixture's own topic nodes step aside for the measured sets.
    con.exec("UPDATE graph_nodes SET status = 'superseded' WHERE type = 'topic'");
    con.commit();
    // Knowledge records beside the fixture's memory rows.
    con.exec("BEGIN");
    for (int i = 1; i <= 5000; ++i) {
      const std::string at = "2026-12-" + std::string(i % 28 + 1 < 10 ? "0" : "") + std::to_string(i % 28 + 1) + "T10:00:00Z";
      // An explicit id spares the view's trigger its highest-id scan.
      con.exec("INSERT INTO goals(id, title, domain, status, created_at) VALUES (?, ?, 'health', 'active', ?)",
               {std::int64_t{i}, "Goal " + std::to_string(i), at});
      con.exec("INSERT INTO state_estimates(state_key, value, confidence, evidence_refs, user_confirmed, updated_at) "
               "VALUES (?, ?, 0.7, '[]', 0, ?)",
               {"state_" + std::to_string(i), (i % 100) / 100.0, at});
      con.exec("INSERT INTO recommendations(ts, domain, type, message, goal_refs) VALUES (?, 'health', 'nudge', ?, ?)",
               {at, "Take a walk, step " + std::to_string(i), "[\"goal:" + std::to_string(i) + "\"]"});
    }
    con.exec("COMMIT");
  }
  ~Fixture() { fs::remove_all(dir); }

  void set_topics(kavio::store::Db& con, std::size_t n) {
    con.exec("UPDATE graph_nodes SET status = 'superseded' WHERE type = 'topic' AND node_key LIKE 'bench:%'");
    con.commit();
    const auto labels = topic_labels(n);
    for (std::size_t i = 0; i < n; ++i) {
      kavio::graph::Fields f;
      f.label = labels[i];
      f.evidence = {"bench:" + std::to_string(i)};
      f.queue = false;
      const auto id = kavio::graph::upsert_node(con, clock, "topic", "bench:" + std::to_string(i), f);
      con.exec("UPDATE graph_nodes SET status = 'active' WHERE id = ?", {id});
    }
    con.commit();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The floor: the same newest bodies read and tokenised once into word sets.
double tokenise_floor(kavio::store::Db& con, const kavio::util::Clock& clock, std::size_t& words) {
  const auto t0 = std::chrono::steady_clock::now();
  auto st = con.prepare("SELECT id, body FROM messages WHERE source != 'manual' AND ts >= ? ORDER BY ts DESC, id DESC LIMIT 20000");
  st.bind(1, kavio::util::iso_utc(clock.now() - std::chrono::hours(24 * 90)).substr(0, 10));
  words = 0;
  while (st.step()) {
    const std::string norm = kavio::graph::links::normalise(st.is_null(1) ? "" : st.get_text(1));
    std::unordered_set<std::string> set;
    std::string run;
    std::size_t i = 0;
    while (i < norm.size()) {
      const std::size_t at = i;
      const char32_t cp = kavio::privacy::next_cp(norm, i);
      if (kavio::privacy::is_word_char(cp)) {
        run.append(norm, at, i - at);
      } else if (!run.empty()) {
        set.insert(std::move(run));
        run.clear();
      }
    }
    if (!run.empty()) set.insert(std::move(run));
    words += set.size();
  }
  return seconds(t0);
}

double topic_rerun(Fixture& f, kavio::store::Db& con, std::size_t topics, long long& created) {
  f.set_topics(con, topics);
  project::Tally first;
  kavio::graph::links::link_topics(con, f.clock, first, f.owner);   // writes the links once
  created = first.created;
  project::Tally t;
  const auto before = sqlite3_total_changes64(con.handle());
  const auto t0 = std::chrono::steady_clock::now();
  kavio::graph::links::link_topics(con, f.clock, t, f.owner);
  const double s = seconds(t0);
  if (t.created + t.updated != 0 || sqlite3_total_changes64(con.handle()) != before) return -1;
  return s;
}

void BM_TopicRule(benchmark::State& state) {
  auto& f = fixture();
  auto con = kavio::store::open_db(f.db);
  con.exec("PRAGMA synchronous = OFF");   // the measured re-runs write nothing
  for (auto _ : state) {
    long long small_links = 0, links = 0;
    const double small = topic_rerun(f, con, 500, small_links);
    const double full = topic_rerun(f, con, 5000, links);
    std::size_t words = 0;
    const double floor = tokenise_floor(con, f.clock, words);
    if (small < 0 || full < 0) state.SkipWithError("an unchanged topic pass wrote rows");
    state.counters["topics_5000_s"] = full;
    state.counters["topics_500_s"] = small;
    state.counters["tokenise_floor_s"] = floor;
    state.counters["ratio_to_floor"] = full / floor;        // goal: <= 2
    state.counters["ratio_5000_to_500"] = full / small;     // goal: <= 2
    state.counters["links_5000"] = static_cast<double>(links);
    state.counters["words"] = static_cast<double>(words);
  }
}
BENCHMARK(BM_TopicRule)->Iterations(1)->Unit(benchmark::kSecond);

double bare_knowledge_reads(kavio::store::Db& con) {
  const auto t0 = std::chrono::steady_clock::now();
  auto drain = [&](const char* sql, const std::vector<kavio::store::Param>& params = {}) {
    auto st = con.prepare(sql);
    st.bind_all(params);
    while (st.step()) {
    }
  };
  drain("SELECT id, created_at, updated_at, key, kind, value, confidence, user_confirmed, evidence, source_ref, "
        "valid_from, valid_until, status FROM memory_items WHERE COALESCE(updated_at, '') > ? ORDER BY updated_at, id",
        {project::cursor(con, project::CURSOR_MEMORY_ITEMS).value_or("")});
  drain("SELECT id, title, domain, priority, status, created_at, confidence, evidence, user_confirmed FROM goals "
        "WHERE id IS NOT NULL ORDER BY id");
  drain("SELECT state_key, value, confidence, evidence_refs, user_confirmed, updated_at FROM state_estimates "
        "WHERE state_key IS NOT NULL ORDER BY state_key");
  drain("SELECT id, ts, domain, type, intervention_level, message, goal_refs FROM recommendations ORDER BY id");
  for (const char* type : {"goal", "state", "recommendation"})
    drain("SELECT * FROM graph_nodes WHERE type = ?", {std::string(type)});
  for (const char* type : {"pursues", "in_state", "told_to", "serves"})
    drain("SELECT * FROM graph_edges WHERE type = ?", {std::string(type)});
  return seconds(t0);
}

void BM_KnowledgeProjectorsRerun(benchmark::State& state) {
  auto& f = fixture();
  auto con = kavio::store::open_db(f.db);
  con.exec("PRAGMA synchronous = OFF");   // the measured re-run writes nothing
  const ordered_json cfg = ordered_json::object();
  std::map<std::string, double> step_s;
  auto timed = [&](const char* name, auto&& body) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    step_s[name] = seconds(t0);
  };
  auto run = [&](project::Tally& t) {
    timed("memory", [&] { projectors::project_memory(con, f.clock, t, f.owner); });
    timed("goals", [&] { projectors::project_goals(con, cfg, f.clock, t, f.owner); });
    timed("states", [&] { projectors::project_states(con, cfg, f.clock, t, f.owner); });
    timed("recommendations", [&] { projectors::project_recommendations(con, cfg, f.clock, t, f.owner); });
  };
  project::Tally first;
  run(first);
  for (auto _ : state) {
    project::Tally t;
    const auto before = sqlite3_total_changes64(con.handle());
    const auto t0 = std::chrono::steady_clock::now();
    run(t);
    const double rerun = seconds(t0);
    const auto written = sqlite3_total_changes64(con.handle()) - before;
    const double bare = bare_knowledge_reads(con);
    if (written != 0 || t.created + t.updated != 0) state.SkipWithError("the re-run wrote rows");
    state.counters["first_pass_writes"] = static_cast<double>(first.created + first.updated);
    state.counters["rerun_s"] = rerun;
    state.counters["bare_reads_s"] = bare;
    state.counters["ratio_to_bare"] = rerun / bare;   // goal: <= 2
    state.counters["rows_written"] = static_cast<double>(written);
    for (const auto& [name, sec] : step_s) state.counters["step_" + name + "_s"] = sec;
  }
}
BENCHMARK(BM_KnowledgeProjectorsRerun)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
