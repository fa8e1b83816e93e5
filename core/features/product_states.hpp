// The product projection of the knowledge fields: the calendar's read
// health, the current composite owner states and the relationship
// classifications, persisted under `product.` keys of `epistemic_states`.
// project_product_states only reads; refresh_product_states replaces the
// `product.` rows as one set and commits.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "context/epistemic.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::features {

context::epistemic::StateField calendar_read_field(store::Db& con, const util::Clock& clock);
context::epistemic::EpistemicState project_product_states(store::Db& con, const nlohmann::ordered_json& cfg,
                                                          const util::Clock& clock);
int refresh_product_states(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

// The text items of a stored JSON list; anything unreadable is empty.
std::vector<std::string> text_items(const std::optional<std::string>& json_text);

}  // namespace kavio::features
