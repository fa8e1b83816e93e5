// YAML 1.1 plain data on top of yaml-cpp.
// Reading: plain scalars resolve as YAML 1.1 does (null ~, yes/no/on/off,
// octal 0700, 0x/0b, sexagesimal 22:30 -> 1350, floats need a dot: 1.0e+5,
// .inf/.nan); quoted scalars are always text. Dates stay text: the data has
// no date type. The standard tags (!!str !!int !!float !!bool !!null !!map
// !!seq) are honoured, any other tag is refused. Merge keys (<<) merge a
// mapping or a list of mappings under the explicit keys. A mapping key is the
// scalar text as written ("1:", "yes:" and "~:" give the keys "1", "yes",
// "~"); collection keys are refused. Duplicate keys: the last value wins, the
// key keeps its first position. Integers past int64 stay unsigned if they fit,
// beyond that they are refused.
// Writing: block style in mapping order, 2-space indent; a text is written
// plain only when a reader would read it back as the same text, else
// double-quoted, so yaml_load(yaml_dump(v)) == v for all plain data. A key
// whose written form passes 1,024 bytes is written as an explicit key
// ("? key" then ": value"), which readers take at any length.
// Both functions are pure and safe from any thread.
#pragma once

#include <cstddef>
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

// One document. An empty document is null; a second document is refused.
// YamlError for syntax errors, non-plain data (other tags), recursive aliases
// or a document past the limits (checked while reading, so an alias bomb
// fails before it is expanded). The message names line and column, never
// the document's text.
nlohmann::ordered_json yaml_load(std::string_view text, const YamlLimits& limits = {});

// Block style, keys in mapping order, ending with a line feed. Floats read
// back as the same double (1.0e-05, .inf, -.inf, .nan). ValueError for a
// string that is not valid UTF-8 or a binary value.
std::string yaml_dump(const nlohmann::ordered_json& value);

}  // namespace kavio::util
