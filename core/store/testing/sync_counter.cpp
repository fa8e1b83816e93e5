/*
 * Puts a pass-through layer in front of SQLite's default VFS and counts the syncs that go through
 * it, the write-ahead log apart from other files. While a SyncCounter lives, the layer is the
 * default VFS, so connections opened then by default get LayerFile handles, whose methods forward
 * to the base file stored behind them. Only l_sync adds behaviour: it counts, and can make log
 * syncs fail. Connections opened before the counter keep the VFS they had and are not counted.
 */
#include "store/testing/sync_counter.hpp"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

namespace kavio::store::testing {

namespace {

SyncCounter* g_counter = nullptr;
sqlite3_vfs* g_base = nullptr;
// Static, because an open connection keeps a pointer to its VFS and may outlive the counter that
// registered it.
sqlite3_vfs g_layer;

// The layer's file: its own methods first, the base VFS's file after it.
struct LayerFile {
  sqlite3_file head;
  bool log;
  // The base file begins right after this struct in the one block SQLite allocates, which is why
  // szOsFile has to cover both.
  sqlite3_file* base() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
LayerFile* lf(sqlite3_file* f) { return reinterpret_cast<LayerFile*>(f); }
sqlite3_file* b(sqlite3_file* f) { return lf(f)->base(); }

int l_close(sqlite3_file* f) { return b(f)->pMethods ? b(f)->pMethods->xClose(b(f)) : SQLITE_OK; }
int l_read(sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return b(f)->pMethods->xRead(b(f), p, n, o); }
int l_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) { return b(f)->pMethods->xWrite(b(f), p, n, o); }
int l_truncate(sqlite3_file* f, sqlite3_int64 n) { return b(f)->pMethods->xTruncate(b(f), n); }
int l_sync(sqlite3_file* f, int flags) {
  // Null once the counter is gone; a file still open then syncs as usual, uncounted.
  if (g_counter) {
    (lf(f)->log ? g_counter->log_ : g_counter->main_).fetch_add(1);
    // The failed sync has already been counted, and the base file is not synced at all.
    if (lf(f)->log && g_counter->fail_log_) return SQLITE_IOERR_FSYNC;
  }
  return b(f)->pMethods->xSync(b(f), flags);
}
int l_size(sqlite3_file* f, sqlite3_int64* n) { return b(f)->pMethods->xFileSize(b(f), n); }
int l_lock(sqlite3_file* f, int l) { return b(f)->pMethods->xLock(b(f), l); }
int l_unlock(sqlite3_file* f, int l) { return b(f)->pMethods->xUnlock(b(f), l); }
int l_check(sqlite3_file* f, int* out) { return b(f)->pMethods->xCheckReservedLock(b(f), out); }
// SQLite answers the file-pointer controls itself, with the layer's file:
// a sync through such a pointer counts as well.
int l_control(sqlite3_file* f, int op, void* arg) { return b(f)->pMethods->xFileControl(b(f), op, arg); }
int l_sector(sqlite3_file* f) { return b(f)->pMethods->xSectorSize(b(f)); }
int l_chars(sqlite3_file* f) { return b(f)->pMethods->xDeviceCharacteristics(b(f)); }
int l_shm_map(sqlite3_file* f, int i, int sz, int ext, void volatile** p) {
  return b(f)->pMethods->xShmMap(b(f), i, sz, ext, p);
}
int l_shm_lock(sqlite3_file* f, int off, int n, int flags) { return b(f)->pMethods->xShmLock(b(f), off, n, flags); }
void l_shm_barrier(sqlite3_file* f) { b(f)->pMethods->xShmBarrier(b(f)); }
int l_shm_unmap(sqlite3_file* f, int del) { return b(f)->pMethods->xShmUnmap(b(f), del); }
int l_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return b(f)->pMethods->xFetch(b(f), o, n, p); }
int l_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return b(f)->pMethods->xUnfetch(b(f), o, p); }

// Version 3 tells SQLite that the shared-memory methods, which WAL uses, and the fetch pair are
// present. The entries are positional and must keep the order of sqlite3_io_methods.
const sqlite3_io_methods LAYER_METHODS = {3,        l_close,   l_read,        l_write,     l_truncate, l_sync,
                                          l_size,   l_lock,    l_unlock,      l_check,     l_control,  l_sector,
                                          l_chars,  l_shm_map, l_shm_lock,    l_shm_barrier, l_shm_unmap, l_fetch,
                                          l_unfetch};

int l_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  LayerFile* file = lf(f);
  file->head.pMethods = nullptr;
  // Every file opened without the WAL flag counts as main, rollback journals and temporary files
  // included.
  file->log = (flags & SQLITE_OPEN_WAL) != 0;
  std::memset(file->base(), 0, static_cast<std::size_t>(g_base->szOsFile));
  const int rc = g_base->xOpen(g_base, name, file->base(), flags, out_flags);
  // SQLite calls xClose whenever pMethods is set, even after a failed open. Following the base
  // file's own pMethods, zeroed above, closes the base exactly when it asks for that.
  if (file->base()->pMethods) file->head.pMethods = &LAYER_METHODS;
  return rc;
}
int l_delete(sqlite3_vfs*, const char* n, int d) { return g_base->xDelete(g_base, n, d); }
int l_access(sqlite3_vfs*, const char* n, int f, int* o) { return g_base->xAccess(g_base, n, f, o); }
int l_full(sqlite3_vfs*, const char* n, int sz, char* o) { return g_base->xFullPathname(g_base, n, sz, o); }
void* l_dlopen(sqlite3_vfs*, const char* n) { return g_base->xDlOpen(g_base, n); }
void l_dlerror(sqlite3_vfs*, int n, char* o) { g_base->xDlError(g_base, n, o); }
void (*l_dlsym(sqlite3_vfs*, void* h, const char* s))(void) { return g_base->xDlSym(g_base, h, s); }
void l_dlclose(sqlite3_vfs*, void* h) { g_base->xDlClose(g_base, h); }
int l_random(sqlite3_vfs*, int n, char* o) { return g_base->xRandomness(g_base, n, o); }
int l_sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int l_time(sqlite3_vfs*, double* t) { return g_base->xCurrentTime(g_base, t); }
int l_error(sqlite3_vfs*, int n, char* o) { return g_base->xGetLastError(g_base, n, o); }
int l_time64(sqlite3_vfs*, sqlite3_int64* t) { return g_base->xCurrentTimeInt64(g_base, t); }

}  // namespace

SyncCounter::SyncCounter() {
  // Thrown before anything changes, so the counter already in place goes on working.
  if (g_counter) throw std::logic_error("one SyncCounter at a time");
  // Done once per process: later counters register the same layer over the same base.
  if (!g_base) {
    g_base = sqlite3_vfs_find(nullptr);
    std::memset(&g_layer, 0, sizeof g_layer);
    g_layer.iVersion = 2;
    // With 8-byte pointers LayerFile takes 16 bytes, one pointer and a padded bool, so a base size
    // of 100 would make 116.
    g_layer.szOsFile = static_cast<int>(sizeof(LayerFile)) + g_base->szOsFile;
    g_layer.mxPathname = g_base->mxPathname;
    g_layer.zName = "kavio-sync-counter";
    g_layer.xOpen = l_open;
    g_layer.xDelete = l_delete;
    g_layer.xAccess = l_access;
    g_layer.xFullPathname = l_full;
    g_layer.xDlOpen = l_dlopen;
    g_layer.xDlError = l_dlerror;
    g_layer.xDlSym = l_dlsym;
    g_layer.xDlClose = l_dlclose;
    g_layer.xRandomness = l_random;
    g_layer.xSleep = l_sleep;
    g_layer.xCurrentTime = l_time;
    g_layer.xGetLastError = l_error;
    g_layer.xCurrentTimeInt64 = l_time64;
  }
  g_counter = this;
  sqlite3_vfs_register(&g_layer, 1);
}

SyncCounter::~SyncCounter() {
  // The base becomes the default again before the layer is withdrawn, so SQLite is not left to
  // choose a default itself.
  sqlite3_vfs_register(g_base, 1);
  sqlite3_vfs_unregister(&g_layer);
  g_counter = nullptr;
}

}  // namespace kavio::store::testing
