/*
 * Locates the packaged engine folder and redirects configuration sections to an engine that is
 * already serving. The two halves are independent: the folder comes from the executable's place or
 * a test override, the address from environment variables. Redirecting changes only the JSON
 * object passed in.
 */
#include "config/bundled_local.hpp"

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "util/files.hpp"
#include "util/json_values.hpp"

namespace kavio::config::bundled_local {

namespace {

// A missing, null or empty address counts as none. Any other value, even one that is not a string,
// counts as set and keeps the section untouched.
bool has_base_url(const nlohmann::ordered_json& section) {
  auto it = section.find("base_url");
  if (it == section.end() || it->is_null()) return false;
  if (it->is_string()) return !it->get<std::string>().empty();
  return true;
}

std::mutex g_resources_mu;
std::optional<std::string> g_resources_override;
bool g_resources_overridden = false;

}  // namespace

std::optional<std::string> resources() {
  namespace fs = std::filesystem;
  {
    std::lock_guard<std::mutex> lock(g_resources_mu);
    // An override must hold bundle.json too; if it does not, the answer is none, with no fall back
    // to the real folder.
    if (g_resources_overridden) {
      if (!g_resources_override) return std::nullopt;
      std::error_code ec;
      if (!fs::is_regular_file(fs::path(*g_resources_override) / "bundle.json", ec)) return std::nullopt;
      return g_resources_override;
    }
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const fs::path folder = util::resolve_path(exe).parent_path() / "offline-ai";
  if (!fs::is_regular_file(folder / "bundle.json", ec)) return std::nullopt;
  return folder.string();
}

void set_resources_for_testing(std::optional<std::string> folder) {
  std::lock_guard<std::mutex> lock(g_resources_mu);
  g_resources_overridden = folder.has_value();
  g_resources_override = std::move(folder);
}

void apply_endpoint(nlohmann::ordered_json& cfg) {
  const auto url = util::env_nonempty("KAVIO_BUNDLED_MODEL_URL");
  const auto served = util::env_nonempty("KAVIO_BUNDLED_MODEL_NAME");
  if (!url || !served || url->rfind("http://127.0.0.1:", 0) != 0) return;
  const std::string source = util::env_nonempty("KAVIO_BUNDLED_MODEL_SOURCE").value_or(*served);
  if (!cfg.is_object()) return;

  auto point = [&](const char* key, bool require_ollama) {
    auto it = cfg.find(key);
    if (it == cfg.end() || !it->is_object()) return;
    auto& section = *it;
    if (require_ollama && util::text_of(section, "provider") != "ollama") return;
    const std::string name = util::text_of(section, "name");
    // With source "a" and served name "b", a section naming either one ends up as "b" with the
    // engine's address. That address then counts as its own, so applying this twice has no further
    // effect.
    if ((name == source || name == *served) && !has_base_url(section)) {
      section["name"] = *served;
      section["base_url"] = *url;
    }
  };
  point("local_model", false);
  // This section may belong to another provider, where an equal model name must not divert it to
  // the local engine.
  point("model", true);
  point("caretaker", false);
}

}  // namespace kavio::config::bundled_local
