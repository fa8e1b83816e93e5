// libetpan opened on first use: only the mail reader and the login check
// speak IMAP, and every other command is spared the library (and the GnuTLS
// it links). Each function the core calls is defined here under its own name
// and forwards to the library's definition (util/on_demand.hpp); add a
// forwarder for every one newly called.
#include <libetpan/mailimap.h>
#include <libetpan/mailimap_oauth2.h>
#include <libetpan/mailstream.h>
#include <libetpan/mailstream_low.h>

#include "util/on_demand.hpp"

#ifndef KAVIO_ETPAN_SONAME
#error "KAVIO_ETPAN_SONAME names the libetpan to open"
#endif

namespace {
// The build supplies the library name, and it has to fit the headers compiled against: callers and
// library share the structs by pointer, so their layouts must agree.
KAVIO_ON_DEMAND_LIBRARY(etpan, KAVIO_ETPAN_SONAME, "libetpan")
}  // namespace

// Used as ETPAN(f)(args): the first parentheses pick the library's function, the second call it.
// The forwarders add no checks and pass result codes and pointers through unchanged, so libetpan's
// own ownership rules hold for callers.
#define ETPAN(name) KAVIO_ON_DEMAND(etpan(), name)

extern "C" {

mailimap* mailimap_new(size_t rate, progress_function* fn) { return ETPAN(mailimap_new)(rate, fn); }
void mailimap_free(mailimap* session) { ETPAN(mailimap_free)(session); }
// Success is not just zero: libetpan answers MAILIMAP_NO_ERROR_AUTHENTICATED or
// MAILIMAP_NO_ERROR_NON_AUTHENTICATED depending on the server's greeting, so callers must accept
// both.
int mailimap_connect(mailimap* session, mailstream* s) { return ETPAN(mailimap_connect)(session, s); }
int mailimap_login(mailimap* session, const char* user, const char* pw) { return ETPAN(mailimap_login)(session, user, pw); }
// Takes the bare access token; libetpan builds and encodes the SASL string itself.
int mailimap_oauth2_authenticate(mailimap* session, const char* user, const char* token) {
  return ETPAN(mailimap_oauth2_authenticate)(session, user, token);
}
// EXAMINE opens the mailbox read-only, so reading through this session leaves message flags as
// they were.
int mailimap_examine(mailimap* session, const char* mb) { return ETPAN(mailimap_examine)(session, mb); }
// The caller keeps key and frees it. The list stored in result belongs to the caller too and goes
// to mailimap_search_result_free.
int mailimap_uid_search(mailimap* session, const char* charset, struct mailimap_search_key* key, clist** result) {
  return ETPAN(mailimap_uid_search)(session, charset, key, result);
}
int mailimap_uid_fetch(mailimap* session, struct mailimap_set* set, struct mailimap_fetch_type* type, clist** result) {
  return ETPAN(mailimap_uid_fetch)(session, set, type, result);
}
int mailimap_list(mailimap* session, const char* mb, const char* list_mb, clist** result) {
  return ETPAN(mailimap_list)(session, mb, list_mb, result);
}
int mailimap_logout(mailimap* session) { return ETPAN(mailimap_logout)(session); }
// The three list releases are not interchangeable: all take a clist, but the elements differ by
// command, and each call frees its own kind.
void mailimap_fetch_list_free(clist* list) { ETPAN(mailimap_fetch_list_free)(list); }
void mailimap_search_result_free(clist* list) { ETPAN(mailimap_search_result_free)(list); }
void mailimap_list_result_free(clist* list) { ETPAN(mailimap_list_result_free)(list); }
// A last of 0 stands for "*", so (5, 0) asks for "5:*", everything from 5 up.
struct mailimap_set* mailimap_set_new_interval(uint32_t first, uint32_t last) {
  return ETPAN(mailimap_set_new_interval)(first, last);
}
struct mailimap_set* mailimap_set_new_single(uint32_t indx) { return ETPAN(mailimap_set_new_single)(indx); }
void mailimap_set_free(struct mailimap_set* set) { ETPAN(mailimap_set_free)(set); }
// The key takes over the set, and freeing the key frees it too; do not free both. The same holds
// for the date in the SINCE key below.
struct mailimap_search_key* mailimap_search_key_new_uid(struct mailimap_set* set) {
  return ETPAN(mailimap_search_key_new_uid)(set);
}
struct mailimap_search_key* mailimap_search_key_new_since(struct mailimap_date* date) {
  return ETPAN(mailimap_search_key_new_since)(date);
}
struct mailimap_search_key* mailimap_search_key_new_multiple_empty(void) {
  return ETPAN(mailimap_search_key_new_multiple_empty)();
}
// Keys added to one list must all match, as IMAP joins them with AND. Once added, a key belongs to
// the list; if adding fails, it is still the caller's.
int mailimap_search_key_multiple_add(struct mailimap_search_key* keys, struct mailimap_search_key* key) {
  return ETPAN(mailimap_search_key_multiple_add)(keys, key);
}
void mailimap_search_key_free(struct mailimap_search_key* key) { ETPAN(mailimap_search_key_free)(key); }
struct mailimap_date* mailimap_date_new(int day, int month, int year) { return ETPAN(mailimap_date_new)(day, month, year); }
void mailimap_date_free(struct mailimap_date* date) { ETPAN(mailimap_date_free)(date); }
struct mailimap_fetch_type* mailimap_fetch_type_new_fetch_att_list_empty(void) {
  return ETPAN(mailimap_fetch_type_new_fetch_att_list_empty)();
}
// A successful add hands att to type, which frees it along with itself.
int mailimap_fetch_type_new_fetch_att_list_add(struct mailimap_fetch_type* type, struct mailimap_fetch_att* att) {
  return ETPAN(mailimap_fetch_type_new_fetch_att_list_add)(type, att);
}
void mailimap_fetch_type_free(struct mailimap_fetch_type* type) { ETPAN(mailimap_fetch_type_free)(type); }
struct mailimap_fetch_att* mailimap_fetch_att_new_uid(void) { return ETPAN(mailimap_fetch_att_new_uid)(); }
struct mailimap_fetch_att* mailimap_fetch_att_new_xgmmsgid(void) { return ETPAN(mailimap_fetch_att_new_xgmmsgid)(); }
struct mailimap_fetch_att* mailimap_fetch_att_new_xgmthrid(void) { return ETPAN(mailimap_fetch_att_new_xgmthrid)(); }
// This id is 64 bits wide, unlike the 32-bit UIDs used in the sets.
struct mailimap_search_key* mailimap_search_key_new_xgmmsgid(uint64_t id) {
  return ETPAN(mailimap_search_key_new_xgmmsgid)(id);
}
// The PEEK form fetches without marking the message as seen.
struct mailimap_fetch_att* mailimap_fetch_att_new_body_peek_section(struct mailimap_section* section) {
  return ETPAN(mailimap_fetch_att_new_body_peek_section)(section);
}
// Fetches a slice of the section: offset 0 and size 1024 ask for its first 1024 bytes.
struct mailimap_fetch_att* mailimap_fetch_att_new_body_peek_section_partial(struct mailimap_section* section,
                                                                            uint32_t offset, uint32_t size) {
  return ETPAN(mailimap_fetch_att_new_body_peek_section_partial)(section, offset, size);
}
struct mailimap_fetch_att* mailimap_fetch_att_new_rfc822_size(void) { return ETPAN(mailimap_fetch_att_new_rfc822_size)(); }
void mailimap_fetch_att_free(struct mailimap_fetch_att* att) { ETPAN(mailimap_fetch_att_free)(att); }
// A null spec means the whole message, headers included.
struct mailimap_section* mailimap_section_new(struct mailimap_section_spec* spec) {
  return ETPAN(mailimap_section_new)(spec);
}
struct mailimap_section* mailimap_section_new_header(void) { return ETPAN(mailimap_section_new_header)(); }
mailstream* mailstream_new(mailstream_low* low, size_t size) { return ETPAN(mailstream_new)(low, size); }
// The stream keeps the pointer to driver, so that table must outlive it.
mailstream_low* mailstream_low_new(void* data, mailstream_low_driver* driver) {
  return ETPAN(mailstream_low_new)(data, driver);
}
// Also closes and frees the low-level stream given to mailstream_new, so neither may be used
// afterwards.
int mailstream_close(mailstream* s) { return ETPAN(mailstream_close)(s); }

}  // extern "C"
