// graph_trace: the request scope that carries a chat turn's id and
// configuration to the graph reads made while answering it. The value is
// per thread; leaving a scope restores the one before, also on unwind.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

namespace kavio::graph::trace {

struct Current {
  std::optional<std::string> turn_id;
  std::optional<nlohmann::ordered_json> cfg;
};

class scope {
 public:
  scope(std::optional<std::string> turn_id, std::optional<nlohmann::ordered_json> cfg);
  ~scope();
  scope(const scope&) = delete;
  scope& operator=(const scope&) = delete;

 private:
  Current previous_;
};

// (turn id, configuration) of the innermost scope; both none outside one.
Current current();

}  // namespace kavio::graph::trace
