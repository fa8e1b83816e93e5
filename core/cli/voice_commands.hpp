// The owner's voice commands (mute, company, say-test) and the seams voice
// out reads from the rooms above delivery.
#pragma once

#include <string>

namespace kavio::cli {

int cmd_mute(const std::string& duration);
int cmd_company(const std::string& duration);
int cmd_say_test(const std::string& text);

// The foreground lease and the custody reading for voice out's gates, the
// answer window's chat turn for the gate, and the voice pack's verifier for
// the components activation.
void install_voice_seams();

}  // namespace kavio::cli
