#include "capabilities/seams.hpp"

#include <nlohmann/json.hpp>

#include "llm/local_model_setup.hpp"

namespace kavio::capabilities::seams {

nlohmann::ordered_json local_model_public_status(const nlohmann::ordered_json&) {
  // The status file only: a collection must not probe another engine here.
  return llm::local_model_setup::public_status();
}

}  // namespace kavio::capabilities::seams
