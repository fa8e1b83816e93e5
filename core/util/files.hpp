// File-system helpers shared by every room.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavio::util {

// The current home folder ($HOME, else the password database).
std::string home_dir();

// A leading "~" or "~/" replaced by the home folder; anything else unchanged.
std::string expand_user(std::string_view path);

// Environment variable, none when unset or empty.
std::optional<std::string> env_nonempty(const char* name);

// Writes data to a temporary file in the same folder (mode), fsyncs it,
// renames it over path and fsyncs the folder. The old file or the new one is
// always there, never a torn one.
void write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

// A file write reaching `step`: write_file_atomic's "created" (the empty
// temporary), "written" (its data, not yet renamed) and "renamed", and a
// locked writer's "locked" (its lock held). Tells the test probe, when one is
// set (kavio::util::testing::WriteStepProbe), so a test can stop a writer at each.
void write_step(const char* step);
void set_write_step_probe_for_testing(void (*probe)(const char* step));

// The temporaries write_file_atomic leaves behind when its writer is killed
// ("." + name + ".tmp-" + 24 hex digits beside path) are removed. Safe only
// while holding the lock that every writer of path takes.
void remove_stale_temporaries(const std::filesystem::path& path);

// An exclusive advisory lock (flock) held on a lock file, created with mode
// 0600 when missing, for the object's lifetime; closing the descriptor drops
// it, so a killed holder never leaves it taken. Waits as long as it takes.
// Failures throw std::filesystem::filesystem_error. Non-copyable.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& lock_file);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// Whole file as bytes; none when it does not exist. Other errors throw.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Resolves symbolic links as far as the path exists (like realpath on the
// existing prefix, the rest appended).
std::filesystem::path resolve_path(const std::filesystem::path& path);

// Whether path, resolved, lies inside root, resolved.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace kavio::util
