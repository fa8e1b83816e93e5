/*
 * Answers from the settings passed in and keeps no state; unprompted speech needs both switches, a
 * direct reply only enabled.
 */
#include "voice/gate.hpp"

namespace kavio::voice::gate {

bool may_speak(const VoiceSettings& s) { return s.enabled; }

bool may_infer_address(const VoiceSettings& s) { return s.spontaneous; }

bool may_speak_unprompted(const VoiceSettings& s) { return may_speak(s) && may_infer_address(s); }

std::string direct_block_reason(const VoiceSettings& s) { return may_speak(s) ? "" : VOICE_DISABLED; }

}  // namespace kavio::voice::gate
