// Which voice halves this machine can run, recomputed on every call. It only
// asks whether each library can be opened; it never builds a voice.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::voice {

// {"tts": bool, "stt": bool, "missing": [distribution names]}: `tts` needs
// the speech engine, its voice data and the resampler; `stt` the recogniser
// and the audio decoder. `missing` names each package that could not be opened.
nlohmann::ordered_json availability();
// The packages each half needs, by the names `missing` gives them.
const std::vector<std::string>& speaking_packages();
const std::vector<std::string>& listening_packages();
bool tts_available();

}  // namespace kavio::voice
