// libarchive opened on first use: only the voice pack unpacks. Add a
// forwarder for every function newly called (util/on_demand.hpp).
#include <archive.h>
#include <archive_entry.h>

#include "util/on_demand.hpp"

#ifndef KAVIO_ARCHIVE_SONAME
#error "KAVIO_ARCHIVE_SONAME names the libarchive to open"
#endif

namespace {
// One handle serves every forwarder below. The name it opens comes from the build, which is why a
// missing definition stops compilation above.
KAVIO_ON_DEMAND_LIBRARY(archive_library, KAVIO_ARCHIVE_SONAME, "libarchive")
}  // namespace

// The bare name given here must match the forwarder it sits in, or a call would be passed on to a
// different libarchive function.
#define ARCHIVE_FN(name) KAVIO_ON_DEMAND(archive_library(), name)

extern "C" {

// Callers link to these definitions because the names and signatures are those of archive.h and C
// linkage leaves the names unmangled. Arguments and results pass through unchanged, so
// libarchive's ownership rules hold: a reader made here is released with archive_read_free.
struct archive* archive_read_new(void) { return ARCHIVE_FN(archive_read_new)(); }
int archive_read_support_filter_gzip(struct archive* a) { return ARCHIVE_FN(archive_read_support_filter_gzip)(a); }
int archive_read_support_format_tar(struct archive* a) { return ARCHIVE_FN(archive_read_support_format_tar)(a); }
int archive_read_open_filename(struct archive* a, const char* name, size_t block) {
  return ARCHIVE_FN(archive_read_open_filename)(a, name, block);
}
int archive_read_next_header(struct archive* a, struct archive_entry** e) {
  return ARCHIVE_FN(archive_read_next_header)(a, e);
}
// The result is signed: a byte count, 0 at the end of the entry, negative on error.
la_ssize_t archive_read_data(struct archive* a, void* buf, size_t len) { return ARCHIVE_FN(archive_read_data)(a, buf, len); }
int archive_read_free(struct archive* a) { return ARCHIVE_FN(archive_read_free)(a); }
const char* archive_entry_pathname(struct archive_entry* e) { return ARCHIVE_FN(archive_entry_pathname)(e); }
__LA_MODE_T archive_entry_filetype(struct archive_entry* e) { return ARCHIVE_FN(archive_entry_filetype)(e); }
__LA_MODE_T archive_entry_perm(struct archive_entry* e) { return ARCHIVE_FN(archive_entry_perm)(e); }
la_int64_t archive_entry_size(struct archive_entry* e) { return ARCHIVE_FN(archive_entry_size)(e); }
// Tells a recorded size of 0 from a size the archive never gave.
int archive_entry_size_is_set(struct archive_entry* e) { return ARCHIVE_FN(archive_entry_size_is_set)(e); }
int archive_entry_sparse_count(struct archive_entry* e) { return ARCHIVE_FN(archive_entry_sparse_count)(e); }
const char* archive_entry_hardlink(struct archive_entry* e) { return ARCHIVE_FN(archive_entry_hardlink)(e); }
const char* archive_entry_symlink(struct archive_entry* e) { return ARCHIVE_FN(archive_entry_symlink)(e); }

}  // extern "C"
