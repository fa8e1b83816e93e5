// Thread birth's own cost, each beside its floor in the same run:
// - a decide that reuses its receipt against the bare indexed select of that
//   receipt. Goal: at most 2x.
// - a decide answered by the text model against the same structured call
//   made bare through ollama_json to the same zero-delay fake. Goal: at most
//   1.5x.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "llm/json_call.hpp"
#include "modules/module_birth.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "util/clock.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace mb = kavio::modules::module_birth;
using Clock = std::chrono::steady_clock;

// An even count averages the two middle values: {1, 2, 3, 10} gives 2.5. The vector must not be
// empty, as v[n / 2 - 1] would then lie outside it; both callers return early in that case.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The directory is named by the process id alone, so the static Profiles of the two benchmarks use
// the same path. The second constructor wipes what the first left and starts with a new database.
// That relies on the first benchmark's connection being gone, which holds because con is local to
// it.
struct Profile {
  fs::path dir;
  std::string db;
  Profile() {
    dir = fs::temp_directory_path() / ("kavio-birth-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = (dir / "quendo.db").string();
    // Opening creates the database with its schema; it is closed at once and each benchmark opens
    // its own connection.
    kavio::store::open_db(db).close();
  }
  ~Profile() { fs::remove_all(dir); }
};

std::int64_t add_node(kavio::store::Db& con, const std::string& key) {
  con.exec("INSERT INTO graph_nodes (type, node_key, label, created_at, updated_at) VALUES ('task', ?, 'Pay the plumber',"
           " '2026-03-10T11:00:00Z', '2026-03-10T11:00:00Z')",
           {key});
  // Read before the next insert, which would replace it with the id of the graph_changes row.
  const auto id = con.last_insert_rowid();
  con.exec("INSERT INTO graph_changes (node_id, at, reason) VALUES (?, '2026-03-10T11:00:00Z', 'created')", {id});
  con.commit();
  return id;
}

// Builds the Change from the stored row, so its revision and time are those the database holds.
// The node must come from add_node first, since the result of query_one is dereferenced unchecked.
mb::Change change_of(kavio::store::Db& con, std::int64_t n) {
  const auto r = *con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {n});
  return mb::Change{n, r.get_int("revision"), r.get_text("at"), "created", true};
}

// The model's reply is text that itself contains JSON, so it sits as a string inside the `content`
// field below. Its three fields match the schema of the bare call, and the second benchmark checks
// for the module `work`.
const char* ANSWER = R"({"thread": "none", "module": "work", "confidence": 0.8})";

json chat_answer() {
  return json{{"json",
               {{"model", "small-m"},
                {"message", {{"role", "assistant"}, {"content", ANSWER}}},
                {"done", true},
                {"prompt_eval_count", 30},
                {"eval_count", 7}}}};
}

void BM_ReusedReceiptOverBareSelect(benchmark::State& state) {
  static Profile profile;
  kavio::testing::peers::FakeModelServer engine;
  engine.script("/api/chat", json::array({chat_answer()}));
  kavio::store::Db con = kavio::store::open_db(profile.db);
  kavio::util::FixedClock clock(*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z"));
  const json cfg = {{"local_model", {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine.base_url()}}}};
  // Other receipts beside the one reused, so the select works on an index.
  for (int i = 0; i < 2000; ++i)
    con.exec("INSERT INTO module_births (source_node_id, source_revision, origin, route, created_at)"
             " VALUES (?, 1, 'birth', 'unanswered', '2026-03-10T11:00:00Z')",
             {100000 + i});
  con.commit();
  const auto n = add_node(con, "task:reuse");
  const auto change = change_of(con, n);
  const auto node = *mb::node_record(con, n);
  {
    // This first, untimed decide leaves the receipt that every timed one should find. The same
    // change and node are passed again in the loop.
    mb::Recent recent(con, clock, cfg);
    mb::decide(con, cfg, clock, change, node, {}, "Pay the plumber", recent);
  }
  std::vector<double> decides, selects;
  for (auto _ : state) {
    // Select and decide alternate, so both series come from the same stretch of the run and the
    // same state of the table.
    auto t0 = Clock::now();
    const auto r = con.query_one(
        "SELECT * FROM module_births WHERE source_node_id = ? AND source_revision = ? AND origin = 'birth'"
        " ORDER BY id DESC LIMIT 1",
        {n, change.revision});
    selects.push_back(ms_since(t0));
    t0 = Clock::now();
    // Built anew and inside the timing, so the cost of making Recent counts towards decide.
    mb::Recent recent(con, clock, cfg);
    const auto home = mb::decide(con, cfg, clock, change, node, {}, "Pay the plumber", recent);
    decides.push_back(ms_since(t0));
    // Without a stored receipt, or with a home from another origin, the loop would be timing
    // something other than reuse, so the run is marked as failed and ends.
    if (!r || home.origin != "receipt") {
      state.SkipWithError("the receipt was not reused");
      break;
    }
  }
  if (decides.empty()) return;
  // The lower bound of 1e-6 ms keeps the division defined if the median select is too short to
  // measure. Medians of 0.03 ms and 0.02 ms give 1.5, and goal_met then becomes 1.
  const double ratio = median(decides) / std::max(median(selects), 1e-6);
  state.counters["decide_median_ms"] = median(decides);
  state.counters["select_median_ms"] = median(selects);
  state.counters["ratio"] = ratio;
  state.counters["goal_met"] = ratio <= 2.0;
}
// Reported in microseconds, while the counters set above are in milliseconds.
BENCHMARK(BM_ReusedReceiptOverBareSelect)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_TextModelBirthOverBareStructuredCall(benchmark::State& state) {
  static Profile profile;
  kavio::testing::peers::FakeModelServer engine;
  engine.script("/api/chat", json::array({chat_answer()}));
  kavio::store::Db con = kavio::store::open_db(profile.db);
  kavio::util::FixedClock clock(*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z"));
  const json cfg = {{"local_model", {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine.base_url()}}}};
  // Used by the bare call only; decide is not given a schema here.
  const json schema = {{"type", "object"},
                       {"properties",
                        {{"thread", {{"type", "string"}}},
                         {"module", {{"type", "string"}}},
                         {"confidence", {{"type", "number"}}}}},
                       {"required", {"thread", "module", "confidence"}}};
  // Filler of a fixed length as the user prompt; the scripted answer doesn't depend on it.
  const std::string user(1200, 'm');
  std::vector<double> births, bares;
  int i = 0;
  for (auto _ : state) {
    // Each iteration adds a new node, task:b0, task:b1 and so on. Deciding the same node twice
    // would find its receipt, as in the benchmark above, and the model would not be asked.
    const auto n = add_node(con, "task:b" + std::to_string(i++));
    const auto change = change_of(con, n);
    const auto node = *mb::node_record(con, n);
    auto t0 = Clock::now();
    const json bare = kavio::llm::json_call::ollama_json(cfg, "Place one new matter.", user, &con, "consequence_birth",
                                                         schema, &clock);
    bares.push_back(ms_since(t0));
    t0 = Clock::now();
    // Recent is part of the timed birth here too, while adding the node and reading its change and
    // record are not.
    mb::Recent recent(con, clock, cfg);
    const auto home = mb::decide(con, cfg, clock, change, node, {}, "Pay the plumber", recent);
    births.push_back(ms_since(t0));
    // Module `work` is what the script answers, so seeing it shows that the reply was parsed and
    // used; otherwise the timings would not be those of an answered birth.
    if (!bare.is_object() || home.module != std::optional<std::string>("work")) {
      state.SkipWithError("the birth was not answered");
      break;
    }
  }
  if (births.empty()) return;
  const double ratio = median(births) / std::max(median(bares), 1e-6);
  state.counters["decide_median_ms"] = median(births);
  state.counters["bare_call_median_ms"] = median(bares);
  state.counters["ratio"] = ratio;
  state.counters["goal_met"] = ratio <= 1.5;
}
BENCHMARK(BM_TextModelBirthOverBareStructuredCall)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
