// YAML 1.1 plain data on top of yaml-cpp. Plain scalars resolve as YAML 1.1
// does (yes/no/on/off, ~, octal 0700, sexagesimal 22:30, ...); quoted scalars
// are always text. The writer emits block style in mapping order and quotes
// every text that the reader would not read back as the same text.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavio::util {

class YamlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct YamlLimits {
  std::size_t max_depth = 64;         // nesting of collections
  std::size_t max_nodes = 200000;     // values after alias expansion
};

// One document. An empty document is null. YamlError for syntax errors,
// non-plain data (language tags) or a document past the limits; the message
// names the position, never the text.
nlohmann::ordered_json yaml_load(std::string_view text, const YamlLimits& limits = {});

// Block style, keys in mapping order, ending with a line feed.
std::string yaml_dump(const nlohmann::ordered_json& value);

}  // namespace kavio::util
