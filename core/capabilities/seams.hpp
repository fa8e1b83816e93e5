// What the capability checks read from the packaged private model.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace kavio::capabilities::seams {

// The packaged private model's public set-up status ({"managed": false}
// without a packaged engine). A failure to obtain it makes the managed
// set-up reading give no row.
nlohmann::ordered_json local_model_public_status(const nlohmann::ordered_json& cfg);

}  // namespace kavio::capabilities::seams
