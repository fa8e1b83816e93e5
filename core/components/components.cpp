#include "components/components.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "config/config.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"

#ifndef KAVIO_VERSION
#define KAVIO_VERSION ""
#endif

namespace fs = std::filesystem;

namespace kavio::components {

namespace {

std::mutex g_mutex;
std::vector<std::string> g_search_path;
// Bumped whenever activation adds folders, so cached "not found" answers of
// engine lookups know to look again.
unsigned g_generation = 0;

}  // namespace

const std::string& CORE_VERSION() {
  static const std::string v = std::string(KAVIO_VERSION).empty() ? "0.1.0-dev" : KAVIO_VERSION;
  return v;
}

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
    std::vector<std::string> subs;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name[0] == '.') continue;
      std::error_code dec;
      if (it->is_directory(dec)) subs.push_back(it->path().string());
    }
    std::sort(subs.begin(), subs.end());
    for (auto& s : subs) {
      if (std::find(g_search_path.begin(), g_search_path.end(), s) != g_search_path.end()) continue;
      g_search_path.push_back(s);
      added.push_back(s);
    }
  }
  if (!added.empty()) ++g_generation;
  return added;
}

std::vector<std::string> module_search_path() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_search_path;
}

std::optional<std::string> voice_resource(const std::string& name) {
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

void reset_for_testing() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_search_path.clear();
  ++g_generation;
}

}  // namespace kavio::components
