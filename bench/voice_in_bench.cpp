// Hearing's costs. POST /api/transcribe of a 3-second recording on a window
// server in this process against the irreducible work in the same run:
// decoding the same file with ffmpeg and recognising its samples through
// pocketsphinx's own C API on a decoder of the same model (goal: <= 1.5x).
// speech_activity of one 0.25-s chunk (goal: median <= 1 ms), against the
// floor of one pass over the same samples (the loudness alone); and
// segmenting 10x the audio costs at most 11x the time.
#include <pocketsphinx.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"
#include "voice/ambient.hpp"
#include "voice/listen.hpp"
#include "voice/stt.hpp"
#include "routes/voice.hpp"
#include "webserver/window_server.hpp"

namespace {

using kavio::voice::listen::Frames;
namespace ambient = kavio::voice::ambient;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Speech-like audio: a tone whose loudness rises and falls every 0.2 s,
// with gaps of silence, so the segmenter opens and closes utterances.
Frames room_audio(double seconds) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> jitter(-300, 300);
  Frames f(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < f.size(); ++i) {
    const double t = double(i) / 16000.0;
    const bool talking = std::fmod(t, 3.0) < 2.0;
    const double env = talking ? 0.2 + 0.15 * std::sin(2 * M_PI * 5 * t) : 0.0;
    f[i] = static_cast<std::int16_t>(env * 32767 * std::sin(2 * M_PI * 440 * t) + (talking ? jitter(rng) : 0));
  }
  return f;
}

std::vector<Frames> chunks_of(const Frames& audio) {
  std::vector<Frames> out;
  for (std::size_t i = 0; i + 4000 <= audio.size(); i += 4000) out.emplace_back(audio.begin() + i, audio.begin() + i + 4000);
  return out;
}

void BM_SpeechActivityOfOneChunk(benchmark::State& state) {
  const auto chunk = room_audio(0.25);
  std::vector<double> act, floor;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ambient::speech_activity(chunk));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(kavio::voice::listen::loudness(chunk));
    const auto t2 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    act.push_back(std::chrono::duration<double>(t1 - t0).count() * 1000.0);
    floor.push_back(std::chrono::duration<double>(t2 - t1).count() * 1000.0);
  }
  const double m = median(act), f = median(floor);
  state.counters["median_ms"] = m;
  state.counters["floor_median_ms"] = f;
  state.counters["ratio"] = f > 0 ? m / f : 0.0;
  state.counters["goal_ms"] = 1.0;
}
BENCHMARK(BM_SpeechActivityOfOneChunk)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

double segment_seconds(const std::vector<Frames>& chunks) {
  ambient::Segmenter seg;
  std::size_t emitted = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& c : chunks)
    if (auto u = seg.feed(c)) emitted += u->size();
  benchmark::DoNotOptimize(emitted);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SegmentingGrowsWithTheAudio(benchmark::State& state) {
  const auto small = chunks_of(room_audio(30.0));
  const auto large = chunks_of(room_audio(300.0));
  std::vector<double> a, b;
  for (auto _ : state) {
    const double s = segment_seconds(small);
    const double l = segment_seconds(large);
    state.SetIterationTime(s);
    a.push_back(s * 1000.0);
    b.push_back(l * 1000.0);
  }
  const double m = median(a), l = median(b);
  state.counters["median_ms_30s"] = m;
  state.counters["median_ms_300s"] = l;
  state.counters["growth"] = m > 0 ? l / m : 0.0;
  state.counters["goal_growth"] = 11.0;
}
BENCHMARK(BM_SegmentingGrowsWithTheAudio)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

constexpr const char* MODEL = "/usr/share/pocketsphinx/model/en-us";

// The floor: ffmpeg's decode to raw samples, read back, and one utterance
// through the library's C API. Returns the number of hypothesis bytes.
std::size_t bare_decode(ps_decoder_t* ps, const std::filesystem::path& wav, const std::filesystem::path& raw) {
  kavio::util::run_process({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", wav.string(),
                            "-ar", "16000", "-ac", "1", "-f", "s16le", raw.string()});
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ps_start_utt(ps);
  ps_process_raw(ps, reinterpret_cast<const int16*>(bytes.data()), bytes.size() / 2, 0, 1);
  ps_end_utt(ps);
  const char* hyp = ps_get_hyp(ps, nullptr);
  return hyp ? std::string(hyp).size() + 1 : 0;
}

void BM_TranscribeRouteAgainstBareDecode(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = kavio::store::testing::make_temp_dir("kavio-voice-in-bench");
  // About three seconds of speech.
  const auto spoken = dir / "spoken.wav", wav = dir / "three.wav";
  kavio::util::run_process({"espeak-ng", "-v", "en-us", "-w", spoken.string(),
                            "hello there, what is on the calendar for today and tomorrow"});
  kavio::util::run_process({"sox", spoken.string(), "-r", "16000", "-c", "1", "-b", "16", wav.string(), "trim", "0",
                            "3"});
  std::ifstream in(wav, std::ios::binary);
  const std::string audio((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Both sides use the same model and the general language model.
  kavio::voice::stt::set_recogniser_factory_for_testing([] { return kavio::voice::stt::make_pocketsphinx({}); });
  std::vector<std::string> args{"-hmm",  std::string(MODEL) + "/en-us", "-lm",   std::string(MODEL) + "/en-us.lm.bin",
                                "-dict", std::string(MODEL) + "/cmudict-en-us.dict", "-logfn", "/dev/null",
                                "-bestpath", "yes"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), 1);
  ps_decoder_t* ps = config ? ps_init(config) : nullptr;
  if (!ps) {
    state.SkipWithError("the recogniser's model is not installed");
    return;
  }
  kavio::routes::voice_routes::register_voice_routes();
  kavio::webserver::ServerParams p;
  p.port = 0;
  p.db_path = kavio::store::testing::fresh_db_copy(dir);
  p.cfg_path = (dir / "config.yaml").string();
  p.token = "voice-in-bench";
  p.clock = std::make_shared<kavio::util::SystemClock>();
  auto server = kavio::webserver::make_server(nlohmann::ordered_json::object(), std::move(p));
  std::thread serving([&] { server->serve_forever(); });
  kavio::net::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/transcribe";
  req.body = audio;
  req.headers = {{"Content-Type", "audio/wav"}, {"Cookie", "kavio_session=voice-in-bench"}};
  req.timeout_seconds = 60;
  kavio::net::http_request(req);         // the route's model is loaded once, outside the timing
  bare_decode(ps, wav, dir / "bare.raw");  // and the floor's first utterance
  std::vector<double> route, floor;
  bool floor_first = false;  // the two alternate, so neither always runs on warm caches
  for (auto _ : state) {
    kavio::net::HttpResponse r;
    std::size_t hyp = 0;
    const auto time_route = [&] {
      const auto t0 = std::chrono::steady_clock::now();
      r = kavio::net::http_request(req);
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    const auto time_floor = [&] {
      const auto t0 = std::chrono::steady_clock::now();
      hyp = bare_decode(ps, wav, dir / "bare.raw");
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    double route_s = 0, floor_s = 0;
    if (floor_first) {
      floor_s = time_floor();
      route_s = time_route();
    } else {
      route_s = time_route();
      floor_s = time_floor();
    }
    floor_first = !floor_first;
    if (r.status != 200 || hyp == 0) state.SkipWithError("the route and the floor must both recognise the audio");
    state.SetIterationTime(route_s);
    route.push_back(route_s * 1000.0);
    floor.push_back(floor_s * 1000.0);
  }
  server->shutdown();
  serving.join();
  ps_free(ps);
  cmd_ln_free_r(config);
  kavio::voice::stt::set_recogniser_factory_for_testing({});
  fs::remove_all(dir);
  const double m = median(route), f = median(floor);
  state.counters["route_median_ms"] = m;
  state.counters["bare_median_ms"] = f;
  state.counters["ratio"] = f > 0 ? m / f : 0.0;
  state.counters["goal_ratio"] = 1.5;
}
BENCHMARK(BM_TranscribeRouteAgainstBareDecode)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
