/*
 * Turns text into WAV clips or phoneme mnemonics with espeak-ng, on one worker thread. Each
 * request becomes a Job for run_job(), which starts the worker if none is running, queues the job
 * and blocks until it is done. worker_loop() takes jobs in queue order, runs them on the Engine it
 * owns and stores a result or an exception in the job. One mutex guards the queue, the running
 * flag and the done flags; a job's outcome is written before done is set, so its caller can then
 * read it without the lock.
 */
#include "voice/tts.hpp"

#include <espeak-ng/espeak_ng.h>
#include <pthread.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "components/components.hpp"
#include "util/errors.hpp"
#include "voice/runtime.hpp"

namespace kavio::voice::tts {
namespace {

namespace fs = std::filesystem;

// The synthesiser's own rate, which the delivery rates scale.
constexpr int BASE_WORDS_PER_MINUTE = 175;

// Shared by the caller and the worker. The caller fills in the request before queueing it; the
// worker then writes result or failure, and both sides touch done only under Worker::lock.
struct Job {
  std::string text;
  std::string preset;
  runtime::TTSFailureCode failure_code = runtime::TTSFailureCode::synthesis_failed;
  double rate = NORMAL_RATE;
  bool phonemes = false;  // the text's phoneme mnemonics instead of a clip
  bool done = false;
  std::string result;
  std::exception_ptr failure;
};

// The engine lives on the worker thread only.
class Engine {
 public:
  Engine() {
    espeak_ng_InitializePath(nullptr);
    espeak_ng_ERROR_CONTEXT context = nullptr;
    if (espeak_ng_Initialize(&context) != ENS_OK) throw std::runtime_error("speech engine did not initialise");
    if (espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr) != ENS_OK)
      throw std::runtime_error("speech engine output did not initialise");
    espeak_SetSynthCallback(&Engine::collect);
    rate_ = espeak_ng_GetSampleRate();
    if (rate_ <= 0) throw std::runtime_error("speech engine reports no sample rate");
  }

  std::string phonemes(const std::string& text) {
    // Chosen anew on each call, because synthesise() leaves its own voice set.
    if (espeak_ng_SetVoiceByName("en-us") != ENS_OK) throw std::runtime_error("speech voice unavailable");
    std::string out;
    const void* at = text.c_str();
    // Each call handles one clause and moves at past it; at becomes null once the text is used up.
    while (at) {
      const char* clause = espeak_TextToPhonemes(&at, espeakCHARS_UTF8, 0);
      if (!clause) break;
      if (!out.empty()) out += ' ';
      out += clause;
    }
    return out;
  }

  // Only the first two letters of the preset shape the sound: "bm_george" selects "en" and
  // "af_heart" selects "en-us+f3", as does an empty preset when no pack is installed. The speed
  // comes to 189 words a minute for normal (175 x 1.08) and 161 for lead_in (175 x 0.92).
  std::string synthesise(const std::string& text, const std::string& preset, double rate) {
    check_preset(preset);
    const std::string lang = !preset.empty() && preset[0] == 'b' ? "en" : "en-us";
    const bool female = preset.size() < 2 || preset[1] != 'm';
    const std::string name = lang + (female ? "+f3" : "");
    if (espeak_ng_SetVoiceByName(name.c_str()) != ENS_OK) throw std::runtime_error("speech voice unavailable");
    espeak_ng_SetParameter(espeakRATE, static_cast<int>(std::lround(BASE_WORDS_PER_MINUTE * rate)), 0);
    espeak_SetSynthCallback(&Engine::collect);   // the library's one callback slot is process-wide
    std::vector<short> pcm;
    // Blank text never reaches the engine and ends as 1200 zero samples (24000 x 0.05). &pcm is
    // the user data that collect() finds in the events, and the size counts the closing null.
    if (text.find_first_not_of(" \t\r\n") != std::string::npos &&
        espeak_ng_Synthesize(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &pcm) !=
        ENS_OK)
      throw std::runtime_error("speech synthesis failed");
    if (!pcm.empty()) espeak_ng_Synchronize();
    if (pcm.empty()) return encode_wav(std::vector<float>(static_cast<std::size_t>(SAMPLE_RATE * EMPTY_SECONDS)));
    return encode_wav(resample(pcm));
  }

 private:
  static int collect(short* wav, int count, espeak_EVENT* events) {
    if (!wav || count <= 0 || !events) return 0;
    auto* out = static_cast<std::vector<short>*>(events->user_data);
    if (out) out->insert(out->end(), wav, wav + count);
    return 0;
  }

  // With the voice pack the preset must be one it ships a file for.
  static void check_preset(const std::string& preset) {
    const auto folder = components::voice_resource("kokoro");
    if (!folder) return;
    if (!is_preset(preset)) throw util::ValueError("Unknown bundled voice");
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(*folder) / "voices" / (preset + ".safetensors"), ec))
      throw util::ValueError("The selected bundled voice preset is missing");
  }

  std::vector<float> resample(const std::vector<short>& pcm) const {
    std::vector<float> in(pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) in[i] = static_cast<float>(pcm[i]) / 32768.0f;
    if (rate_ == SAMPLE_RATE) return in;
    // Room for the whole output and a margin: 22050 samples at 22050 Hz become 24000, and 16 more
    // are reserved. done then tells how many were written.
    std::vector<float> out(static_cast<std::size_t>(std::ceil(in.size() * double(SAMPLE_RATE) / rate_)) + 16);
    std::size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    if (soxr_oneshot(rate_, SAMPLE_RATE, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, &io, &q,
                     nullptr))
      throw std::runtime_error("resampling failed");
    out.resize(done);
    return out;
  }

  int rate_ = 0;
};

struct Worker {
  std::mutex lock;                     // the queue and the thread handle
  std::condition_variable wake;
  std::deque<std::shared_ptr<Job>> queue;   // nullptr: the end marker
  std::condition_variable finished;
  std::thread thread;
  bool running = false;
  std::thread::id id;
};

Worker& W() {
  static Worker* w = new Worker;   // outlives every caller: never destroyed
  return *w;
}

void worker_loop() {
  pthread_setname_np(pthread_self(), "quendo-tts");
  Worker& w = W();
  std::unique_ptr<Engine> engine;
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> hold(w.lock);
      w.wake.wait(hold, [&] { return !w.queue.empty(); });
      job = w.queue.front();
      w.queue.pop_front();
      if (!job) {
        w.running = false;
        return;
      }
    }
    try {
      // Built on this thread at the first job. If that throws, engine stays null, this job fails
      // and the next one tries again.
      if (!engine) engine = std::make_unique<Engine>();
      if (job->phonemes) {
        job->result = engine->phonemes(job->text);
      } else {
        job->result = engine->synthesise(job->text, job->preset, job->rate);
        runtime::mark_tts_ready();
      }
    } catch (...) {
      job->failure = std::current_exception();
      if (!job->phonemes) runtime::mark_tts_failed(job->failure_code);
    }
    {
      // Setting done under the lock keeps the wake-up from falling between a caller's test of done
      // and its wait. Callers share one condition, so notify_all is needed to reach the right one.
      std::lock_guard<std::mutex> hold(w.lock);
      job->done = true;
    }
    w.finished.notify_all();
  }
}

std::string run_job(std::shared_ptr<Job> job) {
  Worker& w = W();
  {
    std::lock_guard<std::mutex> hold(w.lock);
    if (!w.running) {
      // Assigning to a joinable std::thread terminates the process, so an ended worker is joined
      // first. Joining under the lock cannot block on it, since a worker that cleared running
      // takes the lock no more.
      if (w.thread.joinable()) w.thread.join();
      w.running = true;
      w.thread = std::thread(worker_loop);
      w.id = w.thread.get_id();
    }
    // Marked before the push, so that the worker's ready or failed mark for this job comes later
    // and stands.
    if (!job->phonemes) runtime::mark_tts_warming();
    w.queue.push_back(job);
  }
  w.wake.notify_one();
  {
    std::unique_lock<std::mutex> hold(w.lock);
    w.finished.wait(hold, [&] { return job->done; });
  }
  if (job->failure) std::rethrow_exception(job->failure);
  return std::move(job->result);
}

void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& KOKORO_VOICES() {
  static const std::vector<std::pair<std::string, std::string>> v = {
      {"bf_emma", "Emma"},   {"bf_isabella", "Isabella"}, {"bm_george", "George"},    {"bm_lewis", "Lewis"},
      {"af_heart", "Heart"}, {"af_bella", "Bella"},       {"am_michael", "Michael"}, {"am_adam", "Adam"},
  };
  return v;
}

bool is_preset(std::string_view preset) {
  for (const auto& [id, name] : KOKORO_VOICES())
    if (id == preset) return true;
  return false;
}

std::string encode_wav(const std::vector<float>& samples, int rate) {
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  put_le(out, 36 + data_bytes, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, 1, 2);   // PCM
  put_le(out, 1, 2);   // mono
  put_le(out, static_cast<std::uint32_t>(rate), 4);
  put_le(out, static_cast<std::uint32_t>(rate * 2), 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  out += "data";
  put_le(out, data_bytes, 4);
  for (float s : samples) {
    // NaN becomes silence, because clamp would pass it on to lround. Scaling by 32767 keeps both
    // ends symmetrical: -1 is stored as -32767.
    const float c = std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f);
    const auto v = static_cast<std::int16_t>(std::lround(c * 32767.0f));
    put_le(out, static_cast<std::uint16_t>(v), 2);
  }
  return out;
}

// An unknown delivery is refused before a job exists. A preset the voice pack lacks is noticed
// only on the worker, and run_job() rethrows that error here.
std::string synth_wav(std::string_view text, std::string_view voice, std::string_view delivery) {
  if (delivery != "normal" && delivery != "lead_in") throw util::ValueError("Unknown speech delivery");
  auto job = std::make_shared<Job>();
  job->text = std::string(text);
  job->preset = std::string(voice);
  job->rate = delivery == "lead_in" ? LEAD_IN_RATE : NORMAL_RATE;
  return run_job(job);
}

std::string phonemes(std::string_view text) {
  auto job = std::make_shared<Job>();
  job->text = std::string(text);
  job->phonemes = true;
  return run_job(job);
}

// The exception is dropped here, but the worker has already recorded warm_failed in the runtime
// status.
void warm() {
  try {
    auto job = std::make_shared<Job>();
    job->text = "Ready.";
    job->preset = DEFAULT_VOICE;
    job->failure_code = runtime::TTSFailureCode::warm_failed;
    run_job(job);
  } catch (...) {
  }
}

// The end marker goes behind the jobs already queued, so those are still served. The join happens
// outside the lock, which the worker needs in order to take the marker.
void stop_worker() {
  Worker& w = W();
  std::thread t;
  {
    std::lock_guard<std::mutex> hold(w.lock);
    if (!w.running) return;
    w.queue.push_back(nullptr);
    t = std::move(w.thread);
  }
  w.wake.notify_one();
  if (t.joinable()) t.join();
}

std::thread::id worker_id_for_testing() {
  std::lock_guard<std::mutex> hold(W().lock);
  return W().id;
}

}  // namespace kavio::voice::tts
