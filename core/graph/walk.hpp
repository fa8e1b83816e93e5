// graph_walk: the directed walk. A model is shown the question, the entries
// in view and the relationship library and chooses where to look; code
// validates the answer against exactly what was offered and runs it as a
// registered query with the model's hops, so the walk stays bounded and
// leaves a lookup receipt. Nothing is written when the answer is refused.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/edge_types.hpp"
#include "graph/utility_facts.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::graph::walk {

struct WalkRequest {
  std::vector<std::string> anchors;
  std::vector<std::string> edge_types;
  int hops = 1;
  bool operator==(const WalkRequest&) const = default;
};

struct WalkCaps {
  int max_hops = 3;
  int max_anchors = 4;
  int max_edge_types = 6;
};
// The caps of the `graph_walk` section, defaults where absent.
WalkCaps caps(const nlohmann::ordered_json& cfg);

// The model's required answer.
const nlohmann::ordered_json& ANSWER_SCHEMA();

// The relationship library, ordered by source then type.
std::vector<EdgeType> edge_menu(store::Db& con);

std::optional<WalkRequest> validate(const nlohmann::ordered_json& raw, const std::vector<std::string>& candidates,
                                    const std::vector<EdgeType>& menu, int max_hops, int max_anchors,
                                    int max_edge_types);

// (system, user) -> answer; replaces the model call. Throws on failure.
using Ask = std::function<nlohmann::ordered_json(const std::string& system, const std::string& user,
                                                 const nlohmann::ordered_json& schema)>;

// The two texts shown to the model.
std::string system_text(std::string_view stance, int max_hops);
std::string user_text(std::string_view question, const std::vector<std::string>& candidates,
                      const std::vector<EdgeType>& menu);

// `stance` is the configured persona pack's stance text ("" without one).
std::optional<WalkRequest> direct(const nlohmann::ordered_json& cfg, store::Db& con, std::string_view question,
                                  const std::vector<std::string>& candidates, const Ask& ask = {},
                                  std::string_view stance = "");

std::vector<utility::GraphFact> walk(store::Db& con, const util::Clock& clock, std::string_view query_id,
                                     const WalkRequest& request, std::string_view direction = "both",
                                     const nlohmann::ordered_json* cfg = nullptr);

std::vector<std::string> directed_lines(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                        std::string_view query_id, std::string_view question,
                                        const std::vector<std::string>& candidates, const Ask& ask = {},
                                        std::string_view stance = "");

}  // namespace kavio::graph::walk
