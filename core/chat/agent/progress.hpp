// progress: the code-owned progress words and per-step labels the window shows
// while a chat turn runs. Never model or source text. Pure.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavio::chat::progress {

const std::vector<std::pair<std::string, std::string>>& _LABELS();
std::string tool_label(const std::string& name);
// One line for the run's state; steps in order without the owner_plan step.
std::string progress_words(const std::string& status, const nlohmann::ordered_json& steps,
                           const std::optional<std::string>& completed_update = std::nullopt);

}  // namespace kavio::chat::progress
