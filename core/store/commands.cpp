/*
 * Turns two owner commands into calls on the store: each handler collects its inputs, runs the
 * work, prints the outcome and returns an exit status. A std::exception becomes one line on
 * standard error and status 1.
 */
#include "words/platform_words.hpp"
#include "store/commands.hpp"

#include <iostream>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "store/backup.hpp"
#include "store/db.hpp"
#include "store/home_migration.hpp"
#include "util/json_values.hpp"

namespace kavio::store {

namespace {
}  // namespace

int cmd_backup(const std::optional<std::string>& to) {
  try {
    const auto cfg = config::load_config();
    BackupOptions options;
    options.age_recipient = util::text_at(cfg, {"backup", "age_recipient"});
    std::string folder;
    if (to && !to->empty()) {
      folder = *to;
      // A folder the owner names may be shared; only one we create is locked down.
      options.own_folder = false;
    } else {
      folder = util::text_at(cfg, {"backup", "dir"}, "~/.quendo/backups");
    }
    // Opened before backup_db runs, so a bad database leaves no new folder.
    Db con = open_db();
    const std::string path = backup_db(con, folder, options);
    std::cout << "backup written: " << path << "\n";
    // Judged by the returned name, since a configured recipient still gives a plain .db when age
    // is absent. The size test keeps size() - 4 from wrapping around.
    if (path.size() < 4 || path.compare(path.size() - 4, 4, ".age") != 0) {
      std::cout << platform::words::localize(
          "WARNING: plaintext backup (no backup.age_recipient configured or `age` not installed). "
          "Do not copy off this FileVault-protected disk.\n");
    }
    std::cout.flush();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "quendo: " << e.what() << std::endl;
    return 1;
  }
}

int cmd_migrate_home(bool execute, bool overwrite_fresh, const std::optional<std::string>& source_dir,
                     const std::optional<std::string>& dest_dir) {
  try {
    const auto result = home_migration::run(source_dir, dest_dir, execute, overwrite_fresh);
    std::cout << result.report << std::endl;
    // Passed through unchanged, after the report is printed even for a refusal.
    return result.exit_code;
  } catch (const std::exception& e) {
    std::cerr << "quendo: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace kavio::store
