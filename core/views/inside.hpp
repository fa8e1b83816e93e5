// inside: what the system did with one incoming item (a message, a calendar
// event or a browser visit), rebuilt from stored records on every call:
// received, anchored (graph nodes and promises derived from it), connected,
// judged (graph changes, responsibility cases) and effect (actions, plan
// suggestions). Also the newest intake across sources and the graph's state.
//
// Reads only, on the caller's connection and thread. Every list is capped
// before it is read. A reference is matched as a quoted JSON string, so
// "messages:1" never matches "messages:12".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::store { class Db; }

namespace kavio::views::inside {

using Json = nlohmann::ordered_json;

const std::vector<std::string>& STAGES();
// Item table -> singular kind.
const std::vector<std::pair<std::string, std::string>>& ITEM_SOURCES();

// A stored text for the page: encoded words decoded, HTML read as visible
// text, blanks collapsed, real values put back, cut to `limit` characters
// at a word boundary with "…".
std::string snippet(store::Db& con, const std::string& text, std::size_t limit);

Json recent_items(store::Db& con, int limit = 40, const std::string& source = "");
Json graph_state(store::Db& con);
// None when the reference is unreadable or the item does not exist.
std::optional<Json> journey(store::Db& con, const std::string& ref);
Json display_journey(store::Db& con, const Json& result);

// The messages held after their readings failed, the list doctor counts:
// {"count", "held": [{ref, source, who, at, why, attempts}]} oldest first,
// `who` and the texts as stored (the route puts real values back).
Json held_list(store::Db& con, int limit = 50);

}  // namespace kavio::views::inside
