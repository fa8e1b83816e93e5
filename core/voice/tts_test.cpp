/*
 * Checks speech output at three levels: clips made by the real engine on its worker, the rules of
 * the runtime status, and the client that asks a core process for speech over HTTP. The engine
 * tests need a working synthesiser, while the client tests replace the network with a function
 * that counts calls and keeps the last request. Worker, runtime status and environment are
 * process-wide, so EnvGuard restores the variables that the client test changes.
 */
#include "voice/tts.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "components/components.hpp"
#include "net/http_client.hpp"
#include "util/errors.hpp"
#include "voice/availability.hpp"
#include "voice/core_tts.hpp"
#include "voice/runtime.hpp"

namespace kavio::voice {
namespace {

// The bytes are made unsigned before widening; a char of 0x80 or more could be negative and would
// fill the upper bits.
std::uint32_t le32(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) | std::uint32_t(std::uint8_t(s[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 16 | std::uint32_t(std::uint8_t(s[at + 3])) << 24;
}

TEST(Tts, SynthesisesA24kMonoClip) {
  ASSERT_TRUE(availability()["tts"].get<bool>()) << availability().dump();
  const std::string wav = tts::synth_wav("Hello there.");
  // Asks for more than half a second of sound: 24000 bytes are 12000 samples.
  ASSERT_GT(wav.size(), 44u + 24000u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(le32(wav, 24), 24000u);
  EXPECT_EQ(le32(wav, 40), wav.size() - 44);
  EXPECT_EQ(runtime::tts_status().to_dict(), (nlohmann::ordered_json{{"readiness", "ready"}, {"failure_code", nullptr}}));
  // lead_in is slower: the same text yields a longer clip.
  EXPECT_GT(tts::synth_wav("Hello there, this is a slower opening.", "bm_lewis", "lead_in").size(),
            tts::synth_wav("Hello there, this is a slower opening.", "bm_lewis", "normal").size());
  EXPECT_THROW(tts::synth_wav("x", "af_heart", "shout"), util::ValueError);
  // Nothing to say is a short silence.
  EXPECT_EQ(tts::synth_wav("", "af_heart").size(), 44u + 2u * 1200u);
}

// Each thread notes the worker's id after its own clip. Three equal ids that differ from this
// thread's show that one separate thread served them.
TEST(Tts, ConcurrentRequestsShareTheOneWorker) {
  std::vector<std::thread::id> seen;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      const auto wav = tts::synth_wav("One two three.");
      std::lock_guard<std::mutex> hold(m);
      seen.push_back(tts::worker_id_for_testing());
      EXPECT_EQ(wav.substr(0, 4), "RIFF");
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[2]);
  EXPECT_NE(seen[0], std::this_thread::get_id());
  // Returns once the thread has ended, so the next request has to start another.
  tts::stop_worker();
  EXPECT_EQ(tts::synth_wav("Again.").substr(0, 4), "RIFF");   // a fresh worker
}

// Full scale is 32767 both ways: -3.0 clips to -1.0 and is stored as -32767, not -32768. Three
// samples make 6 bytes after the 44-byte header.
TEST(Tts, EncodeClipsSamples) {
  const std::string wav = tts::encode_wav({2.0f, -3.0f, 0.0f});
  ASSERT_EQ(wav.size(), 50u);
  EXPECT_EQ(std::uint8_t(wav[44]) | std::uint8_t(wav[45]) << 8, 32767);
  EXPECT_EQ(std::int16_t(std::uint8_t(wav[46]) | std::uint8_t(wav[47]) << 8), -32767);
}

TEST(Runtime, StatusRefusesInconsistentCombinations) {
  using runtime::TTSFailureCode;
  using runtime::TTSReadiness;
  using runtime::TTSRuntimeStatus;
  // A failed status must carry a code, and a ready one must not.
  EXPECT_THROW(TTSRuntimeStatus(TTSReadiness::failed), util::ValueError);
  EXPECT_THROW(TTSRuntimeStatus(TTSReadiness::ready, TTSFailureCode::warm_failed), util::ValueError);
  EXPECT_THROW(TTSRuntimeStatus::from_json(3, nullptr), util::TypeError);
  EXPECT_THROW(TTSRuntimeStatus::from_json("failed", 1), util::TypeError);
  EXPECT_EQ(TTSRuntimeStatus::from_json("failed", "warm_failed").to_dict(),
            (nlohmann::ordered_json{{"readiness", "failed"}, {"failure_code", "warm_failed"}}));
  // A later ready mark must also wipe the earlier failure code.
  runtime::mark_tts_failed(TTSFailureCode::synthesis_failed);
  runtime::mark_tts_ready();
  EXPECT_EQ(runtime::tts_status().failure_code(), std::nullopt);
}

// Puts the variable back when the test ends, even through a failed ASSERT. The value is copied,
// since setenv may change what getenv pointed to. An unset old means the variable did not exist,
// which differs from an empty value.
struct EnvGuard {
  explicit EnvGuard(const char* name) : name(name) {
    if (const char* v = std::getenv(name)) old = v;
  }
  ~EnvGuard() {
    if (old) setenv(name, old->c_str(), 1);
    else unsetenv(name);
  }
  const char* name;
  std::optional<std::string> old;
};

TEST(CoreTts, AsksOnlyAValidPortAndWantsAWav) {
  EnvGuard port(core_tts::CORE_PORT_ENV), token(core_tts::CORE_TOKEN_ENV);
  int calls = 0;
  net::HttpRequest last;
  std::string answer = "RIFF....";
  int status = 200;
  // Captures by reference, so later changes to answer and status alter the next reply.
  const core_tts::Opener opener = [&](const net::HttpRequest& r) {
    ++calls;
    last = r;
    net::HttpResponse resp;
    resp.status = status;
    resp.body = answer;
    return resp;
  };
  // Zero, a number above 65535, letters and an empty value all count as no port; the zero in calls
  // below shows that the opener was not reached.
  for (const char* bad : {"0", "70000", "abc", ""}) {
    setenv(core_tts::CORE_PORT_ENV, bad, 1);
    EXPECT_EQ(core_tts::core_speak_url(), std::nullopt) << bad;
    EXPECT_EQ(core_tts::synth_wav("Hello", opener), std::nullopt);
  }
  unsetenv(core_tts::CORE_PORT_ENV);
  EXPECT_EQ(core_tts::synth_wav("Hello", opener), std::nullopt);
  EXPECT_EQ(calls, 0);

  setenv(core_tts::CORE_PORT_ENV, "63372", 1);
  setenv(core_tts::CORE_TOKEN_ENV, "tok", 1);
  EXPECT_EQ(core_tts::synth_wav("  Hello  ", opener), answer);
  EXPECT_EQ(last.url, "http://127.0.0.1:63372/api/speak");
  EXPECT_EQ(last.body, R"({"text":"Hello"})");
  bool cookie = false, holder = false;
  for (const auto& [k, v] : last.headers) {
    cookie |= k == "Cookie" && v == "kavio_session=tok";
    holder |= k == "X-Voice-Lease-Holder" && v == "core";
  }
  EXPECT_TRUE(cookie);
  EXPECT_TRUE(holder);
  // A text of 4001 characters is turned away before the opener, so calls stays at 1.
  EXPECT_EQ(core_tts::synth_wav(std::string(4001, 'a'), opener), std::nullopt);
  EXPECT_EQ(calls, 1);

  answer = "<html>";
  EXPECT_EQ(core_tts::synth_wav("Hello", opener), std::nullopt);
  // A body that starts with RIFF is still refused when the status is 503.
  answer = "RIFFxxxx";
  status = 503;
  EXPECT_EQ(core_tts::synth_wav("Hello", opener), std::nullopt);
  const core_tts::Opener throwing = [](const net::HttpRequest&) -> net::HttpResponse {
    throw net::HttpError("connection refused", "ConnectError");
  };
  EXPECT_EQ(core_tts::synth_wav("Hello", throwing), std::nullopt);

  status = 200;
  const auto path = core_tts::synth_to_file("Hello", opener);
  ASSERT_TRUE(path);
  EXPECT_NE(std::filesystem::path(*path).filename().string().find("kavio-speech-"), std::string::npos);
  // The clip's file may be read and written by its owner only.
  EXPECT_EQ(std::filesystem::status(*path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  core_tts::discard(*path);
  EXPECT_FALSE(std::filesystem::exists(*path));
  core_tts::discard(*path);   // already gone: silent
}

}  // namespace
}  // namespace kavio::voice
