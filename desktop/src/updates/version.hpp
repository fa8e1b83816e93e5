// Semantic versions (MAJOR.MINOR.PATCH, optional pre-release and build
// metadata) and their precedence, for deciding whether a release is newer
// than the running app. Pure functions, safe anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavio::desktop {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty: a release
  std::string build;             // ignored by precedence
};

// Strict parse; a leading "v" is accepted because release tags carry one.
std::optional<SemVer> parse_semver(std::string_view text);

// <0, 0, >0 by semantic-version precedence (build metadata ignored).
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace kavio::desktop
