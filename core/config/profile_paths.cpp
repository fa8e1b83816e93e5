#include "config/profile_paths.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/db_path.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;

namespace kavio::paths {

namespace {

std::string folder_resolved(const std::string& file) {
  return util::resolve_path(fs::path(file)).parent_path().string();
}

bool nonempty(const std::optional<std::string>& s) { return s && !s->empty(); }

std::string text_at(const nlohmann::ordered_json* cfg, std::initializer_list<const char*> keys) {
  if (!cfg) return {};
  const nlohmann::ordered_json* node = cfg;
  for (const char* k : keys) {
    if (!node->is_object()) return {};
    auto it = node->find(k);
    if (it == node->end()) return {};
    node = &*it;
  }
  return node->is_string() ? node->get<std::string>() : std::string{};
}

}  // namespace

std::string LEGACY_SESSION() { return util::expand_user("~/.quendo/wa-session/session.db"); }
std::string LEGACY_SPOOL() { return util::expand_user("~/.quendo/spool"); }

std::optional<std::string> root(const std::optional<std::string>& db_path,
                                const std::optional<std::string>& cfg_path) {
  if (!nonempty(db_path) && !util::env_nonempty("QUENDO_DB") && nonempty(cfg_path)) {
    const std::string cfg = config::config_path(cfg_path);
    if (cfg == config::default_path()) return std::nullopt;
    return folder_resolved(cfg);
  }
  const std::string db = config::resolve_db_path(db_path);
  if (db != config::MEMORY_DB && db != config::default_db()) return folder_resolved(db);
  const std::string cfg = config::config_path(cfg_path);
  if (cfg != config::default_path()) return folder_resolved(cfg);
  return std::nullopt;
}

std::string session(const std::optional<std::string>& db_path, const std::optional<std::string>& cfg_path,
                    const nlohmann::ordered_json* cfg) {
  const std::string configured = text_at(cfg, {"messages", "whatsapp", "session_db"});
  if (!configured.empty()) {
    const std::string expanded = util::expand_user(configured);
    if (!fs::path(expanded).is_absolute()) throw util::ValueError("WhatsApp session path must be absolute");
    return expanded;
  }
  if (auto r = root(db_path, cfg_path)) return (fs::path(*r) / "wa-session" / "session.db").string();
  return LEGACY_SESSION();
}

std::string window_link(const std::optional<std::string>& db_path, const std::optional<std::string>& cfg_path) {
  const auto r = root(db_path, cfg_path);
  return (fs::path(r ? *r : util::expand_user("~/.quendo")) / "window-link").string();
}

std::string spool(const nlohmann::ordered_json& cfg, const std::optional<std::string>& db_path,
                  const std::optional<std::string>& cfg_path) {
  std::string configured = text_at(&cfg, {"messages", "spool_dir"});
  if (configured.empty()) configured = "~/.quendo/spool";
  configured = util::expand_user(configured);
  const auto r = root(db_path, cfg_path);
  // session() runs first so that a relative session path is refused on every road.
  const std::string sess = session(db_path, cfg_path, &cfg);
  if (r && configured == LEGACY_SPOOL() && sess != LEGACY_SESSION()) return (fs::path(*r) / "spool").string();
  return configured;
}

}  // namespace kavio::paths
