// File steps shared by the two content-addressed spools.
#pragma once

#include <filesystem>
#include <string_view>

namespace kavio::connectors::spool_files {

bool is_link(const std::filesystem::path& p);
// mkdir 0700 (chmod'ed explicitly); an existing folder is fine.
void make_private_dir(const std::filesystem::path& dir);
// Creates path exclusively (0600, no link following), writes, fsyncs.
void write_exclusive(const std::filesystem::path& path, std::string_view data);
void fsync_dir(const std::filesystem::path& dir);

}  // namespace kavio::connectors::spool_files
