#include "capabilities/seams.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace kavio::capabilities::seams {

nlohmann::ordered_json local_model_public_status(const nlohmann::ordered_json&) {
  // The packaged model's set-up lane reports here once it is part of the build.
  throw std::runtime_error("the packaged local model's set-up status is not available");
}

}  // namespace kavio::capabilities::seams
