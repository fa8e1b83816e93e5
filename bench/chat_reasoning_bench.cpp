// Reply verification on realistic inputs. Goals: build_packet on the
// busy-owner profile <= 2x the same bounded reads run bare (ratio counter
// `packet_over_bare`); enforce_model_reply of a 16 KB draft <= 2x a strict
// parse of its reasoning block (`enforce_over_parse`). Both sides of each
// ratio are timed alternately in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <unistd.h>

#include "capabilities/snapshot.hpp"
#include "chat/verify/chat_reasoning.hpp"
#include "chat/verify/response_policy.hpp"
#include "commitments/obligations.hpp"
#include "store/db.hpp"
#include "testing/peers/busy_owner.hpp"
#include "util/strict_json.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace kavio;

namespace {

// Scratch profile for one process: the pid in the folder name keeps parallel runs apart, and
// leftovers under the same name are removed before the database is written. The clock is fixed at
// noon on 15 June 2026, and bare_reads repeats dates that fit it as literals, so a change to one
// needs the other.
struct ChatOwner {
  fs::path dir = fs::temp_directory_path() / ("kavio-chat-owner-" + std::to_string(::getpid()));
  std::string db;
  ordered_json cfg = {{"timezone", "UTC"}, {"calendars", {{"custody_calendar", "Custody"}}}};
  util::FixedClock clock{*util::parse_iso_utc("2026-06-15T12:00:00Z")};
  ChatOwner() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = (dir / "quendo.db").string();
    testing::peers::write_busy_owner(db, 7, 1.0);
  }
  ~ChatOwner() { fs::remove_all(dir); }
};

// Built on the first call, so filling the database happens before any timed section, and later
// calls share it. The folder is removed when the static is destroyed at process exit.
ChatOwner& chat_owner() {
  static ChatOwner o;
  return o;
}

// Takes a copy, so sorting leaves the caller's samples in order. With an even count it picks the
// upper middle value: 50 samples give v[25], the 26th smallest. No samples give 0.
double chat_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double chat_time_ms(F&& f) {
  // The result of f is dropped here, so callers wrap their work in DoNotOptimize inside the lambda
  // to keep it from being optimised away.
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The packet's reads without the packet: the same statements and calls.
std::size_t bare_reads(store::Db& con, const ChatOwner& o) {
  // Adding up the row counts gives the caller one value that depends on each read.
  std::size_t n = 0;
  n += con.query("SELECT id FROM events WHERE source = 'calendar' AND json_valid(payload) "
                 "AND json_extract(payload, '$.calendar') = ? LIMIT 1",
                 {"Custody"})
           .size();
  // Selects events that overlap the seven days from 15 June. One running from 22:00 on the 14th to
  // 01:00 on the 15th counts, while one ending exactly at midnight does not. Without an end, the
  // start itself must fall inside the window.
  n += con.query("SELECT id, ts, ts_end, source, type, payload, tier, ingested_at FROM events WHERE source = 'calendar' "
                 "AND ts < ? AND ((ts_end IS NULL AND ts >= ?) OR ts_end > ?) ORDER BY ts, id LIMIT 10",
                 {"2026-06-22T00:00:00Z", "2026-06-15T00:00:00Z", "2026-06-15T00:00:00Z"})
           .size();
  commitments::obligations::ContextOptions opts;
  opts.limit = 5;
  opts.refresh = false;
  n += commitments::obligations::for_context(con, o.cfg, o.clock, opts).size();
  n += con.query("SELECT id, title, domain, confidence FROM goals WHERE status = 'active' ORDER BY id LIMIT 3").size();
  n += con.query("SELECT state_key, value, confidence FROM state_estimates ORDER BY state_key LIMIT 3").size();
  n += con.query("SELECT key, value, confidence FROM person_profile WHERE user_confirmed = 1 ORDER BY key LIMIT 3").size();
  n += con.query("SELECT id, message FROM recommendations ORDER BY ts DESC, id DESC LIMIT 2").size();
  // Adds 1 when a snapshot was loaded and 0 otherwise.
  n += capabilities::load_snapshot(con).has_value();
  return n;
}

void BM_BuildPacketVsBareReads(benchmark::State& state) {
  auto& o = chat_owner();
  store::Db con = store::open_db(o.db);
  std::vector<double> packet, bare;
  for (auto _ : state) {
    packet.push_back(chat_time_ms([&] { benchmark::DoNotOptimize(chat::build_packet(con, o.cfg, o.clock, "is my calendar ok")); }));
    bare.push_back(chat_time_ms([&] { benchmark::DoNotOptimize(bare_reads(con, o)); }));
  }
  // One more build outside the timed loop checks that the packet held evidence; an empty one would
  // make the comparison meaningless, so the run is marked as an error.
  const auto p = chat::build_packet(con, o.cfg, o.clock, "is my calendar ok");
  if (p.evidence.empty()) state.SkipWithError("the busy owner gave no evidence");
  state.counters["packet_ms"] = chat_median(packet);
  state.counters["bare_ms"] = chat_median(bare);
  // The floor of 1e-9 keeps the division defined if the bare median is 0. The ratio is only
  // reported: going over the goal does not fail the run.
  state.counters["packet_over_bare"] = chat_median(packet) / std::max(chat_median(bare), 1e-9);
}
// The library's own time column covers both halves of an iteration, so compare the counters
// instead.
BENCHMARK(BM_BuildPacketVsBareReads)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_EnforceVsStrictParse(benchmark::State& state) {
  chat::ChatReasoningPacket packet;
  // The reference event:1 and the move id below must match what the payload cites.
  packet.evidence = {{"event:1", "Calendar records a meeting.", 1.0, "fresh", false, std::nullopt, false}};
  chat::ResponseMove m;
  m.id = "answer:supported_evidence";
  m.move_class = "inform";
  m.description = "Answer using only cited structured evidence and state any material limitation.";
  packet.moves = {m};
  // The one-element brace list after evidence_refs becomes a JSON array, not a bare string.
  ordered_json payload = {{"candidate_action_id", "answer:supported_evidence"},
                          {"evidence_refs", {"event:1"}},
                          {"rationale", std::string(400, 'r')},
                          {"confidence", 0.9}};
  const std::string block_json = payload.dump();
  // Each pass adds 38 bytes until the prose reaches its target. With a 511-byte block the target
  // is 15,809, so 417 sentences give 15,846 bytes; the block and 42 bytes of marker lines bring
  // the draft to 16,399.
  std::string prose;
  while (prose.size() < 16 * 1024 - block_json.size() - 64) prose += "The meeting moved to Thursday at ten. ";
  const std::string draft = prose + "\n[[kavio-reasoning]]\n" + block_json + "\n[[/kavio-reasoning]]";
  std::vector<double> enforce, parse;
  for (auto _ : state) {
    enforce.push_back(chat_time_ms([&] {
      benchmark::DoNotOptimize(chat::enforce_model_reply(draft, {}, std::nullopt, &packet, true));
    }));
    parse.push_back(chat_time_ms([&] { benchmark::DoNotOptimize(util::parse_strict_json(block_json)); }));
  }
  // A refused draft might take a different path through the check, so the timings count only if
  // this same call accepts it.
  if (!chat::enforce_model_reply(draft, {}, std::nullopt, &packet, true).decision.accepted)
    state.SkipWithError("the draft was refused");
  state.counters["draft_bytes"] = static_cast<double>(draft.size());
  state.counters["enforce_ms"] = chat_median(enforce);
  state.counters["parse_ms"] = chat_median(parse);
  state.counters["enforce_over_parse"] = chat_median(enforce) / std::max(chat_median(parse), 1e-9);
}
BENCHMARK(BM_EnforceVsStrictParse)->Unit(benchmark::kMillisecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
