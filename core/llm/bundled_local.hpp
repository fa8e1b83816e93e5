// The packaged local model engine as the configuration sees it: a serving
// process publishes the engine's address in KAVIO_BUNDLED_MODEL_*, and every
// configuration load points the matching sections at it, in memory only.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace kavio::llm::bundled_local {

// Points local_model, an ollama model seat and the caretaker at the published
// engine when they name its model and no address of their own.
void apply_endpoint(nlohmann::ordered_json& cfg);

}  // namespace kavio::llm::bundled_local
