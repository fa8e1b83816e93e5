#include "config/db_path.hpp"

#include <filesystem>
#include <sys/stat.h>

#include "config/config.hpp"
#include "util/files.hpp"

namespace kavio::config {

std::string default_db() { return util::expand_user("~/.quendo/quendo.db"); }

std::string resolve_db_path(const std::optional<std::string>& path) {
  std::string chosen;
  if (path && !path->empty()) {
    chosen = *path;
  } else if (auto env = util::env_nonempty("QUENDO_DB")) {
    chosen = *env;
  } else if (auto app = config::installed_app_data_dir();
             app && std::filesystem::is_regular_file(std::filesystem::path(*app) / DB_NAME)) {
    chosen = (std::filesystem::path(*app) / DB_NAME).string();
  } else {
    return default_db();
  }
  if (chosen == MEMORY_DB) return chosen;
  return util::expand_user(chosen);
}

bool db_file_exists(const std::optional<std::string>& path) {
  try {
    const std::string p = resolve_db_path(path);
    if (p == MEMORY_DB) return false;
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  } catch (...) {
    return false;
  }
}

}  // namespace kavio::config
