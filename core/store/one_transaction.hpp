// One transaction for a run of units of work on one connection: while a
// OneTransaction lives, every transaction its callers open on the connection
// (the layer's implicit BEGIN, begin(), begin_immediate(), Tx) is a savepoint
// inside one write transaction held open for them all. A unit's commit()
// releases its savepoint, its rollback() undoes its own writes alone, and
// in_transaction() answers as it would without the scope; the held
// transaction commits once, at finish().
//
// Nothing waits on the held transaction across a wait for something else:
// commit_held_transaction() commits it (the scope stays open) and the layer
// calls it before anything acts outside the machine (sync_deferred_commits())
// and before a model call; execute_script() and closing the connection
// commit it too. A process killed inside the scope loses what the scope
// wrote since its last commit, as one unit: a rerun finds none of it.
//
// On the connection's thread only, one per thread: a scope opened while one
// is open, or on a connection inside a transaction, is a bystander. The held
// transaction takes the write lock at its first unit (BEGIN IMMEDIATE), so
// a scope is for bounded passes, never a wait. Leaving without finish()
// finishes; a failure then is logged.
#pragma once

struct sqlite3;

namespace kavio::store {

class Db;

class OneTransaction {
 public:
  explicit OneTransaction(Db& con);
  OneTransaction(const OneTransaction&) = delete;
  OneTransaction& operator=(const OneTransaction&) = delete;
  ~OneTransaction();

  // Commits what the units committed; a unit still open is rolled back, as
  // the connection's close would have. Later calls do nothing.
  void finish();

 private:
  sqlite3* handle_ = nullptr;   // null for a bystander
};

// Commits this thread's held transaction when a OneTransaction is open and
// none of its units is (a unit its caller holds open stays the caller's);
// the scope stays open. A failed commit throws SqliteError.
void commit_held_transaction();

}  // namespace kavio::store
