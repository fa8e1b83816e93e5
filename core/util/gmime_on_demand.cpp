// GMime opened on first use: only the mail readers parse MIME. The GLib and
// GObject calls on GMime's objects are resolved through the same handle
// (dlsym searches what the library depends on), so neither is loaded at
// start either. Each function the core calls is defined here under its own
// name and forwards to the library's definition (util/on_demand.hpp); add a
// forwarder for every one newly called.
#include <gmime/gmime.h>

#include "util/on_demand.hpp"

#ifndef KAVIO_GMIME_SONAME
#error "KAVIO_GMIME_SONAME names the GMime to open"
#endif

namespace {
// Provides the gmime() accessor that GM passes on below. It sits in an unnamed namespace, so the
// name stays private while the forwarders are visible to the linker.
KAVIO_ON_DEMAND_LIBRARY(gmime, KAVIO_GMIME_SONAME, "GMime")
}  // namespace

// Gives the library's own function of that name, to be called with the same arguments. A forwarder
// has to go through it: the plain name inside its body would mean the forwarder itself and recurse
// without end.
#define GM(name) KAVIO_ON_DEMAND(gmime(), name)

extern "C" {

// C linkage keeps the names unmangled, so calls compiled against the GMime and GLib headers bind
// to these definitions. Parameters and return types must match the header declarations exactly.
void g_object_unref(gpointer object) { GM(g_object_unref)(object); }
// Releases strings that GLib allocated, such as the results of the two header decoding functions
// below; free() or delete is not a substitute.
void g_free(gpointer mem) { GM(g_free)(mem); }
// Often reached without being named in the caller: GLib's type test macros, and the GMIME_IS_
// macros built on them, expand to this call. The cast macros do the same with the next one.
gboolean g_type_check_instance_is_a(GTypeInstance* instance, GType type) {
  return GM(g_type_check_instance_is_a)(instance, type);
}
GTypeInstance* g_type_check_instance_cast(GTypeInstance* instance, GType type) {
  return GM(g_type_check_instance_cast)(instance, type);
}

// Must run before the other GMime calls, as it sets up the library's global state. Loading the
// library does not replace it.
void g_mime_init(void) { GM(g_mime_init)(); }
GMimeStream* g_mime_stream_mem_new(void) { return GM(g_mime_stream_mem_new)(); }
// The length is a byte count, so message data with embedded NUL bytes is taken whole.
GMimeStream* g_mime_stream_mem_new_with_buffer(const char* buffer, size_t len) {
  return GM(g_mime_stream_mem_new_with_buffer)(buffer, len);
}
// The array belongs to the stream, so its bytes must be used or copied before the stream is
// released.
GByteArray* g_mime_stream_mem_get_byte_array(GMimeStreamMem* mem) { return GM(g_mime_stream_mem_get_byte_array)(mem); }
GMimeParser* g_mime_parser_new_with_stream(GMimeStream* stream) { return GM(g_mime_parser_new_with_stream)(stream); }
// Returns NULL when no message can be built; otherwise the caller owns a reference and drops it
// with g_object_unref.
GMimeMessage* g_mime_parser_construct_message(GMimeParser* parser, GMimeParserOptions* options) {
  return GM(g_mime_parser_construct_message)(parser, options);
}
GMimeObject* g_mime_message_get_mime_part(GMimeMessage* message) { return GM(g_mime_message_get_mime_part)(message); }
GMimeContentType* g_mime_object_get_content_type(GMimeObject* object) {
  return GM(g_mime_object_get_content_type)(object);
}
const char* g_mime_object_get_disposition(GMimeObject* object) { return GM(g_mime_object_get_disposition)(object); }
const char* g_mime_object_get_content_disposition_parameter(GMimeObject* object, const char* name) {
  return GM(g_mime_object_get_content_disposition_parameter)(object, name);
}
const char* g_mime_object_get_content_type_parameter(GMimeObject* object, const char* name) {
  return GM(g_mime_object_get_content_type_parameter)(object, name);
}
gboolean g_mime_content_type_is_type(GMimeContentType* ct, const char* type, const char* subtype) {
  return GM(g_mime_content_type_is_type)(ct, type, subtype);
}
const char* g_mime_content_type_get_parameter(GMimeContentType* ct, const char* name) {
  return GM(g_mime_content_type_get_parameter)(ct, name);
}
const char* g_mime_content_type_get_media_type(GMimeContentType* ct) { return GM(g_mime_content_type_get_media_type)(ct); }
const char* g_mime_content_type_get_media_subtype(GMimeContentType* ct) {
  return GM(g_mime_content_type_get_media_subtype)(ct);
}
// The three type getters stand behind macros such as GMIME_TYPE_PART, so a type test needs both a
// getter and the check function above.
GType g_mime_multipart_get_type(void) { return GM(g_mime_multipart_get_type)(); }
GType g_mime_message_part_get_type(void) { return GM(g_mime_message_part_get_type)(); }
GType g_mime_part_get_type(void) { return GM(g_mime_part_get_type)(); }
int g_mime_multipart_get_count(GMimeMultipart* multipart) { return GM(g_mime_multipart_get_count)(multipart); }
// The part is borrowed from the multipart and must not be unreferenced by the caller. Valid
// indexes run from 0 to the count minus one.
GMimeObject* g_mime_multipart_get_part(GMimeMultipart* multipart, int index) {
  return GM(g_mime_multipart_get_part)(multipart, index);
}
GMimeDataWrapper* g_mime_part_get_content(GMimePart* part) { return GM(g_mime_part_get_content)(part); }
// Undoes the transfer encoding while writing, so the stream receives decoded bytes. A negative
// result means failure.
ssize_t g_mime_data_wrapper_write_to_stream(GMimeDataWrapper* wrapper, GMimeStream* stream) {
  return GM(g_mime_data_wrapper_write_to_stream)(wrapper, stream);
}
char* g_mime_utils_header_decode_text(GMimeParserOptions* options, const char* text) {
  return GM(g_mime_utils_header_decode_text)(options, text);
}
char* g_mime_utils_header_decode_phrase(GMimeParserOptions* options, const char* phrase) {
  return GM(g_mime_utils_header_decode_phrase)(options, phrase);
}
// May return NULL when no address is found, so the result needs a check before its length is asked
// for.
InternetAddressList* internet_address_list_parse(GMimeParserOptions* options, const char* str) {
  return GM(internet_address_list_parse)(options, str);
}
int internet_address_list_length(InternetAddressList* list) { return GM(internet_address_list_length)(list); }
InternetAddress* internet_address_list_get_address(InternetAddressList* list, int index) {
  return GM(internet_address_list_get_address)(list, index);
}
const char* internet_address_get_name(InternetAddress* ia) { return GM(internet_address_get_name)(ia); }
GType internet_address_mailbox_get_type(void) { return GM(internet_address_mailbox_get_type)(); }
// Only for mailbox addresses. An address list may also hold groups, which have no address of their
// own, so the type is tested before the cast.
const char* internet_address_mailbox_get_addr(InternetAddressMailbox* mailbox) {
  return GM(internet_address_mailbox_get_addr)(mailbox);
}
// Failure is reported as (iconv_t)-1, not as NULL. A descriptor opened here is closed with
// g_mime_iconv_close.
iconv_t g_mime_iconv_open(const char* to, const char* from) { return GM(g_mime_iconv_open)(to, from); }
int g_mime_iconv_close(iconv_t cd) { return GM(g_mime_iconv_close)(cd); }

}  // extern "C"
