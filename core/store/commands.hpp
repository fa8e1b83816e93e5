// Command handlers of the store's owner commands; they print their lines and
// return the exit status. The command line wires them in.
#pragma once

#include <optional>
#include <string>

namespace kavio::store {

// `backup [--to <folder>]`
int cmd_backup(const std::optional<std::string>& to);

// `migrate-home [--execute] [--overwrite-fresh-destination] [--source-dir D] [--dest-dir D]`
int cmd_migrate_home(bool execute, bool overwrite_fresh, const std::optional<std::string>& source_dir,
                     const std::optional<std::string>& dest_dir);

}  // namespace kavio::store
