// The nightly identity proposals and the overnight tidy's candidate search.
// Goals:
// - propose_links over the busy-owner fixture's 200,000 messages takes at
//   most 2x the bare grouped query of named identities over the same rows;
// - candidates over 40,000 eligible nodes (tokens shared by more than 50
//   labels of a type left out) takes at most 3x reading and normalising the
//   same labels with a bare statement, and 40,000 nodes at most 5x the time
//   of 10,000.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <unistd.h>

#include "graph/identity.hpp"
#include "graph/tidy_night.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/busy_owner.hpp"
#include "util/clock.hpp"

namespace fs = std::filesystem;
namespace tidy = kavio::graph::tidy_night;

namespace {

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

const kavio::util::FixedClock& clock_at() {
  static const kavio::util::FixedClock c{*kavio::util::parse_iso_utc("2026-12-31T12:00:00Z")};
  return c;
}

fs::path scratch(const std::string& what) {
  const fs::path dir = fs::temp_directory_path() / ("kavio-graph-tidy-" + what + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// ---- identity proposals ----

double bare_grouped_query(kavio::store::Db& con, std::size_t& rows) {
  const auto t0 = std::chrono::steady_clock::now();
  auto st = con.prepare(
      "SELECT source, sender_raw, sender_name, MAX(id) FROM messages "
      "WHERE is_from_me = 0 AND sender_name IS NOT NULL AND sender_name != '' "
      "AND (source != 'whatsapp' OR conversation_kind = 'direct' OR (conversation_kind = 'unknown' "
      "AND lower(COALESCE(chat_id, '')) NOT LIKE '%@g.us' AND lower(COALESCE(chat_id, '')) NOT LIKE '%@broadcast' "
      "AND lower(COALESCE(chat_id, '')) NOT LIKE '%@newsletter')) "
      "GROUP BY source, sender_raw, sender_name ORDER BY source, sender_raw");
  rows = 0;
  while (st.step()) {
    benchmark::DoNotOptimize(st.get_text(2));
    ++rows;
  }
  return seconds(t0);
}

void BM_ProposeLinks(benchmark::State& state) {
  const fs::path dir = scratch("links");
  const std::string db = (dir / "quendo.db").string();
  kavio::testing::peers::write_busy_owner(db, 7, 1.0);
  auto con = kavio::store::open_db(db);
  con.exec("PRAGMA synchronous = OFF");
  const auto messages = con.scalar_int("SELECT COUNT(*) FROM messages").value_or(0);
  for (auto _ : state) {
    std::size_t groups = 0;
    bare_grouped_query(con, groups);   // warms the page cache for both
    const double floor = bare_grouped_query(con, groups);
    const auto t0 = std::chrono::steady_clock::now();
    const long long written = kavio::graph::identity::propose_links(con, clock_at());
    const double first = seconds(t0);
    const auto t1 = std::chrono::steady_clock::now();
    const long long again = kavio::graph::identity::propose_links(con, clock_at());
    const double rerun = seconds(t1);
    if (again != 0) state.SkipWithError("an unchanged rerun wrote proposals");
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["named_groups"] = static_cast<double>(groups);
    state.counters["links_written"] = static_cast<double>(written);
    state.counters["propose_s"] = first;
    state.counters["rerun_s"] = rerun;
    state.counters["grouped_query_floor_s"] = floor;
    state.counters["ratio_to_floor"] = first / floor;   // goal: <= 2
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ProposeLinks)->Iterations(1)->Unit(benchmark::kSecond);

// ---- tidy candidates ----

// Labels of three words: a few words are in thousands of labels (left out as
// tokens), the rest from a vocabulary that grows with the graph as real
// labels do (about three labels a word), so near pairs exist but stay few.
std::string label_of(std::uint64_t& seed, int n) {
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  static const char* const common[] = {"Meeting", "notes", "call", "the", "plan"};
  std::string out = common[next() % 5];
  const auto vocabulary = static_cast<std::uint64_t>(std::max(100, n * 2 / 3));
  for (int w = 0; w < 2; ++w) out += " Word" + std::to_string(next() % vocabulary) + (w ? "!" : "");
  return out;
}

std::string candidate_db(const fs::path& dir, int n) {
  const std::string db = kavio::store::testing::fresh_db_copy(dir, "tidy-" + std::to_string(n) + ".db");
  auto con = kavio::store::Db::open(db);
  con.exec("PRAGMA synchronous = OFF");
  con.exec("BEGIN");
  static const char* const types[] = {"topic", "person", "task", "note"};
  std::uint64_t seed = 42;
  auto st = con.prepare(
      "INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, status, created_at, "
      "updated_at) VALUES (?, ?, ?, '{}', 0.7, '[]', 0, 'active', ?, ?)");
  for (int i = 0; i < n; ++i) {
    const std::string at = "2026-0" + std::to_string(i % 9 + 1) + "-01T00:00:00Z";
    st.reset();
    st.bind_all({types[i % 4], "bench:" + std::to_string(i), label_of(seed, n), at, at});
    st.run();
  }
  st.reset();
  con.exec("COMMIT");
  con.close();
  return db;
}

double normalise_floor(kavio::store::Db& con) {
  const auto t0 = std::chrono::steady_clock::now();
  auto st = con.prepare("SELECT id, type, label, props, created_at FROM graph_nodes WHERE status = 'active' ORDER BY id");
  while (st.step()) benchmark::DoNotOptimize(tidy::normalize_label(st.get_text(2)));
  return seconds(t0);
}

double timed_candidates(kavio::store::Db& con, std::size_t& near) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto c = tidy::candidates(con, clock_at());
  const double s = seconds(t0);
  near = c["near"].size();
  return s;
}

void BM_TidyCandidates(benchmark::State& state) {
  const fs::path dir = scratch("candidates");
  const std::string small_db = candidate_db(dir, 10000), full_db = candidate_db(dir, 40000);
  auto small = kavio::store::Db::open(small_db);
  auto full = kavio::store::Db::open(full_db);
  for (auto _ : state) {
    std::size_t near_small = 0, near_full = 0;
    // The best of five runs each: the machine is shared, the work is not.
    double floor = 1e9, s40 = 1e9, s10 = 1e9;
    for (int round = 0; round < 5; ++round) {
      floor = std::min(floor, normalise_floor(full));
      s40 = std::min(s40, timed_candidates(full, near_full));
      s10 = std::min(s10, timed_candidates(small, near_small));
    }
    state.counters["candidates_40000_s"] = s40;
    state.counters["candidates_10000_s"] = s10;
    state.counters["normalise_floor_s"] = floor;
    state.counters["ratio_to_floor"] = s40 / floor;     // goal: <= 3
    state.counters["ratio_40000_to_10000"] = s40 / s10;   // goal: <= 5
    state.counters["near_pairs"] = static_cast<double>(near_full);
  }
  small.close();
  full.close();
  fs::remove_all(dir);
}
BENCHMARK(BM_TidyCandidates)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
