/*
 * Works out the demo folder from the owner's database path and builds or removes it there; each
 * public function goes through folder, so a path with no folder beside it throws DemoRefused
 * before anything is touched.
 */
#include "demo/profile.hpp"

#include <filesystem>
#include <system_error>

#include "config/db_path.hpp"
#include "demo/demo.hpp"
#include "store/db.hpp"

namespace kavio::demo {

namespace fs = std::filesystem;

namespace {

fs::path folder(const std::string& owner_db) {
  if (owner_db.empty() || owner_db == config::MEMORY_DB || owner_db.rfind("file:", 0) == 0)
    throw DemoRefused("the demo needs a profile folder beside the owner's database");
  // A relative name is made absolute first: a bare quendo.db would otherwise have an empty parent.
  const fs::path dir = fs::absolute(fs::path(owner_db)).lexically_normal().parent_path();
  return dir / DEMO_FOLDER;
}

}  // namespace

std::string folder_for(const std::string& owner_db) { return folder(owner_db).string(); }

std::string database_for(const std::string& owner_db) { return (folder(owner_db) / config::DB_NAME).string(); }

bool discard(const std::string& owner_db) {
  const fs::path dir = folder(owner_db);
  std::error_code ec;
  const auto st = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(st)) return false;
  // A link in the demo's place is removed itself; what it points at is not ours.
  if (fs::is_symlink(st) || !fs::is_directory(st)) {
    fs::remove(dir);
    return true;
  }
  fs::remove_all(dir);
  return true;
}

std::string open_apart(const std::string& owner_db, const nlohmann::ordered_json& cfg, const util::Clock& clock) {
  const fs::path dir = folder(owner_db);
  // Clearing first matters because seed refuses a database that already holds messages.
  discard(owner_db);
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  const std::string path = (dir / config::DB_NAME).string();
  try {
    store::Db con = store::open_db(path);
    seed(con, cfg, clock);
    con.close();
  } catch (...) {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from replacing the exception that is
    // rethrown.
    fs::remove_all(dir, ec);
    throw;
  }
  return path;
}

}  // namespace kavio::demo
