// One disk sync for a run of commits: while a DeferredSync lives, commits on
// its connection wait for no sync (synchronous NORMAL). Each stays atomic and
// survives a crash of the process; finish() then syncs the log once, which
// makes every one of them durable together, before the caller reports them.
// A machine that fails before finish() keeps a prefix of them, as if it had
// failed earlier: nothing between them may act outside the machine on the
// strength of one (a caller finishes first).
//
// On the connection's thread only, like the connection. A connection already
// below FULL (or in memory) is left as it is and finish() syncs nothing. A
// DeferredSync on a connection that already has one is a bystander: the outer
// one syncs what both committed. Leaving without finish() finishes; a failure
// then is logged, so a caller that answers must call finish() itself.
//
// Code that acts outside the machine (a send, a push, a request that carries
// the owner's text away) calls sync_deferred_commits() first: whatever scope
// its caller opened, the commits that led to the act are then on disk.
#pragma once

#include <cstdint>

namespace kavio::store {

class Db;

class DeferredSync {
 public:
  explicit DeferredSync(Db& con);
  DeferredSync(const DeferredSync&) = delete;
  DeferredSync& operator=(const DeferredSync&) = delete;
  ~DeferredSync();

  // Restores the connection's level and, when a commit since the start wrote
  // to the log, syncs the log; a failed sync throws SqliteError. Later calls
  // do nothing.
  void finish();

 private:
  Db& con_;
  std::int64_t level_ = -1;   // the level to restore; -1 when this scope changed none
};

// Syncs the log once when a commit under this thread's open DeferredSync has
// written to it since the last sync; the scope stays open. Without one (or
// with nothing written) it does nothing. A failed sync throws SqliteError.
void sync_deferred_commits();

}  // namespace kavio::store
