/*
 * Passes its four arguments unchanged to the view's capture and supplies the last two itself, so
 * callers need not include the views header.
 */
#include "app/living_preview_scene.hpp"

#include <nlohmann/json.hpp>

#include "views/living_preview.hpp"

namespace kavio::app {

nlohmann::ordered_json living_preview_scene(const std::string& profile, const util::Clock& clock,
                                            const std::string& source_root, const std::string& db_path) {
  // The label is asked for on every call; nothing is kept here between captures.
  return views::living_preview::capture(profile, clock, source_root, db_path, nullptr,
                                        views::living_preview::canvas_label());
}

}  // namespace kavio::app
