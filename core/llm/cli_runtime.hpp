// The owner's Claude command-line tool as the core finds it: its location,
// the minimal environment it is started with, and the sign-in probe. It is
// never installed, signed in or asked for its credentials here. Everything
// here reads this process's environment and is safe from several threads.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace kavio::llm::cli_runtime {

// What the tool's `auth status` reports for a subscription sign-in.
inline constexpr const char* SUBSCRIPTION_AUTH_METHOD = "claude.ai";
inline constexpr std::chrono::milliseconds AUTH_STATUS_TIMEOUT{5000};

// The first `claude` on PATH, else the first executable regular file among
// ~/.local/bin/claude, /opt/homebrew/bin/claude, /usr/local/bin/claude.
std::optional<std::string> claude_path();

// The allow-listed variables of this process's environment that are set.
std::map<std::string, std::string> tool_environment();

// Runs "<tool> auth status" in the home folder with tool_environment() and
// the time limit. Signed in only when the tool exits 0 and prints a JSON
// object whose loggedIn is true and whose authMethod is the subscription
// sign-in. No tool, a failure to start, a time-out or unreadable output:
// not signed in. Never throws, never runs a model, never reads credentials.
bool signed_in(std::chrono::milliseconds timeout = AUTH_STATUS_TIMEOUT);

}  // namespace kavio::llm::cli_runtime
