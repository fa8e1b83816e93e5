// The owner's installed Claude command-line tool as a transport: one start
// per call, non-interactive, with every tool, plug-in, hook, setting source
// and session history off, in its own 0700 folder that is removed on every
// way out, with the allow-listed environment only. Prompt text never goes on
// the command line: the system text is a 0600 file named by
// --system-prompt-file, the user text is standard input. The tool's
// diagnostics are only classified here; a failure leaves as one of the fixed
// model service failures with provider "claude_cli".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::llm::providers::claude_cli {

using OnDelta = std::function<void(const std::string& piece)>;
// Raises when the caller gave up; called on the caller's thread.
using CheckCancelled = std::function<void()>;

// Stopped by a net::CancelScope on the calling thread: the tool is ended and
// net::HttpCancelled raised.
std::string complete(const std::string& system, const std::string& user, const nlohmann::ordered_json& cfg);
// Passes text deltas of the verified model to on_delta as they arrive;
// returns the whole validated final answer.
std::string complete_stream(const std::string& system, const std::string& user, const nlohmann::ordered_json& cfg,
                            const OnDelta& on_delta, const CheckCancelled& check_cancelled);

// What the tool reads of the seat (the configuration's model section).
struct SeatSettings {
  std::string name;                              // model.name when text; blank: the tool's own model
  std::chrono::milliseconds timeout{120000};     // model.timeout_seconds (120) clamped to 10 ... 300 seconds
};
SeatSettings read_seat_settings(const nlohmann::ordered_json& cfg);

std::vector<std::string> command_line(const std::string& tool, const std::string& system_file,
                                      const SeatSettings& seat, bool streaming);
// The tool's environment: the allow-list of cli_runtime and the two
// CLAUDE_CODE_* switches.
std::map<std::string, std::string> environment();
// Throws the failure class the diagnostics name (case-folded search).
[[noreturn]] void raise_classified(const std::string& diagnostics);
// Checks a reply record (single answer or the stream's result) against the
// requested model name and returns its text.
std::string validate(const nlohmann::ordered_json& reply, int exit_status, const std::string& diagnostics,
                     const std::string& requested);

}  // namespace kavio::llm::providers::claude_cli
