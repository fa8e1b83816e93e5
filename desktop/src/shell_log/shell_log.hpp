// The shell's own log: shell.log in the logs folder of the app data folder,
// every line mirrored to standard error behind "kavio-desktop: ". ShellLog
// is a small value copied freely between threads; each line is one append
// (open, write, close), so concurrent lines land whole without a lock.
// The logs folder is private (0700) and the files 0600; every URL logged
// passes redact_url so no query (the launch token) or fragment is kept.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kavio::desktop {

class ShellClock;

class ShellLog {
 public:
  ShellLog() = default;  // standard error only
  explicit ShellLog(std::optional<std::string> path, const ShellClock* clock = nullptr, bool to_stderr = true);
  // Never fails; a line that cannot reach the file is lost for the file.
  void line(std::string_view text) const;
  const std::optional<std::string>& path() const { return path_; }

 private:
  std::optional<std::string> path_;
  const ShellClock* clock_ = nullptr;
  bool to_stderr_ = true;
};

// "<Unix seconds>.<ms, 3 digits> <text>\n"; 0.000 before the epoch.
std::string format_log_line(std::chrono::system_clock::time_point at, std::string_view text);

// The text up to, not including, its first "?" or "#", without a userinfo.
std::string redact_url(std::string_view url);

// Creates the folder and its missing parents and makes the folder 0700.
bool ensure_private_folder(const std::string& folder);

// Opens a log file for appending, created 0600 (and tightened to 0600 when an
// older copy was looser). Returns the descriptor (O_CLOEXEC) or -1.
int open_private_log(const std::string& path, bool truncate = false);

}  // namespace kavio::desktop
