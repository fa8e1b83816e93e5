#include "shell_log/shell_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "lib/shell_clock.hpp"

namespace kavio::desktop {

ShellLog::ShellLog(std::optional<std::string> path, const ShellClock* clock, bool to_stderr)
    : path_(std::move(path)), clock_(clock), to_stderr_(to_stderr) {}

std::string format_log_line(std::chrono::system_clock::time_point at, std::string_view text) {
  using namespace std::chrono;
  auto since = at.time_since_epoch();
  long long secs = 0, ms = 0;
  if (since.count() > 0) {
    secs = duration_cast<seconds>(since).count();
    ms = duration_cast<milliseconds>(since - seconds(secs)).count();
  }
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%lld.%03lld ", secs, ms);
  std::string out(stamp);
  out.append(text);
  out += '\n';
  return out;
}

void ShellLog::line(std::string_view text) const {
  auto now = clock_ ? clock_->wall_now() : std::chrono::system_clock::now();
  std::string l = format_log_line(now, text);
  if (to_stderr_) {
    std::string err = "kavio-desktop: " + l;
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, err.data(), err.size());
  }
  if (!path_) return;
  int fd = open_private_log(*path_);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, l.data(), l.size());
  ::close(fd);
}

std::string redact_url(std::string_view url) {
  // "?" and "#" are ASCII, so a byte scan never cuts inside a UTF-8 sequence.
  auto cut = url.find_first_of("?#");
  std::string out(url.substr(0, cut));
  // A userinfo ("user:password@") is dropped as well.
  if (auto scheme_end = out.find("://"); scheme_end != std::string::npos) {
    auto start = scheme_end + 3;
    auto end = out.find_first_of("/\\", start);
    auto at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start) out.erase(start, at + 1 - start);
  }
  return out;
}

bool ensure_private_folder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return false;
  return ::chmod(folder.c_str(), 0700) == 0;
}

int open_private_log(const std::string& path, bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0600) ::fchmod(fd, 0600);
  return fd;
}

}  // namespace kavio::desktop
