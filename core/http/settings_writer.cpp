#include "http/settings_writer.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "http/route_host.hpp"

namespace kavio::http {

using nlohmann::ordered_json;

namespace {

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

// The file write and the new live copy are one step: two writes at once
// would otherwise each build their live copy from the copy before the other
// and install them in either order, losing one change from the live copy
// (the file stamp is taken as seen, so no reload brings it back). Other
// processes are serialised by the file's own lock.
std::mutex& writers_mu() {
  static std::mutex mu;
  return mu;
}

void write_leaves_locked(RouteHost& server, const std::vector<LeafWrite>& leaves) {
  config::update_file(server.cfg_path(), [&](ordered_json doc) {
    for (const auto& [path, value] : leaves) set_path(doc, path, value);
    return doc;
  });
  server.note_cfg_file();
  ordered_json live = *server.cfg();
  for (const auto& [path, value] : leaves) set_path(live, path, value);
  server.set_cfg(live);
}

}  // namespace

void persist_cfg_override(RouteHost& server, const ordered_json& override_map) {
  std::lock_guard lock(writers_mu());
  config::persist_override(override_map, server.cfg_path());
  server.note_cfg_file();
  server.set_cfg(config::deep_merge(*server.cfg(), override_map));
}

void persist_cfg_path(RouteHost& server, const std::vector<std::string>& path, const ordered_json& value) {
  persist_cfg_paths(server, {{path, value}});
}

void persist_cfg_paths(RouteHost& server, const std::vector<LeafWrite>& leaves) {
  std::lock_guard lock(writers_mu());
  write_leaves_locked(server, leaves);
}

void persist_cfg_change(RouteHost& server, const CfgChange& change) {
  std::lock_guard lock(writers_mu());
  const auto live = server.cfg();
  const std::vector<LeafWrite> leaves = change(*live);
  if (!leaves.empty()) write_leaves_locked(server, leaves);
}

}  // namespace kavio::http
