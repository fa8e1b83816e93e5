// The packaged local model engine as the configuration sees it: a serving
// process publishes the engine's address in KAVIO_BUNDLED_MODEL_*, and every
// configuration load points the matching sections at it, in memory only.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace kavio::config::bundled_local {

// The packaged engine folder: `offline-ai` beside the core's executable,
// recognised only when it holds `bundle.json`; none in a development run.
std::optional<std::string> resources();
// Tests point resources() at a folder of their own (none: back to the rule).
void set_resources_for_testing(std::optional<std::string> folder);

// Points local_model, an ollama model seat and the caretaker at the published
// engine when they name its model and no address of their own.
void apply_endpoint(nlohmann::ordered_json& cfg);

}  // namespace kavio::config::bundled_local
