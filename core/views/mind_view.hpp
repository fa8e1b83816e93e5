// The reads behind the window's mind page: the bounded self-model (seven
// domains of what the assistant holds, each item with its evidence sources
// and decision links), the graph overview groups and the unknown names that
// wait for the owner. Read-only; no model call. Each read takes the
// request's own connection and runs on its thread.
//
// build_self_model returns stored texts as stored (alias form); the route
// restores them for display. mind_names returns display
// texts already restored.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "views/graph_display.hpp"

namespace kavio::store {
class Db;
}
namespace kavio::util {
class Clock;
}

namespace kavio::views {

inline constexpr std::size_t ITEMS_PER_DOMAIN = 40;
inline constexpr std::size_t EVIDENCE_SOURCES_PER_ITEM = 5;
inline constexpr std::size_t INFLUENCE_LINKS_PER_ITEM = 8;
inline constexpr std::size_t RECOMMENDATIONS_SCANNED = 500;
inline constexpr std::size_t NAME_REVIEW_BATCH = 12;

// {kind, coverage, limits, domains}
nlohmann::ordered_json build_self_model(store::Db& con);

// The reply of GET /api/mind: {beliefs, graph, model}, every text restored
// for display, relationship titles as the window labels their people, and
// the model stamped `as_of` now.
using BeliefLabels = std::function<std::optional<std::string>(const std::string& key)>;
nlohmann::ordered_json mind_page(store::Db& con, const util::Clock& clock, const BeliefLabels& labels = {});

// A belief's label: the text of the last question of the configured persona
// pack's intake seed that writes the key; none for a key no question writes
// (or when the pack does not load). Packs are read once per name.
BeliefLabels belief_labels(const nlohmann::ordered_json& cfg);

// {names: [{id, name, kind, context, seen}], remaining}: unresolved names,
// most often seen first, without the owner's own first names.
nlohmann::ordered_json mind_names(store::Db& con);

}  // namespace kavio::views
