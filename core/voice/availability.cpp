/*
 * Probes the speech libraries, the voice data directory, the recogniser and the decoder, and turns
 * the results into two yes-or-no answers and a list of missing packages. The package names are
 * written both in the probe and in the two lists, so they must change together.
 */
#include "voice/availability.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "voice/engine_libs.hpp"
#include "voice/stt.hpp"

namespace kavio::voice {
namespace {

#ifndef KAVIO_ESPEAK_DATA
#define KAVIO_ESPEAK_DATA "/usr/lib/x86_64-linux-gnu/espeak-ng-data"
#endif

bool espeak_data_present() {
  std::error_code ec;
  // With the error code overload, an unreadable or absent path gives false instead of throwing.
  return std::filesystem::is_directory(KAVIO_ESPEAK_DATA, ec);
}

}  // namespace

nlohmann::ordered_json availability() {
  nlohmann::ordered_json missing = nlohmann::ordered_json::array();
  const bool espeak = espeak_library().available();
  if (!espeak) missing.push_back("libespeak-ng1");
  const bool data = espeak_data_present();
  if (!data) missing.push_back("espeak-ng-data");
  const bool soxr = soxr_library().available();
  if (!soxr) missing.push_back("libsoxr0");
  const bool recogniser = stt::recogniser_available();
  if (!recogniser) missing.push_back("pocketsphinx");
  const bool decoder = ensure_ffmpeg();
  if (!decoder) missing.push_back("ffmpeg");
  // If only libsoxr0 is missing, tts is false while stt stays true.
  return nlohmann::ordered_json{{"tts", espeak && data && soxr}, {"stt", recogniser && decoder}, {"missing", missing}};
}

const std::vector<std::string>& speaking_packages() {
  static const std::vector<std::string> names = {"libespeak-ng1", "espeak-ng-data", "libsoxr0"};
  return names;
}

const std::vector<std::string>& listening_packages() {
  static const std::vector<std::string> names = {"pocketsphinx", "ffmpeg"};
  return names;
}

bool tts_available() { return espeak_library().available() && espeak_data_present() && soxr_library().available(); }

}  // namespace kavio::voice
