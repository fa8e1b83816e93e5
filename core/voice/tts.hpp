// Speech synthesis: the one voice of the assistant, rendered on one worker
// thread (`quendo-tts`) that owns the engine for the life of the process.
// Any number of threads may call synth_wav(); jobs are served one at a time
// in arrival order. The engine is the Debian speech synthesiser on its own
// data; with the voice pack installed the pack's preset files decide which
// presets may be asked for, but nothing is ever fetched at run time.
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kavio::voice::tts {

// Preset identifier -> display name, in the table's order. The first letter
// is the language (a: American English, b: British English), the second the
// voice's sex (f, m).
const std::vector<std::pair<std::string, std::string>>& KOKORO_VOICES();
inline constexpr const char* DEFAULT_VOICE = "af_heart";
inline constexpr double NORMAL_RATE = 1.08;
inline constexpr double LEAD_IN_RATE = 0.92;
inline constexpr int SAMPLE_RATE = 24000;
inline constexpr double EMPTY_SECONDS = 0.05;

bool is_preset(std::string_view preset);

// The WAV clip (mono, 24 kHz, 16-bit PCM, 44-byte header). Blocks until the
// worker has synthesised the text; a failure on the worker is raised here.
// util::ValueError "Unknown speech delivery" for a delivery other than
// "normal" or "lead_in".
std::string synth_wav(std::string_view text, std::string_view voice = DEFAULT_VOICE,
                      std::string_view delivery = "normal");

// Builds the engine and says "Ready." in the default voice; never raises.
void warm();

// The engine's phoneme mnemonics of `text` in American English (its ASCII
// notation: stress marks, ':' for length), on the worker. Throws as synth_wav.
std::string phonemes(std::string_view text);

// Ends the worker (the next request starts a fresh one).
void stop_worker();

// The worker's thread id, for tests that check who synthesised.
std::thread::id worker_id_for_testing();

// A mono 16-bit PCM WAV of the samples (clipped to [-1, 1]) at `rate` Hz.
std::string encode_wav(const std::vector<float>& samples, int rate = SAMPLE_RATE);

}  // namespace kavio::voice::tts
