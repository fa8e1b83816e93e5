// The sensor spool: each accepted sensor post as <sha256>.json of its
// canonical, ASCII-escaped JSON, so identical posts land in one file.
#pragma once

#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

namespace kavio::connectors::sensor_spool {

inline constexpr std::size_t MAX_ENVELOPE_BYTES = 1'048'576;

// The file and whether it was newly written. ValueError "Sensor envelope
// exceeds limit" or "Sensor spool cannot be a symlink".
std::pair<std::filesystem::path, bool> enqueue(const std::filesystem::path& folder,
                                               const nlohmann::ordered_json& payload);

}  // namespace kavio::connectors::sensor_spool
