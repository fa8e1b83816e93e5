// SQLite opened on first use by kavio-core: help and the native servers that
// only read their spool folders never open a database, and mapping the
// library and binding its symbols cost each such start a third of a bare
// process. Compiled into the program itself, like the libcrypto forwarders:
// these definitions win over the library's and the link drops it. It is still
// the one shared SQLite of the process (its locks are per process and copy).
// Every SQLite function the program calls needs a forwarder here, or the
// library is loaded at start again (Entry.StartLoadsOnlyAllowedLibraries
// notices). Arguments pass through in order; each prototype must match the
// library's header or this file fails to compile.
#include <sqlite3.h>

#include <cstdarg>

#include "util/on_demand.hpp"

#ifndef KAVIO_SQLITE_SONAME
#error "KAVIO_SQLITE_SONAME names the SQLite library to open"
#endif

namespace {
KAVIO_ON_DEMAND_LIBRARY(sqlite_on_demand_lib, KAVIO_SQLITE_SONAME, "libsqlite3")
}  // namespace

#define SQL_FN(name) KAVIO_ON_DEMAND(sqlite_on_demand_lib(), name)

extern "C" {

// A variadic call cannot be passed on as it came: the options taking one int
// are, and the page cache's (a buffer, a size and a count), and any other is
// refused as a misuse rather than sent with a guessed argument list.
int sqlite3_config(int op, ...) {
  switch (op) {
    case SQLITE_CONFIG_MEMSTATUS:
    case SQLITE_CONFIG_URI:
    case SQLITE_CONFIG_COVERING_INDEX_SCAN:
    case SQLITE_CONFIG_STMTJRNL_SPILL:
    case SQLITE_CONFIG_SMALL_MALLOC: {
      va_list args;
      va_start(args, op);
      const int value = va_arg(args, int);
      va_end(args);
      return SQL_FN(sqlite3_config)(op, value);
    }
    case SQLITE_CONFIG_PAGECACHE: {
      va_list args;
      va_start(args, op);
      void* const memory = va_arg(args, void*);
      const int size = va_arg(args, int);
      const int count = va_arg(args, int);
      va_end(args);
      return SQL_FN(sqlite3_config)(op, memory, size, count);
    }
    default:
      return SQLITE_MISUSE;
  }
}

int sqlite3_backup_finish(sqlite3_backup *a0) { return SQL_FN(sqlite3_backup_finish)(a0); }
sqlite3_backup *sqlite3_backup_init(sqlite3 *a0, const char *a1, sqlite3 *a2, const char *a3) {
  return SQL_FN(sqlite3_backup_init)(a0, a1, a2, a3);
}
int sqlite3_backup_step(sqlite3_backup *a0, int a1) { return SQL_FN(sqlite3_backup_step)(a0, a1); }
int sqlite3_bind_blob64(sqlite3_stmt* a0, int a1, const void* a2, sqlite3_uint64 a3, void(*a4)(void*)) {
  return SQL_FN(sqlite3_bind_blob64)(a0, a1, a2, a3, a4);
}
int sqlite3_bind_double(sqlite3_stmt* a0, int a1, double a2) { return SQL_FN(sqlite3_bind_double)(a0, a1, a2); }
int sqlite3_bind_int64(sqlite3_stmt* a0, int a1, sqlite3_int64 a2) { return SQL_FN(sqlite3_bind_int64)(a0, a1, a2); }
int sqlite3_bind_null(sqlite3_stmt* a0, int a1) { return SQL_FN(sqlite3_bind_null)(a0, a1); }
int sqlite3_bind_parameter_index(sqlite3_stmt* a0, const char *a1) {
  return SQL_FN(sqlite3_bind_parameter_index)(a0, a1);
}
int sqlite3_bind_text(sqlite3_stmt* a0, int a1, const char* a2, int a3, void(*a4)(void*)) {
  return SQL_FN(sqlite3_bind_text)(a0, a1, a2, a3, a4);
}
int sqlite3_bind_text64(sqlite3_stmt* a0, int a1, const char* a2, sqlite3_uint64 a3, void(*a4)(void*),
    unsigned char a5) {
  return SQL_FN(sqlite3_bind_text64)(a0, a1, a2, a3, a4, a5);
}
int sqlite3_busy_timeout(sqlite3* a0, int a1) { return SQL_FN(sqlite3_busy_timeout)(a0, a1); }
sqlite3_int64 sqlite3_changes64(sqlite3* a0) { return SQL_FN(sqlite3_changes64)(a0); }
int sqlite3_clear_bindings(sqlite3_stmt* a0) { return SQL_FN(sqlite3_clear_bindings)(a0); }
int sqlite3_close(sqlite3* a0) { return SQL_FN(sqlite3_close)(a0); }
int sqlite3_close_v2(sqlite3* a0) { return SQL_FN(sqlite3_close_v2)(a0); }
const void *sqlite3_column_blob(sqlite3_stmt* a0, int a1) { return SQL_FN(sqlite3_column_blob)(a0, a1); }
int sqlite3_column_bytes(sqlite3_stmt* a0, int a1) { return SQL_FN(sqlite3_column_bytes)(a0, a1); }
int sqlite3_column_count(sqlite3_stmt *a0) { return SQL_FN(sqlite3_column_count)(a0); }
double sqlite3_column_double(sqlite3_stmt* a0, int a1) { return SQL_FN(sqlite3_column_double)(a0, a1); }
int sqlite3_column_int(sqlite3_stmt* a0, int a1) { return SQL_FN(sqlite3_column_int)(a0, a1); }
sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* a0, int a1) { return SQL_FN(sqlite3_column_int64)(a0, a1); }
const char *sqlite3_column_name(sqlite3_stmt* a0, int a1) { return SQL_FN(sqlite3_column_name)(a0, a1); }
const unsigned char *sqlite3_column_text(sqlite3_stmt* a0, int a1) { return SQL_FN(sqlite3_column_text)(a0, a1); }
int sqlite3_column_type(sqlite3_stmt* a0, int a1) { return SQL_FN(sqlite3_column_type)(a0, a1); }
sqlite3_value *sqlite3_column_value(sqlite3_stmt* a0, int a1) { return SQL_FN(sqlite3_column_value)(a0, a1); }
int sqlite3_complete(const char *a0) { return SQL_FN(sqlite3_complete)(a0); }
// The same for the connection options: those taking (int, int*) are passed on.
int sqlite3_db_config(sqlite3* db, int op, ...) {
  switch (op) {
    case SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE:
    case SQLITE_DBCONFIG_ENABLE_FKEY:
    case SQLITE_DBCONFIG_ENABLE_TRIGGER:
    case SQLITE_DBCONFIG_DEFENSIVE: {
      va_list args;
      va_start(args, op);
      const int value = va_arg(args, int);
      int* out = va_arg(args, int*);
      va_end(args);
      return SQL_FN(sqlite3_db_config)(db, op, value, out);
    }
    default:
      return SQLITE_MISUSE;
  }
}
sqlite3_filename sqlite3_db_filename(sqlite3 *a0, const char *a1) { return SQL_FN(sqlite3_db_filename)(a0, a1); }
sqlite3 *sqlite3_db_handle(sqlite3_stmt* a0) { return SQL_FN(sqlite3_db_handle)(a0); }
int sqlite3_db_readonly(sqlite3 *a0, const char *a1) { return SQL_FN(sqlite3_db_readonly)(a0, a1); }
const char *sqlite3_errmsg(sqlite3* a0) { return SQL_FN(sqlite3_errmsg)(a0); }
const char *sqlite3_errstr(int a0) { return SQL_FN(sqlite3_errstr)(a0); }
int sqlite3_exec(sqlite3* a0, const char *a1, int (*a2)(void*,int,char**,char**), void * a3, char **a4) {
  return SQL_FN(sqlite3_exec)(a0, a1, a2, a3, a4);
}
int sqlite3_extended_errcode(sqlite3 *a0) { return SQL_FN(sqlite3_extended_errcode)(a0); }
int sqlite3_file_control(sqlite3* a0, const char *a1, int a2, void* a3) {
  return SQL_FN(sqlite3_file_control)(a0, a1, a2, a3);
}
int sqlite3_finalize(sqlite3_stmt *a0) { return SQL_FN(sqlite3_finalize)(a0); }
void sqlite3_free(void* a0) { SQL_FN(sqlite3_free)(a0); }
int sqlite3_get_autocommit(sqlite3* a0) { return SQL_FN(sqlite3_get_autocommit)(a0); }
sqlite3_int64 sqlite3_last_insert_rowid(sqlite3* a0) { return SQL_FN(sqlite3_last_insert_rowid)(a0); }
sqlite3_stmt* sqlite3_next_stmt(sqlite3* a0, sqlite3_stmt* a1) { return SQL_FN(sqlite3_next_stmt)(a0, a1); }
int sqlite3_open_v2(const char *a0, sqlite3 **a1, int a2, const char *a3) {
  return SQL_FN(sqlite3_open_v2)(a0, a1, a2, a3);
}
int sqlite3_prepare_v2(sqlite3 *a0, const char *a1, int a2, sqlite3_stmt **a3, const char **a4) {
  return SQL_FN(sqlite3_prepare_v2)(a0, a1, a2, a3, a4);
}
int sqlite3_prepare_v3(sqlite3 *a0, const char *a1, int a2, unsigned int a3, sqlite3_stmt **a4, const char **a5) {
  return SQL_FN(sqlite3_prepare_v3)(a0, a1, a2, a3, a4, a5);
}
int sqlite3_reset(sqlite3_stmt *a0) { return SQL_FN(sqlite3_reset)(a0); }
void *sqlite3_rollback_hook(sqlite3* a0, void(*a1)(void *), void* a2) {
  return SQL_FN(sqlite3_rollback_hook)(a0, a1, a2);
}
const char *sqlite3_sql(sqlite3_stmt *a0) { return SQL_FN(sqlite3_sql)(a0); }
int sqlite3_step(sqlite3_stmt* a0) { return SQL_FN(sqlite3_step)(a0); }
int sqlite3_stmt_busy(sqlite3_stmt* a0) { return SQL_FN(sqlite3_stmt_busy)(a0); }
int sqlite3_stmt_readonly(sqlite3_stmt *a0) { return SQL_FN(sqlite3_stmt_readonly)(a0); }
int sqlite3_table_column_metadata(sqlite3 *a0, const char *a1, const char *a2, const char *a3, char const **a4,
    char const **a5, int *a6, int *a7, int *a8) {
  return SQL_FN(sqlite3_table_column_metadata)(a0, a1, a2, a3, a4, a5, a6, a7, a8);
}
int sqlite3_trace_v2(sqlite3* a0, unsigned a1, int(*a2)(unsigned,void*,void*,void*), void *a3) {
  return SQL_FN(sqlite3_trace_v2)(a0, a1, a2, a3);
}
int sqlite3_txn_state(sqlite3* a0, const char* a1) { return SQL_FN(sqlite3_txn_state)(a0, a1); }
const void *sqlite3_value_blob(sqlite3_value* a0) { return SQL_FN(sqlite3_value_blob)(a0); }
int sqlite3_value_bytes(sqlite3_value* a0) { return SQL_FN(sqlite3_value_bytes)(a0); }
double sqlite3_value_double(sqlite3_value* a0) { return SQL_FN(sqlite3_value_double)(a0); }
sqlite3_int64 sqlite3_value_int64(sqlite3_value* a0) { return SQL_FN(sqlite3_value_int64)(a0); }
const unsigned char *sqlite3_value_text(sqlite3_value* a0) { return SQL_FN(sqlite3_value_text)(a0); }
int sqlite3_value_type(sqlite3_value* a0) { return SQL_FN(sqlite3_value_type)(a0); }
sqlite3_vfs *sqlite3_vfs_find(const char *a0) { return SQL_FN(sqlite3_vfs_find)(a0); }
int sqlite3_vfs_register(sqlite3_vfs* a0, int a1) { return SQL_FN(sqlite3_vfs_register)(a0, a1); }
int sqlite3_vfs_unregister(sqlite3_vfs* a0) { return SQL_FN(sqlite3_vfs_unregister)(a0); }
int sqlite3_wal_checkpoint_v2(sqlite3 *a0, const char *a1, int a2, int *a3, int *a4) {
  return SQL_FN(sqlite3_wal_checkpoint_v2)(a0, a1, a2, a3, a4);
}
void *sqlite3_wal_hook(sqlite3* a0, int(*a1)(void *,sqlite3*,const char*,int), void* a2) {
  return SQL_FN(sqlite3_wal_hook)(a0, a1, a2);
}

}  // extern "C"
