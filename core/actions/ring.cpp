/*
 * Judges changed paths against fixed tables of protected entries and finds the daemons those paths
 * belong to. Each raw path goes through normalise_path first and is then compared as plain text,
 * so a new table entry has to be written in the same form, with forward slashes and no leading
 * one. ring_hits tries exact entries and folder prefixes, then globs, then git's own file names;
 * affected_daemons walks a separate table. The tables are function-local statics, built at the
 * first call and shared by reference.
 */
#include "actions/ring.hpp"

#include <algorithm>

namespace kavio::actions::ring {

const std::vector<std::string>& RING_PREFIXES() {
  static const std::vector<std::string> v = {
      "core/llm/gateway.cpp", "core/llm/gateway.hpp", "core/llm/providers/",
      // The lane's own code and its data sit here, so the ring protects itself.
      "core/actions/",
      // The defaults carry the lane's budget and caps.
      "core/config/",
      "core/privacy/language_policy.cpp", "core/privacy/language_policy.hpp", "core/privacy/language_policy_db.cpp",
      "core/chat/verify/response_policy.cpp", "core/chat/verify/response_policy.hpp",
      "core/chat/verify/reasoning_cases.cpp", "core/chat/verify/reasoning_cases.hpp",
      "core/chat/verify/claim_logic.hpp", "core/context/claim_logic.cpp", "core/context/claim_logic.hpp",
      "core/migrations/", "core/store/",
      "CMakeLists.txt", "Makefile", "scripts/", "deps/", ".ci/"};
  return v;
}

// The leading star of "*CMakeLists.txt" reaches build files in subfolders, such as
// "core/CMakeLists.txt", which the exact entry in RING_PREFIXES leaves out.
const std::vector<std::string>& RING_GLOBS() {
  static const std::vector<std::string> v = {
      "core/persona/packs/*/prompts/*",
      "core/persona/packs/*/rules.yaml", "core/persona/packs/*/manifest.yaml", "*CMakeLists.txt"};
  return v;
}

// Exact paths, so a test that moves needs its entry moved too. core/llm/gateway_test.cpp, for one,
// is held by no prefix or glob, only by its entry here.
const std::vector<std::string>& INVARIANT_TESTS() {
  static const std::vector<std::string> v = {
      "core/llm/gateway_test.cpp",                 "core/privacy/language_policy_test.cpp",
      "core/chat/verify/response_policy_test.cpp", "core/chat/verify/reasoning_cases_test.cpp",
      "core/chat/verify/claim_logic_test.cpp",     "ops/tarvel/tarvel_test.cpp",
      "core/actions/ledger_test.cpp",              "core/actions/outbox_race_test.cpp",
      "core/actions/policy_test.cpp",              "core/actions/registry_test.cpp",
      "core/actions/executors/code_test.cpp"};
  return v;
}

const std::vector<std::string>& GIT_METADATA() {
  // They decide what git records and how it writes files out: a change to
  // one could hide a file from the commit that the agent's tree still holds.
  static const std::vector<std::string> v = {".gitignore", ".gitattributes"};
  return v;
}

// Looks at the last segment only: "docs/.gitignore" is cut to ".gitignore" and hits.
bool git_metadata(const std::string& normalised) {
  const auto slash = normalised.rfind('/');
  const std::string name = slash == std::string::npos ? normalised : normalised.substr(slash + 1);
  return std::find(GIT_METADATA().begin(), GIT_METADATA().end(), name) != GIT_METADATA().end();
}

const std::vector<std::string>& RING() {
  static const std::vector<std::string> v = [] {
    // RING_PREFIXES is copied, so the insert leaves that table as it is. Both INVARIANT_TESTS
    // calls return the same vector, which makes begin and end one valid range.
    std::vector<std::string> r = RING_PREFIXES();
    r.insert(r.end(), INVARIANT_TESTS().begin(), INVARIANT_TESTS().end());
    return r;
  }();
  return v;
}

const std::vector<DaemonPath>& DAEMON_PATHS() {
  static const std::vector<DaemonPath> v = {
      {"core/", "serve"}, {"platform/", "serve"}, {"desktop/", "shell"}, {"tobrin/", "tarvel"}, {"ops/tarvel/", "tarvel"}};
  return v;
}

std::string normalise_path(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  const auto b = p.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  p = p.substr(b, p.find_last_not_of(" \t\r\n") - b + 1);
  // Segment by segment: ".." climbs within the path and never above its
  // start, so no normalised path reaches outside the tree it names.
  std::vector<std::string> segs;
  // Empty and "." segments are skipped, which also drops leading and doubled slashes:
  // "/core/./llm/../actions/ring.cpp" keeps core, pushes and pops llm, and gives
  // "core/actions/ring.cpp".
  std::size_t i = 0;
  while (i <= p.size()) {
    const auto j = std::min(p.find('/', i), p.size());
    const std::string seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& seg : segs) out += (out.empty() ? "" : "/") + seg;
  // Splitting loses a final slash; it is put back so that "core/store/" still matches the folder
  // entry of that name.
  if (!p.empty() && p.back() == '/' && !out.empty()) out += '/';
  return out;
}

bool glob_match(const std::string& pattern, const std::string& text) {
  // Iterative wildcard match with one backtrack point: linear enough for paths.
  std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      // On a mismatch the latest star takes one more character and matching resumes behind it: for
      // "*CMakeLists.txt" against "lib/CMakeLists.txt", mark moves from 0 to 4 before the 'C'
      // fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string> ring_hits(const std::vector<std::string>& changed_paths, const std::vector<std::string>& ring,
                                   const std::vector<std::string>& globs) {
  std::vector<std::string> hits;
  for (const auto& raw : changed_paths) {
    const std::string path = normalise_path(raw);
    if (path.empty()) continue;
    bool hit = std::any_of(ring.begin(), ring.end(), [&](const std::string& entry) {
      return path == entry || (!entry.empty() && entry.back() == '/' && path.rfind(entry, 0) == 0);
    });
    if (!hit) hit = std::any_of(globs.begin(), globs.end(), [&](const std::string& g) { return glob_match(g, path); });
    // git_metadata is asked apart from ring and globs, so a caller passing empty lists still gets
    // those files. Two spellings of one path give two entries.
    if (hit || git_metadata(path)) hits.push_back(path);
  }
  return hits;
}

std::vector<std::string> ring_hits(const std::vector<std::string>& changed_paths) {
  return ring_hits(changed_paths, RING(), RING_GLOBS());
}

std::vector<std::string> affected_daemons(const std::vector<std::string>& changed_paths) {
  std::vector<std::string> labels;
  for (const auto& raw : changed_paths) {
    const std::string path = normalise_path(raw);
    for (const auto& row : DAEMON_PATHS()) {
      const bool folder = !row.path.empty() && row.path.back() == '/';
      // Searching labels first keeps each one at its earliest place: tobrin/a, core/b and
      // platform/c give "tarvel", then "serve" once.
      if ((folder ? path.rfind(row.path, 0) == 0 : path == row.path) &&
          std::find(labels.begin(), labels.end(), row.label) == labels.end())
        labels.push_back(row.label);
    }
  }
  return labels;
}

}  // namespace kavio::actions::ring
