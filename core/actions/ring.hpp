// The protected paths of the self-modification lane, as data: what an agent's
// change may never touch (prefixes, globs), the test files whose bytes must
// not change, and which running program each part of the tree belongs to.
// Pure functions over paths; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace kavio::actions::ring {

// A prefix ending in "/" protects a folder; any other entry one exact path.
const std::vector<std::string>& RING_PREFIXES();
// `*` matches any run of characters, slashes included; case-sensitive.
const std::vector<std::string>& RING_GLOBS();
const std::vector<std::string>& INVARIANT_TESTS();
// File names that hit the ring in every folder, whatever ring is given.
const std::vector<std::string>& GIT_METADATA();
bool git_metadata(const std::string& normalised_path);
// RING_PREFIXES followed by INVARIANT_TESTS.
const std::vector<std::string>& RING();

struct DaemonPath {
  std::string path;   // a folder ends in "/"
  std::string label;
};
const std::vector<DaemonPath>& DAEMON_PATHS();

// Trimmed, backslashes as slashes, leading slashes and "." dropped, ".."
// resolved without climbing above the start; empty when nothing is left.
std::string normalise_path(const std::string& path);

bool glob_match(const std::string& pattern, const std::string& text);

// The normalised changed paths that touch the ring (or are GIT_METADATA), in
// input order.
std::vector<std::string> ring_hits(const std::vector<std::string>& changed_paths);
std::vector<std::string> ring_hits(const std::vector<std::string>& changed_paths, const std::vector<std::string>& ring,
                                   const std::vector<std::string>& globs);

// Each daemon label once, at its first match, in path order.
std::vector<std::string> affected_daemons(const std::vector<std::string>& changed_paths);

}  // namespace kavio::actions::ring
