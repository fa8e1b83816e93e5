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

class ReadSnapshot {
 public:
  explicit ReadSnapshot(Db& con) : con_(con), mine_(!con.in_transaction()) {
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
    if (!mine_) return;
    mine_ = false;
    if (con_.in_transaction()) con_.commit();
  }

 private:
  Db& con_;
  bool mine_;
};

}  // namespace kavio::store
