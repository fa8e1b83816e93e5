// File guards shared by the native server's file-reading tools: the caller's
// roots approved, containment checked on canonical paths, and a bounded read
// that refuses a file changed under it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "mcp/server.hpp"

namespace kavio::mcp::native_server::guards {

inline constexpr std::size_t MAX_FILE_BYTES = 4194304;
inline constexpr std::size_t MAX_ROOTS = 32;

// The caller's roots, canonical, in order, without duplicates; missing ones
// are skipped. Refusals: "Invalid source roots", "Invalid source root",
// "Unavailable source root".
std::vector<std::filesystem::path> approved_roots(const Json& roots);

// A regular file, not a link, resolving strictly inside one of the roots.
bool within(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// At most cap bytes of a file that passes containment. Refusals: "Source file
// unavailable", "Source file exceeds limit", "Source file changed while
// reading".
std::string read_file(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots,
                      std::size_t cap);

}  // namespace kavio::mcp::native_server::guards
