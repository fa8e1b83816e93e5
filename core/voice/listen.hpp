// Microphone capture: one long-lived input stream per process read as a
// sliding window out of a ring, a bounded one-off capture, the conversion to
// WAV, and two cheap measures (loudness, speechiness) that decide whether a
// stretch of audio is worth transcribing. Nothing here stops a caller: a
// microphone that does not open, hangs or stops reading is "no audio".
//
// The samples come from an AudioSource chosen by KAVIO_AUDIO_INPUT:
// "wav-dir:<folder>" plays every .wav file that appears there once, in name
// order, at real time (16 kHz mono 16-bit only), silence in between; "hang"
// opens and never returns; "fail" opens and then fails every read;
// "alsa:<device>" is that ALSA capture device; anything else is ALSA's
// "default" device.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "voice/settings.hpp"

namespace kavio::voice::listen {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr double MAX_SECONDS = 120.0;
inline constexpr double CAPTURE_GRACE_SECONDS = 5.0;
inline constexpr double OPEN_TIMEOUT_SECONDS = 8.0;
inline constexpr const char* INPUT_ENV = "KAVIO_AUDIO_INPUT";
inline constexpr const char* DEVICE_UNRESPONSIVE = "device_unresponsive";
inline constexpr const char* OPEN_FAILED = "open_failed";

using Frames = std::vector<std::int16_t>;

// One input stream. open() may block (a wedged device) or throw; read()
// blocks for one block of `block` samples and throws when reading failed.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  virtual void open(int samplerate, int block) = 0;
  virtual void read(Frames& block) = 0;
  virtual void close() noexcept = 0;
};
using SourceFactory = std::function<std::unique_ptr<AudioSource>()>;
// The source KAVIO_AUDIO_INPUT names (read at each call).
std::unique_ptr<AudioSource> make_source();
// Tests replace the source; an empty factory restores make_source.
void set_source_factory_for_testing(SourceFactory factory);

// Whether this process can hold a microphone.
bool available();

class Microphone {
 public:
  explicit Microphone(int samplerate = SAMPLE_RATE, double ring_seconds = 8.0, double block_seconds = 0.1);
  ~Microphone();
  Microphone(const Microphone&) = delete;
  Microphone& operator=(const Microphone&) = delete;

  // Opens within `timeout` seconds; false with failure() set otherwise.
  bool start(double timeout = OPEN_TIMEOUT_SECONDS);
  // The most recent `seconds` of audio; nothing when the ring holds less.
  std::optional<Frames> read_window(double seconds);
  // Audio that arrives during the next `seconds`; nothing when none did.
  // `wait` replaces the wait itself (tests).
  std::optional<Frames> read_next(double seconds, const std::function<void(double)>& wait = {});
  bool is_open() const;
  void close();
  // "" after a successful start; device_unresponsive or open_failed.
  std::string failure() const;
  // Blocks the ring holds now (it grows for read_next and never shrinks).
  std::size_t ring_blocks() const;
  std::uint64_t appended() const;

  struct State;

 private:
  int samplerate_;
  int block_;
  std::size_t ring_blocks_;
  std::shared_ptr<State> state_;
  std::string failure_;
};

// The process's one open stream, opened when needed; nothing when it cannot be.
std::shared_ptr<Microphone> shared_microphone();
// The shared stream when it is open, without opening one.
std::shared_ptr<Microphone> shared_microphone_if_open();
std::string last_open_failure();

void mark_speaking(bool on);
bool is_speaking();

// A bounded one-off capture on its own stream; nothing on any failure.
std::optional<Frames> record_frames(double seconds, int samplerate = SAMPLE_RATE, std::optional<double> timeout = {});
// 16-bit PCM mono WAV (44-byte header); nothing for empty input.
std::optional<std::string> frames_to_wav(const Frames& frames, int samplerate = SAMPLE_RATE);
std::optional<std::string> record_wav(double seconds);
// The samples of a 16 kHz mono 16-bit PCM WAV; std::runtime_error for any
// other format or a broken file.
Frames wav_to_frames(std::string_view wav);

// 0, 0.5 or 1 from the zero-crossing rate; 0 for fewer than 2 samples.
double speechiness(const Frames& frames);
// Root mean square over 32768; 0 for empty input.
double loudness(const Frames& frames);

// A reply channel for one room check. It uses the shared stream, opening it
// as the shared one when none is open, and leaves it open on close.
struct Listener {
  std::function<std::string(const VoiceSettings& settings)> hear;  // hears for settings.answer_window_sec
  std::function<void()> close;
};
using Transcriber = std::function<std::string(const std::string& wav)>;
// util::DomainError "voice_unavailable" "Reply window unavailable" /
// "Microphone unavailable" (the answer window must be above 0 and at most
// MAX_SECONDS); hear() raises "Microphone capture failed".
Listener prepare_listener(const VoiceSettings& settings, Transcriber transcriber = {});

using Recorder = std::function<std::optional<std::string>(double seconds)>;
// The trimmed transcript of the answer window (or `seconds`); "" on every failure.
std::string listen_once(const VoiceSettings& settings, std::optional<double> seconds = {}, Recorder recorder = {},
                        Transcriber transcriber = {});

// Closes and forgets the shared stream and the pending open.
void reset_for_testing();

}  // namespace kavio::voice::listen
