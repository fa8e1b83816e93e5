// The owner-attended home migration: copies a legacy installation into the
// desktop app's data folder. A dry run writes nothing; the source is never
// opened in place or modified; a destination holding data is never replaced;
// the copy is verified by integrity check and row counts after migrations.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavio::util {
class Clock;
}

namespace kavio::store::home_migration {

inline const std::vector<std::string> KEY_TABLES = {"messages", "promises", "chat_turns", "entities"};
inline const std::vector<std::string> PERSONAL_TABLES = {"person_profile", "goals", "memory_items",
                                                         "behavior_changes", "learning_questions"};

enum class DestState { missing, fresh, has_data };

struct Result {
  int exit_code = 0;
  std::string report;
};

// Row counts of the named tables (tables or views), taken on a temporary copy
// of the database and its side files; every name counts 0 when the file is
// missing or lacks the table.
std::vector<std::pair<std::string, std::int64_t>> count_rows(const std::string& db_path,
                                                             const std::vector<std::string>& tables);

// "1023 B", "1.0 KB", "1.5 MB", ...
std::string size_text(std::uintmax_t bytes);

Result run(const std::optional<std::string>& source_dir = std::nullopt,
           const std::optional<std::string>& dest_dir = std::nullopt, bool execute = false,
           bool overwrite_fresh = false, const util::Clock* clock = nullptr);

}  // namespace kavio::store::home_migration
