// The owner's two voice switches as pure functions of the configuration:
// `voice.enabled` (may the machine make sound at all) and
// `interventions.spontaneous` (may it start speaking on its own). No clock,
// no I/O. Barge-in is gated by neither: it only ever stops speech.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kavio::voice::gate {

inline constexpr const char* VOICE_DISABLED = "voice_disabled";
inline constexpr const char* UNPROMPTED_SPEECH_OFF = "unprompted_speech_off";

bool may_speak(const nlohmann::ordered_json& cfg);
bool may_infer_address(const nlohmann::ordered_json& cfg);
bool may_speak_unprompted(const nlohmann::ordered_json& cfg);
// "" when may_speak, else VOICE_DISABLED.
std::string direct_block_reason(const nlohmann::ordered_json& cfg);

}  // namespace kavio::voice::gate
