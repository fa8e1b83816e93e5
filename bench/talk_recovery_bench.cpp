// Recovering an interrupted Talk turn beside its floor, in the same run:
// run_one finishing a two-call loop turn whose second call was lost, against
// one live loop turn making the same two calls, both on a zero-delay
// scripted model (goal: within 2x).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>

#include "chat/talk/talk_continuation.hpp"
#include "chat/talk/turn.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "work/work_scheme.hpp"

namespace fs = std::filesystem;
namespace chat = kavio::chat;
using nlohmann::ordered_json;

namespace {

// Compares finishing an interrupted turn with running a whole one, with scripted replies in place
// of a model. Each benchmark builds its own Profile, which holds a temporary database, a fixed
// clock and the configuration. The recovery benchmark prepares each interruption with the timer
// paused: begin_foreground opens an attempt, ask_once runs into the exception of the second call,
// and abort_foreground ends the attempt. Only run_one is then timed. The live benchmark times
// ask_once with both replies delivered.
const std::string QUESTION = "What do I have on tomorrow?";

// Members are initialised in declaration order, and that order matters: db is copied into dir, and
// con opens db. The destructor closes the connection before it deletes the folder, and passes an
// error_code so that a failed removal does not throw out of a destructor.
struct Profile {
  fs::path dir = kavio::store::testing::make_temp_dir("kavio-recovery-bench");
  std::string db = kavio::store::testing::fresh_db_copy(dir);
  kavio::store::Db con = kavio::store::Db::open(db);
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z")};
  ordered_json cfg = {{"timezone", "UTC"}, {"inference", {{"mode", "claude_subscription"}, {"private_text_consent", true}}}};
  int n = 0;
  ~Profile() {
    con.close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string first_batch() {
  return ordered_json{{"owner_plan", {{"intent", "question"}}},
                      {"tool_calls", ordered_json::array({{{"name", "context_today"}, {"arguments", ordered_json::object()}}})}}
      .dump();
}

std::string final_answer() {
  return "Tomorrow is clear.\n[[kavio-reasoning]]\n"
         R"({"candidate_action_id": "answer:general_knowledge", "evidence_refs": [], "rationale": "fits", "confidence": 0.9})"
         "\n[[/kavio-reasoning]]";
}

// The loop's two calls: the first batch, then the answer (or a lost call).
kavio::llm::gateway::AskCall two_calls(bool lose_second) {
  // The count sits behind a shared_ptr, so copies of the returned closure advance the same
  // counter. Call 1 returns the tool batch; call 2 and any later one throw or give the answer,
  // depending on lose_second.
  auto calls = std::make_shared<int>(0);
  return [calls, lose_second](kavio::store::Db&, const std::string&, const std::string& user, const ordered_json&,
                              const std::optional<std::string>&) {
    if (++*calls == 1) return first_batch();
    if (lose_second) throw std::runtime_error("connection lost");
    return final_answer();
  };
}

void BM_RunOneRecoversAnInterruptedTwoCallTurn(benchmark::State& state) {
  Profile p;
  chat::talk_continuation::RecoveryOptions options;
  // The recovery's model replies to every call with the final answer, as the first batch was
  // already delivered before the interruption.
  options.ask = [](kavio::store::Db&, const std::string&, const std::string&, const ordered_json&,
                   const std::optional<std::string>&) { return final_answer(); };
  for (auto _ : state) {
    state.PauseTiming();
    // A new key for each iteration (bench-rec-1, bench-rec-2 and so on) keeps one turn from being
    // taken for an earlier one.
    const std::string key = "bench-rec-" + std::to_string(++p.n);
    auto attempt = chat::talk_continuation::begin_foreground(p.con, p.cfg, p.clock, key, QUESTION, {});
    {
      // The scope ties the work below to the attempt's item and ends at the closing brace, before
      // abort_foreground runs.
      kavio::work::WorkContext scope(p.con, attempt->item);
      chat::turn::AskOptions o;
      o.request_key = key;
      o.ask = two_calls(true);
      try {
        chat::turn::ask_once(p.con, p.cfg, p.clock, QUESTION, {}, o);
      } catch (const std::exception&) {
        // the lost second call
      }
    }
    chat::talk_continuation::abort_foreground(p.con, p.clock, *attempt);
    state.ResumeTiming();
    auto out = chat::talk_continuation::run_one(p.con, p.cfg, p.clock, options);
    // A missing status reads as an empty string and so counts as not recovered.
    if (out.value("status", "") != "saved") state.SkipWithError("the turn was not recovered");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RunOneRecoversAnInterruptedTwoCallTurn)->Unit(benchmark::kMillisecond);

void BM_LiveTwoCallLoopTurn(benchmark::State& state) {
  Profile p;
  for (auto _ : state) {
    chat::turn::AskOptions o;
    o.request_key = "bench-live-" + std::to_string(++p.n);
    o.ask = two_calls(false);
    auto out = chat::turn::ask_once(p.con, p.cfg, p.clock, QUESTION, {}, o);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LiveTwoCallLoopTurn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
