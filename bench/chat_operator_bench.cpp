// The agent loop's two durable costs, each beside its floor in the same run:
// - a slice start that replays 40 saved read steps (up to its first model
//   call) against running the same 40 reads through read_tools::execute
//   directly (goal: within 2x);
// - record_step of an intent and then its result against two bare prepared
//   writes of the same row, each committed, in WAL (goal: within 1.5x).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include "chat/agent/operator.hpp"
#include "chat/agent/operator_store.hpp"
#include "chat/tools/read_tools.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

namespace fs = std::filesystem;
namespace chat = kavio::chat;
using nlohmann::ordered_json;

namespace {

// Shared by the replay and the direct benchmark. One iteration of either stands for the same 40
// reads, which makes their times directly comparable.
constexpr int READS = 40;

ordered_json cfg() {
  return {{"timezone", "UTC"}, {"inference", {{"mode", "claude_subscription"}, {"private_text_consent", true}}}};
}

// Each benchmark builds its own, so saved steps do not leak from one to another. The member order
// is needed: `db` is a copy made inside `dir`, and `con` opens `db`.
struct Profile {
  fs::path dir = kavio::store::testing::make_temp_dir("kavio-operator-bench");
  std::string db = kavio::store::testing::fresh_db_copy(dir);
  kavio::store::Db con = kavio::store::Db::open(db);
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z")};
  ordered_json config = cfg();
  ~Profile() {
    con.close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The number makes each query distinct, and the same number gives the same arguments again, so the
// saved steps and the direct benchmark use identical reads.
ordered_json read_args(int i) { return {{"query", "dentist visit " + std::to_string(i)}, {"limit", 8}}; }

void BM_SliceStartReplaying40Reads(benchmark::State& state) {
  Profile p;
  const std::string key = "bench-slice-0001";
  // Starts the request under the key that the saved steps, the checkpoint and the slice all share.
  chat::operator_store::begin(p.con, p.clock, key, ordered_json("Check my week"));
  for (int i = 0; i < READS; ++i) {
    const std::string step = "read-" + std::to_string(i);
    // Each read is saved in two calls under one step key: the first gives the tool name and
    // arguments, the second leaves both out and adds the result. The results come from actually
    // executing the reads, before the timing starts.
    chat::operator_store::record_step(p.con, p.clock, key, step, std::string("graph_search"), read_args(i), false);
    chat::operator_store::record_step(p.con, p.clock, key, step, std::nullopt, std::nullopt, false,
                                      chat::read_tools::execute(p.con, p.config, p.clock, "graph_search", read_args(i)));
  }
  chat::chat_operator::Request rq;
  // Question and key repeat what was passed to `begin`, so the slice picks up the request that
  // holds the 40 steps.
  rq.question = "Check my week";
  rq.request_key = key;
  rq.system = "SYSTEM";
  // Stands in for the model and returns at once with a fixed answer, so the measured time is the
  // loop's own work and not that of a model call.
  rq.ask = [](kavio::store::Db&, const std::string&, const std::string&, const ordered_json&,
              const std::optional<std::string>&) { return std::string("Done."); };
  for (auto _ : state) {
    auto out = chat::chat_operator::run_slice(p.con, p.config, p.clock, rq);
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    // Writes a checkpoint with zero calls and no selection after each slice, so the next one does
    // not continue from what the last one left behind. The timer is paused because this belongs to
    // neither side of the comparison.
    chat::operator_store::save_checkpoint(p.con, key, ordered_json{{"calls", 0}, {"selection", nullptr}});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SliceStartReplaying40Reads)->Unit(benchmark::kMillisecond);

void BM_Forty_Direct_Reads(benchmark::State& state) {
  Profile p;
  for (auto _ : state)
    for (int i = 0; i < READS; ++i)
      benchmark::DoNotOptimize(chat::read_tools::execute(p.con, p.config, p.clock, "graph_search", read_args(i)));
}
BENCHMARK(BM_Forty_Direct_Reads)->Unit(benchmark::kMillisecond);

// Arguments and result are built before the loop, so what is timed is the recording plus a short
// step name.
void BM_RecordIntentThenResult(benchmark::State& state) {
  Profile p;
  const std::string key = "bench-record-0001";
  chat::operator_store::begin(p.con, p.clock, key, ordered_json("Check my week"));
  const ordered_json args = read_args(1);
  const ordered_json result = {{"status", "ok"}, {"data", {{"items", ordered_json::array()}}}, {"evidence_refs", ordered_json::array()}};
  std::int64_t n = 0;
  for (auto _ : state) {
    // A new step key each time makes the first call record a new step and the second complete it.
    // A repeated key would meet a step that already has a result.
    const std::string step = "step-" + std::to_string(++n);
    chat::operator_store::record_step(p.con, p.clock, key, step, std::string("graph_search"), args, false);
    benchmark::DoNotOptimize(
        chat::operator_store::record_step(p.con, p.clock, key, step, std::nullopt, std::nullopt, false, result));
  }
}
BENCHMARK(BM_RecordIntentThenResult);

// The floor writes the same kind of row by plain SQL: an insert with status 'intent', then an
// update to 'completed' with the result.
void BM_TwoBarePreparedWrites(benchmark::State& state) {
  Profile p;
  chat::operator_store::begin(p.con, p.clock, "bench-bare-0001", ordered_json("Check my week"));
  const std::string args = ordered_json(read_args(1)).dump();
  // The same content as the result in the benchmark above, already serialized, so the loop pays
  // for no JSON work.
  const std::string result = R"({"data":{"items":[]},"evidence_refs":[],"status":"ok"})";
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string step = "step-" + std::to_string(++n);
    p.con.exec("INSERT INTO chat_operator_steps(request_key, step_key, name, args, mutation, status, result, created_at,"
               " updated_at) VALUES ('bench-bare-0001', ?, 'graph_search', ?, 0, 'intent', NULL, ?, ?)",
               {step, args, std::string("2026-03-10T12:00:00Z"), std::string("2026-03-10T12:00:00Z")});
    // Committing here and again after the update makes two transactions per step, so the intent is
    // stored before its result. One commit for both would make the floor cheaper than the pattern
    // it stands for.
    p.con.commit();
    p.con.exec("UPDATE chat_operator_steps SET status = 'completed', result = ?, updated_at = ? WHERE request_key ="
               " 'bench-bare-0001' AND step_key = ?",
               {result, std::string("2026-03-10T12:00:00Z"), step});
    p.con.commit();
  }
}
BENCHMARK(BM_TwoBarePreparedWrites);

}  // namespace

BENCHMARK_MAIN();
