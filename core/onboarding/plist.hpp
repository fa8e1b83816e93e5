// A small reader of property list files: one text value of the top-level
// dictionary, from the binary (bplist00) or the XML form. Anything it cannot
// read gives none; it never throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavio::onboarding::plist {

// The text under `key` of the top-level dictionary of the file's bytes.
std::optional<std::string> top_level_text(std::string_view bytes, std::string_view key);

// The same, read from a file (at most 4 MiB are read).
std::optional<std::string> file_text(const std::string& path, std::string_view key);

}  // namespace kavio::onboarding::plist
