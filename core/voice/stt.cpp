/*
 * Turns a recording held in memory into text. The bytes are checked, written to a private folder,
 * decoded by ffmpeg to 16 kHz mono samples, given to one shared recogniser and filtered until only
 * believable text is left. The recogniser is built on first need or by warming, and dropped when
 * its settings change. One mutex guards the factory, settings and recogniser, and helpers ending
 * in _locked need the caller to hold it; decoding runs outside that lock.
 */
#include "voice/stt.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "components/components.hpp"
#include "config/config.hpp"
#include "privacy/regex.hpp"
#include "util/environment.hpp"
#include "util/errors.hpp"
#include "util/process.hpp"
#include "voice/failure_line.hpp"
#include "util/text.hpp"

namespace kavio::voice {
namespace {

std::mutex g_path_mu;
bool g_pack_path_added = false;

// access with X_OK also succeeds on a folder that may be entered, hence the regular-file test.
bool executable(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

bool ensure_ffmpeg() {
  std::lock_guard lock(g_path_mu);
  std::optional<std::string> packed;
  // A lookup that throws leaves packed empty, and the search falls through to PATH.
  try {
    packed = components::voice_resource("ffmpeg");
  } catch (...) {
  }
  if (packed && executable(*packed)) {
    if (!g_pack_path_added) {
      const std::string dir = std::filesystem::path(*packed).parent_path().string();
      const auto old = util::process_environment().get("PATH");
      // The packed folder goes first so its ffmpeg is found before another. An empty PATH gives
      // the folder alone, since a trailing colon would add the current directory.
      const std::string path = old && !old->empty() ? dir + ":" + *old : dir;
      ::setenv("PATH", path.c_str(), 1);
      g_pack_path_added = true;
    }
    return true;
  }
  return util::which("ffmpeg").has_value();
}

}  // namespace kavio::voice

namespace kavio::voice::stt {
namespace {

std::mutex g_model_mu;
RecogniserFactory g_factory;
std::unique_ptr<Recogniser> g_recogniser;

// Matches a letter outside the Latin script: "д" does, while "é", digits and punctuation don't.
bool has_non_latin_letter(std::string_view text) {
  static const privacy::Regex re("(?=\\p{L})\\P{Latin}");
  try {
    return re.search(text);
  } catch (...) {
    return true;  // not UTF-8: nothing to stand behind
  }
}

// True for "the"; false for "Stop", for "stop." because of the dot, and for two words.
bool lone_uncapitalised_word(const std::string& text) {
  static const privacy::Regex letters_only("^\\p{L}+$");
  try {
    if (!letters_only.search(text)) return false;
  } catch (...) {
    return false;
  }
  return !(text[0] >= 'A' && text[0] <= 'Z');
}

// The default recogniser's settings: the live configuration's, else the
// process's configuration file's, read once.
std::optional<PocketsphinxSettings> g_settings;
// The fallback is stored too, so a configuration that fails to load isn't tried again on each
// call.
const PocketsphinxSettings& default_settings_locked() {
  auto& settings = g_settings;
  if (!settings) {
    try {
      settings = pocketsphinx_settings(read_voice_settings(config::load_config()));
    } catch (...) {
      settings = PocketsphinxSettings{};
    }
  }
  return *settings;
}

// The reference holds only while the lock does, as configure may destroy the recogniser. After a
// null result the next call tries again.
Recogniser& recogniser_locked() {
  if (!g_recogniser) {
    g_recogniser = g_factory ? g_factory() : make_pocketsphinx(default_settings_locked());
    if (!g_recogniser) throw util::DomainError("voice_unavailable", "Local speech recogniser is unavailable");
  }
  return *g_recogniser;
}

// A private folder (0700) removed with everything in it on scope exit.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavio-stt-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("could not create a temporary folder");
    path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void write_private(const std::filesystem::path& p, std::string_view data) {
  // The x mode fails if the file already exists, so nothing there is overwritten.
  std::FILE* f = std::fopen(p.c_str(), "wbx");
  if (!f) throw std::runtime_error("could not write the temporary audio file");
  ::fchmod(::fileno(f), 0600);
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose comes first in the test so the file is closed even after a short write; it can also
  // report a failed flush.
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error("could not write the temporary audio file");
}

}  // namespace

namespace {

// Bytes 80 3E 00 00 give 0x3E80, or 16000. The caller must have checked that four bytes exist at
// this offset.
std::uint32_t le32(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24;
}
std::uint16_t le16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8);
}

[[noreturn]] void unreadable() { throw util::DomainError(UNREADABLE_AUDIO, UNREADABLE_AUDIO_MESSAGE); }

}  // namespace

void check_wav_header(std::string_view data) {
  if (data.size() < 12 || data.substr(0, 4) != "RIFF" || data.substr(8, 4) != "WAVE") unreadable();
  // The declared size must be what came: a larger one is a bogus or cut
  // file that a decoder would read as silence.
  if (static_cast<std::uint64_t>(le32(data, 4)) + 8 > data.size()) unreadable();
  bool format = false;
  std::size_t at = 12;
  while (at + 8 <= data.size()) {
    const std::string_view id = data.substr(at, 4);
    const std::uint64_t size = le32(data, at + 4);
    if (at + 8 + size > data.size()) unreadable();
    if (id == "fmt ") {
      if (size < 16) unreadable();
      // Offsets count from the chunk's start, with its 8-byte header: channels at 10, rate at 12,
      // bits at 22. The 16-byte minimum keeps these reads inside the chunk.
      const std::uint16_t channels = le16(data, at + 10);
      const std::uint32_t rate = le32(data, at + 12);
      const std::uint16_t bits = le16(data, at + 22);
      if (channels == 0 || channels > MAX_WAV_CHANNELS || rate < MIN_WAV_RATE || rate > MAX_WAV_RATE || bits == 0 ||
          bits > 64 || bits % 8 != 0)
        unreadable();
      format = true;
    } else if (id == "data") {
      if (!format) unreadable();
      return;
    }
    // Chunks are padded to an even length: a size of 5 moves on by 14.
    at += 8 + size + (size & 1);
  }
  unreadable();
}

// The limits themselves still pass, and a measure the recogniser left out counts as 0.0.
bool believed(const Segment& s) {
  return s.no_speech_prob.value_or(0.0) <= NO_SPEECH_ABOVE && s.avg_logprob.value_or(0.0) >= LOGPROB_BELOW &&
         s.compression_ratio.value_or(0.0) <= COMPRESSION_ABOVE && !has_non_latin_letter(s.text);
}

std::string usable_text(const Result& result) {
  std::string joined;
  // Once there are segments, result.text is not used, even if none of them is believed.
  if (result.segments && !result.segments->empty()) {
    for (const auto& s : *result.segments)
      if (believed(s)) joined += s.text;
  } else {
    joined = result.text;
  }
  std::string text = util::trim(joined);
  if (text.empty() || has_non_latin_letter(text) || lone_uncapitalised_word(text)) return "";
  return text;
}

// "Audio/OGG; codecs=opus" becomes "audio/ogg" and gives ".ogg".
std::string suffix_for_content_type(std::string_view content_type) {
  const auto semi = content_type.find(';');
  std::string base = util::trim(content_type.substr(0, semi));
  for (char& c : base)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (base == "audio/webm") return ".webm";
  if (base == "audio/mp4") return ".mp4";
  if (base == "audio/ogg") return ".ogg";
  if (base == "audio/wav" || base == "audio/x-wav") return ".wav";
  if (base == "audio/mpeg") return ".mp3";
  return ".webm";
}

void set_recogniser_factory_for_testing(RecogniserFactory factory) {
  std::lock_guard lock(g_model_mu);
  g_factory = std::move(factory);
  g_recogniser.reset();
}

void configure(const VoiceSettings& settings) {
  auto fresh = pocketsphinx_settings(settings);
  std::lock_guard lock(g_model_mu);
  // Equal settings keep the recogniser already built.
  if (g_settings && *g_settings == fresh) return;
  g_settings = std::move(fresh);
  // One made by a test factory doesn't depend on these settings, so it stays.
  if (!g_factory) g_recogniser.reset();
}

bool recogniser_available() {
  std::lock_guard lock(g_model_mu);
  return g_recogniser != nullptr || static_cast<bool>(g_factory) || pocketsphinx_available(default_settings_locked());
}

void reset_for_testing() {
  std::lock_guard lock(g_model_mu);
  g_recogniser.reset();
}

std::vector<std::int16_t> decode_file(const std::string& path) {
  ScratchDir scratch;
  const auto out = scratch.path / "decoded.raw";
  util::ProcessOptions o;
  o.timeout = std::chrono::minutes(5);
  o.own_process_group = true;
  // -fs stops the decoder one byte past the bound, so a longer input fails
  // here instead of filling the disk.
  const auto r = util::run_process({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", path,
                                    "-ar", "16000", "-ac", "1", "-f", "s16le", "-fs",
                                    std::to_string(MAX_DECODED_BYTES + 1), out.string()},
                                   o);
  // The decoder refusing the input is the recording's fault, not ours.
  if (r.exit_code > 0) unreadable();
  // Positive codes have left above, so only negative ones get here.
  if (r.exit_code != 0) throw std::runtime_error("the audio decoder failed (exit " + std::to_string(r.exit_code) + ")");
  std::error_code ec;
  const auto size = std::filesystem::file_size(out, ec);
  if (ec) unreadable();
  if (size > MAX_DECODED_BYTES) throw util::DomainError(AUDIO_TOO_LONG, AUDIO_TOO_LONG_MESSAGE);
  // Two bytes make a sample; an odd last byte is dropped, so 5 bytes give 2 samples.
  std::vector<std::int16_t> samples(size / 2);
  std::ifstream in(out, std::ios::binary);
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  if (!in) throw std::runtime_error("could not read the decoded audio");
  return samples;
}

std::string transcribe_bytes(std::string_view data, std::string_view suffix) {
  if (data.empty()) return "";
  if (!ensure_ffmpeg())
    throw util::DomainError("voice_unavailable", "Local audio decoder ffmpeg is unavailable");
  std::string sfx(suffix);
  // The suffix becomes part of a file name, so a slash or an overlong one is replaced.
  if (sfx.empty() || sfx.front() != '.' || sfx.size() > 8 || sfx.find('/') != std::string::npos) sfx = ".webm";
  // Content counts as well as suffix: RIFF data labelled .webm is checked too.
  if (sfx == ".wav" || data.substr(0, 4) == "RIFF") check_wav_header(data);
  std::vector<std::int16_t> samples;
  {
    // This scope removes the recording from disk before the wait for the recogniser begins.
    ScratchDir scratch;
    const auto in = scratch.path / ("audio" + sfx);
    write_private(in, data);
    samples = decode_file(in.string());
  }
  // Held through recognition, so one transcription runs at a time and configure can't drop the
  // recogniser in use.
  std::lock_guard lock(g_model_mu);
  return usable_text(recogniser_locked().recognise(samples));
}

// A failure here doesn't reach the caller; the next transcription tries to build the recogniser
// again.
void warm() {
  try {
    std::lock_guard lock(g_model_mu);
    recogniser_locked();
  } catch (const std::exception& e) {
    std::cerr << "quendo: speech recogniser not warmed: " << voice::failure_kind(e) << "\n";
  } catch (...) {
  }
}

}  // namespace kavio::voice::stt
