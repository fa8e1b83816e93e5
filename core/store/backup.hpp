// Backups of the owner's database with SQLite's online backup, optionally
// encrypted to an age recipient. The online backup reads one consistent
// snapshot while other processes keep writing.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/process.hpp"

namespace kavio::util {
class Clock;
}

namespace kavio::store {

class Db;

// A backup that could not be completed; the message names no secret.
class BackupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using ProcessRunner = std::function<util::ProcessResult(const std::vector<std::string>& argv)>;

struct BackupOptions {
  std::string age_recipient;            // "" means plaintext
  const util::Clock* clock = nullptr;   // none: the system clock
  bool own_folder = true;               // the core's backup folder: made private (0700)
  ProcessRunner runner;                 // none: run_process with a time-out
  // How `age` is found; none: the search path.
  std::function<std::optional<std::string>()> find_age;
};

// quendo-<UTC %Y%m%d-%H%M%S>.db
std::string backup_file_name(const util::Clock* clock = nullptr);

// Copies the connection's database into folder (created; mode 0700 for the
// core's own folder). With a recipient and `age` present the copy is
// encrypted to <name>.db.age and the plaintext removed. Returns the file that
// remains. When `age` fails, both the plaintext and any partial encrypted
// file are removed before BackupError is raised, so no unexpected plaintext
// copy stays behind.
std::string backup_db(Db& con, const std::string& folder, const BackupOptions& options = {});

// Online backup of src into a new file at dest_path (mode 0600, rollback
// journal so the result is one self-contained file).
void online_copy(Db& src, const std::string& dest_path);

}  // namespace kavio::store
