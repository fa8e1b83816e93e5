/*
 * Copies a live database into a timestamped file and, if asked, encrypts that file with the
 * external age program. backup_db prepares the folder, has online_copy write a complete plain
 * copy, and only then runs age on it. Failures are reported by exceptions, and the returned path
 * names the file that was kept.
 */
#include "store/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "store/db.hpp"
#include "store/fs_private.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"

namespace kavio::store {

namespace fs = std::filesystem;

// Built from UTC in fixed-width parts, so names sort by time: 2026-03-18T10:00:00Z gives
// "quendo-20260318-100000.db". Calls within the same second give the same name.
std::string backup_file_name(const util::Clock* clock) {
  const auto now = std::chrono::floor<std::chrono::seconds>(util::clock_or_system(clock).now());
  const std::string iso = util::iso_utc(now);   // YYYY-MM-DDTHH:MM:SSZ
  std::string stamp = iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2) + "-" + iso.substr(11, 2) +
                      iso.substr(14, 2) + iso.substr(17, 2);
  return "quendo-" + stamp + ".db";
}

void online_copy(Db& src, const std::string& dest_path) {
  // Created here so that the file has owner-only permissions before any data is in it. The mode
  // given to open applies only to a new file, hence the fchmod for one that already exists.
  const int fd = ::open(dest_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw BackupError("could not create " + dest_path);
  ::fchmod(fd, 0600);
  ::close(fd);
  // Side files left from an earlier database at this path could be applied to the new copy when
  // SQLite opens it. Their absence is normal, so errors are ignored.
  for (const char* side : {"-wal", "-shm", "-journal"}) {
    std::error_code ec;
    fs::remove(dest_path + side, ec);
  }
  sqlite3* dst = nullptr;
  int rc = sqlite3_open_v2(dest_path.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle, which holds the message and has to be closed.
    // Closing null does nothing.
    const std::string msg = dst ? sqlite3_errmsg(dst) : sqlite3_errstr(rc);
    sqlite3_close_v2(dst);
    throw SqliteError(rc, dest_path + ": " + msg);
  }
  sqlite3_busy_timeout(dst, BUSY_TIMEOUT_MS);
  src.check_thread();
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src.handle(), "main");
  if (!b) {
    const std::string msg = sqlite3_errmsg(dst);
    const int code = sqlite3_extended_errcode(dst);
    sqlite3_close_v2(dst);
    throw SqliteError(code, msg);
  }
  rc = sqlite3_backup_step(b, -1);   // one pass: one consistent snapshot
  sqlite3_backup_finish(b);
  // A finished copy reports SQLITE_DONE; even SQLITE_OK would mean that pages remain.
  if (rc != SQLITE_DONE) {
    sqlite3_close_v2(dst);
    throw SqliteError(rc, sqlite3_errstr(rc));
  }
  // The copy carries the source's WAL flag; a rollback journal keeps the
  // backup a single file that needs no side files to be read.
  rc = sqlite3_exec(dst, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
  // The message belongs to the handle, so it is copied before the close.
  const std::string msg = rc == SQLITE_OK ? "" : sqlite3_errmsg(dst);
  sqlite3_close_v2(dst);
  if (rc != SQLITE_OK) throw SqliteError(rc, msg);
}

std::string backup_db(Db& con, const std::string& folder, const BackupOptions& options) {
  const fs::path dir(util::expand_user(folder));
  ensure_private_dir(dir, options.own_folder);
  const fs::path plain = dir / backup_file_name(options.clock);
  online_copy(con, plain.string());

  // With no recipient, or no age program found, the plain copy is the result. The returned path
  // ends in ".age" only when encryption ran.
  if (options.age_recipient.empty()) return plain.string();
  const auto age = options.find_age ? options.find_age() : util::which("age");
  if (!age) return plain.string();

  const std::string encrypted = plain.string() + ".age";
  const std::vector<std::string> argv = {*age, "-r", options.age_recipient, "-o", encrypted, plain.string()};
  util::ProcessResult res;
  if (options.runner) {
    res = options.runner(argv);
  } else {
    util::ProcessOptions po;
    po.timeout = std::chrono::minutes(10);
    po.merge_stderr = true;
    res = util::run_process(argv, po);
  }
  // Removes both the partial output and the plain copy, so a failed run leaves no backup from this
  // call.
  if (res.exit_code != 0) {
    std::error_code ec;
    fs::remove(encrypted, ec);
    fs::remove(plain, ec);
    throw BackupError("age exited with status " + std::to_string(res.exit_code) +
                      "; the unencrypted copy was removed");
  }
  ::chmod(encrypted.c_str(), 0600);
  std::error_code ec;
  fs::remove(plain, ec);
  // The encrypted file exists by now, but the call still fails, so a returned ".age" path means
  // the plain copy is gone.
  if (ec) throw BackupError("could not remove the unencrypted copy " + plain.string());
  return encrypted;
}

}  // namespace kavio::store
