// The owner's two voice switches as pure functions of the voice settings:
// `voice.enabled` (may the machine make sound at all) and
// `interventions.spontaneous` (may it start speaking on its own). No clock,
// no I/O. Barge-in is gated by neither: it only ever stops speech.
#pragma once

#include <string>

#include "voice/settings.hpp"

namespace kavio::voice::gate {

inline constexpr const char* VOICE_DISABLED = "voice_disabled";
inline constexpr const char* UNPROMPTED_SPEECH_OFF = "unprompted_speech_off";

bool may_speak(const VoiceSettings& s);
// The same reading as the intervention gate's spontaneous switch.
bool may_infer_address(const VoiceSettings& s);
bool may_speak_unprompted(const VoiceSettings& s);
// "" when may_speak, else VOICE_DISABLED.
std::string direct_block_reason(const VoiceSettings& s);

}  // namespace kavio::voice::gate
