// The decision ladder per message with an instant fake local engine: a
// processed Signal message whose reading the engine answers at once. Goal:
// decide_pending of one message at most 20 ms and at most 2x one bare
// ollama_json round trip to the same engine, in the same run. The commit
// counters give each side's durable commits per message.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "intake/decisions.hpp"
#include "intake/extract.hpp"
#include "llm/api_keys.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_model_server.hpp"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Takes a copy because sorting reorders it. An even count yields the upper of the two middle
// values: with 200 samples that is index 100, the 101st smallest. No samples give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Builds the engine's scripted reply for one message. The reading goes in as a string, JSON text
// inside the JSON reply, and its evidence must name the message being decided, so the answer is
// made anew for each id: id 7 gives "message:7".
json reading_answer(std::int64_t message_id) {
  const json reading = {
      {"engagement", {{"disposition", "engage"}, {"evidence_refs", json::array({"message:" + std::to_string(message_id)})}}},
      {"summary", "Friend1 moved to Leeds."},
      {"interpretation", "A change of address, nothing to do."},
      {"decision_hint", "remember"},
      {"confidence", 0.6},
      {"missing_context", json::array()},
      {"suggested_questions", json::array()},
      {"reason_codes", json::array({"durable_context"})}};
  return json{{"json",
               {{"model", "small-m"},
                {"message", {{"role", "assistant"}, {"content", reading.dump()}}},
                {"done", true}}}};
}

void BM_DecidePendingPerMessage(benchmark::State& state) {
  const auto dir = kavio::store::testing::make_temp_dir("kavio-decide-bench");
  ::setenv("HOME", dir.c_str(), 1);
  // Every key lookup now finds nothing, so the run does not depend on the keys stored on this
  // machine. The hook is global to the process and is cleared again at the end.
  kavio::llm::api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>(); });
  kavio::testing::peers::FakeModelServer engine;
  kavio::store::Db con = kavio::store::open_db(kavio::store::testing::fresh_db_copy(dir));
  const json cfg = {{"timezone", "Europe/Berlin"},
                    {"quiet_hours", json::array({"00:00", "00:00"})},
                    {"local_model", {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine.base_url()}}},
                    {"inference", {{"mode", "hybrid"}}}};
  const kavio::util::FixedClock clock(*kavio::util::parse_iso_utc("2026-03-04T12:00:00Z"));
  // The callback does nothing, so a notice raised by a decision goes nowhere.
  const auto push = kavio::deliver::Push::of([](const kavio::deliver::PushNotice&) {});
  const json bare_schema = {{"type", "object"},
                            {"properties", {{"summary", {{"type", "string"}}}}},
                            {"required", json::array({"summary"})}};
  std::vector<double> decide_ms, bare_ms;
  long commits = 0, decide_commits = 0, bare_commits = 0;
  ::sqlite3_commit_hook(
      con.handle(), [](void* n) -> int { ++*static_cast<long*>(n); return 0; }, &commits);
  int seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The message is stored as already processed, and the growing seq gives each row its own
    // record id (r1, r2 and so on).
    con.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, is_from_me,"
             " conversation_kind, processed) VALUES ('signal', ?, '+4915111111', '+4915111111', '[[Friend1]]',"
             " '2026-03-04T10:00:00Z', 'I moved to Leeds', 0, 'direct', 1)",
             {"r" + std::to_string(++seq)});
    const auto id = con.last_insert_rowid();
    con.commit();
    // Scripted after the insert, because the answer has to carry the new row's id.
    engine.script("/api/chat", json::array({reading_answer(id)}));
    state.ResumeTiming();
    long before = commits;
    auto t0 = Clock::now();
    const auto decided = kavio::intake::decisions::decide_pending(con, cfg, clock, push, 1);
    decide_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // From here to ResumeTiming nothing counts in the benchmark's own time. The bare call is still
    // measured, since its figures come from Clock.
    state.PauseTiming();
    decide_commits += commits - before;
    // A message left undecided would make the sample meaningless, so the run stops with an error.
    if (decided != 1) {
      state.SkipWithError("the message was not decided");
      break;
    }
    engine.script("/api/chat", json::array({json{{"json",
                                                  {{"model", "small-m"},
                                                   {"message", {{"role", "assistant"}, {"content", "{\"summary\": \"s\"}"}}},
                                                   {"done", true}}}}}));
    // The counter is never set back. Taking its value before each call and subtracting afterwards
    // leaves out the commit of the inserted message.
    before = commits;
    t0 = Clock::now();
    benchmark::DoNotOptimize(
        kavio::intake::extract::ollama_json(cfg, "Read the message.", "I moved to Leeds", &con, "local", bare_schema));
    bare_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    bare_commits += commits - before;
    state.ResumeTiming();
  }
  const double d = median(decide_ms), b = median(bare_ms);
  state.counters["decide_median_ms"] = d;     // goal: <= 20
  state.counters["bare_call_median_ms"] = b;
  state.counters["ratio_to_bare"] = b > 0 ? d / b : 0;   // goal: <= 2
  // Both commit totals are divided by the number of decide samples, so 600 commits over 200
  // messages read as 3. The minimum of 1 avoids dividing by zero when there are no samples.
  const double n = static_cast<double>(std::max<std::size_t>(decide_ms.size(), 1));
  state.counters["decide_commits"] = static_cast<double>(decide_commits) / n;
  state.counters["bare_commits"] = static_cast<double>(bare_commits) / n;
  ::sqlite3_commit_hook(con.handle(), nullptr, nullptr);
  con.close();
  kavio::llm::api_keys::set_keychain_lookup({});
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DecidePendingPerMessage)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
