// Per-handle traffic between the owner and one correspondent, folded into a
// tie strength. Pure arithmetic over message metadata (instant, direction,
// body length); no body text is read and no model is called.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::relationships {

// msg_count .. tie_strength, the stored metric columns in order.
const std::vector<std::string>& METRIC_COLUMNS();
// The metrics copied onto the owner's relationship edge.
const std::vector<std::string>& EDGE_PROPS();

// The `relationships` section over its defaults: top-level keys replace,
// `weights` and `scales` merge key by key. A value that is not a number
// raises std::invalid_argument naming the key.
nlohmann::ordered_json settings(const nlohmann::ordered_json* cfg);

struct ConversationRow {
  std::string ts;
  bool is_from_me = false;
  long long body_len = 0;
};

// Metrics of one handle (every METRIC_COLUMNS name); `st` is merged settings.
nlohmann::ordered_json compute(const std::vector<ConversationRow>& rows, const std::string& tz, util::Instant now,
                               const nlohmann::ordered_json& st);
double tie_strength(const nlohmann::ordered_json& m, util::Instant now, const nlohmann::ordered_json& st);

using Handle = std::pair<std::string, std::string>;   // (source, sender_raw)
// Stored rows (every column) for the handles, in the order given; handles
// without a row are skipped.
std::vector<nlohmann::ordered_json> metrics_for(store::Db& con, const std::vector<Handle>& handles);
// One person's metrics over several handles; none for no rows.
std::optional<nlohmann::ordered_json> merge(const std::vector<nlohmann::ordered_json>& rows);
nlohmann::ordered_json edge_props(const nlohmann::ordered_json& m);

// Recomputes every qualifying handle and drops the rest, in one transaction;
// returns the rows written.
long long sweep(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

}  // namespace kavio::relationships
