// Hearing's two short sounds, the build's own WAVs beside kavio-core:
// "addressed" (the name was heard) and "error" (an utterance could not be
// handled). Ordinary room speech never makes a sound.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavio::voice::earcons {

inline constexpr std::chrono::seconds PLAY_TIMEOUT{5};

using Run = std::function<int(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)>;

// The sound's file, or none for an unknown kind or a missing file.
std::optional<std::string> sound_path(const std::string& kind);
// Plays the sound with the player's argv; true only when it exits 0. Never raises.
bool play(const std::string& kind, const std::vector<std::string>& player, const Run& run = {});

}  // namespace kavio::voice::earcons
