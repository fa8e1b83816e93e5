/*
 * Finds the folders that may hold the voice pack and keeps the process-wide list of those admitted
 * to module lookup. Roots are recomputed from the environment and configuration on each call,
 * while the admitted list, its generation and the verifier sit behind one mutex. A verifier has to
 * be set before activate() can admit a pack. Resource lookup goes straight to the roots and does
 * not depend on activation.
 */
#include "components/components.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "config/config.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/seams.hpp"

// Generated at build time: KAVIO_SOURCE_COMMIT.
#include <source_commit.hpp>

#ifndef KAVIO_VERSION
// An empty default lets CORE_VERSION() pick its development version with a run-time test.
#define KAVIO_VERSION ""
#endif

namespace fs = std::filesystem;

namespace kavio::components {

namespace {

// Guards the search path, the generation and the verifier.
std::mutex g_mutex;
std::vector<std::string> g_search_path;
// Bumped whenever activation adds folders, so cached "not found" answers of
// engine lookups know to look again.
unsigned g_generation = 0;
PackVerifier g_verifier;

// Owned by this user and writable by nobody else.
bool private_enough(const fs::path& p) {
  // stat follows links, so a linked `voice` is judged by the folder it points to. A path that
  // cannot be read counts as not private.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

void set_pack_verifier(PackVerifier verifier) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_verifier = std::move(verifier);
}
KAVIO_SEAM("components.pack_verifier", g_verifier);

// Built once on first use and returned by reference for the life of the process; a build without a
// version yields "0.1.0-dev+g" followed by the commit.
const std::string& CORE_VERSION() {
  // SemVer build metadata names the tree this program was built from.
  static const std::string v =
      (std::string(KAVIO_VERSION).empty() ? "0.1.0-dev" : KAVIO_VERSION) + std::string("+g") + KAVIO_SOURCE_COMMIT;
  return v;
}

// Returns an empty string when the link under /proc cannot be read, so callers must test for that
// before appending to it.
std::string executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return util::resolve_path(exe).parent_path().string();
}

std::string components_dir() {
  if (auto env = util::env_nonempty("QUENDO_COMPONENTS")) return util::expand_user(*env);
  return (fs::path(config::config_path()).parent_path() / "components").string();
}

// Order is priority: in a packaged run the folder beside the executable comes before the user's.
// With QUENDO_COMPONENTS set, that folder is the only root.
std::vector<std::string> component_roots() {
  if (util::env_nonempty("QUENDO_COMPONENTS")) return {components_dir()};
  std::vector<std::string> roots;
  if (config::packaged_run()) {
    const std::string dir = executable_dir();
    if (!dir.empty()) roots.push_back((fs::path(dir) / "components").string());
  }
  roots.push_back(components_dir());
  return roots;
}

std::vector<std::string> activate() {
  std::vector<std::string> added;
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto& root : component_roots()) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    if (!private_enough(root)) {
      std::fprintf(stderr, "quendo: components folder %s skipped: not private to this user\n", root.c_str());
      continue;
    }
    const fs::path voice = fs::path(root) / "voice";
    if (!fs::is_directory(voice, ec)) continue;
    const std::string s = voice.string();
    // Checked before the verifier runs, so repeated activation does not verify an admitted pack
    // again.
    if (std::find(g_search_path.begin(), g_search_path.end(), s) != g_search_path.end()) continue;
    if (!private_enough(voice)) {
      std::fprintf(stderr, "quendo: voice pack %s skipped: not private to this user\n", s.c_str());
      continue;
    }
    // The verifier runs with g_mutex held and must not call activate(), module_search_path() or
    // set_pack_verifier(), which would lock it a second time.
    if (!g_verifier || !g_verifier(s)) continue;
    g_search_path.push_back(s);
    added.push_back(s);
  }
  if (!added.empty()) ++g_generation;
  return added;
}

std::vector<std::string> module_search_path() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_search_path;
}

std::optional<std::string> voice_resource(const std::string& name) {
  // The name selects from fixed relative paths and never becomes part of a path itself.
  const char* place = nullptr;
  if (name == "whisper") place = "models/whisper";
  else if (name == "kokoro") place = "models/kokoro";
  else if (name == "ffmpeg") place = "bin/ffmpeg";
  else throw util::ValueError("Unknown voice asset");
  for (const auto& root : component_roots()) {
    fs::path candidate = fs::path(root) / "voice" / place;
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate.string();
  }
  return std::nullopt;
}

// Leaves the verifier in place; a test that sets one clears it itself.
void reset_for_testing() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_search_path.clear();
  ++g_generation;
}

}  // namespace kavio::components
