#include "webserver/settings_writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "util/files.hpp"
#include "util/yaml.hpp"
#include "webserver/window_server.hpp"

namespace kavio::webserver {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The configuration's own writer lock (the file beside it), so a path write
// and a merge write from another thread or process never interleave.
class ConfigLock {
 public:
  explicit ConfigLock(const std::string& file) {
    fd_ = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw config::ConfigError("cannot lock configuration " + file);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        throw config::ConfigError("cannot lock configuration " + file);
      }
    }
  }
  ~ConfigLock() { ::close(fd_); }
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

 private:
  int fd_ = -1;
};

void set_path(ordered_json& root, const std::vector<std::string>& path, const ordered_json& value) {
  if (path.empty()) return;
  if (!root.is_object()) root = ordered_json::object();
  ordered_json* node = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    ordered_json& next = (*node)[path[i]];
    if (!next.is_object()) next = ordered_json::object();
    node = &next;
  }
  (*node)[path.back()] = value;
}

}  // namespace

void persist_cfg_override(WindowServer& server, const ordered_json& override_map) {
  config::persist_override(override_map, server.cfg_path());
  server.set_cfg(config::_merge(*server.cfg(), override_map));
}

void persist_cfg_path(WindowServer& server, const std::vector<std::string>& path, const ordered_json& value) {
  const std::string file = config::config_path(server.cfg_path());
  const fs::path folder = fs::path(file).parent_path();
  if (!folder.empty()) fs::create_directories(folder);
  {
    ConfigLock lock(file);
    ordered_json doc = ordered_json::object();
    if (auto text = util::read_file(file)) {
      doc = util::yaml_load(*text);   // a file that does not parse raises to the route
      if (!doc.is_object()) doc = ordered_json::object();
    }
    set_path(doc, path, value);
    util::write_file_atomic(file, util::yaml_dump(doc), 0600);
  }
  ordered_json live = *server.cfg();
  set_path(live, path, value);
  server.set_cfg(live);
}

}  // namespace kavio::webserver
