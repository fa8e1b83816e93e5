// One read transaction over statements that write nothing: they see one
// snapshot and take the database's read locks once, not once per statement
// as each would outside a transaction.
//
// Opened only in autocommit; a transaction the caller already holds is left
// to its owner. end() closes it early; otherwise leaving the scope does, and
// either way as autocommit would have: committed (rolled back only when the
// commit fails). A write inside it (a caller that should not) is therefore
// kept, never dropped.
#pragma once

#include "store/db.hpp"

namespace kavio::store {

class ReadScope;
// Whether a ReadScope is open on the connection.
bool in_read_scope(const Db& con);

class ReadSnapshot {
 public:
  // Inside a ReadScope it reads in the scope's transaction; should a write
  // end that scope meanwhile, its transaction is committed here, as this
  // snapshot's own would have been.
  explicit ReadSnapshot(Db& con)
      : con_(con), joined_(in_read_scope(con)), mine_(!joined_ && !con.in_transaction()) {
    if (mine_) con_.begin();
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot() {
    try {
      end();
    } catch (...) {
      try {
        con_.rollback();
      } catch (...) {
      }
    }
  }
  void end() {
    if (joined_) {
      joined_ = false;
      if (!in_read_scope(con_) && con_.in_transaction()) con_.commit();
    }
    if (!mine_) return;
    mine_ = false;
    if (con_.in_transaction()) con_.commit();
  }

 private:
  Db& con_;
  bool joined_;
  bool mine_;
};

// A read transaction that steps aside for any write, over code not known to
// write nothing: just before a statement that writes, changes a setting or
// controls a transaction, and before the layer's own begin, commit or
// rollback, it ends as autocommit would (committed), and that statement runs
// exactly as it would have without the scope. Until then its reads see one
// snapshot and take the read locks once. While it is open in_transaction()
// answers false, as it would without it.
//
// Opened only in autocommit and only one at a time per thread; otherwise it
// opens nothing. end() closes it early; leaving the scope does otherwise.
class ReadScope {
 public:
  explicit ReadScope(Db& con);
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
  ~ReadScope() { end(); }
  void end() noexcept;

 private:
  Db& con_;
  bool mine_;
};

}  // namespace kavio::store
