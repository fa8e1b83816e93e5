// The relationship library: the registered edge types, their labels,
// inverses and symmetry, and the ontology a persona pack brings.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kavio::store { class Db; }

namespace kavio::graph {

struct EdgeType {
  std::string type;
  std::string label;
  std::optional<std::string> inverse_type;
  bool symmetric = false;
  std::string description;
  std::string source = "core";
};
void register_edge_type(store::Db& con, const EdgeType& edge_type);
std::vector<EdgeType> edge_types(store::Db& con);
// pack: {"name": ..., "ontology": [{"type", "label"?, "inverse_type"?, "symmetric"?}, ...]};
// ValueError for an entry without a type. Returns the number of entries.
int register_persona_ontology(store::Db& con, const nlohmann::ordered_json& pack);

}  // namespace kavio::graph
