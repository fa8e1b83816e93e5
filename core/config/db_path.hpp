// Where the owner's database lives. Opens and creates nothing.
#pragma once

#include <optional>
#include <string>

namespace kavio::config {

inline constexpr const char* DB_NAME = "quendo.db";
inline constexpr const char* MEMORY_DB = ":memory:";

// ~/.quendo/quendo.db, from the current home folder.
std::string default_db();

// Explicit path, else QUENDO_DB, else the app's database when it exists (macOS
// only), else default_db(). ":memory:" passes unchanged; "~" is expanded.
std::string resolve_db_path(const std::optional<std::string>& path = std::nullopt);

// Whether the resolved database exists as a regular file; false on any error.
bool db_file_exists(const std::optional<std::string>& path = std::nullopt);

}  // namespace kavio::config
