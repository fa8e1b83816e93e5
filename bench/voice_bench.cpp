// Voice out's two costs. POST /api/speak of 200 characters on a window
// server in this process against the irreducible work in the same run:
// synthesising the same speech text with the speech library and resampling
// it to 24 kHz, called directly (goal: <= 1.3x). And the speech text of a
// 4,000-character reply (goal: median <= 2 ms), whose cost must grow with
// the text (10x the text <= 11x the time).
#include <espeak-ng/espeak_ng.h>
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "voice/verbalize.hpp"
#include "routes/voice.hpp"
#include "webserver/window_server.hpp"

namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Compares the speak route with direct synthesis, and the speech-text conversion of a short reply
// with that of one ten times longer. Each iteration times both sides of a pair and checks or
// stores the figures outside the timed spans; the medians and ratios are worked out after the
// loop. The route's server runs on its own thread in this process, so it must be shut down before
// that thread is joined. Only the route's time, or the short text's time, is handed to the library
// as the iteration time.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count this is the upper of the two middle values: 20 samples give index 10, the
  // eleventh smallest.
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Repeats the unit until there is enough text, then cuts to exactly `chars` bytes, perhaps in
// mid-word. The unit is plain ASCII, so the cut cannot split a character.
std::string reply_text(std::size_t chars) {
  const std::string unit =
      "Your train to Leeds leaves at 09:05 on 2026-11-02 from platform 4. Call +44 20 7946 0000 if it moves, "
      "or see https://example.org/trains for item(s) like ticket ABC-12345.\n- pack the **charger**\n- book a taxi\n";
  std::string out;
  while (out.size() < chars) out += unit;
  out.resize(chars);
  return out;
}

// Called by the speech library with each block of samples; the target vector travels in the
// event's user_data. A call without samples, such as the one that ends the synthesis, adds
// nothing. Returning 0 tells the library to go on.
int collect(short* wav, int n, espeak_EVENT* events) {
  if (wav && n > 0 && events && events->user_data)
    static_cast<std::vector<short>*>(events->user_data)->insert(static_cast<std::vector<short>*>(events->user_data)->end(), wav, wav + n);
  return 0;
}

// The floor: the speech library and the resampler, nothing else.
std::size_t direct_synth(const std::string& text) {
  // The static's initialiser runs on the first call only, so later calls pay for synthesis and not
  // for loading the library's data.
  static const bool ready = [] {
    espeak_ng_InitializePath(nullptr);
    espeak_ng_ERROR_CONTEXT ctx = nullptr;
    espeak_ng_Initialize(&ctx);
    // In synchronous mode espeak_ng_Synthesize returns after the last callback, so `pcm` is
    // complete when it is read below.
    espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr);
    return true;
  }();
  (void)ready;
  // The library keeps callback, voice and rate as process-wide state, so they are set again on
  // each call and every run speaks alike.
  espeak_SetSynthCallback(collect);
  espeak_ng_SetVoiceByName("en-us+f3");
  espeak_ng_SetParameter(espeakRATE, 189, 0);
  std::vector<short> pcm;
  // The size counts the terminating zero, and `&pcm` is the pointer that collect() finds in
  // user_data.
  espeak_ng_Synthesize(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &pcm);
  std::vector<float> in(pcm.size());
  // Scales 16-bit samples to the range -1 up to just under 1: -16384 becomes -0.5.
  for (std::size_t i = 0; i < pcm.size(); ++i) in[i] = pcm[i] / 32768.0f;
  const int rate = espeak_ng_GetSampleRate();
  // Room for the resampled length rounded up, plus 16 samples of slack. At a rate of 22050, 44100
  // samples need 48000, so 48016 are reserved. `done` then tells how many were really written.
  std::vector<float> out(static_cast<std::size_t>(std::ceil(in.size() * 24000.0 / rate)) + 16);
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_oneshot(rate, 24000, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, &io, &q, nullptr);
  return done;
}

void BM_SpeakRouteAgainstDirectSynthesis(benchmark::State& state) {
  const fs::path dir = kavio::store::testing::make_temp_dir("kavio-voice-bench");
  kavio::routes::voice_routes::register_voice_routes();
  kavio::webserver::ServerParams p;
  // Port 0 lets the system pick a free port; the request's URL asks the server which one it got.
  p.port = 0;
  p.db_path = kavio::store::testing::fresh_db_copy(dir);
  p.cfg_path = (dir / "config.yaml").string();
  p.token = "voice-bench";
  p.clock = std::make_shared<kavio::util::SystemClock>();
  auto server = kavio::webserver::make_server(ordered_json::object(), std::move(p));
  std::thread serving([&] { server->serve_forever(); });
  const std::string text = std::string("Your train to Leeds leaves from platform four, and the taxi is booked for "
                                       "half past eight; bring the charger, the tickets and the umbrella, because "
                                       "the forecast says rain all afternoon in the north.")
                               .substr(0, 200);
  kavio::net::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/speak";
  req.body = ordered_json{{"text", text}}.dump();
  // The cookie carries the same string as `p.token`, so the two must change together.
  req.headers = {{"Content-Type", "application/json"}, {"Cookie", "kavio_session=voice-bench"}};
  req.timeout_seconds = 60;
  // Converted before the loop, so the floor's time holds no share of for_speech.
  const std::string spoken = kavio::voice::verbalize::for_speech(text);
  std::vector<double> route, floor, synth;
  kavio::net::http_request(req);   // the worker's engine is built once, outside the timing
  direct_synth(spoken);                // and the floor's, so neither pays a first call
  bool floor_first = false;            // the two alternate, so neither always runs on warm caches
  for (auto _ : state) {
    std::size_t samples = 0;
    kavio::net::HttpResponse r;
    const auto time_route = [&] {
      const auto t0 = std::chrono::steady_clock::now();
      r = kavio::net::http_request(req);
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    const auto time_floor = [&] {
      const auto t0 = std::chrono::steady_clock::now();
      samples = direct_synth(spoken);
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    double route_s = 0, floor_s = 0;
    // The first iteration times the route first, the second the floor, and so on: ten of each
    // order over the 20 iterations.
    if (floor_first) {
      floor_s = time_floor();
      route_s = time_route();
    } else {
      route_s = time_route();
      floor_s = time_floor();
    }
    floor_first = !floor_first;
    if (r.status != 200 || samples == 0) state.SkipWithError("the route and the floor must both produce audio");
    state.SetIterationTime(route_s);
    route.push_back(route_s * 1000.0);
    synth.push_back(std::atof(r.header("X-Voice-Tts-Ms").c_str()));
    floor.push_back(floor_s * 1000.0);
  }
  // shutdown() lets serve_forever return, without which join() would wait for ever. The directory
  // holds the server's database, so it goes last.
  server->shutdown();
  serving.join();
  fs::remove_all(dir);
  const double m = median(route), f = median(floor);
  state.counters["route_median_ms"] = m;
  state.counters["direct_median_ms"] = f;
  state.counters["ratio"] = f > 0 ? m / f : 0.0;
  state.counters["route_tts_median_ms"] = median(synth);   // the route's own synthesis share
  state.counters["goal_ratio"] = 1.3;
}
BENCHMARK(BM_SpeakRouteAgainstDirectSynthesis)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ForSpeech(benchmark::State& state) {
  const std::string small = reply_text(4000), large = reply_text(40000);
  std::vector<double> a, b;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(kavio::voice::verbalize::for_speech(small));
    const auto t1 = std::chrono::steady_clock::now();
    // Ten times the input, timed right after the short text. Medians of 1.5 ms and 15 ms would
    // give a growth of 10, within the goal of 11.
    benchmark::DoNotOptimize(kavio::voice::verbalize::for_speech(large));
    const auto t2 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    a.push_back(std::chrono::duration<double>(t1 - t0).count() * 1000.0);
    b.push_back(std::chrono::duration<double>(t2 - t1).count() * 1000.0);
  }
  const double m = median(a), l = median(b);
  state.counters["median_ms_4000"] = m;
  state.counters["median_ms_40000"] = l;
  state.counters["growth"] = m > 0 ? l / m : 0.0;
  state.counters["goal_ms"] = 2.0;
  state.counters["goal_growth"] = 11.0;
}
BENCHMARK(BM_ForSpeech)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
