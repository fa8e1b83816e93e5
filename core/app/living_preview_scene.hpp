// The living preview's scene, as the preview program takes it: the canvas
// captured from one profile's database, its nodes labelled as the window
// labels them.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kavio::util {
class Clock;
}

namespace kavio::app {

nlohmann::ordered_json living_preview_scene(const std::string& profile, const util::Clock& clock,
                                            const std::string& source_root, const std::string& db_path);

}  // namespace kavio::app
