#include "xdg.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kavio::window {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> xdg_home(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && *v == '/') return std::string(v);  // relative values are invalid per XDG
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::string(home) + "/" + fallback;
}

// Desktop entry values must not break the line structure.
std::string entry_value(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n' || c == '\r') continue;
    out += c;
  }
  return out;
}

// Exec= quoting: the argument in double quotes with ", `, $ and \ escaped.
std::string exec_quote(const std::string& s) {
  std::string out = "\"";
  for (char c : entry_value(s)) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::optional<std::string> app_data_folder(const std::string& app_id) {
  auto base = xdg_home("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base + "/" + app_id;
}

std::optional<std::string> resource_folder() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path().string();
}

std::string tray_icon_folder(const std::string& base, const std::string& id, long pid) {
  return base + "/" + id + "-" + std::to_string(pid);
}

bool remove_tray_folder(const std::string& folder) {
  std::error_code ec;
  auto st = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(st)) return true;
  if (!fs::is_directory(st)) return false;
  fs::remove_all(folder, ec);  // links inside are removed, not followed
  return !ec;
}

int remove_stale_tray_folders(const std::string& base, const std::string& id) {
  const std::string prefix = id + "-";
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string digits = name.substr(prefix.size());
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    long pid = std::stol(digits);
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code sec;
    if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    if (remove_tray_folder(it->path().string())) ++removed;
  }
  return removed;
}

Autostart::Autostart(std::string app_id, std::string display_name, std::string exec)
    : app_id_(std::move(app_id)), name_(std::move(display_name)), exec_(std::move(exec)) {}

std::optional<std::string> Autostart::entry_path() const {
  auto base = xdg_home("XDG_CONFIG_HOME", ".config");
  if (!base) return std::nullopt;
  return *base + "/autostart/" + app_id_ + ".desktop";
}

std::optional<bool> Autostart::is_enabled() const {
  auto path = entry_path();
  if (!path) return std::nullopt;
  std::ifstream in(*path);
  if (!in) return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;
  std::string line;
  while (std::getline(in, line))
    if (line == "Hidden=true") return false;
  return true;
}

bool Autostart::enable() const {
  auto path = entry_path();
  if (!path) return false;
  std::error_code ec;
  fs::create_directories(fs::path(*path).parent_path(), ec);
  if (ec) return false;
  std::string text = "[Desktop Entry]\nType=Application\nName=" + entry_value(name_) +
                     "\nExec=" + exec_quote(exec_) + "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
  std::string tmp = *path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path->c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool Autostart::disable() const {
  auto path = entry_path();
  if (!path) return false;
  return ::unlink(path->c_str()) == 0 || errno == ENOENT;
}

}  // namespace kavio::window
