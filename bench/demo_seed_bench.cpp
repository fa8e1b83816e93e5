// The demo seed on a fresh database, reported against its floor in the same
// run: the same 40 messages, 5 promises, 3 profiles, 5 events and 3 chat
// turns inserted with bare prepared statements in one transaction, plus one
// compose of the day (goal: <= 2x).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agenda/store.hpp"
#include "config/config.hpp"
#include "demo/demo.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Sorts its own copy, so the caller's samples keep their order. With 30 samples it returns index
// 15, the 16th smallest, and with none it returns 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The day is an offset from 17 July, the date of the benchmark's clock: at(-3, 12) gives
// 2026-07-14T12:00:00Z. Nothing carries over, so 17 + day must be a valid day of July, and hour
// and minute must be in range.
std::string at(int day, int hour, int minute = 0) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-07-%02dT%02d:%02d:00Z", 17 + day, hour, minute);
  return buf;
}

void bare_seed(kavio::store::Db& con, const ordered_json& cfg, const kavio::util::Clock& clock) {
  {
    // The inner block ends the transaction and releases the prepared statements before the day is
    // composed on the same connection.
    kavio::store::Tx tx(con);
    auto msg = con.prepare(
        "INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_name, sender_alias, ts, body,"
        " is_from_me, ingested_at) VALUES ('whatsapp', ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // The rows spread over six days, twelve hours and three chats, and alternate between received
    // and sent. For i = 39 the time is 2026-07-14T11:39:00Z. The minute is i itself, which works
    // only while there are at most 60 rows.
    for (int i = 0; i < 40; ++i) {
      const std::string ts = at(-(i % 6), 8 + i % 12, i);
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset comes first. This lets one prepared statement serve the whole loop.
      msg.reset();
      msg.bind_all({"bench-" + std::to_string(i), "wa-chat-" + std::to_string(i % 3), "Someone Else", "Someone Else",
                    "Person_1", ts, "A message of ordinary length about the week's plans and errands.", i % 2, ts});
      msg.run();
    }
    auto pr = con.prepare(
        "INSERT INTO promises(made_to, what, made_on, due_by, source, user_confirmed, provenance, status)"
        " VALUES ('Person_1', 'Send the deck by Friday', ?, ?, 'message', 1, '[\"message:2\"]', ?)");
    for (int i = 0; i < 5; ++i) {
      pr.reset();
      // Promises 0 and 1 are open, 2 and 3 kept, and 4 renegotiated.
      pr.bind_all({at(-3, 12), at(2, 22), i < 2 ? "open" : i < 4 ? "kept" : "renegotiated"});
      pr.run();
    }
    auto rp = con.prepare(
        "INSERT INTO relationship_profiles(source, sender_raw, relationship_kind, summary, confidence, evidence,"
        " reason_codes, user_confirmed, profiled_through_message_id, created_at, updated_at)"
        " VALUES ('whatsapp', ?, 'friend', 'A summary.', 0.8, '[\"message:1\"]', '[\"code\"]', 1, 40, ?, ?)");
    for (int i = 0; i < 3; ++i) {
      rp.reset();
      rp.bind_all({"Contact " + std::to_string(i), at(0, 5, 30), at(0, 5, 30)});
      rp.run();
    }
    auto ev = con.prepare("INSERT INTO events(ts, ts_end, source, type, tier, payload, ingested_at)"
                          " VALUES (?, ?, 'calendar', 'appointment', 1, ?, ?)");
    // The two arrays are read in parallel by index: two events today and three tomorrow, each 20
    // minutes long. Index 3 runs on 18 July from 07:00 to 07:20 UTC.
    const int days[] = {0, 0, 1, 1, 1}, hours[] = {6, 8, 6, 7, 12};
    for (int i = 0; i < 5; ++i) {
      ev.reset();
      ev.bind_all({at(days[i], hours[i]), at(days[i], hours[i], 20),
                   R"({"summary": "Event", "location": "Office", "calendar": "Work", "all_day": false})",
                   at(days[i], hours[i])});
      ev.run();
    }
    auto ct = con.prepare("INSERT INTO chat_turns(created_at, question, reply_aliased, model_replayable)"
                          " VALUES (?, 'What does today look like?', 'A reply of ordinary length.', 1)");
    // The turns fall at 04:45, 04:46 and 04:47 UTC, before the benchmark's clock at 05:30.
    for (int i = 0; i < 3; ++i) {
      ct.reset();
      ct.bind_all({at(0, 4, 45 + i)});
      ct.run();
    }
    tx.commit();
  }
  kavio::agenda::compose_today(con, cfg, clock);
}

void BM_DemoSeed(benchmark::State& state) {
  const fs::path dir = kavio::store::testing::make_temp_dir("kavio-demo-bench");
  const ordered_json cfg = kavio::config::deep_merge(kavio::config::DEFAULTS(), ordered_json{{"timezone", "Europe/Berlin"}});
  // This is 07:30 in Berlin on 17 July, the day that at() counts as 0. The two must be changed
  // together.
  const kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-07-17T05:30:00Z")};
  std::vector<double> ours, bare;
  int n = 0;
  for (auto _ : state) {
    ++n;
    // The number in the file names gives each iteration two new databases, so neither side meets
    // rows from an earlier pass. Both copies are made before t0 and stay out of the timings.
    auto a = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir, "seed" + std::to_string(n) + ".db"));
    auto b = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir, "bare" + std::to_string(n) + ".db"));
    const auto t0 = std::chrono::steady_clock::now();
    const auto s = kavio::demo::seed(a, cfg, clock);
    const auto t1 = std::chrono::steady_clock::now();
    bare_seed(b, cfg, clock);
    const auto t2 = std::chrono::steady_clock::now();
    // With another number of messages the seed would be doing different work from its floor, and
    // the ratio would mean nothing.
    if (s.messages != 40) state.SkipWithError("the seed wrote its 40 messages");
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    // Only the seed's time is reported as the benchmark's time. The bare run shows up in the
    // counters alone.
    state.SetIterationTime(secs);
    ours.push_back(secs * 1000.0);
    bare.push_back(std::chrono::duration<double>(t2 - t1).count() * 1000.0);
  }
  // Both connections went out of scope with the last iteration, before their files are deleted.
  fs::remove_all(dir);
  const double m = median(ours), f = median(bare);
  state.counters["median_ms"] = m;
  state.counters["bare_median_ms"] = f;
  // A seed of 30 ms over a floor of 20 ms gives 1.5. The goal is only reported next to it, and a
  // ratio above 2 does not fail the run.
  state.counters["ratio"] = f > 0 ? m / f : 0.0;
  state.counters["goal_ratio"] = 2.0;
}
BENCHMARK(BM_DemoSeed)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
