// Which voice halves this machine can run, recomputed on every call. It only
// asks whether each library can be opened; it never builds a voice.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace kavio::voice {

// {"tts": bool, "stt": bool, "missing": [distribution names]}. Speech
// recognition is not part of this build: `stt` reads false and `missing`
// names the recogniser.
nlohmann::ordered_json availability();
bool tts_available();

}  // namespace kavio::voice
