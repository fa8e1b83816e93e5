#include "store/testing/store_testing.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "store/db.hpp"
#include "store/fs_private.hpp"
#include "store/migrations.hpp"

namespace kavio::store::testing {

namespace fs = std::filesystem;

fs::path make_temp_dir(const std::string& prefix) {
  return make_private_temp_dir(prefix);
}

namespace {
struct Template {
  fs::path dir;
  fs::path file;
  ~Template() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};
}  // namespace

std::string fresh_db_copy(const fs::path& dir, const std::string& name) {
  static Template tmpl;
  static std::mutex mu;
  fs::create_directories(dir);
  const fs::path out = dir / name;
  std::lock_guard lock(mu);
  // The template sits under the temporary folder of its first caller; a
  // test that points TMPDIR at its own scratch removes it when it ends, so
  // a vanished template is made again.
  std::error_code ec;
  if (tmpl.file.empty() || !fs::exists(tmpl.file, ec)) {
    if (!tmpl.dir.empty()) fs::remove_all(tmpl.dir, ec);
    tmpl.dir = make_temp_dir("kavio-template");
    tmpl.file = tmpl.dir / "template.db";
    Db db = Db::open(tmpl.file.string());
    apply_migrations(db);
    db.close();   // the last close checkpoints and removes the WAL file
  }
  fs::copy_file(tmpl.file, out, fs::copy_options::overwrite_existing);
  return out.string();
}

void migrate_to(const std::string& path, int version) {
  std::vector<Migration> subset;
  for (const auto& m : _migrations()) {
    if (m.number <= version) subset.push_back(m);
  }
  Db db = Db::open(path);
  apply_migrations(db, subset);
  // Stamp the exact version, as a database made when N was the newest
  // script would carry it.
  if (db.user_version() < version) db.exec("PRAGMA user_version=" + std::to_string(version));
}

}  // namespace kavio::store::testing
