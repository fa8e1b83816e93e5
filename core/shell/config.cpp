/*
 * Picks the shell's port from the flag, the environment or the configuration, in that order, and
 * turns a failure to read the last into the default.
 */
#include "shell/config.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "config/config.hpp"
#include "util/environment.hpp"

namespace kavio::shell {
namespace {

std::optional<int> whole_number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  const std::string& s = *text;
  // Nine digits at most, 999999999, fit an int, so stoi cannot throw; "-5" and "abc" fail the
  // digit test.
  if (s.find_first_not_of("0123456789") != std::string::npos || s.size() > 9) return std::nullopt;
  return std::stoi(s);
}

}  // namespace

int resolve_port(std::optional<int> cli_port) {
  if (cli_port) return *cli_port;
  if (auto env = whole_number(util::env_get(PORT_ENV))) return *env;
  try {
    const auto cfg = config::load_config();
    const auto& port = cfg.at("serve").at("port");
    // A port that is not an integer falls through to the default.
    if (port.is_number_integer()) return port.get<int>();
  } catch (...) {
    // A broken configuration never stops the shell.
  }
  return DEFAULT_PORT;
}

}  // namespace kavio::shell
