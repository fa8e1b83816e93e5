// assistant_context: what the background assistant may read. Every read
// here goes through the proactive projection of the source grants: a
// source counts as granted only when the owner also allowed it for
// proactive use. Nothing is refreshed, written or sent to a model.
//
// Contract: reads on the caller's connection and thread; no transaction.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::assistant::context {

// The read tools offered to background work, in catalogue order.
const std::vector<std::string>& BACKGROUND_READ_TOOLS();

// Every reference permitted and grounded under the proactive grant.
bool proactive_refs_allowed(store::Db& con, const std::vector<std::string>& refs, const util::Clock* clock = nullptr);

// One background read tool result.
nlohmann::ordered_json read(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                            std::string_view name, const nlohmann::ordered_json& args);

// A value fitted to a character budget (measured as its JSON text): text is
// cut to budget - 2, a list keeps its longest leading run that fits, any
// other value that does not fit becomes a pointer to `context_today`.
nlohmann::ordered_json fit(const nlohmann::ordered_json& value, std::size_t budget);

// The initial briefing of a background turn: {untrusted, knowledge_base,
// baseline, situation}. With `initial_only` the observations and recent
// messages are left out. Reads only.
nlohmann::ordered_json build(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                             bool initial_only = false);

}  // namespace kavio::assistant::context
