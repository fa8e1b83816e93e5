/*
 * Decides which folders may be closed to everyone but their owner, and closes them. Paths are
 * normalised before they are compared, so different spellings of one folder can match. An existing
 * folder must pass the shared-folder test before its mode changes.
 */
#include "store/fs_private.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <stdexcept>
#include <vector>

#include "config/config.hpp"
#include "util/files.hpp"

namespace kavio::store {

namespace fs = std::filesystem;

namespace {

fs::path normal(const fs::path& p) { return util::resolve_path(fs::absolute(p)).lexically_normal(); }

bool is_shared(const fs::path& folder) {
  const fs::path f = normal(folder);
  if (f == f.root_path()) return true;
  const fs::path home = normal(util::home_dir());
  if (f == home) return true;
  struct stat st {};
  // Sticky or world-writable, like /tmp at 1777, counts as shared; if stat fails, the path rule
  // below decides.
  if (::stat(f.c_str(), &st) == 0 && ((st.st_mode & S_ISVTX) || (st.st_mode & S_IWOTH))) return true;
  // A folder right under the home folder (Desktop, Documents, ...) belongs to
  // the owner, not to us; our own there is the legacy home.
  if (f.parent_path() == home && f != normal(config::legacy_home())) return true;
  return false;
}

}  // namespace

bool is_profile_home(const fs::path& folder) {
  const fs::path f = normal(folder);
  const fs::path legacy = normal(config::legacy_home());
  if (f == legacy || f == normal(config::app_data_dir())) return true;
  return util::path_within(f, legacy);
}

void ensure_private_dir(const fs::path& folder, bool designated) {
  const bool created = fs::create_directories(folder);
  // An existing folder at 0755 becomes 0700 only when designated and not shared; otherwise its
  // mode stays.
  if (created || (designated && !is_shared(folder))) {
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  }
}

fs::path make_private_temp_dir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy; the new
  // folder has mode 0700.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("could not create a temporary folder");
  return fs::path(buf.data());
}

}  // namespace kavio::store
