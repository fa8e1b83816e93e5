// Test support: counts the disk syncs SQLite asks for, by file kind. While a
// SyncCounter lives, connections opened through the default VFS go through
// a layer over it that passes every call on and counts xSync; connections
// opened before keep the VFS they had. One at a time per process.
#pragma once

#include <atomic>

namespace kavio::store::testing {

class SyncCounter {
 public:
  SyncCounter();
  SyncCounter(const SyncCounter&) = delete;
  SyncCounter& operator=(const SyncCounter&) = delete;
  ~SyncCounter();

  int log_syncs() const { return log_.load(); }        // the write-ahead log
  int main_syncs() const { return main_.load(); }      // the database file
  void reset() { log_ = 0, main_ = 0; }
  // While set, a sync of the log fails as a full disk's would (counted still).
  void fail_log_syncs(bool fail) { fail_log_ = fail; }

  // Used by the layer.
  std::atomic<int> log_{0}, main_{0};
  std::atomic<bool> fail_log_{false};
};

}  // namespace kavio::store::testing
