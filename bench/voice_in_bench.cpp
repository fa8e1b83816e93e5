// Hearing's audio arithmetic. speech_activity of one 0.25-s chunk (goal:
// median <= 1 ms), against the floor of one pass over the same samples (the
// loudness alone); and segmenting 10x the audio costs at most 11x the time.
// The transcription route's ratio to a bare decode waits for the recogniser
// package (see the closing note).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "voice/ambient.hpp"
#include "voice/listen.hpp"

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

}  // namespace

BENCHMARK_MAIN();
