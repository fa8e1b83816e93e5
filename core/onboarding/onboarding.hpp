// `init`: the terminal conversation that writes a working configuration in
// one pass. Every prompt has a default, so ENTER throughout gives a usable
// setup; typed secrets go only to the secret store (on the runner's standard
// input), the names of people and places only to the entity vault.
//
// The four channels are injectable; the defaults read the terminal (the
// hidden prompts with echo off, plain lines when standard input is no
// terminal), run the platform's secret-store runner and print to standard
// output. No secret is ever printed, logged, written to a file or put into
// an argument list or an error text.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "keychain/keychain.hpp"

namespace kavio::store {
class Db;
}
namespace kavio::util {
class Clock;
}

namespace kavio::onboarding {

// The entity kinds offered, in order.
const std::vector<std::string>& _KINDS();

inline constexpr const char* KEYCHAIN_ACCOUNT = "quendo";
inline constexpr const char* ANTHROPIC_SERVICE = "quendo-anthropic";
inline constexpr const char* CALDAV_SERVICE = "quendo-caldav";
inline constexpr const char* UNKNOWN_TIMEZONE = "unknown timezone";

// One answered line; none when the input has ended.
using InputFn = std::function<std::optional<std::string>(const std::string& prompt)>;
using PrintFn = std::function<void(const std::string& line)>;
// Recompiles the standing prompt from the settings just written.
using FinaliseFn = std::function<void(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&)>;

// The zone of /etc/localtime's link target; none when it cannot be read.
std::optional<std::string> _detect_timezone();

// The conversation; returns the settings written. Raises std::runtime_error
// when the input ends before the conversation does or a secret cannot be
// stored (the message never holds the secret).
nlohmann::ordered_json run_init(store::Db& con, const std::string& cfg_path, const InputFn& input_fn,
                                const InputFn& getpass_fn, const platform::keychain::KeychainRunner& run_cmd,
                                const PrintFn& print_fn, const FinaliseFn& finalise = {},
                                const util::Clock* clock = nullptr);

// The terminal channels.
std::optional<std::string> terminal_input(const std::string& prompt);
std::optional<std::string> terminal_getpass(const std::string& prompt);

// The `init` command: the configuration in use, the platform's secret store.
int cmd_init(const FinaliseFn& finalise);

}  // namespace kavio::onboarding
