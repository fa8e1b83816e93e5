// Speech-to-text: encoded audio decoded to 16 kHz mono samples by ffmpeg,
// recognised on this machine, and filtered while the recogniser's own
// evidence still exists, so callers only see text it stands behind, or "".
// The recogniser is loaded once per process under a lock and kept; its
// model comes only from an installed package or the owner's voice.stt_model
// folder: nothing is ever fetched, and no pack file is deserialised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voice/settings.hpp"

namespace kavio::voice::stt {

inline constexpr double NO_SPEECH_ABOVE = 0.6;
inline constexpr double LOGPROB_BELOW = -1.0;
inline constexpr double COMPRESSION_ABOVE = 2.4;
inline constexpr int SAMPLE_RATE = 16000;
inline constexpr std::size_t MAX_AUDIO_BODY = 15728640;
// 15 minutes of 16 kHz 16-bit mono: the most decoded audio read.
inline constexpr std::size_t MAX_DECODED_BYTES = 15ull * 60 * SAMPLE_RATE * 2;

struct Segment {
  std::string text;
  std::optional<double> no_speech_prob;
  std::optional<double> avg_logprob;
  std::optional<double> compression_ratio;
};
struct Result {
  std::optional<std::vector<Segment>> segments;
  std::string text;
};

// The filter alone: believed segments joined (or the whole text), trimmed;
// "" when a letter of a non-Latin script appears or the text is one lone
// word of letters that does not begin with a capital A to Z.
std::string usable_text(const Result& result);
// Whether a segment meets the thresholds and holds no non-Latin letter.
bool believed(const Segment& segment);

// The decoder's file suffix for a request's Content-Type (its part before
// any ";", trimmed); anything unknown is ".webm".
std::string suffix_for_content_type(std::string_view content_type);

// The recogniser over decoded samples (16 kHz mono 16-bit).
class Recogniser {
 public:
  virtual ~Recogniser() = default;
  virtual Result recognise(const std::vector<std::int16_t>& samples) = 0;
};
// Builds the process's recogniser; throws when it cannot.
using RecogniserFactory = std::function<std::unique_ptr<Recogniser>()>;
// Installs the recogniser's builder and forgets any recogniser built; an
// empty factory restores the default, pocketsphinx with the process's
// configuration (read when the recogniser is first built).
void set_recogniser_factory_for_testing(RecogniserFactory factory);
// The default recogniser follows the live configuration: when its settings
// change, the recogniser built from the old ones is forgotten. Until the
// first call the process's configuration file is read.
void configure(const VoiceSettings& settings);
// Whether a recogniser can be built in this process (its library and model present).
bool recogniser_available();

// The pocketsphinx recogniser. model_dir: voice.stt_model, a folder laid out
// as Debian's pocketsphinx-en-us (en-us/, en-us.lm.bin, cmudict-en-us.dict),
// empty for Debian's; grammar: voice.stt_grammar, a JSGF file that replaces
// the general language model, empty for none; names: the wake word and its
// aliases (the wake word's aliases only with a word), which join the dictionary (pronounced through the speech engine)
// and keep their capital in the transcript.
struct PocketsphinxSettings {
  std::string model_dir;
  std::string grammar;
  std::vector<std::string> names;
  bool operator==(const PocketsphinxSettings&) const = default;
};
PocketsphinxSettings pocketsphinx_settings(const VoiceSettings& settings);
bool pocketsphinx_available(const PocketsphinxSettings& settings);
// Throws util::DomainError "voice_unavailable" for a missing library, model
// ("Bundled speech recognition model is missing") or grammar.
std::unique_ptr<Recogniser> make_pocketsphinx(const PocketsphinxSettings& settings);
// The speech engine's ASCII phoneme mnemonics in the acoustic model's phones.
std::string phones_from_mnemonics(std::string_view mnemonics);
// Lower-case words as a sentence: the first word, "I" and the names capitalised.
std::string sentence_case(const std::vector<std::string>& words, const std::vector<std::string>& names);
// Text bytes over their zlib-compressed bytes (0 for empty text).
double compression_ratio(std::string_view text);

// Audio that cannot be read: util::DomainError with this code and message.
inline constexpr const char* UNREADABLE_AUDIO = "unreadable_audio";
inline constexpr const char* UNREADABLE_AUDIO_MESSAGE = "the recording could not be read as audio";
inline constexpr const char* AUDIO_TOO_LONG = "audio_too_long";
inline constexpr const char* AUDIO_TOO_LONG_MESSAGE = "the recording is longer than 15 minutes";
inline constexpr std::uint16_t MAX_WAV_CHANNELS = 32;
inline constexpr std::uint32_t MIN_WAV_RATE = 1000;
inline constexpr std::uint32_t MAX_WAV_RATE = 768000;

// A WAV file's frame checked before any decoder sees it: RIFF and WAVE tags,
// a declared size within the bytes given, chunks within it, a fmt chunk of
// at least 16 bytes with 1 to MAX_WAV_CHANNELS channels, a rate between
// MIN_WAV_RATE and MAX_WAV_RATE and whole bytes of 8 to 64 bits per sample,
// before a data chunk. Raises UNREADABLE_AUDIO otherwise.
void check_wav_header(std::string_view data);

// The usable transcript of encoded audio; "" for empty input (without
// loading anything or looking for the decoder) or when nothing is believed.
// util::DomainError "voice_unavailable" "Local audio decoder ffmpeg is
// unavailable" without the decoder; UNREADABLE_AUDIO for a WAV file (by its
// type or its RIFF tag) that check_wav_header refuses and for input that the
// decoder refuses; AUDIO_TOO_LONG past the 15-minute bound; other decoder
// and recogniser failures pass on.
std::string transcribe_bytes(std::string_view data, std::string_view suffix = ".webm");

// Samples of an audio file through ffmpeg, read with the 15-minute bound.
std::vector<std::int16_t> decode_file(const std::string& path);

// Builds the recogniser off the request path; never raises.
void warm();

// Forgets the recogniser (the next use builds it again).
void reset_for_testing();

}  // namespace kavio::voice::stt

namespace kavio::voice {
// Whether ffmpeg can be run by this process: the verified pack's bin/ffmpeg
// (its folder put at the front of this process's PATH, once), then PATH.
bool ensure_ffmpeg();
}  // namespace kavio::voice
