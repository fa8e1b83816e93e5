/*
 * Captures microphone audio on background threads and hands callers samples, WAV bytes or
 * transcripts. A source is opened on a detached thread under a time limit; once open, a second
 * detached thread, the pump, moves its blocks into a ring that readers copy under a lock. One such
 * stream is shared by the process, and listen_once() falls back to a one-off capture when it is
 * not open. The threads share ownership of the state they touch, so they may finish after a caller
 * has given up. Capture failures come back as empty results, except that prepare_listener() and
 * its hear() throw.
 */
#include "voice/listen.hpp"

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "util/environment.hpp"
#include "util/errors.hpp"
#include "voice/engine_libs.hpp"
#include "voice/stt.hpp"
#include "voice/failure_line.hpp"
#include "util/text.hpp"

namespace kavio::voice::listen {
namespace {

using Clock = std::chrono::steady_clock;

// Linux takes at most 15 characters here and refuses a longer name; the result is ignored, so such
// a thread would just keep its old name.
void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

void sleep_seconds(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Little-endian whatever the host's order: bytes 80 3E 00 00 give 16000. The top byte is cast
// before its shift because a value of 0x80 or more would overflow a signed int.
std::uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
}
std::uint16_t le16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(u[0] | (u[1] << 8));
}
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

// Plays each .wav that appears in a folder once, in name order, paced at
// real time; silence between files.
class WavDirSource : public AudioSource {
 public:
  explicit WavDirSource(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void open(int samplerate, int block) override {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir_, ec)) throw std::runtime_error("no audio folder " + dir_.string());
    rate_ = samplerate;
    block_ = block;
    started_ = Clock::now();
    blocks_ = 0;
  }
  // Deadlines count from open(), not from the previous read, so small delays do not add up: with
  // 1600 samples at 16 kHz the first read returns at 0.1 s and the tenth at 1.0 s. A reader that
  // fell behind gets blocks at once until it has caught up.
  void read(Frames& out) override {
    // Pace: block n is due at start + n * block / rate.
    const auto due = started_ + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(double(blocks_ + 1) * block_ / rate_));
    std::this_thread::sleep_until(due);
    ++blocks_;
    if (pos_ >= current_.size()) next_file();
    // The block starts as zeros, so the tail of a file's last block, or a whole block when no file
    // is waiting, is silence. Two files never share a block.
    out.assign(static_cast<std::size_t>(block_), 0);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(block_), current_.size() - pos_);
    std::copy_n(current_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
  }
  void close() noexcept override {}

 private:
  // Runs when the current file is used up, which with an empty folder means at every block. Leaves
  // current_ empty when nothing new can be decoded.
  void next_file() {
    current_.clear();
    pos_ = 0;
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      const auto name = e.path().filename().string();
      if (e.path().extension() == ".wav" && !played_.count(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      // Marked before decoding, so a refused file is reported once and not retried at the next
      // block. It also means a file must be complete by the time it appears under its .wav name.
      played_.insert(name);
      std::ifstream in(dir_ / name, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      try {
        current_ = wav_to_frames(bytes);
        return;
      } catch (const std::exception& e) {
        std::cerr << "quendo: fake microphone refused " << name << ": " << voice::failure_kind(e) << "\n";
      }
    }
  }

  std::filesystem::path dir_;
  int rate_ = SAMPLE_RATE, block_ = 1600;
  Clock::time_point started_;
  std::uint64_t blocks_ = 0;
  std::set<std::string> played_;
  Frames current_;
  std::size_t pos_ = 0;
};

// An open that never returns.
class HangSource : public AudioSource {
 public:
  // start() on this source times out, and since its attempt never becomes done, later start()
  // calls are refused at once.
  void open(int, int) override {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  void read(Frames&) override { throw std::runtime_error("never opened"); }
  void close() noexcept override {}
};

// A good open, then every read fails.
class FailSource : public AudioSource {
 public:
  void open(int, int) override {}
  // start() still succeeds with this source; the failure shows up in the pump's first read, or
  // makes record_frames() return nothing.
  void read(Frames&) override { throw std::runtime_error("input overrun: device gone"); }
  void close() noexcept override {}
};

// Keeps the capture library's own diagnostics off standard error: failures
// reach the caller as exceptions and are reported once there.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// The sound card through ALSA: one capture stream, 16-bit mono at the
// stream's rate, read in blocking reads of one block.
class SoundCardSource : public AudioSource {
 public:
  explicit SoundCardSource(std::string device) : device_(std::move(device)) {}
  ~SoundCardSource() override { close(); }
  void open(int samplerate, int block) override {
    // Asked before the first snd_ call, so a library that cannot be loaded becomes an ordinary
    // open failure carrying the load error.
    if (!alsa_library().available()) throw std::runtime_error(alsa_library().load_error());
    snd_lib_error_set_handler(&quiet_alsa);
    snd_pcm_t* pcm = nullptr;
    int rc = snd_pcm_open(&pcm, device_.c_str(), SND_PCM_STREAM_CAPTURE, 0);
    if (rc < 0) throw std::runtime_error(std::string("no capture device: ") + snd_strerror(rc));
    // Half a second of buffer: a pump that falls behind loses audio, never blocks the device.
    rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                            static_cast<unsigned>(samplerate), 1, 500000);
    if (rc < 0) {
      // pcm_ is not set yet, so close() would not release this handle; it has to be closed here.
      snd_pcm_close(pcm);
      throw std::runtime_error(std::string("capture format refused: ") + snd_strerror(rc));
    }
    pcm_ = pcm;
    block_ = block;
  }
  void read(Frames& out) override {
    if (!pcm_) throw std::runtime_error("not open");
    out.assign(static_cast<std::size_t>(block_), 0);
    std::size_t got = 0;
    // snd_pcm_readi may deliver fewer frames than asked for. In mono one frame is one sample, so
    // its count advances the offset directly until the block is full.
    while (got < out.size()) {
      const auto n = snd_pcm_readi(pcm_, out.data() + got, out.size() - got);
      if (n >= 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      // An overrun (or a suspend) is recovered and the read goes on.
      const int rc = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
      if (rc < 0) throw std::runtime_error(snd_strerror(rc));
    }
  }
  // Clearing the handle makes a second call harmless, which matters because the destructor calls
  // this again after an explicit close.
  void close() noexcept override {
    if (pcm_) snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }

 private:
  std::string device_;
  snd_pcm_t* pcm_ = nullptr;
  int block_ = 1600;
};

std::mutex g_factory_mu;
SourceFactory g_factory;

// The factory runs with g_factory_mu held, so it must not call available() or
// set_source_factory_for_testing(): the mutex is not recursive and the thread would deadlock.
std::unique_ptr<AudioSource> new_source() {
  std::lock_guard lock(g_factory_mu);
  return g_factory ? g_factory() : make_source();
}

// One open attempt, decided under its own lock by whichever side comes last.
struct OpenAttempt {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // the opener returned
  bool abandoned = false;  // the caller gave up waiting
  std::unique_ptr<AudioSource> source;
  std::string error;
};

std::mutex g_pending_mu;
// The last open that timed out. While it is not done, start() refuses to launch another, so a
// wedged device does not collect one stuck thread per try.
std::shared_ptr<OpenAttempt> g_pending;
std::mutex g_last_failure_mu;
std::string g_last_failure;
std::atomic<bool> g_speaking{false};
std::mutex g_shared_mu;
std::shared_ptr<Microphone> g_shared;

void set_last_failure(const std::string& f) {
  std::lock_guard lock(g_last_failure_mu);
  g_last_failure = f;
}

}  // namespace

// Held by shared_ptr in both the Microphone and its pump, so a pump blocked in a read can outlive
// the Microphone. The mutex guards every field, but the pump calls read() on the source without
// it.
struct Microphone::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Frames> ring;
  std::size_t capacity = 80;
  // Counts every block ever added, including those the ring has dropped. read_next() compares two
  // readings of it, which the ring's size could not replace once the ring is full.
  std::uint64_t appended = 0;
  std::unique_ptr<AudioSource> source;
  bool open = false;
  bool stop = false;
  // Set by the pump as its last act. Until then the source may be in use inside read(), so close()
  // must not destroy it.
  bool pump_ended = false;
};

// Prefixes are cut off by length: "alsa:hw:1" opens "hw:1". A bare "alsa:" names no device and
// falls through to the default one.
std::unique_ptr<AudioSource> make_source() {
  const std::string mode = util::env_get(INPUT_ENV).value_or("");
  if (mode.rfind("wav-dir:", 0) == 0) return std::make_unique<WavDirSource>(mode.substr(8));
  if (mode == "hang") return std::make_unique<HangSource>();
  if (mode == "fail") return std::make_unique<FailSource>();
  if (mode.rfind("alsa:", 0) == 0 && mode.size() > 5) return std::make_unique<SoundCardSource>(mode.substr(5));
  return std::make_unique<SoundCardSource>("default");
}

void set_source_factory_for_testing(SourceFactory factory) {
  std::lock_guard lock(g_factory_mu);
  g_factory = std::move(factory);
}

bool available() {
  {
    // The scope releases the lock before the environment and library are consulted. A factory
    // counts as available without being called.
    std::lock_guard lock(g_factory_mu);
    if (g_factory) return true;
  }
  // For a real sound card this only asks whether ALSA can be loaded; no device is touched, so
  // start() can still fail after a true result.
  const std::string mode = util::env_get(INPUT_ENV).value_or("");
  if (mode.rfind("wav-dir:", 0) == 0 || mode == "hang" || mode == "fail") return true;
  return alsa_library().available();
}

// The defaults give 16000 * 0.1 = 1600 samples per block and 8.0 / 0.1 = 80 blocks in the ring.
// Both are kept at 1 or more, so tiny arguments cannot produce an empty block or ring.
Microphone::Microphone(int samplerate, double ring_seconds, double block_seconds)
    : samplerate_(samplerate),
      block_(std::max(1, static_cast<int>(std::lround(samplerate * block_seconds)))),
      ring_blocks_(static_cast<std::size_t>(std::max(1L, std::lround(ring_seconds / block_seconds)))),
      state_(std::make_shared<State>()) {
  state_->capacity = ring_blocks_;
}

Microphone::~Microphone() { close(); }

// Runs the blocking open on its own thread and waits for it at most timeout seconds; a negative
// timeout counts as zero. On success it hands the source to the state and starts the pump. On
// failure the reason is kept both in this object and in the process-wide last failure.
bool Microphone::start(double timeout) {
  failure_.clear();
  std::shared_ptr<OpenAttempt> attempt;
  {
    std::lock_guard lock(g_pending_mu);
    if (g_pending) {
      std::lock_guard d(g_pending->mu);
      if (!g_pending->done) {
        failure_ = DEVICE_UNRESPONSIVE;
        set_last_failure(failure_);
        return false;
      }
    }
    // Reached when there was no timed-out open or its thread has returned meanwhile, so the device
    // may be tried again.
    g_pending.reset();
    attempt = std::make_shared<OpenAttempt>();
  }
  std::unique_ptr<AudioSource> fresh;
  try {
    fresh = new_source();
  } catch (const std::exception& e) {
    std::cerr << "quendo: voice input unavailable: " << voice::failure_kind(e) << "\n";
    failure_ = OPEN_FAILED;
    set_last_failure(failure_);
    return false;
  }
  const int rate = samplerate_, block = block_;
  // Detached because an open stuck in the driver could never be joined. The lambda owns the source
  // and holds the attempt by shared_ptr, so nothing it uses disappears when start() returns early.
  std::thread([attempt, rate, block, src = std::move(fresh)]() mutable {
    name_thread("kavio-mic-open");
    std::string error;
    try {
      src->open(rate, block);
    } catch (const std::exception& e) {
      error = voice::failure_kind(e);
      if (error.empty()) error = "open failed";
    } catch (...) {
      error = "open failed";
    }
    // Taken only after open() has returned; holding it during the open would keep the caller from
    // waking at its timeout.
    std::lock_guard d(attempt->mu);
    attempt->done = true;
    if (attempt->abandoned) {
      // The caller gave up: the late stream is closed here, never left half open.
      if (error.empty()) src->close();
    } else {
      attempt->error = error;
      if (error.empty()) attempt->source = std::move(src);
    }
    attempt->cv.notify_all();
  }).detach();

  std::unique_lock d(attempt->mu);
  attempt->cv.wait_for(d, std::chrono::duration<double>(std::max(0.0, timeout)), [&] { return attempt->done; });
  if (!attempt->done) {
    // Set while the lock is still held, so an opener finishing a moment later sees it and closes
    // its stream instead of leaving it for nobody.
    attempt->abandoned = true;
    // Released before g_pending_mu is taken, because the check at the top of start() locks
    // g_pending_mu first and the attempt second. The opposite order here could deadlock two
    // callers. If the opener finishes in between, the next start() finds it done and goes on.
    d.unlock();
    {
      std::lock_guard lock(g_pending_mu);
      g_pending = attempt;
    }
    failure_ = DEVICE_UNRESPONSIVE;
    set_last_failure(failure_);
    std::cerr << "quendo: the audio device did not answer within " << static_cast<long>(timeout)
              << "s \u2014 hearing unavailable until it does\n";
    return false;
  }
  if (!attempt->error.empty()) {
    std::cerr << "quendo: could not open the microphone: " << attempt->error << "\n";
    failure_ = OPEN_FAILED;
    set_last_failure(failure_);
    return false;
  }
  auto state = state_;
  {
    // The flags are reset before the pump starts, since a stop left over from an earlier close()
    // would end it at once.
    std::lock_guard lock(state->mu);
    state->source = std::move(attempt->source);
    state->open = true;
    state->stop = false;
    state->pump_ended = false;
  }
  d.unlock();
  set_last_failure("");
  // The pump: reads one block at a time into the ring until close() sets stop or a read throws. It
  // captures the state rather than this, so the Microphone may be destroyed while a read is still
  // blocked.
  std::thread([state, block]() {
    name_thread("kavio-mic-pump");
    AudioSource* src;
    {
      std::lock_guard lock(state->mu);
      src = state->source.get();
    }
    for (;;) {
      {
        std::lock_guard lock(state->mu);
        if (state->stop) break;
      }
      Frames b(static_cast<std::size_t>(block));
      try {
        // Done without the lock, so readers of the ring and close() need not wait out a block that
        // takes 0.1 s or, on a stuck device, much longer.
        src->read(b);
      } catch (const std::exception& e) {
        std::cerr << "quendo: microphone read stopped: " << voice::failure_kind(e) << "\n";
        break;
      }
      std::lock_guard lock(state->mu);
      // The oldest blocks are dropped once the ring exceeds its capacity, so memory stays bounded
      // however long the stream runs.
      state->ring.push_back(std::move(b));
      while (state->ring.size() > state->capacity) state->ring.pop_front();
      ++state->appended;
    }
    std::lock_guard lock(state->mu);
    state->pump_ended = true;
    // close() may have stopped waiting by now, so the pump releases the source itself. Both sides
    // do this under the lock and reset the pointer, so the source is closed once.
    if (state->stop && state->source) {
      state->source->close();
      state->source.reset();
    }
    state->cv.notify_all();
  }).detach();
  return true;
}

namespace {
// Joins the newest count blocks, oldest first. count must not exceed ring.size(), or the unsigned
// subtraction wraps; both callers check or cap it.
Frames join(const std::deque<Frames>& ring, std::size_t count) {
  Frames out;
  const std::size_t from = ring.size() - count;
  for (std::size_t i = from; i < ring.size(); ++i) out.insert(out.end(), ring[i].begin(), ring[i].end());
  return out;
}
}  // namespace

std::optional<Frames> Microphone::read_window(double seconds) {
  const double block_s = double(block_) / samplerate_;
  // Rounds down to whole blocks, but at least one. The small term repairs floating-point error:
  // 0.3 / 0.1 comes out just under 3 and would otherwise be cut to 2 blocks.
  const std::size_t want = std::max<std::size_t>(1, static_cast<std::size_t>(seconds / block_s + 1e-9));
  std::deque<Frames> copy;
  {
    std::lock_guard lock(state_->mu);
    // Copied under the lock and joined outside it, so the pump is held up only for the copy.
    copy = state_->ring;
  }
  if (copy.size() < want) return std::nullopt;
  return join(copy, want);
}

// Notes the block counter, waits, then returns the blocks added since. If the counter goes from 50
// to 80 during 3 seconds, the newest 30 blocks, 48000 samples at the defaults, are returned. A
// block still being read is not included, so the result may be a little shorter than asked.
std::optional<Frames> Microphone::read_next(double seconds, const std::function<void(double)>& wait) {
  const double block_s = double(block_) / samplerate_;
  const auto need = static_cast<std::size_t>(std::ceil(seconds / block_s - 1e-9));
  std::uint64_t before;
  {
    std::lock_guard lock(state_->mu);
    // Grown before the wait, or the start of a long reply would be dropped: 12 seconds needs 120
    // blocks of 0.1 s where the default ring holds 80.
    state_->capacity = std::max(state_->capacity, need);
    before = state_->appended;
  }
  if (wait)
    wait(seconds);
  else
    sleep_seconds(seconds);
  std::deque<Frames> copy;
  std::uint64_t now;
  {
    std::lock_guard lock(state_->mu);
    copy = state_->ring;
    now = state_->appended;
  }
  // Capped by what the ring still holds, since more blocks may have arrived than it keeps; the
  // oldest are then lost.
  const std::size_t arrived = static_cast<std::size_t>(std::min<std::uint64_t>(now - before, copy.size()));
  if (arrived == 0) return std::nullopt;
  return join(copy, arrived);
}

bool Microphone::is_open() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

// Does nothing when not open, so the destructor may follow an explicit call.
void Microphone::close() {
  std::unique_lock lock(state_->mu);
  if (!state_->open) return;
  state_->open = false;
  state_->stop = true;
  // The wait releases the lock, which the pump needs to see stop and report its end. With a
  // working device that takes about one block; two seconds is the limit for a stuck one.
  state_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return state_->pump_ended; });
  if (state_->pump_ended && state_->source) {
    state_->source->close();
    state_->source.reset();
  }
  // A pump still inside a read closes the source itself when it returns.
}

std::string Microphone::failure() const { return failure_; }

std::size_t Microphone::ring_blocks() const {
  std::lock_guard lock(state_->mu);
  return state_->capacity;
}

std::uint64_t Microphone::appended() const {
  std::lock_guard lock(state_->mu);
  return state_->appended;
}

// The lock is held through start(), so simultaneous callers get one stream instead of opening two.
// They, and shared_microphone_if_open(), may therefore wait as long as the open takes. After a
// null result, last_open_failure() tells why.
std::shared_ptr<Microphone> shared_microphone() {
  std::lock_guard lock(g_shared_mu);
  if (g_shared && g_shared->is_open()) return g_shared;
  g_shared.reset();
  auto mic = std::make_shared<Microphone>();
  if (!mic->start()) return nullptr;
  g_shared = mic;
  return mic;
}

std::shared_ptr<Microphone> shared_microphone_if_open() {
  std::lock_guard lock(g_shared_mu);
  return g_shared && g_shared->is_open() ? g_shared : nullptr;
}

std::string last_open_failure() {
  std::lock_guard lock(g_last_failure_mu);
  return g_last_failure;
}

void mark_speaking(bool on) { g_speaking.store(on); }
bool is_speaking() { return g_speaking.load(); }

std::optional<Frames> record_frames(double seconds, int samplerate, std::optional<double> timeout) {
  // Written as a negation so that NaN is refused along with zero and negative lengths.
  if (!(seconds > 0)) return std::nullopt;
  seconds = std::min(seconds, MAX_SECONDS);
  std::unique_ptr<AudioSource> src;
  try {
    src = new_source();
  } catch (const std::exception& e) {
    std::cerr << "quendo: voice input unavailable: " << voice::failure_kind(e) << "\n";
    return std::nullopt;
  }
  struct Capture {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string error;
    Frames frames;
  };
  // Shared with the thread, which may still write its result here after this function has timed
  // out and returned.
  auto cap = std::make_shared<Capture>();
  const auto total = static_cast<std::size_t>(seconds * samplerate);
  std::thread([cap, total, samplerate, src = std::move(src)]() mutable {
    name_thread("kavio-mic");
    std::string error;
    Frames all;
    try {
      const int block = std::max(1, samplerate / 10);
      src->open(samplerate, block);
      Frames b(static_cast<std::size_t>(block));
      // Whole blocks of a tenth of a second are read and the excess is cut: 0.25 s at 16 kHz wants
      // 4000 samples, so three blocks give 4800 and resize() trims them.
      while (all.size() < total) {
        src->read(b);
        all.insert(all.end(), b.begin(), b.end());
      }
      all.resize(total);
      src->close();
    } catch (const std::exception& e) {
      error = voice::failure_kind(e);
      if (error.empty()) error = "capture failed";
    }
    std::lock_guard lock(cap->mu);
    cap->done = true;
    cap->error = error;
    cap->frames = std::move(all);
    cap->cv.notify_all();
  }).detach();
  std::unique_lock lock(cap->mu);
  // The limit covers opening as well as recording, hence the grace on top of the length: a 10 s
  // capture may take 15 s.
  const double limit = timeout ? *timeout : seconds + CAPTURE_GRACE_SECONDS;
  if (!cap->cv.wait_for(lock, std::chrono::duration<double>(limit), [&] { return cap->done; })) {
    std::cerr << "quendo: microphone did not respond \u2014 is microphone access granted to this process?\n";
    return std::nullopt;
  }
  if (!cap->error.empty()) {
    std::cerr << "quendo: microphone capture failed: " << cap->error << "\n";
    return std::nullopt;
  }
  return std::move(cap->frames);
}

std::optional<std::string> frames_to_wav(const Frames& frames, int samplerate) {
  if (frames.empty() || samplerate <= 0) return std::nullopt;
  const std::uint64_t data = frames.size() * 2ull;
  // The RIFF size field holds 36 + data in 32 bits, so larger audio would wrap it. For 1600
  // samples data is 3200, the field 3236 and the whole file 3244 bytes.
  if (data > 0xFFFFFFFFull - 36) {
    std::cerr << "quendo: wav encode failed: audio too long\n";
    return std::nullopt;
  }
  std::string out;
  out.reserve(44 + data);
  out += "RIFF";
  put32(out, static_cast<std::uint32_t>(36 + data));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // mono
  put32(out, static_cast<std::uint32_t>(samplerate));
  // Bytes per second: 16000 samples of 2 bytes give 32000. The next two fields are the bytes per
  // frame and the bits per sample.
  put32(out, static_cast<std::uint32_t>(samplerate) * 2);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, static_cast<std::uint32_t>(data));
  for (std::int16_t s : frames) put16(out, static_cast<std::uint16_t>(s));
  return out;
}

std::optional<std::string> record_wav(double seconds) {
  const auto frames = record_frames(seconds);
  if (!frames) return std::nullopt;
  return frames_to_wav(*frames);
}

// Walks the chunks after the 12-byte header, skipping unknown ones, and returns at the first data
// chunk. The format chunk must come before it, so no samples are accepted before their layout is
// checked.
Frames wav_to_frames(std::string_view wav) {
  if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE")
    throw std::runtime_error("not a WAV file");
  std::size_t pos = 12;
  bool fmt_ok = false;
  while (pos + 8 <= wav.size()) {
    const std::string_view id = wav.substr(pos, 4);
    const std::uint32_t len = le32(wav.data() + pos + 4);
    pos += 8;
    const std::size_t avail = wav.size() - pos;
    if (id == "fmt ") {
      if (len < 16 || avail < 16) throw std::runtime_error("broken WAV format chunk");
      const char* f = wav.data() + pos;
      const auto format = le16(f), channels = le16(f + 2), bits = le16(f + 14);
      const auto rate = le32(f + 4);
      if (!((format == 1 || format == 0xFFFE) && channels == 1 && bits == 16 && rate == SAMPLE_RATE))
        throw std::runtime_error("only 16 kHz mono 16-bit PCM is played");
      fmt_ok = true;
    } else if (id == "data") {
      if (!fmt_ok) throw std::runtime_error("WAV data before its format");
      // A data length beyond the end of the file is cut to the bytes present, and an odd last byte
      // is dropped: 7 bytes give 3 samples.
      const std::size_t n = std::min<std::size_t>(len, avail) / 2;
      Frames out(n);
      std::memcpy(out.data(), wav.data() + pos, n * 2);
      return out;
    }
    if (len > avail) break;
    // RIFF chunks are padded to an even length, so a 5-byte chunk advances by 6. The check above
    // keeps a false length from moving pos far past the end.
    pos += len + (len & 1);
  }
  throw std::runtime_error("WAV without audio data");
}

// Counts sign changes between neighbouring samples, with zero counted as positive, so pure silence
// scores 0. For example, 160 changes in 1600 samples is a rate of about 0.10 and scores 1; a rate
// of 0.30 scores 0.5 and 0.40 scores 0.
double speechiness(const Frames& frames) {
  if (frames.size() < 2) return 0.0;
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < frames.size(); ++i)
    if ((frames[i - 1] >= 0) != (frames[i] >= 0)) ++crossings;
  const double rate = double(crossings) / double(frames.size() - 1);
  if (rate < 0.01 || rate > 0.35) return 0.0;
  if (rate >= 0.02 && rate <= 0.25) return 1.0;
  return 0.5;
}

// A constant level of 16384 gives 0.5, and 1.0 is the most 16-bit samples can reach. Summing in
// double avoids integer overflow on long input.
double loudness(const Frames& frames) {
  if (frames.empty()) return 0.0;
  double sum = 0;
  for (std::int16_t s : frames) sum += double(s) * double(s);
  return std::sqrt(sum / double(frames.size())) / 32768.0;
}

namespace {
std::string default_transcribe(const std::string& wav) { return stt::transcribe_bytes(wav, ".wav"); }

}  // namespace

Listener prepare_listener(const VoiceSettings& settings, Transcriber transcriber) {
  const double window = settings.answer_window_sec;
  // The negated test also refuses NaN, and it runs before the microphone is touched, so bad
  // settings never open a device.
  if (!(window > 0 && window <= MAX_SECONDS)) throw util::DomainError("voice_unavailable", "Reply window unavailable");
  // The shared stream, opened as the shared one when none is: a second
  // stream on one device can leave it unusable.
  auto mic = shared_microphone();
  if (!mic) throw util::DomainError("voice_unavailable", "Microphone unavailable");
  if (!transcriber) transcriber = default_transcribe;
  Listener l;
  // Holds the microphone by shared_ptr, so the stream outlives this call. The window comes from
  // the settings given to each call, capped at MAX_SECONDS, and not from those checked above.
  // Exceptions from the transcriber pass through to the caller, unlike in listen_once().
  l.hear = [mic, transcriber](const VoiceSettings& s) -> std::string {
    const double w = s.answer_window_sec;
    const auto frames = mic->read_next(w > 0 ? std::min(w, MAX_SECONDS) : 0.0);
    if (!frames) throw util::DomainError("voice_unavailable", "Microphone capture failed");
    const auto wav = frames_to_wav(*frames);
    if (!wav) return "";
    return transcriber(*wav);
  };
  l.close = [] {};  // the shared stream stays open for the process
  return l;
}

std::string listen_once(const VoiceSettings& settings, std::optional<double> seconds, Recorder recorder,
                        Transcriber transcriber) {
  const double window = seconds ? *seconds : settings.answer_window_sec;
  // An explicit infinity passes the first test, so it is refused separately.
  if (!(window > 0) || !std::isfinite(window)) return "";
  std::optional<std::string> wav;
  // A given recorder takes precedence over the shared stream. Without either, record_wav() opens
  // its own stream for this one capture.
  auto shared = recorder ? nullptr : shared_microphone_if_open();
  if (shared) {
    const auto frames = shared->read_next(std::min(window, MAX_SECONDS));
    if (frames) wav = frames_to_wav(*frames);
  } else {
    wav = recorder ? recorder(window) : record_wav(window);
  }
  if (!wav || wav->empty()) return "";
  try {
    return util::trim(transcriber ? transcriber(*wav) : default_transcribe(*wav));
  } catch (const std::exception& e) {
    std::cerr << "quendo: transcription failed: " << voice::failure_kind(e) << "\n";
    return "";
  }
}

void reset_for_testing() {
  std::shared_ptr<Microphone> old;
  {
    std::lock_guard lock(g_shared_mu);
    old = std::move(g_shared);
  }
  // Closed after g_shared_mu is released, because close() can wait up to two seconds for the pump.
  if (old) old->close();
  std::lock_guard lock(g_pending_mu);
  g_pending.reset();
  set_last_failure("");
}

}  // namespace kavio::voice::listen
