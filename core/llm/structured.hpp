// JSON answers through the gateway in the seat the inference mode resolves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::llm::inference {

inline constexpr const char* NO_CONNECTION =
    "Cloud interpretation requires a profile connection for the privacy gateway";

// Whether background work may spend a model call now: the allowance
// order's gate (llm/allowance_order.hpp). A deferral is raised, and callers
// treat it as held.
void check_background_call(store::Db& con, const nlohmann::ordered_json& cfg, std::string_view purpose,
                           const util::Clock* clock);

// Asks for a JSON answer and parses it with the tolerant model-output
// parser (util::PayloadError when there is none). A null connection fails
// before anything else: nothing can be scrubbed without the vault.
nlohmann::ordered_json structured(store::Db* con, const nlohmann::ordered_json& cfg, std::string_view system,
                                  std::string_view user, std::string_view purpose = "cloud",
                                  const std::optional<nlohmann::ordered_json>& schema = std::nullopt,
                                  const util::Clock* clock = nullptr, bool medium = false);

}  // namespace kavio::llm::inference
