// Work activity: the cross-process proof that an attempt really executes,
// and the read-only live work line of the window.
//
// Contract:
// - Every open work scope holds an exclusive flock on
//   <db file>.work-activity/<attempt id>.json (folder 0700, file 0600, fd
//   opened O_CLOEXEC so a spawned child never inherits the lock). The file is
//   written under a temporary name, locked before it appears, and renamed into
//   place, so it is never visible empty or unlocked while its owner lives.
//   Death of the process releases the lock: a left-behind file that can be
//   locked at once and holds exactly the id proves the attempt abandoned.
// - Readers only ever try locks without waiting.
// - Nothing here writes the database or calls a model.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::work {

using store::Db;
using util::Clock;

// <db file>.work-activity beside the database; none for a database without a file.
std::optional<std::filesystem::path> activity_folder(const Db& con);

// Whether text is exactly 32 lowercase hexadecimal characters.
bool is_attempt_id(std::string_view text);

// The lock-file scope of one open attempt (opened by WorkContext). Any
// operating-system error leaves the scope without a file; the body runs anyway.
class WorkActivityScope {
 public:
  WorkActivityScope(const Db& con, const std::string& attempt_id);
  ~WorkActivityScope();   // deletes the scope and phase files, then unlocks
  WorkActivityScope(const WorkActivityScope&) = delete;
  WorkActivityScope& operator=(const WorkActivityScope&) = delete;
  bool has_file() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::filesystem::path file_, phase_;
};

// Proves that the attempt's established execution has no process any more,
// and keeps the proof's lock until destroyed so the caller can change the
// database under it.
class AbandonedScope {
 public:
  AbandonedScope(const Db& con, const std::string& attempt_id);
  ~AbandonedScope();
  AbandonedScope(const AbandonedScope&) = delete;
  AbandonedScope& operator=(const AbandonedScope&) = delete;
  bool proven() const { return proven_; }

 private:
  int fd_ = -1;
  bool proven_ = false;
};

// Removes the scope and phase files of attempts that no running item names
// and whose owner is gone (a claim killed before it committed, an attempt
// already recorded abandoned); a file a live process holds is left alone.
// The number of scope files removed.
int _sweep_scope_files(const Db& con, const std::set<std::string>& running);

// Records a phase label (first 180 characters) for the current scope of this
// database; does nothing outside one. Errors are ignored.
void phase(Db& con, const Clock& clock, std::string_view label);

// The stored phase label of an attempt, none when absent or unreadable.
std::optional<std::string> read_phase(const Db& con, const std::string& attempt_id);

// (whether the folder is known and readable, ids of live scopes).
std::pair<bool, std::vector<std::string>> _active_ids(const Db& con);

// "59s", "1m 0s", "2m 5s".
std::string elapsed_label(long long seconds);

// Display labels of scheduled jobs and triggers.
std::optional<std::string> job_label(std::string_view job);
std::string trigger_label(std::string_view trigger);

// What the snapshot needs from neighbours; every member may be empty.
struct SnapshotInputs {
  // Live model requests of the model-activity markers: objects with
  // attempt_id, activity, purpose, elapsed_seconds.
  const nlohmann::ordered_json* requests = nullptr;
  // The caller's own status record: state, label, detail.
  const nlohmann::ordered_json* fallback = nullptr;
  // The model connection's blocked record (sign-in circuit open), if any.
  const nlohmann::ordered_json* blocked = nullptr;
  // Restores vault aliases to real values for display.
  std::function<std::string(const std::string&)> restore;
  std::string timezone = "UTC";
};

// The live work line.
nlohmann::ordered_json snapshot(Db& con, const Clock& clock, const SnapshotInputs& in);

// The display title of an item (graph label, job label, else goal).
std::string work_title(Db& con, const std::string& kind, const std::optional<std::string>& source_ref,
                       const std::string& goal,
                       const std::function<std::string(const std::string&)>& restore = {});

}  // namespace kavio::work
