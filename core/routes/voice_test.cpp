// The voice routes on a real window server: the speech clip and its lease,
// speech text, fillers and the voice status.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "deliver/voice.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"
#include "util/testing.hpp"
#include "scheduler/foreground_lease.hpp"
#include "voice/availability.hpp"
#include "voice/stt.hpp"
#include "voice/runtime.hpp"
#include "routes/voice.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace {

namespace ws = kavio::webserver;
namespace dv = kavio::deliver::voice;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

// Serves both as the server's token and as the session cookie of the test requests, so the two
// have to match.
constexpr const char* VOICE_TOKEN = "voice-route-token";

// Gives each test a temporary folder with its own database and a window server running on a second
// thread of this process. Requests travel over a real socket, while process-wide state such as the
// environment and the speech runtime is shared with the test and can be changed directly.
class VoiceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    kavio::routes::voice_routes::register_voice_routes();
    home_ = kavio::store::testing::make_temp_dir("kavio-voice-routes");
    db_ = kavio::store::testing::fresh_db_copy(home_);
    // The voice pack's state comes from this test's own components folder.
    env_.set("QUENDO_COMPONENTS", (home_ / "components").string());
    env_.set("KAVIO_VOICE_PACK_DESCRIPTOR", std::nullopt);
    // The warm-up is once per process; each test starts as a fresh one.
    kavio::routes::voice_routes::reset_voice_warm_for_testing();
    ws::ServerParams p;
    // Port 0 lets the system pick a free port, which is read back from the server once it exists.
    p.port = 0;
    p.db_path = db_;
    p.cfg_path = (home_ / "config.yaml").string();
    p.token = VOICE_TOKEN;
    p.clock = std::make_shared<kavio::util::SystemClock>();
    server_ = ws::make_server(ordered_json::object(), std::move(p));
    port_ = server_->port();
    // Serving blocks until shutdown, so it needs its own thread. The port is read before this, so
    // requests can be addressed as soon as SetUp ends.
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  // The order matters: shutdown ends the serving loop, the join waits for it, and only then may
  // the server be destroyed. The folder goes last because the server's database lives in it.
  void TearDown() override {
    server_->shutdown();
    thread_.join();
    server_.reset();
    std::filesystem::remove_all(home_);
  }
  // Sends one request on a fresh connection and reads its answer. The extra headers are appended
  // after the default ones and do not replace them.
  ws::testing::Response post(const std::string& target, const std::string& body,
                             const std::vector<std::string>& extra = {}) {
    Client c(port_);
    std::vector<std::string> h = {"Host: 127.0.0.1:" + std::to_string(port_),
                                  std::string("Cookie: kavio_session=") + VOICE_TOKEN, "Content-Type: application/json",
                                  "Content-Length: " + std::to_string(body.size())};
    h.insert(h.end(), extra.begin(), extra.end());
    c.send(request("POST", target, h, body));
    return c.read_response();
  }
  ws::testing::Response get(const std::string& target) {
    Client c(port_);
    c.send(request("GET", target,
                   {"Host: 127.0.0.1:" + std::to_string(port_), std::string("Cookie: kavio_session=") + VOICE_TOKEN}));
    return c.read_response();
  }
  // A separate connection to the server's database file. It sees what the server has committed,
  // and the server sees a test's writes only after they are committed here.
  kavio::store::Db con() { return kavio::store::Db::open(db_); }

  kavio::util::testing::ScopedEnv env_;
  std::filesystem::path home_;
  std::string db_;
  std::unique_ptr<ws::WindowServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// Checks the clip twice, by its raw bytes and through soxi as an independent reader, then compares
// the stored lease with the length of the audio received.
TEST_F(VoiceRoutes, SpeakAnswersA24kClipAndTakesTheWindowLease) {
  const kavio::util::SystemClock clock;
  // Taken before the request, so the span measured below also contains the time spent on
  // synthesis.
  const auto before = clock.now();
  const auto r = post("/api/speak", R"({"text": "Hello there."})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "audio/wav");
  // A missing header becomes "x", which the digits-only check below then rejects.
  const std::string ms = r.header("X-Voice-Tts-Ms").value_or("x");
  EXPECT_FALSE(ms.empty());
  EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << ms;
  // A fatal check, because the fixed offsets read next and the length calculation need at least
  // the full header. In this layout 12 bytes of RIFF header and a 24-byte fmt chunk put the data
  // tag at offset 36, and its size field ends at 44.
  ASSERT_GT(r.body.size(), 44u);
  EXPECT_EQ(r.body.substr(0, 4), "RIFF");
  EXPECT_EQ(r.body.substr(36, 4), "data");
  const auto wav = home_ / "clip.wav";
  std::ofstream(wav, std::ios::binary) << r.body;
  const auto soxi = kavio::util::run_process({"soxi", wav.string()});
  ASSERT_EQ(soxi.exit_code, 0) << soxi.output;
  EXPECT_NE(soxi.output.find("Sample Rate    : 24000"), std::string::npos) << soxi.output;
  EXPECT_NE(soxi.output.find("Channels       : 1"), std::string::npos);
  EXPECT_NE(soxi.output.find("Precision      : 16-bit"), std::string::npos);

  auto c = con();
  EXPECT_EQ(dv::mouth_holder(c, clock), "window");
  const auto until = kavio::util::parse_iso_utc(kavio::store::kv_get(c, dv::MOUTH_UNTIL_KEY).value_or("")).value();
  // The same sum as in the route: 24000 mono samples a second at 2 bytes each is 48000 bytes a
  // second.
  const double audio = double(r.body.size() - 44) / 48000.0;
  const double span = std::chrono::duration<double>(until - before).count();
  // The expiry is stored in whole seconds, so up to one second may be lost. For a 2 s clip the
  // lease should be 5 s, and a span from 4 s passes.
  EXPECT_GE(span, audio + 3.0 - 1.0);
  // The lease starts after synthesis, so the upper bound adds the time elapsed since the start to
  // a fixed slack of 2 s. For a 2 s clip that is 7 s plus the elapsed time.
  EXPECT_LE(span, audio + 3.0 + 2.0 + std::chrono::duration<double>(clock.now() - before).count());
}

// Both routes run through the same body check, so the loop expects identical answers from them.
TEST_F(VoiceRoutes, SpeechBodiesAreChecked) {
  for (const char* target : {"/api/speak", "/api/verbalize"}) {
    EXPECT_EQ(post(target, "[]").body, R"({"error": "expected JSON {text}"})");
    EXPECT_EQ(post(target, "[]").status, 400);
    EXPECT_EQ(post(target, "nope").status, 400);
    // One character over the limit; the last check of this test sends exactly 4000 and expects
    // success.
    const auto long_text = post(target, ordered_json{{"text", std::string(4001, 'a')}}.dump());
    EXPECT_EQ(long_text.status, 400);
    EXPECT_EQ(long_text.body, R"({"error": "text must be 1-4000 chars"})");
    EXPECT_EQ(post(target, R"({"text": "   "})").status, 400);
    EXPECT_EQ(post(target, R"({"text": 3})").status, 400);
  }
  // The accepted boundary is tried on verbalize alone, which checks the body in the same way
  // without synthesising 4000 characters.
  EXPECT_EQ(post("/api/verbalize", ordered_json{{"text", std::string(4000, 'a')}}.dump()).status, 200);
}

// A text of another kind is a malformed body; only text out of bounds (a
// missing or null text reads as empty) gets the length answer.
TEST_F(VoiceRoutes, ATextThatIsNoStringIsAMalformedBodyNotALengthError) {
  const std::string malformed = R"({"error": "expected JSON {text}"})";
  const std::string length = R"({"error": "text must be 1-4000 chars"})";
  // Pairs each body with its expected error. The blank text holds a JSON escape that the parser
  // turns into a real tab, so it is trimmed to nothing and gets the length answer.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"text": 3})", malformed},          {R"({"text": true})", malformed},
      {R"({"text": ["hello"]})", malformed},  {R"({"text": {"t": "hello"}})", malformed},
      {R"({"text": 0.5})", malformed},        {R"({"text": null})", length},
      {R"({})", length},                      {R"({"text": " \t "})", length},
      {ordered_json{{"text", std::string(4001, 'a')}}.dump(), length}};
  for (const char* target : {"/api/speak", "/api/verbalize"})
    for (const auto& [body, answer] : cases) {
      const auto r = post(target, body);
      EXPECT_EQ(r.status, 400) << target << " " << body;
      EXPECT_EQ(r.body, answer) << target << " " << body;
    }
}

// Sends the same text twice while core holds the lease, first in voice out's name and then as the
// window. The first request must not wait and must leave core's lease alone; the second has to
// outlast it.
TEST_F(VoiceRoutes, SpeakWaitsForAForeignCoreLeaseUnlessVoiceOutAsks) {
  const kavio::util::SystemClock clock;
  {
    auto c = con();
    // Claimed directly in the database, as if voice out were already speaking.
    ASSERT_TRUE(dv::claim_mouth(c, clock, 4, dv::HOLDER_CORE));
  }
  const auto own_start = std::chrono::steady_clock::now();
  // The header together with core's live lease meets both conditions for skipping the wait, so
  // this duration is that of synthesis alone and serves as the baseline.
  const auto own = post("/api/speak", R"({"text": "Hello there."})", {"X-Voice-Lease-Holder: core"});
  const double own_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - own_start).count();
  ASSERT_EQ(own.status, 200);
  {
    auto c = con();
    EXPECT_EQ(dv::mouth_holder(c, clock), "core");   // voice out's own lease stands
  }
  const auto start = std::chrono::steady_clock::now();
  // Without the header the route has to wait until core's lease has run out before it can claim
  // the lease for the window.
  const auto r = post("/api/speak", R"({"text": "Hello there."})");
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.status, 200);
  auto c = con();
  EXPECT_EQ(dv::mouth_holder(c, clock), "window");
  EXPECT_GT(waited, own_s);
  // Rounding to whole seconds can shorten the 4 s lease to about 3 s. Both requests together must
  // span what is left of it, and the bound of 2.0 leaves a further second for the time between the
  // claim and the first measurement.
  EXPECT_GE(waited + own_s, 2.0);   // the 4 s lease (stored in whole seconds) ran out first
}

// Fixes the exact wording for phone numbers, times, dates, long numbers and placeholders, then the
// shortening of long text.
TEST_F(VoiceRoutes, VerbalizeRendersSpeechText) {
  // Digits are grouped in threes from the right, so 1234567 is read as 1, 234, 567 and 12345678 as
  // 12, 345, 678. A real date is spoken with its month, while 30 February does not exist and is
  // read digit by digit. The last case expects the reassuring middle sentence to be dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"Call +1 (555) 010-9999 about item(s) at 14:05 on 2026-11-02",
       "Call plus, one, five five five, zero one zero, nine nine nine nine about items at 14 05 on 2 November 2026"},
      {"1234567", "one, two three four, five six seven"},
      {"12345678", "one two, three four five, six seven eight"},
      {"2026-02-30", "two zero two six, zero two, three zero"},
      {"[[Person3]] said yes", "an unnamed contact said yes"},
      {"My records disagree about this, so I'm not advising from them. Nothing was changed. Tell me which version "
       "is right.",
       "My records disagree about that. Tell me which version is right"},
  };
  for (const auto& [in, out] : cases) {
    const auto r = post("/api/verbalize", ordered_json{{"text", in}}.dump());
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(ordered_json::parse(r.body)["text"], out) << in;
  }
  std::string sentence;
  while (sentence.size() < 250) sentence += "lorem ipsum ";
  // Twenty-one repeats of 12 characters make 252, cut here to exactly 250, which is long enough
  // for the default call to shorten.
  sentence.resize(250);
  const auto clipped = ordered_json::parse(post("/api/verbalize", ordered_json{{"text", sentence}}.dump()).body);
  EXPECT_TRUE(clipped["text"].get<std::string>().ends_with("\xe2\x80\xa6 The rest is on screen."));
  // The same text in voice mode takes the 4000 limit, so it must come back without the closing
  // remark.
  const auto whole = ordered_json::parse(
      post("/api/verbalize", ordered_json{{"text", sentence}, {"response_mode", "voice"}}.dump()).body);
  EXPECT_FALSE(whole["text"].get<std::string>().ends_with("The rest is on screen."));
}

// Walks through fillers, status, warm-up and voice choice on one server, so the later steps run
// with the mute set earlier still in place.
TEST_F(VoiceRoutes, FillersAndStatus) {
  const auto f = get("/api/voice/fillers");
  ASSERT_EQ(f.status, 200);
  const auto fillers = ordered_json::parse(f.body);
  EXPECT_EQ(fillers["phrases"].size(), 8u);
  EXPECT_EQ(fillers["takes"], 2);

  {
    auto c = con();
    // Written through the test's own connection; the status route reads it back from the database.
    dv::mute(c, kavio::util::SystemClock(), "90m");
  }
  const auto s = get("/api/voice/status");
  ASSERT_EQ(s.status, 200);
  const auto status = ordered_json::parse(s.body);
  // Collected in the order received, so the comparison also fixes the order of the keys and shows
  // that the voice list is present.
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"tts", "stt", "download", "runtime", "ambient", "voices", "default",
                                            "muted"}));
  EXPECT_EQ(status["tts"], true);
  EXPECT_EQ(status["stt"], true);   // the recogniser and decoder are this build's dependencies
  EXPECT_EQ(status["download"]["state"], "unavailable");
  EXPECT_EQ(status["ambient"]["state"], "off");
  EXPECT_EQ(status["voices"]["bm_lewis"], "Lewis");
  EXPECT_EQ(status["default"], "af_heart");
  EXPECT_EQ(status["muted"], true);

  // SetUp cleared the record of warmed halves, so the first request reports both as started, even
  // if an earlier test in this process had warmed them.
  const auto warm = ordered_json::parse(post("/api/voice/warm", "").body);
  EXPECT_EQ(warm, (ordered_json{{"stt", {{"available", true}, {"started", true}}},
                                {"tts", {{"available", true}, {"started", true}}}}));
  // Both halves are now on record, so the second request starts nothing, whether or not the first
  // warm-ups have finished.
  const auto again = ordered_json::parse(post("/api/voice/warm", "").body);
  EXPECT_EQ(again["tts"]["started"], false);
  EXPECT_EQ(again["stt"]["started"], false);

  {
    auto c = con();
    kavio::store::kv_set(c, "window.tts_voice", "bm_lewis");
    // Without the commit the server's own connection would not see the chosen voice.
    c.commit();
  }
  EXPECT_EQ(post("/api/speak", R"({"text": "Hello.", "delivery": "lead_in"})").status, 200);
  {
    auto c = con();
    // Not a preset, so the route is expected to fall back to the default voice instead of failing.
    kavio::store::kv_set(c, "window.tts_voice", "no_such_voice");
    c.commit();
  }
  // An unknown delivery is treated as normal, so this request succeeds too.
  EXPECT_EQ(post("/api/speak", R"({"text": "Hello.", "delivery": "shout"})").status, 200);
}

// The health route and the capability registry of the serving core read the
// voice part: this machine's availability and the core's own speech readiness,
// which one successful clip turns ready.
TEST_F(VoiceRoutes, HealthAndCapabilitiesReadTheVoicePart) {
  // Speech readiness belongs to the process, and a clip made by an earlier test would already have
  // turned it ready.
  kavio::voice::runtime::reset_for_testing();
  const auto avail = kavio::voice::availability();
  const auto h = get("/api/health");
  ASSERT_EQ(h.status, 200) << h.body;
  EXPECT_EQ(ordered_json::parse(h.body),
            (ordered_json{{"ok", true}, {"db", "ok"}, {"voice", {{"tts", avail["tts"]}, {"stt", avail["stt"]}}}}));
  // These checks are fatal because the steps that follow need a real clip to be synthesised.
  ASSERT_EQ(avail["tts"], true);   // the speech libraries are this build's dependencies
  ASSERT_EQ(avail["stt"], true);

  // Fetches the capabilities afresh and picks out the voice_out row. If there is none it returns
  // null, whose fields also read as null, so the expectations fail with a message instead of
  // crashing.
  const auto voice_out = [this] {
    const auto r = get("/api/capabilities?recheck=1");
    EXPECT_EQ(r.status, 200) << r.body;
    const auto snapshot = ordered_json::parse(r.body);
    for (const auto& row : snapshot["capabilities"])
      if (row["key"] == "voice_out") return row;
    return ordered_json();
  };
  auto row = voice_out();
  EXPECT_EQ(row["state"], "verifying") << row.dump();
  EXPECT_EQ(row["evidence"], "voice pack installed; local speech has not run yet");
  // A successful clip is the one thing done between the two reads, so it accounts for the change
  // from verifying to ready.
  ASSERT_EQ(post("/api/speak", R"({"text": "Hello there."})").status, 200);
  row = voice_out();
  EXPECT_EQ(row["state"], "ready") << row.dump();
  // The server runs in this process, so a failure marked here shows up in its next answer without
  // having to break synthesis.
  kavio::voice::runtime::mark_tts_failed(kavio::voice::runtime::TTSFailureCode::synthesis_failed);
  row = voice_out();
  EXPECT_EQ(row["state"], "degraded") << row.dump();
  EXPECT_EQ(row["evidence"], "local speech synthesis failed");
  // Leaves no failure mark behind for the tests that run after this one in the same process.
  kavio::voice::runtime::reset_for_testing();
}

}  // namespace

namespace {

using VoiceInRoutes = VoiceRoutes;

// The fixture is the same class under an alias, which gives the transcription tests a suite name
// of their own.
TEST_F(VoiceInRoutes, TranscribeCapsEmptyBodyAndMissingRecogniser) {
  const auto empty = post("/api/transcribe", "", {"Content-Type: audio/wav"});
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(ordered_json::parse(empty.body)["text"], "");
  // One byte over 15 MiB (15 * 1024 * 1024 = 15728640), so the body limit refuses it before
  // recognition. The malformed audio test sends exactly 15 MiB and gets past that limit.
  EXPECT_EQ(post("/api/transcribe", std::string(15728641, 'a'), {"Content-Type: audio/wav"}).status, 413);
  {
    // Without the decoder the route says so before any work.
    kavio::util::testing::ScopedEnv no_decoder({{"PATH", "/nonexistent-kavio"}});
    // The body is not empty, so it passes the shortcut for empty recordings and reaches the
    // availability check. The changed PATH affects the server because it shares this process.
    const auto none = post("/api/transcribe", "RIFF....WAVE", {"Content-Type: audio/wav"});
    EXPECT_EQ(none.status, 503);
    EXPECT_EQ(ordered_json::parse(none.body), (ordered_json{{"error", "voice not installed"}}));
  }
}

// A WAV file: 16-byte fmt chunk (or fmt_size bytes of it), then the data.
std::string wav(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits, std::uint32_t fmt_size = 16,
                std::optional<std::uint32_t> riff_size = std::nullopt, std::size_t samples = 1600) {
  // Writes the lowest byte first, as WAV requires: 16000 is 0x3E80 and becomes 80 3E 00 00.
  auto u32 = [](std::uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
    return b;
  };
  auto u16 = [](std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  // The PCM tag, channels, sample rate, bytes per second, bytes per frame and bits. For 16000 Hz,
  // mono, 16 bits the derived values are 32000 and 2. With 65535 channels the frame size of 131070
  // does not fit 16 bits and is stored as 65534.
  std::string fmt = u16(1) + u16(channels) + u32(rate) + u32(rate * channels * (bits / 8)) +
                    u16(static_cast<std::uint16_t>(channels * (bits / 8))) + u16(bits);
  // Cuts or pads the chunk to the requested size, so the declared length and the bytes agree. A
  // size of 2 leaves just the format tag.
  fmt.resize(fmt_size, '\0');
  // Zero samples of two bytes each: the default 1600 make 3200 bytes, a tenth of a second of
  // silence at 16 kHz mono.
  const std::string data(samples * 2, '\0');
  std::string body = "WAVE" + std::string("fmt ") + u32(fmt_size) + fmt + "data" + u32(static_cast<std::uint32_t>(data.size())) + data;
  // The outer size counts what follows it, by default 4 + 8 + 16 + 8 + 3200 = 3236 bytes. A caller
  // can pass another value to make the header lie about it.
  return "RIFF" + u32(riff_size.value_or(static_cast<std::uint32_t>(body.size()))) + body;
}

// Recordings that are not audio, or whose frame lies, are the sender's to
// mend: 400 with the reason, never the internal error.
TEST_F(VoiceInRoutes, MalformedAudioIsRefusedWithAReason) {
  const std::string unreadable = R"({"error": "the recording could not be read as audio"})";
  // The length is given because the bytes contain zeros; without it the string would end at the
  // first one.
  const std::string id3 = std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10) + std::string(64, '\xff');
  // Each row breaks one thing in an otherwise sound file, or is not audio at all. The cut file
  // keeps 200 bytes, so 156 bytes of data remain where its header declares 3200.
  const struct {
    const char* name;
    std::string body;
    const char* type;
  } cases[] = {
      {"rate 0", wav(0, 1, 16), "audio/wav"},
      {"channels 0", wav(16000, 0, 16), "audio/wav"},
      {"bits 0", wav(16000, 1, 0), "audio/wav"},
      {"channels 65535", wav(16000, 65535, 16), "audio/wav"},
      {"2-byte fmt chunk", wav(16000, 1, 16, 2), "audio/wav"},
      {"RIFF size of 4 GB", wav(16000, 1, 16, 16, 0xFFFFFFF0u), "audio/wav"},
      {"data chunk past the end", wav(16000, 1, 16).substr(0, 200), "audio/wav"},
      {"no WAVE tag", "RIFF....WAVEjunk", "audio/wav"},
      {"plain text", "hello, this is not a recording", "audio/wav"},
      {"plain text as webm", "hello, this is not a recording", "audio/webm"},
      {"ID3 bytes", id3, "audio/mpeg"},
      {"15 MiB of zeros", std::string(15728640, '\0'), "audio/wav"},
      {"15 MiB of zeros without a type", std::string(15728640, '\0'), ""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the expectations are the same for the whole table.
    SCOPED_TRACE(c.name);
    std::vector<std::string> heads;
    // An empty type adds no header here, which leaves the one that post() sends by default.
    if (*c.type) heads.push_back(std::string("Content-Type: ") + c.type);
    const auto r = post("/api/transcribe", c.body, heads);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, unreadable);
  }
  // The same frame with sane values is read (silence: no text).
  const auto fine = post("/api/transcribe", wav(16000, 1, 16), {"Content-Type: audio/wav"});
  // Shows that the refusals come from the altered values and not from the way the helper builds a
  // file.
  EXPECT_EQ(fine.status, 200) << fine.body;
  EXPECT_EQ(ordered_json::parse(fine.body)["text"], "");
}

// A recording of the synthesiser's voice, converted to 16 kHz mono, through
// the route with a grammar of the test's phrases: decoding, recognition and
// the filters are the real ones.
TEST_F(VoiceInRoutes, TranscribesARecordingAndHoldsTheForegroundLease) {
  const auto raw = (home_ / "raw.wav").string(), wav = (home_ / "hello.wav").string();
  // The spoken sample is made on the spot, then converted by sox to 16 kHz, mono, 16 bits.
  ASSERT_EQ(kavio::util::run_process({"espeak-ng", "-v", "en-us", "-w", raw, "hello there"}).exit_code, 0);
  ASSERT_EQ(kavio::util::run_process({"sox", raw, "-r", "16000", "-c", "1", "-b", "16", wav}).exit_code, 0);
  const auto grammar = home_ / "phrases.gram";
  // Two other phrases are offered beside the right one, so the recogniser has to choose. The
  // temporary stream closes at the end of the statement, so the grammar is complete on disk before
  // the server is pointed at it.
  std::ofstream(grammar) << "#JSGF V1.0;\ngrammar phrases;\npublic <phrase> = hello there | stop | what's on today;\n";
  // The grammar comes from the server's live settings, as a saved setting would.
  server_->set_cfg(ordered_json{{"voice", {{"stt_grammar", grammar.string()}}}});
  std::ifstream in(wav, std::ios::binary);
  // The extra parentheses around the first iterator keep the compiler from reading this line as a
  // function declaration.
  const std::string audio((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto r = post("/api/transcribe", audio, {"Content-Type: audio/wav"});
  server_->set_cfg(ordered_json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = ordered_json::parse(r.body);
  // The grammar is in lower case, so the capital letter shows that the text was tidied after
  // recognition.
  EXPECT_EQ(body["text"], "Hello there");
  ASSERT_TRUE(body["timings"]["stt_ms"].is_number_integer()) << r.body;
  EXPECT_GE(body["timings"]["stt_ms"].get<int>(), 0);
  auto c = con();
  // The route claims the lease and does not release it after answering, so it must still be held
  // here.
  EXPECT_TRUE(kavio::scheduler::foreground::holder(c, kavio::util::SystemClock()).has_value());
}

// Covers a question with an answer, a remark without one, and attributes that are not JSON, plus a
// row that the query must leave out.
TEST_F(VoiceInRoutes, ActivityListsWhatWasHeardWithItsAnswer) {
  {
    auto c = con();
    // The window row has a matching kind but another source, so three of the four rows are
    // expected back. The doubled quotes are SQL's way of writing an apostrophe.
    c.exec("INSERT INTO observations(source, source_record_id, kind, ts, body, attrs, ingested_at) VALUES "
           "('microphone', 'u1', 'ambient_transcript', '2026-03-10T12:00:00Z', 'Kavio, what''s on today?', ?, "
           "'2026-03-10T12:00:00Z'), "
           "('microphone', 'u2', 'ambient_transcript', '2026-03-10T12:01:00Z', 'we need to talk', ?, "
           "'2026-03-10T12:01:00Z'), "
           "('microphone', 'u3', 'relevant_transcript', '2026-03-10T12:02:00Z', 'I forgot the keys', 'not json', "
           "'2026-03-10T12:02:00Z'), "
           "('window', 'w1', 'ambient_transcript', '2026-03-10T12:03:00Z', 'not from the room', '{}', "
           "'2026-03-10T12:03:00Z')",
           {R"({"classification": "direct_address", "direct_address": true, "confidence": 1.0, "spoken": true})",
            R"({"candidate_kind": "possible_commitment", "confidence": 0.68})"});
    // The time and the question have to equal the observation's ts and body exactly, because the
    // route links the two by those values.
    c.exec("INSERT INTO chat_turns(created_at, question, reply_aliased, channel) VALUES "
           "('2026-03-10T12:00:00Z', 'Kavio, what''s on today?', 'The dentist at three.', 'ambient')");
    c.commit();
  }
  const auto r = get("/api/voice/activity");
  ASSERT_EQ(r.status, 200);
  const auto items = ordered_json::parse(r.body)["activity"];
  ASSERT_EQ(items.size(), 3u);
  // Compares the whole item, and since ordered_json keeps its insertion order, the order of the
  // fields counts as well. No recommendation exists, so the answer comes from the chat turn and
  // the outcome stays empty.
  EXPECT_EQ(items[0], (ordered_json{{"ts", "2026-03-10T12:00:00Z"},
                                    {"transcript", "Kavio, what's on today?"},
                                    {"kind", "direct_address"},
                                    {"confidence", 1.0},
                                    {"speaker", "unknown"},
                                    {"direct_address", true},
                                    {"response", "The dentist at three."},
                                    {"spoken", true},
                                    {"response_state", "spoken"},
                                    {"outcome", ""}}));
  // This row has no classification, so the candidate kind is used in its place.
  EXPECT_EQ(items[1]["kind"], "possible_commitment");
  EXPECT_EQ(items[1]["response_state"], "silent");
  EXPECT_EQ(items[2]["kind"], "relevant");  // attributes that do not parse count as empty
  EXPECT_TRUE(items[2]["confidence"].is_null());
}

}  // namespace
