/*
 * Exercises the listening side of the voice code, from wake-word matching and interruption to
 * microphone capture, ambient listening and speech recognition. Text rules are tested as tables of
 * sentences, while the capture tests replace the sound device with FedSource, a queue the test
 * fills from its own thread or through feed. Device factory, environment variable, speaking flag,
 * status and recogniser settings are process-wide, so the fixtures reset them around tests.
 * Threaded tests wait with eventually for a state to appear instead of relying on one fixed delay.
 * The recogniser test at the end needs real external programs and a speech model.
 */
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/errors.hpp"
#include "util/process.hpp"
#include "voice/ambient.hpp"
#include "voice/barge.hpp"
#include "voice/earcons.hpp"
#include "voice/listen.hpp"
#include "voice/settings.hpp"
#include "voice/stt.hpp"
#include "voice/wake.hpp"

namespace kavio::voice {
namespace {

using json = nlohmann::ordered_json;
using listen::Frames;

// Polls every 10 ms and returns as soon as the condition holds, so the long limit costs time only
// on failure. The last call after the deadline catches a condition that became true during the
// final sleep.
template <class F>
bool eventually(F f, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// Builds a sine at 16000 samples a second: 0.1 s gives 1600 samples. amp is a fraction of full
// scale, so 0.3 peaks near 9830. A tone of f hertz crosses zero 2f times a second, which the
// speechiness checks below build on.
Frames tone(double hz, double seconds, double amp = 0.3) {
  Frames f(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < f.size(); ++i)
    f[i] = static_cast<std::int16_t>(amp * 32767 * std::sin(2 * M_PI * hz * double(i) / 16000.0));
  return f;
}

Frames noise(double seconds) {
  // The fixed seed gives the same noise on each run, so tests that compare it with thresholds do
  // not flicker.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> d(-12000, 12000);
  Frames f(static_cast<std::size_t>(seconds * 16000));
  for (auto& s : f) s = static_cast<std::int16_t>(d(rng));
  return f;
}

// ---- wake ---------------------------------------------------------------------

TEST(VoiceInWake, SpellingsOfTheName) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"kavio", {"kavioh", "kavyoh", "kavio", "kavyo"}},
      {"teeva",
       {"teavah", "teevah", "tievah", "tyevah", "teava", "teeva", "tevah", "tieva", "tivah", "tyeva", "tyvah", "teva",
        "tiva", "tyva"}},
  };
  // Whole vectors are compared, so the order counts too: longer spellings first, and alphabetical
  // order among those of equal length.
  for (const auto& [word, want] : cases) EXPECT_EQ(wake::wake_variants(word, {}), want) << word;
  // An empty name matches nothing, aliases or not.
  EXPECT_TRUE(wake::wake_variants("", {"kav", "cavio"}).empty());
  EXPECT_FALSE(wake::wake_match("kav, cavio, kavio", "", {"kav", "cavio"}));
  // Aliases join with their own spellings, longest first.
  const auto with_alias = wake::wake_variants("kavio", {"cavio"});
  // Both names contribute four spellings each, none of them shared.
  EXPECT_EQ(with_alias.size(), 8u);
  EXPECT_EQ(with_alias.front(), "cavioh");
}

TEST(VoiceInWake, WholeWordsOnly) {
  EXPECT_FALSE(wake::wake_match("the kaviophone rang", "kavio", {}));
  EXPECT_FALSE(wake::wake_match("superkavio", "kavio", {}));
  const auto m = wake::wake_match("so kavio's list", "kavio", {});
  ASSERT_TRUE(m);
  // The pair holds the start and the end just past the name. In "so kavio's list" the name covers
  // offsets 3 to 8, and the apostrophe ends the word.
  EXPECT_EQ(m->first, 3u);
  EXPECT_EQ(m->second, 8u);
  EXPECT_TRUE(wake::wake_match("KAVYOH, hi", "kavio", {}));
}

// What a recogniser writes for a name it does not know: one edit from a
// spelling is the name; look-alikes further off are not.
TEST(VoiceInWake, HeardSpellingsOneEditAwayAreTheName) {
  struct Case {
    std::string text;
    bool addressed;
    std::string request;
  };
  // "Cavio" is one letter away from kavio and "cavyo" one from kavyo, so both count as the name.
  // "Cavia" needs two changes and is refused, and "caviophone" shows that a near spelling must
  // still be a whole word.
  const std::vector<Case> cases{
      {"Cavio what's on today", true, "what's on today"},
      {"Kavia, what's on today?", true, "what's on today"},
      {"KAVIA what's on", true, "what's on"},
      {"hey cavyo what's on", true, "what's on"},
      {"Kevin what's on today", false, ""},
      {"Cavity what's on today", false, ""},
      {"Calvin what's on today", false, ""},
      {"Olivia what's on today", false, ""},
      {"Cavia what's on today", false, ""},
      {"the caviophone rang", false, ""},
  };
  for (const auto& c : cases) {
    const auto a = wake::address_of(c.text, "kavio", {});
    EXPECT_EQ(a.addressed, c.addressed) << c.text;
    EXPECT_EQ(a.request, c.request) << c.text;
  }
  const auto m = wake::wake_match("so, Cavio's list", "kavio", {});
  ASSERT_TRUE(m);
  // The offsets cover the word as it was heard, "Cavio", and not the configured spelling.
  EXPECT_EQ(m->first, 4u);
  EXPECT_EQ(m->second, 9u);
  // The earliest word wins, near or exact.
  EXPECT_EQ(wake::wake_match("Cavio, ask kavio", "kavio", {})->first, 0u);
  // Short names take no near spellings: "Max" never hears "Mix".
  EXPECT_FALSE(wake::wake_match("mix it", "max", {}));
  // The length rule affects near spellings only; an exact short name still matches.
  EXPECT_TRUE(wake::wake_match("max, mix it", "max", {}));
}

TEST(VoiceInWake, AddressOrMention) {
  struct Case {
    std::string text;
    bool addressed;
    std::string request;
  };
  // Neighbouring rows differ in one feature. "Kavio is it raining" is taken as talk about the
  // name, while a comma after the name makes it an address. A name at the end with a question mark
  // works after a short question but not after seven words. The request loses the name and the
  // final question mark, and a bare "Kavio." is an address with an empty request.
  const std::vector<Case> cases{
      {"Kavio, what's on today?", true, "what's on today"},
      {"hey kavio what's on", true, "what's on"},
      {"Kavio.", true, ""},
      {"Kavio is great", false, ""},
      {"Kavio is it raining", false, ""},
      {"Kavio, is it raining?", true, "is it raining"},
      {"What do you think, Kavio?", true, "What do you think"},
      {"is it raining Kavio?", true, "is it raining"},
      {"I was telling Kavio about it", false, ""},
      {"so, Kavio, move the school run", true, "move the school run"},
      {"one two three four five six seven Kavio?", false, ""},
      {"we left, kavio \u2014 lock the door", true, "lock the door"},
      {"nothing to see here", false, ""},
  };
  for (const auto& c : cases) {
    const auto a = wake::address_of(c.text, "kavio", {});
    EXPECT_EQ(a.addressed, c.addressed) << c.text;
    EXPECT_EQ(a.request, c.request) << c.text;
  }
}

// ---- barge --------------------------------------------------------------------

TEST(VoiceInBarge, InterruptOrEcho) {
  struct Case {
    std::string heard, spoken, want;
  };
  const std::vector<Case> cases{
      {"I'll stop the reminders", "I'll stop the reminders", ""},
      {"stop", "Your train leaves at nine.", "stop"},
      {"stop", "I can stop that for you.", ""},
      {"wait what", "what a day it was", "wait"},
      {"Kavio stop", "Your train leaves at nine.", "kavio stop"},
      {"unstoppable", "Your train leaves at nine.", ""},
      {"", "anything", ""},
      {"Hold on!", "The weather is fine.", "hold on"},
  };
  for (const auto& c : cases) EXPECT_EQ(barge::heard_interrupt(c.heard, c.spoken), c.want) << c.heard;
  // Heard text without a single word counts as an echo, so it cannot interrupt.
  EXPECT_TRUE(barge::is_echo("...", "anything"));
  EXPECT_EQ(barge::match_phrase("please STOP TALKING now"), "stop talking");
}

// A source the test feeds: each read takes the next pushed block.
class FedSource : public listen::AudioSource {
 public:
  // Held through a shared_ptr by the test and by each source, because a thread that is opening or
  // reading may outlive the microphone that started it.
  struct Shared {
    // Guards blocks, fail and open_gate. closes is atomic instead, so that close() can count
    // without taking the lock.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Frames> blocks;
    bool fail = false;
    bool open_gate = true;
    std::atomic<int> closes{0};
    void push(Frames f) {
      std::lock_guard l(mu);
      blocks.push_back(std::move(f));
      cv.notify_all();
    }
  };
  explicit FedSource(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  // Blocks for as long as the gate is shut, which imitates a device whose open call does not
  // return.
  void open(int, int) override {
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return s_->open_gate; });
  }
  void read(Frames& out) override {
    std::unique_lock l(s_->mu);
    // There is no timeout here. A reader with an empty queue waits until a block is pushed or fail
    // is set.
    s_->cv.wait(l, [&] { return !s_->blocks.empty() || s_->fail; });
    // Failure wins over queued blocks, so whatever is still in the queue is not delivered once
    // fail is set.
    if (s_->fail) throw std::runtime_error("device gone");
    out = std::move(s_->blocks.front());
    s_->blocks.pop_front();
  }
  void close() noexcept override { ++s_->closes; }

 private:
  std::shared_ptr<Shared> s_;
};

struct ListenFixture : ::testing::Test {
  std::shared_ptr<FedSource::Shared> fed = std::make_shared<FedSource::Shared>();
  void SetUp() override {
    listen::reset_for_testing();
    // The factory keeps its own copy of the shared pointer and not the fixture's this, so a source
    // created late still finds valid state.
    listen::set_source_factory_for_testing([s = fed] { return std::make_unique<FedSource>(s); });
  }
  void TearDown() override {
    listen::reset_for_testing();
    {
      std::lock_guard l(fed->mu);
      // Setting both flags wakes threads stuck in open or read. Without this they would wait on
      // the condition variable for good.
      fed->fail = true;
      fed->open_gate = true;
      fed->cv.notify_all();
    }
    // An empty factory brings back the normal choice of source, which goes by the environment
    // variable removed next.
    listen::set_source_factory_for_testing({});
    ::unsetenv(listen::INPUT_ENV);
  }
  // Pushes n blocks of the signal and waits until the pump took them all.
  void feed(listen::Microphone& mic, std::size_t n, const Frames& block) {
    // The target is taken before pushing and counts appended blocks, not ring size, because a full
    // ring stops growing while appends go on. A failed ASSERT_TRUE leaves only this helper, and
    // the calling test carries on.
    const auto target = mic.appended() + n;
    for (std::size_t i = 0; i < n; ++i) fed->push(block);
    ASSERT_TRUE(eventually([&] { return mic.appended() >= target; }));
  }
};

using VoiceInBargeWatch = ListenFixture;

// Runs three watches on one microphone: with no audio, with loud audio transcribed as an
// interrupt, and with near silence. barged is shared by them, so its final size of one proves that
// the last watch added nothing.
TEST_F(VoiceInBargeWatch, StopInterruptsAndDeadReadsEnd) {
  auto mic = std::make_shared<listen::Microphone>();
  ASSERT_TRUE(mic->start(5));
  const Frames loud_block = tone(1000, 0.1);
  std::vector<std::string> barged;
  int transcriptions = 0;
  barge::watch(
      "Your train leaves at nine.", [] { return false; }, [&](const std::string& p) { barged.push_back(p); }, mic,
      [&](const std::string& wav) {
        ++transcriptions;
        EXPECT_EQ(wav.substr(0, 4), "RIFF");
        return std::string(" Stop. ");
      },
      0.3);
  EXPECT_TRUE(barged.empty()) << "no audio was fed, so three dead reads end the watch";
  EXPECT_EQ(transcriptions, 0);

  std::atomic<bool> done{false};
  // Pushes 0.1 s of sound every 20 ms, about five times real time, so the 0.3 s reads fill
  // quickly.
  std::thread feeder([&] {
    while (!done) {
      fed->push(loud_block);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The stop predicate stays false and audio keeps arriving, so this watch returns because of the
  // interrupt. The recognised "Stop." reaches the callback in normalised form as "stop".
  barge::watch(
      "Your train leaves at nine.", [] { return false; }, [&](const std::string& p) { barged.push_back(p); }, mic,
      [&](const std::string&) { return std::string("Stop."); }, 0.3);
  done = true;
  feeder.join();
  EXPECT_EQ(barged, (std::vector<std::string>{"stop"}));

  // Quiet audio is never transcribed; the stop flag ends the watch.
  std::atomic<int> reads{0};
  int quiet_transcriptions = 0;
  done = false;
  std::thread quiet([&] {
    while (!done) {
      // With parentheses Frames takes a count and a value: 1600 samples of 3, which is sound data
      // but far too quiet to be speech.
      fed->push(Frames(1600, 3));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The predicate turns true on its fourth call, which leaves the watch several quiet reads to
  // ignore first.
  barge::watch(
      "x", [&] { return ++reads > 3; }, [&](const std::string& p) { barged.push_back(p); }, mic,
      [&](const std::string&) {
        ++quiet_transcriptions;
        return std::string("stop");
      },
      0.2);
  done = true;
  quiet.join();
  EXPECT_EQ(quiet_transcriptions, 0);
  EXPECT_EQ(barged.size(), 1u);
}

// ---- listen -------------------------------------------------------------------

TEST(VoiceInListen, SpeechinessAndLoudness) {
  EXPECT_EQ(listen::speechiness(tone(1000, 0.25)), 1.0);  // rate 0.125
  EXPECT_EQ(listen::speechiness(noise(0.25)), 0.0);       // rate about 0.5
  EXPECT_EQ(listen::speechiness(tone(50, 0.25)), 0.0);    // hum crosses too rarely
  EXPECT_EQ(listen::speechiness(tone(2400, 0.25)), 0.5);  // rate 0.3
  // Braces make a single sample with value 5. One sample has no neighbour to cross zero with, so
  // the result must be 0.
  EXPECT_EQ(listen::speechiness(Frames{5}), 0.0);
  EXPECT_EQ(listen::loudness({}), 0.0);
  // The root mean square of a sine is its amplitude divided by the square root of two, here about
  // 0.354.
  EXPECT_NEAR(listen::loudness(tone(1000, 0.25, 0.5)), 0.5 / std::sqrt(2.0), 0.01);
}

TEST(VoiceInListen, WavRoundTrip) {
  EXPECT_FALSE(listen::frames_to_wav({}));
  // Includes both ends of the 16-bit range, since -32768 has no positive counterpart and is easily
  // damaged by a conversion.
  const Frames f{0, 1, -1, 32767, -32768};
  const auto wav = listen::frames_to_wav(f);
  ASSERT_TRUE(wav);
  // 44 bytes of header and five samples of two bytes each.
  EXPECT_EQ(wav->size(), 44u + 10u);
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  EXPECT_EQ(wav->substr(36, 4), "data");
  EXPECT_EQ(listen::wav_to_frames(*wav), f);
  // The file itself is well formed, but its header says 8000 Hz. The reader refuses it and does
  // not resample.
  const auto wrong_rate = listen::frames_to_wav(f, 8000);
  EXPECT_THROW(listen::wav_to_frames(*wrong_rate), std::runtime_error);
  EXPECT_THROW(listen::wav_to_frames("RIFF...."), std::runtime_error);
}

using VoiceInMicrophone = ListenFixture;

TEST_F(VoiceInMicrophone, RingGrowsAndProgressIsByAppendCount) {
  listen::Microphone mic;
  ASSERT_TRUE(mic.start(5));
  EXPECT_EQ(mic.failure(), "");
  // Before the first block has arrived there is no window to return, not even one of silence.
  EXPECT_FALSE(mic.read_window(0.5));
  // read_next(10) grows the ring to 100 blocks and returns all 10 s.
  const Frames block(1600, 100);
  // Feeding happens inside the callback, after read_next has noted its starting point, so the
  // blocks count as new. At 0.1 s a block, 100 blocks make up the 10 s asked for.
  auto got = mic.read_next(10, [&](double) { feed(mic, 100, block); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 100u * 1600u);
  EXPECT_EQ(mic.ring_blocks(), 100u);
  EXPECT_EQ(mic.read_window(0.5)->size(), 5u * 1600u);
  // Long after the ring is full, a short read returns only what arrived.
  feed(mic, 300, block);
  // The value 7 marks the new blocks apart from the old ones filled with 100. A request for 0.25 s
  // is two and a half blocks and gives back the three whole ones that were fed.
  got = mic.read_next(0.25, [&](double) { feed(mic, 3, Frames(1600, 7)); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 3u * 1600u);
  EXPECT_EQ(got->front(), 7);
  // Nothing is fed here, so the result is empty even though the ring is full of older audio.
  EXPECT_FALSE(mic.read_next(0.05, [](double) {}));
  EXPECT_EQ(mic.ring_blocks(), 100u);  // never shrinks
  mic.close();
  EXPECT_FALSE(mic.is_open());
}

TEST_F(VoiceInMicrophone, LateOpenIsClosedAndBlocksNewOpens) {
  {
    std::lock_guard l(fed->mu);
    // Has to be changed under the lock, because the opener thread tests it inside its wait.
    fed->open_gate = false;
  }
  listen::Microphone mic;
  // start gives up after 0.2 s, but the opener thread stays blocked in open and keeps its claim on
  // the device.
  EXPECT_FALSE(mic.start(0.2));
  EXPECT_EQ(mic.failure(), listen::DEVICE_UNRESPONSIVE);
  EXPECT_EQ(listen::last_open_failure(), listen::DEVICE_UNRESPONSIVE);
  // While the abandoned open is pending, a second start fails at once.
  listen::Microphone second;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(second.start(5));
  // The second start was allowed 5 s. Returning in under 4 shows that it failed on the pending
  // open and did not wait for its own.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_EQ(second.failure(), listen::DEVICE_UNRESPONSIVE);
  // The device answers late: the opener closes the stream it got.
  {
    std::lock_guard l(fed->mu);
    fed->open_gate = true;
    fed->cv.notify_all();
  }
  // The count of one is the abandoned stream being closed by its opener. Only after that can the
  // third microphone open.
  ASSERT_TRUE(eventually([&] { return fed->closes.load() == 1; }));
  listen::Microphone third;
  EXPECT_TRUE(third.start(5));
  // A successful open clears the process-wide failure as well.
  EXPECT_EQ(listen::last_open_failure(), "");
}

TEST_F(VoiceInMicrophone, HangAndFailModes) {
  listen::set_source_factory_for_testing({});
  ::setenv(listen::INPUT_ENV, "hang", 1);
  listen::Microphone hung;
  EXPECT_FALSE(hung.start(0.2));
  EXPECT_EQ(hung.failure(), listen::DEVICE_UNRESPONSIVE);
  // The shared microphone is refused too, since the pending open blocks the whole process and not
  // just one object.
  EXPECT_FALSE(listen::shared_microphone());
  listen::reset_for_testing();  // forget the pending open
  ::setenv(listen::INPUT_ENV, "fail", 1);
  listen::Microphone failing;
  // In this mode opening works and only the reads fail, so the fault shows up as missing audio in
  // read_next and not as a failed start.
  ASSERT_TRUE(failing.start(5));
  EXPECT_FALSE(failing.read_next(0.3));  // reads failed: silence, never an error
}

// The sound card through ALSA: a device that is not there is open_failed
// with one line, and the capture library's own chatter stays off stderr.
TEST_F(VoiceInMicrophone, SoundCardThatIsNotThereFailsToOpen) {
  listen::set_source_factory_for_testing({});
  ::setenv(listen::INPUT_ENV, "alsa:kavio_no_such_device", 1);
  // This stays true for a device name that does not exist. The missing device is only noticed when
  // start tries to open it.
  EXPECT_TRUE(listen::available());
  listen::Microphone card;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(card.start(5));
  // A pump of an earlier test's microphone may still be ending on its own
  // thread; its one line is not this card's.
  std::string err;
  {
    // The captured text is filtered line by line, so the exact comparison below sees only what
    // this card's open wrote.
    std::istringstream lines(::testing::internal::GetCapturedStderr());
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("quendo: microphone read stopped: ", 0) != 0) err += line + "\n";
  }
  EXPECT_EQ(card.failure(), listen::OPEN_FAILED);
  EXPECT_EQ(listen::last_open_failure(), listen::OPEN_FAILED);
  // The kind of the failure only: a device or recogniser message may carry heard words.
  EXPECT_EQ(err, "quendo: could not open the microphone: std::runtime_error\n");
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_FALSE(listen::record_frames(0.2));
}

TEST_F(VoiceInMicrophone, WavFolderPlaysEachFileOnce) {
  // The process id keeps test runs at the same time out of each other's folders.
  const auto dir = std::filesystem::temp_directory_path() / ("kavio-wavdir-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  listen::set_source_factory_for_testing({});
  ::setenv(listen::INPUT_ENV, ("wav-dir:" + dir.string()).c_str(), 1);
  auto mic = listen::shared_microphone();
  ASSERT_TRUE(mic);
  EXPECT_EQ(listen::shared_microphone(), mic);  // one shared stream
  {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file. This one is refused for its 8000 Hz rate.
    std::ofstream(dir / "b-refused.wav", std::ios::binary) << *listen::frames_to_wav(tone(1000, 0.5), 8000);
    std::ofstream(dir / "a.wav", std::ios::binary) << *listen::frames_to_wav(tone(1000, 0.5));
  }
  // Keeps the maximum over many windows because the tone passes through only once. At amplitude
  // 0.3 its loudness is about 0.21, so a window only partly filled with it can still exceed 0.15.
  double loudest = 0;
  ASSERT_TRUE(eventually([&] {
    const auto w = mic->read_window(0.5);
    if (w) loudest = std::max(loudest, listen::loudness(*w));
    return loudest > 0.15;
  }));
  // Afterwards only silence: the file played once, the refused one never.
  ASSERT_TRUE(eventually([&] {
    const auto w = mic->read_window(1.0);
    return w && listen::loudness(*w) == 0.0;
  }));
  std::filesystem::remove_all(dir);
}

TEST_F(VoiceInMicrophone, ReplyChannelUsesTheSharedStream) {
  // A window of 0 switches the reply channel off: prepare_listener reports it as an error, while
  // listen_once just returns an empty text. The callback below fails the test if a recording is
  // attempted.
  json cfg{{"voice", {{"answer_window_sec", 0}}}};
  try {
    listen::prepare_listener(read_voice_settings(cfg));
    FAIL() << "expected a failure";
  } catch (const util::DomainError& e) {
    EXPECT_STREQ(e.what(), "Reply window unavailable");
  }
  EXPECT_EQ(listen::listen_once(read_voice_settings(cfg), {}, [](double) -> std::optional<std::string> {
              ADD_FAILURE() << "the microphone was touched";
              return std::nullopt;
            }),
            "");
  cfg["voice"]["answer_window_sec"] = 0.3;
  // The replacement transcriber returns the size of the recording, so the "heard " prefix proves
  // that audio went all the way through.
  auto l = listen::prepare_listener(read_voice_settings(cfg),
                                    [](const std::string& wav) { return "heard " + std::to_string(wav.size()); });
  auto shared = listen::shared_microphone_if_open();
  // prepare_listener has already opened the shared stream, before hear is called.
  ASSERT_TRUE(shared);
  std::atomic<bool> done{false};
  // Keeps audio coming during both listens below, as FedSource would otherwise block in read with
  // nothing to deliver.
  std::thread feeder([&] {
    while (!done) {
      fed->push(tone(1000, 0.1));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  const std::string heard = l.hear(read_voice_settings(cfg));
  EXPECT_EQ(heard.rfind("heard ", 0), 0u);
  l.close();
  EXPECT_TRUE(shared->is_open());  // the shared stream stays open
  EXPECT_EQ(listen::listen_once(read_voice_settings(cfg), {}, {},
                                [](const std::string&) { return std::string("  yes  "); }),
            "yes");
  done = true;
  feeder.join();
}

// ---- ambient ------------------------------------------------------------------

// Chunks of one sample: positive ids are active, negative ids silent.
std::optional<Frames> chunk(int id) { return Frames{static_cast<std::int16_t>(id)}; }
// The numbers are seconds and work out in chunks of 0.25: 0.75 of silence is three chunks, the
// 18.0 maximum is 72 and the 0.5 pre-roll is two. The predicate replaces speech detection with the
// sign of the sample.
ambient::Segmenter id_segmenter() {
  return ambient::Segmenter(0.25, 0.75, 18.0, 0.5, [](const Frames& f, double) { return f[0] > 0; });
}
std::vector<int> ids(const Frames& f) { return std::vector<int>(f.begin(), f.end()); }

TEST(VoiceInAmbient, SegmenterChunksAndPreRoll) {
  auto seg = id_segmenter();
  std::vector<std::vector<int>> emitted;
  auto feed = [&](std::initializer_list<int> list) {
    for (int id : list)
      if (auto u = seg.feed(chunk(id))) emitted.push_back(ids(*u));
  };
  // When 4 arrives, the pre-roll holds -2 and -3, and -1 has already dropped out. Chunk 7 restarts
  // the silence count after -5 and -6, so -8 and -9 are only two of the three needed.
  feed({-1, -2, -3, 4, -5, -6, 7, -8, -9});
  EXPECT_TRUE(emitted.empty()) << "two silent chunks inside an utterance do not end it";
  // The gap neither adds to the silence nor restarts the count, which is why -10 alone completes
  // the three.
  EXPECT_FALSE(seg.feed(std::nullopt));  // a missing chunk is ignored
  feed({-10});
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0], (std::vector<int>{-2, -3, 4, -5, -6, 7, -8, -9, -10}));  // pre-roll kept

  // 72 chunks at most, pre-roll included; speech going on starts anew.
  emitted.clear();
  feed({-1});
  // The pre-roll chunk -1 and chunks 1 to 71 reach the maximum of 72. Chunks 72 to 80 then form
  // the open utterance that in_utterance reports.
  for (int i = 1; i <= 80; ++i) feed({i});
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].size(), 72u);
  // Starting with -1 also shows that silence from the previous utterance is not reused as
  // pre-roll.
  EXPECT_EQ(emitted[0].front(), -1);
  EXPECT_EQ(emitted[0].back(), 71);
  EXPECT_TRUE(seg.in_utterance());
  seg.reset();
  EXPECT_FALSE(seg.in_utterance());
  // Three silent chunks would have ended an open utterance, so emitting nothing proves that reset
  // discarded it.
  feed({-1, -2, -3});
  EXPECT_EQ(emitted.size(), 1u);  // the unfinished utterance was discarded
}

TEST(VoiceInAmbient, SpeechActivity) {
  EXPECT_TRUE(ambient::speech_activity(tone(1000, 0.25)));
  EXPECT_FALSE(ambient::speech_activity(Frames(4000, 0)));
  EXPECT_FALSE(ambient::speech_activity(tone(1000, 0.25, 0.005)));  // below 0.012
  EXPECT_FALSE(ambient::speech_activity(noise(0.25)));               // steady hiss
  EXPECT_LT(ambient::modulation(noise(0.25)), 0.3);
  // Hiss in bursts is modulated like speech.
  Frames bursts = noise(0.25);
  // Every second stretch of 640 samples, 40 ms, is made eight times quieter. The content is still
  // noise; only its rise and fall in level changes the verdict.
  for (std::size_t i = 0; i < bursts.size(); ++i)
    if ((i / 640) % 2) bursts[i] = static_cast<std::int16_t>(bursts[i] / 8);
  EXPECT_GE(ambient::modulation(bursts), 0.3);
  EXPECT_TRUE(ambient::speech_activity(bursts));
  EXPECT_EQ(ambient::modulation(Frames(319, 5)), 0.0);
}

TEST(VoiceInAmbient, FollowUpScores) {
  // An arbitrary instant long after the epoch, so that the ages added below are measured from a
  // plausible time.
  const auto t0 = util::Instant{} + std::chrono::hours(500000);
  struct Case {
    std::string text;
    double age_seconds;
    int unnamed;
    double confidence;
    bool requested;
  };
  // The two "what else" rows differ only in unnamed turns: four of them lower the score from 0.8
  // to 0.6 and the request is no longer accepted. The dividing line therefore lies above 0.6 and
  // no higher than 0.8.
  const std::vector<Case> cases{
      {"tell me more", 10, 0, 1.0, true},       {"What do you mean?", 10, 0, 0.5, false},
      {"yeah", 10, 0, 0.0, false},              {"what else", 600, 0, 0.8, true},
      {"what else", 600, 4, 0.6, false},        {"And then?", 100, 0, 0.85, true},
      {"the kettle is on", 10, 0, 0.35, false},
  };
  for (const auto& c : cases) {
    ambient::ConversationContext ctx;
    ctx.note_answered(t0);
    ctx.unnamed_turns = c.unnamed;
    const auto ev = ctx.evaluate(c.text, t0 + std::chrono::seconds(static_cast<int>(c.age_seconds)));
    EXPECT_DOUBLE_EQ(ev.confidence, c.confidence) << c.text;
    EXPECT_EQ(ev.requested, c.requested) << c.text;
  }
  ambient::ConversationContext ctx;
  // Without a previous answer there is nothing to follow up, so even the strongest phrase scores
  // 0.
  EXPECT_EQ(ctx.evaluate("tell me more", t0).confidence, 0.0);  // no last turn
  // Each inferred turn adds one unnamed turn, and a turn that uses the name sets the count back to
  // 0. Long exchanges without the name thus become harder to continue.
  ctx.note_inferred(t0);
  ctx.note_inferred(t0);
  EXPECT_EQ(ctx.unnamed_turns, 2);
  ctx.note_addressed(t0);
  EXPECT_EQ(ctx.unnamed_turns, 0);
  const auto ev = ctx.evaluate("yeah", t0);
  EXPECT_EQ(ev.reason_codes, (std::vector<std::string>{"ambient_backchannel"}));
  ctx.clear();
  EXPECT_FALSE(ctx.last_answered_at);
}

TEST(VoiceInAmbient, ClassifyKinds) {
  struct Case {
    std::string text, kind;
    int level;
    bool interject;
  };
  // "we need to leave at 5" and "we need to talk" share their opening. Only the one with a time
  // reaches level 3 and may interject; the other is noted at level 0.
  const std::vector<Case> cases{
      {"ugh, I'm stuck on this form", "support_needed", 3, true},
      {"we are running late again", "running_late", 3, true},
      {"oh no I forgot the charger", "forgot_something", 3, true},
      {"remind me to buy milk", "explicit_memory_request", 3, true},
      {"I have to call the bank tomorrow", "time_bound_commitment", 3, true},
      {"we need to leave at 5", "time_bound_commitment", 3, true},
      {"we need to talk", "possible_commitment", 0, false},
      {"dont let me forget the keys", "explicit_memory_request", 3, true},
  };
  for (const auto& c : cases) {
    const auto got = ambient::classify(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->kind, c.kind) << c.text;
    EXPECT_EQ(got->proposed_level, c.level) << c.text;
    EXPECT_EQ(got->interject, c.interject) << c.text;
    EXPECT_EQ(got->reason_codes, (std::vector<std::string>{"ambient_speech_relevant", "ambient_" + c.kind}));
  }
  EXPECT_FALSE(ambient::classify("I'll stop the reminders"));
  EXPECT_FALSE(ambient::classify("the weather is lovely"));
  // "wifi need to" ends in the letters of "i need to", so this row proves that the phrase has to
  // begin at a word boundary.
  EXPECT_FALSE(ambient::classify("wifi need to reboot"));
  EXPECT_EQ(ambient::classify("I'm stuck")->response,
            "Sounds like you're stuck. Tell me what you're trying to do and I'll cut it smaller.");
}

TEST(VoiceInAmbient, Interpret) {
  const auto cfg = read_voice_settings(json{{"voice", {{"wake_word", "kavio"}}}});
  // A bare "Thank you." is discarded like an empty transcript, whatever blanks and punctuation
  // surround it.
  EXPECT_FALSE(ambient::interpret("  Thank you. ", cfg));
  EXPECT_FALSE(ambient::interpret("", cfg));
  const auto h = ambient::interpret("Kavio,   what's  on today?", cfg);
  ASSERT_TRUE(h);
  // Runs of blanks are collapsed in the transcript, which keeps its question mark. The request
  // derived from it does not.
  EXPECT_EQ(h->transcript, "Kavio, what's on today?");
  EXPECT_TRUE(h->addressed);
  EXPECT_EQ(h->request, "what's on today");
  const auto m = ambient::interpret("I told Kavio about it", cfg);
  ASSERT_TRUE(m);
  // A mention is still returned as heard speech, so the caller has to check addressed before
  // acting on it.
  EXPECT_FALSE(m->addressed);
  EXPECT_EQ(m->request, "");
}

// Adds the speaking flag and the ambient status to what is reset. An override hides the base
// version, so both methods call ListenFixture themselves, and TearDown lowers the flag before the
// microphone state goes.
struct AmbientFixture : ListenFixture {
  void SetUp() override {
    ListenFixture::SetUp();
    ambient::reset_status_for_testing();
    listen::mark_speaking(false);
  }
  void TearDown() override {
    listen::mark_speaking(false);
    ListenFixture::TearDown();
  }
};
using VoiceInAmbientMonitor = AmbientFixture;

TEST_F(VoiceInAmbientMonitor, HearsEachUtteranceOnceAndNeverItsOwnVoice) {
  const json cfg{{"voice", {{"wake_word", "kavio"}, {"ambient_listening", true}}}};
  auto mic = std::make_shared<listen::Microphone>();
  ASSERT_TRUE(mic->start(5));
  // Guards heard, which the monitor's callback fills while the test thread waits on its size.
  std::mutex mu;
  std::vector<ambient::Heard> heard;
  std::atomic<int> transcribed{0};
  auto monitor = ambient::start(
      read_voice_settings(cfg),
      [&](const ambient::Heard& h) {
        std::lock_guard l(mu);
        heard.push_back(h);
      },
      mic,
      [&](const std::string& wav) {
        ++transcribed;
        // 16000 bytes are 8000 samples, or half a second, so the recording must hold more than
        // that on top of its header.
        EXPECT_GT(wav.size(), 44u + 16000u);  // pre-roll and speech
        return std::string("Kavio, what's on today?");
      });
  ASSERT_TRUE(monitor);
  EXPECT_EQ(ambient::runtime_status()["state"], "listening");
  // Real-time feed: the script is a list of (speech?, blocks of 0.1 s).
  std::atomic<bool> speech{false}, done{false};
  // The monitor works with durations, so this feeder keeps real time: 0.1 s of audio every 100 ms.
  std::thread feeder([&] {
    const Frames voice = tone(1000, 0.1), quiet(1600, 0);
    while (!done) {
      fed->push(speech ? voice : quiet);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Quiet comes first so that the utterance has a pre-roll. The function returns as soon as the
  // speech stops, while the silence that ends the utterance is still being fed, so callers have to
  // wait for the result.
  auto utter = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    speech = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    speech = false;
  };
  utter();
  ASSERT_TRUE(eventually([&] { return transcribed.load() >= 1; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return heard.size() == 1;
  }));
  EXPECT_TRUE(heard[0].addressed);
  EXPECT_EQ(heard[0].request, "what's on today");
  // Said again at once: transcribed, but handed on once.
  utter();
  // Waiting for the second transcription matters. Without it, the later check that heard still has
  // one entry could pass before the repeat was processed at all.
  ASSERT_TRUE(eventually([&] { return transcribed.load() >= 2; }));
  // While the assistant speaks nothing reaches the transcriber.
  listen::mark_speaking(true);
  const int before = transcribed.load();
  const auto chunks_before = ambient::runtime_status()["captured_chunks"].get<int>();
  utter();
  // Chunks are still counted while the assistant speaks. Eight more of them show that the loop
  // kept running, so the unchanged transcription count is a decision and not a stall.
  ASSERT_TRUE(eventually([&] { return ambient::runtime_status()["captured_chunks"].get<int>() >= chunks_before + 8; }));
  listen::mark_speaking(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(transcribed.load(), before);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(heard.size(), 1u);
  }
  // Past the repeat window the same words are heard again: the owner asking
  // the same thing later is not ignored.
  std::atomic<long> offset_ms{0};
  ambient::set_clock_for_testing(
      [&] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms.load()); });
  // Moves the replaced clock half a second past the repeat window, which saves the test from
  // waiting that long.
  offset_ms = static_cast<long>(ambient::REPEAT_WINDOW_SECONDS * 1000) + 500;
  utter();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return heard.size() == 2;
  }));
  // The clock function refers to offset_ms, a local variable, so it has to be removed before the
  // test returns.
  ambient::set_clock_for_testing({});
  const auto st = ambient::runtime_status();
  EXPECT_EQ(st["state"], "listening");
  EXPECT_EQ(st["last_error"], "");
  // A lower bound, because the utterance made during the assistant's own speech need not be
  // counted.
  EXPECT_GE(st["completed_utterances"].get<int>(), 3);
  EXPECT_EQ(st["last_audio_at"].get<std::string>().size(), 27u);  // ...T..:..:...ffffffZ
  done = true;
  feeder.join();
  monitor->close();
  EXPECT_EQ(ambient::runtime_status()["state"], "stopped");
  EXPECT_EQ(ambient::runtime_status()["enabled"], false);
}

TEST_F(VoiceInAmbientMonitor, StartDegradesByTheOpenFailure) {
  EXPECT_FALSE(ambient::start(read_voice_settings(json{{"voice", {{"ambient_listening", false}}}}), {}));
  EXPECT_EQ(ambient::runtime_status()["state"], "off");
  listen::set_source_factory_for_testing({});
  ::setenv(listen::INPUT_ENV, "hang", 1);
  {
    // A short bound keeps the test quick; start() itself uses 8 s.
    listen::Microphone m;
    // Leaves an open pending on purpose. ambient::start then fails at once on that pending open
    // and does not use up its own longer limit.
    EXPECT_FALSE(m.start(0.2));
  }
  const json on{{"voice", {{"ambient_listening", true}}}};
  EXPECT_FALSE(ambient::start(read_voice_settings(on), {}));
  auto st = ambient::runtime_status();
  EXPECT_EQ(st["state"], "unavailable");
  EXPECT_EQ(st["last_error"], "audio_device_unresponsive");
  // Failures add up over separate starts: the unresponsive device makes one here, and the missing
  // folder below makes two.
  EXPECT_EQ(st["failures"], 1);
  EXPECT_EQ(st["enabled"], true);
  listen::reset_for_testing();
  ::setenv(listen::INPUT_ENV, "wav-dir:/nonexistent-kavio-folder", 1);
  EXPECT_FALSE(ambient::start(read_voice_settings(on), {}));
  st = ambient::runtime_status();
  // A source that refuses to open is "failed" with an error activity, which differs from the
  // "unavailable" of a device that does not answer.
  EXPECT_EQ(st["state"], "failed");
  EXPECT_EQ(st["activity"], "error");
  EXPECT_EQ(st["last_error"], "microphone_unavailable");
  EXPECT_EQ(st["failures"], 2);
}

TEST_F(VoiceInAmbientMonitor, FailuresLatchAndNeverEndTheLoop) {
  const json cfg{{"voice", {{"ambient_listening", true}}}};
  auto mic = std::make_shared<listen::Microphone>();
  ASSERT_TRUE(mic->start(5));
  std::atomic<int> calls{0};
  const auto settings = read_voice_settings(cfg);
  auto monitor = ambient::start(settings, [](const ambient::Heard&) {}, mic, [&](const std::string&) -> std::string {
    // Only the first call throws. Later utterances are transcribed normally, so the recovery can
    // be observed.
    if (++calls == 1) throw std::runtime_error("decoder said no");
    return "We need to talk.";
  });
  ASSERT_TRUE(monitor);
  std::atomic<bool> speech{false}, done{false};
  std::thread feeder([&] {
    const Frames voice = tone(1000, 0.1), quiet(1600, 0);
    while (!done) {
      fed->push(speech ? voice : quiet);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  speech = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  speech = false;
  // The state stays degraded until another utterance succeeds, so polling cannot miss it.
  ASSERT_TRUE(eventually([&] { return ambient::runtime_status()["state"] == "degraded"; }));
  // Only the kind of the error is published; the message "decoder said no" does not appear in the
  // status.
  EXPECT_EQ(ambient::runtime_status()["last_error"], "runtime_error");
  EXPECT_EQ(ambient::runtime_status()["activity"], "error");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  speech = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  speech = false;
  ASSERT_TRUE(eventually([&] { return ambient::runtime_status()["state"] == "listening"; }));
  // Recovery restores the state but leaves the failure count as it was.
  EXPECT_EQ(ambient::runtime_status()["failures"], 1);
  done = true;
  feeder.join();
  monitor->close();
}

// ---- earcons -----------------------------------------------------------------

TEST(VoiceInEarcons, UnknownKindsAndMissingPlayersAreFalse) {
  int runs = 0;
  // The runner counts its calls and reports success, so a false result below cannot come from a
  // player that failed.
  const earcons::Run run = [&](const std::vector<std::string>&, std::chrono::milliseconds) {
    ++runs;
    return 0;
  };
  EXPECT_FALSE(earcons::sound_path("Tink"));
  EXPECT_FALSE(earcons::play("Tink", {"aplay", "-q"}, run));
  // Here the kind is a known one and the player command is empty, the other reason to return
  // before anything is run.
  EXPECT_FALSE(earcons::play("addressed", {}, run));
  EXPECT_EQ(runs, 0);
}

// ---- stt ----------------------------------------------------------------------

TEST(VoiceInStt, UsableText) {
  using stt::Result;
  using stt::Segment;
  // Builds one segment whose other values are within their limits, so no_speech alone decides: 0.6
  // is accepted and 0.61 is not. The text beside the segments is not used while segments exist.
  auto one = [](double no_speech, std::string text = " Hello there") {
    return Result{std::vector<Segment>{Segment{std::move(text), no_speech, -0.5, 1.2}}, "ignored"};
  };
  EXPECT_EQ(stt::usable_text(one(0.6)), "Hello there");
  EXPECT_EQ(stt::usable_text(one(0.61)), "");
  struct Case {
    std::string text, want;
  };
  // These results have no segments, so the plain text is judged. A single lower-case word without
  // punctuation is dropped, while a capital, a full stop or a second word saves it. One Cyrillic
  // letter rejects the whole text, but an accented Latin one does not.
  const std::vector<Case> cases{
      {"hello", ""},          {"Hello", "Hello"},       {" hello there ", "hello there"},
      {"Stop", "Stop"},       {"stop.", "stop."},       {"Hello \u0434ear", ""},
      {"Caf\u00e9 open?", "Caf\u00e9 open?"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stt::usable_text(Result{std::nullopt, c.text}), c.want) << c.text;
  // Missing values count as 0; each threshold rejects alone.
  Result mixed{std::vector<Segment>{Segment{" Kavio,", std::nullopt, std::nullopt, std::nullopt},
                                    Segment{" noise", 0.1, -1.01, 1.0}, Segment{" la la la", 0.1, -0.2, 2.41},
                                    Segment{" what's on?", 0.0, -1.0, 2.4}},
               ""};
  // The second segment fails on -1.01 and the third on 2.41. The fourth sits exactly on -1.0 and
  // 2.4 and stays, so both limits are inclusive.
  EXPECT_EQ(stt::usable_text(mixed), "Kavio, what's on?");
}

TEST(VoiceInStt, SuffixesAndEmptyInput) {
  // Parameters after the semicolon and outer blanks are ignored. An empty or unrecognised type
  // falls back to .webm.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"audio/wav; codecs=1", ".wav"}, {"application/octet-stream", ".webm"}, {" audio/ogg ", ".ogg"},
      {"audio/x-wav", ".wav"},         {"audio/mpeg", ".mp3"},                {"audio/mp4", ".mp4"},
      {"", ".webm"}};
  for (const auto& [ct, want] : cases) EXPECT_EQ(stt::suffix_for_content_type(ct), want) << ct;

  int built = 0;
  stt::set_recogniser_factory_for_testing([&]() -> std::unique_ptr<stt::Recogniser> {
    ++built;
    return nullptr;
  });
  const char* old = std::getenv("PATH");
  // Copied into a string because the setenv that follows may invalidate the pointer getenv
  // returned.
  const std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent-kavio", 1);
  EXPECT_EQ(stt::transcribe_bytes(""), "");  // neither the model nor the decoder is looked for
  EXPECT_EQ(built, 0);
  try {
    stt::transcribe_bytes("RIFF", ".wav");
    ADD_FAILURE() << "expected the missing decoder";
  } catch (const util::DomainError& e) {
    EXPECT_STREQ(e.what(), "Local audio decoder ffmpeg is unavailable");
  }
  ::setenv("PATH", saved.c_str(), 1);
  // The missing decoder was reported before a recogniser was built, so the model is not loaded for
  // audio that cannot be decoded.
  EXPECT_EQ(built, 0);
  // The factory refers to the local counter and must not outlive this test.
  stt::set_recogniser_factory_for_testing({});
}

// Speech of the synthesiser, converted as an owner's recording would be.
struct Recordings : ::testing::Test {
  std::filesystem::path dir;
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kavio-rec-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override {
    stt::set_recogniser_factory_for_testing({});
    // Settings given to configure last for the whole process, so they are put back to the defaults
    // for later tests.
    stt::configure(read_voice_settings(json::object()));
    std::filesystem::remove_all(dir);
  }
  std::string record(const std::string& name, const std::string& text) {
    const auto raw = (dir / (name + "-raw.wav")).string(), out = (dir / (name + ".wav")).string();
    EXPECT_EQ(util::run_process({"espeak-ng", "-v", "en-us", "-w", raw, text}).exit_code, 0);
    // Brings the synthesiser's output to 16000 Hz, one channel and 16 bits, the sample format used
    // throughout these tests.
    EXPECT_EQ(util::run_process({"sox", raw, "-r", "16000", "-c", "1", "-b", "16", out}).exit_code, 0);
    std::ifstream in(out, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string grammar(const std::string& body) {
    // The file name is fixed, so a second call in one test replaces the first grammar and returns
    // the same path.
    const auto p = dir / "phrases.gram";
    std::ofstream(p) << "#JSGF V1.0;\ngrammar phrases;\npublic <phrase> = " << body << ";\n";
    return p.string();
  }
};
using VoiceInRecogniser = Recordings;

TEST(VoiceInStt, AdapterPieces) {
  EXPECT_EQ(stt::phones_from_mnemonics("k'avI2;,oU"), "K AE V IH OW");
  EXPECT_EQ(stt::phones_from_mnemonics("h@l'oU De@"), "HH AH L OW DH EH R");
  // "tS" and "dZ" are two characters for one sound, so they have to be matched before the single
  // letters. Stress marks produce no phone.
  EXPECT_EQ(stt::phones_from_mnemonics("tS'i:z dZ'0b"), "CH IY Z JH AA B");
  EXPECT_EQ(stt::sentence_case({"hello", "there"}, {}), "Hello there");
  // Besides the first word, the pronoun "i" and the names passed in get a capital.
  EXPECT_EQ(stt::sentence_case({"what", "do", "i", "tell", "kavio"}, {"kavio"}), "What do I tell Kavio");
  EXPECT_EQ(stt::sentence_case({"stop"}, {}), "Stop");
  EXPECT_EQ(stt::compression_ratio(""), 0.0);
  EXPECT_LT(stt::compression_ratio("Hello there"), 1.0);
  std::string loop;
  for (int i = 0; i < 40; ++i) loop += "la la ";
  // Repeated text compresses very well, which lifts the ratio over the rejection limit. That is
  // how looping output of a recogniser is caught.
  EXPECT_GT(stt::compression_ratio(loop), stt::COMPRESSION_ABOVE);
  const auto s = stt::pocketsphinx_settings(read_voice_settings(
      json{{"voice", {{"wake_word", " Kavio "}, {"wake_aliases", {"kavvy", "kavio"}}, {"stt_grammar", "/g.gram"}}}}));
  // The wake word is trimmed and put in lower case and comes first. The alias equal to it is not
  // listed twice.
  EXPECT_EQ(s.names, (std::vector<std::string>{"kavio", "kavvy"}));
  EXPECT_EQ(s.grammar, "/g.gram");
  EXPECT_EQ(s.model_dir, "");
  // Aliases alone give no names: without a wake word the list stays empty, just as wake_variants
  // returns nothing for an empty name.
  EXPECT_TRUE(
      stt::pocketsphinx_settings(read_voice_settings(json{{"voice", {{"wake_aliases", {"kavvy"}}}}})).names.empty());
  // A folder without a model is refused by name, never fetched.
  EXPECT_FALSE(stt::pocketsphinx_available(stt::PocketsphinxSettings{"/nonexistent-model", "", {}}));
  try {
    stt::make_pocketsphinx(stt::PocketsphinxSettings{"/nonexistent-model", "", {}});
    ADD_FAILURE() << "expected the missing model";
  } catch (const util::DomainError& e) {
    EXPECT_STREQ(e.what(), "Bundled speech recognition model is missing");
  }
}

TEST_F(VoiceInRecogniser, HearsTheGrammarsPhrasesAndTheWakeName) {
  ASSERT_TRUE(stt::pocketsphinx_available({}));
  const std::string g = grammar("hello there | stop | kavio what's on today | what's on today");
  const std::vector<std::string> names{"kavio"};
  // The factory captures local variables by reference, so it may only be used while this test
  // runs.
  stt::set_recogniser_factory_for_testing([&] { return stt::make_pocketsphinx({"", g, names}); });
  EXPECT_EQ(stt::transcribe_bytes(record("hello", "hello there"), ".wav"), "Hello there");
  EXPECT_EQ(stt::transcribe_bytes(record("stop", "stop"), ".wav"), "Stop");
  EXPECT_EQ(stt::transcribe_bytes(record("wake", "Kavio, what's on today?"), ".wav"), "Kavio what's on today");
  // An optional wake word in the grammar: heard when spoken, no null word.
  const std::string optional = grammar("[kavio] what's on today | hello there");
  stt::set_recogniser_factory_for_testing([&] { return stt::make_pocketsphinx({"", optional, names}); });
  EXPECT_EQ(stt::transcribe_bytes(record("optional-wake", "Kavio, what's on today?"), ".wav"), "Kavio what's on today");
  // The same grammar must also accept the phrase without the optional name and must not put the
  // name into the result.
  EXPECT_EQ(stt::transcribe_bytes(record("optional-bare", "What's on today?"), ".wav"), "What's on today");
  EXPECT_EQ(stt::transcribe_bytes(record("optional-other", "hello there"), ".wav"), "Hello there");
  stt::set_recogniser_factory_for_testing([&] { return stt::make_pocketsphinx({"", g, names}); });
  // The default recogniser follows the live settings: a model folder that is
  // not there makes it unavailable, the package's again available.
  stt::set_recogniser_factory_for_testing({});
  stt::configure(read_voice_settings(json{{"voice", {{"stt_model", "/nonexistent-model"}}}}));
  EXPECT_FALSE(stt::recogniser_available());
  // The speech is recorded normally, so the error comes from the missing model and not from the
  // input.
  EXPECT_THROW(stt::transcribe_bytes(record("hello2", "hello there"), ".wav"), util::DomainError);
  stt::configure(read_voice_settings(json{{"voice", {{"stt_grammar", g}, {"wake_word", "kavio"}}}}));
  EXPECT_TRUE(stt::recogniser_available());
  EXPECT_EQ(stt::transcribe_bytes(record("hello3", "hello there"), ".wav"), "Hello there");
  // Silence is nothing; audio the decoder refuses is a failure, never a crash.
  EXPECT_EQ(stt::transcribe_bytes(*listen::frames_to_wav(Frames(16000, 0)), ".wav"), "");
  EXPECT_THROW(stt::transcribe_bytes("RIFF....WAVEjunk", ".wav"), std::runtime_error);
}

}  // namespace
}  // namespace kavio::voice
