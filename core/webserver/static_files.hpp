// The web UI's files: a fixed map from request path to file and type. Files
// are read from the webui folder on every request, nothing is cached, and no
// part of a request ever names a file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace kavio::webserver {

struct StaticEntry {
  std::string file;          // relative to the webui folder
  std::string content_type;
};

const std::map<std::string, StaticEntry>& STATIC();

// (bytes, content type), or none when the path has no entry or its file
// cannot be read.
std::optional<std::pair<std::string, std::string>> read_static(const std::string& webui_dir, const std::string& path);

}  // namespace kavio::webserver
