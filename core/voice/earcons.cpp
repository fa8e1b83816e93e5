/*
 * Finds a sound's WAV in the sounds folder beside the executable and runs a player command on it,
 * turning each failure into false.
 */
#include "voice/earcons.hpp"

#include <filesystem>

#include "components/components.hpp"
#include "util/process.hpp"

namespace kavio::voice::earcons {

std::optional<std::string> sound_path(const std::string& kind) {
  // The fixed list also keeps other text out of the path built below.
  if (kind != "addressed" && kind != "error") return std::nullopt;
  std::error_code ec;
  const auto p = std::filesystem::path(components::executable_dir()) / "sounds" / (kind + ".wav");
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  return p.string();
}

bool play(const std::string& kind, const std::vector<std::string>& player, const Run& run) {
  try {
    const auto path = sound_path(kind);
    if (!path || player.empty()) return false;
    auto argv = player;
    // The file goes last, so {"player", "-q"} runs as player -q file.wav.
    argv.push_back(*path);
    if (run) return run(argv, PLAY_TIMEOUT) == 0;
    util::ProcessOptions o;
    o.timeout = PLAY_TIMEOUT;
    o.capture_output = true;
    return util::run_process(argv, o).exit_code == 0;
  } catch (...) {
    return false;
  }
}

}  // namespace kavio::voice::earcons
