// The Signal reader: runs the owner's signal-cli to receive new messages and
// writes them as one `signal` spool batch. It only ever runs `receive`. Not
// configured, or no such program: nothing happens and nothing is said.
// signal-cli gets an environment of its own (HOME, PATH, LANG), never the
// core's credential variables.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"
#include "util/process.hpp"

namespace kavio::store { class Db; }

namespace kavio::connectors::messages::signal {

inline constexpr std::chrono::seconds RECEIVE_TIMEOUT{120};

using Runner = std::function<util::ProcessResult(const std::vector<std::string>& argv, const util::ProcessOptions& options)>;

// The whole environment signal-cli runs with: HOME, PATH and LANG.
std::map<std::string, std::string> cli_environment();

// <path> -a <account> -o json receive --timeout 5
std::vector<std::string> receive_argv(const std::string& path, const std::string& account);

// One line of signal-cli's JSON output as a spool record; none for anything
// but a data message with text from a numbered sender.
std::optional<nlohmann::ordered_json> parse_envelope(const std::string& line);

// Records spooled. Any failure prints "quendo: signal poll failed: <error>"
// (never message text) and answers 0.
long long poll_signal(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                      const Runner& runner = util::run_process);

}  // namespace kavio::connectors::messages::signal
