// Between the store's statements and its long-writer diagnostic, both of
// this room and both on the connection's own thread: the BEGIN the layer
// opens for a write runs from the same caller as that write, so the two
// places the diagnostic names are one, and one capture serves both.
#pragma once

struct sqlite3_stmt;

namespace kavio::store::implicit_begin {

// The statement whose first step is opening the layer's BEGIN right now, or null.
sqlite3_stmt* opening();
// Whether a ReadScope is opening its BEGIN right now: a transaction that
// ends before any write, so no place of it is ever named.
bool opening_read_scope();
// The statement the trace hook is being told of right now, or null.
sqlite3_stmt* traced();
// The first step of `stmt`, which opened the BEGIN, has returned: a place the
// diagnostic still owes for that BEGIN (its write never reached it) is taken
// here, from the same caller.
void stepped(sqlite3_stmt* stmt);

}  // namespace kavio::store::implicit_begin
