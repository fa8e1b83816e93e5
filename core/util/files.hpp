// File-system helpers shared by every room.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavio::util {

// The current home folder ($HOME, else the password database).
std::string home_dir();

// A leading "~" or "~/" replaced by the home folder; anything else unchanged.
std::string expand_user(std::string_view path);

// Environment variable, none when unset or empty.
std::optional<std::string> env_nonempty(const char* name);

// Writes data to a temporary file in the same folder (mode), fsyncs it,
// renames it over path and fsyncs the folder. The old file or the new one is
// always there, never a torn one.
void write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

// Whole file as bytes; none when it does not exist. Other errors throw.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Resolves symbolic links as far as the path exists (like realpath on the
// existing prefix, the rest appended).
std::filesystem::path resolve_path(const std::filesystem::path& path);

// Whether path, resolved, lies inside root, resolved.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace kavio::util
