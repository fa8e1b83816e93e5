// Opening an address in the owner's browser: the first command of $BROWSER
// (its "%s" replaced by the address, else the address appended), else
// xdg-open. The command runs as an argument vector, never through a shell,
// in the caller's environment without credential variables, and is not
// waited for. Safe from several threads.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kavio::platform::browser {

inline constexpr const char* BROWSER_UNAVAILABLE = "browser_unavailable";

// Opens an address; answers "" when a browser was started, else an error code.
using Opener = std::function<std::string(const std::string& url)>;

// The argument vector for an address under a $BROWSER value ("" or unset:
// xdg-open); empty when the value names no command.
std::vector<std::string> command_for(const std::string& browser_var, const std::string& url);
// Whether an environment variable may carry a credential (tokens, secrets,
// passwords, keys): such variables never reach the browser.
bool is_credential_variable(const std::string& name);
std::map<std::string, std::string> browser_environment(const std::map<std::string, std::string>& env);

// The platform's opener: BROWSER_UNAVAILABLE when the command is not found.
std::string open_url(const std::string& url);
Opener default_opener();

}  // namespace kavio::platform::browser
