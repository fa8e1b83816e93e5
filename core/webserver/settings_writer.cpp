/*
 * Saves settings changes to the config file first and then to the server's live configuration, so
 * an exception while writing the file leaves the live values as they were. Leaf writes set single
 * key paths, while an override map goes through the config module's merge.
 */
#include "webserver/settings_writer.hpp"

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "webserver/window_server.hpp"

namespace kavio::webserver {

using nlohmann::ordered_json;

namespace {

void set_path(ordered_json& root, const std::vector<std::string>& path, const ordered_json& value) {
  // An empty path names no key, and path.back() below would be undefined on it.
  if (path.empty()) return;
  if (!root.is_object()) root = ordered_json::object();
  ordered_json* node = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    ordered_json& next = (*node)[path[i]];
    // Anything but an object on the way is replaced and its old value lost: writing 1 at a, b into
    // {"a": 5} gives {"a": {"b": 1}}.
    if (!next.is_object()) next = ordered_json::object();
    node = &next;
  }
  (*node)[path.back()] = value;
}

}  // namespace

void persist_cfg_override(WindowServer& server, const ordered_json& override_map) {
  config::persist_override(override_map, server.cfg_path());
  server.note_cfg_file();
  server.set_cfg(config::_merge(*server.cfg(), override_map));
}

void persist_cfg_path(WindowServer& server, const std::vector<std::string>& path, const ordered_json& value) {
  persist_cfg_paths(server, {{path, value}});
}

void persist_cfg_paths(WindowServer& server, const std::vector<LeafWrite>& leaves) {
  config::update_file(server.cfg_path(), [&](ordered_json doc) {
    for (const auto& [path, value] : leaves) set_path(doc, path, value);
    return doc;
  });
  server.note_cfg_file();
  ordered_json live = *server.cfg();
  for (const auto& [path, value] : leaves) set_path(live, path, value);
  server.set_cfg(live);
}

}  // namespace kavio::webserver
