// libcurl opened on first use instead of at program start. libcurl brings
// GnuTLS, Kerberos, LDAP, SSH and friends, whose loading and relocations every
// command would pay although only the model transports, the shell's probe and
// a few jobs talk HTTP. This file defines the part of the libcurl API the core
// uses; each definition resolves the library's own function once and forwards.
// Programs link this instead of libcurl, so nothing else pulls it in at start.
//
// When the library cannot be opened, handles cannot be made (curl_easy_init
// and curl_url answer null, curl_global_init CURLE_FAILED_INIT) and
// curl_easy_strerror names why, so every caller fails through its ordinary
// "could not start" path.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

#include "util/curl_on_demand.hpp"

#ifndef KAVIO_CURL_SONAME
#error "KAVIO_CURL_SONAME names the libcurl to open"
#endif

namespace {

#define KAVIO_CURL_FUNCTIONS(X)                                                            \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt)         \
  X(curl_easy_perform) X(curl_easy_getinfo) X(curl_easy_strerror) X(curl_easy_reset)      \
  X(curl_easy_escape) X(curl_free) X(curl_slist_append) X(curl_slist_free_all)             \
  X(curl_url) X(curl_url_cleanup) X(curl_url_set) X(curl_url_get)          \
  X(curl_url_strerror) X(curl_version) X(curl_getdate)                                   \
  X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_add_handle)                      \
  X(curl_multi_remove_handle) X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_info_read)

struct Api {
#define KAVIO_CURL_API(name) decltype(&::name) name = nullptr;
  KAVIO_CURL_FUNCTIONS(KAVIO_CURL_API)
#undef KAVIO_CURL_API
  bool loaded = false;
  std::string error;
};

Api& api() {
  static Api a;
  static std::once_flag once;
  std::call_once(once, [] {
    // Lazy: each function used is resolved by name below, so binding every
    // call site of libcurl and its two dozen libraries up front (a quarter
    // of the open's time) buys nothing; a program that only parses a URL
    // binds the few it calls.
    void* lib = ::dlopen(KAVIO_CURL_SONAME, RTLD_LAZY | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      a.error = std::string("libcurl could not be loaded: ") + (why ? why : KAVIO_CURL_SONAME);
      return;
    }
#define KAVIO_CURL_API(name)                                               \
  a.name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name));      \
  if (!a.name) {                                                           \
    a.error = "libcurl lacks " #name;                                     \
    return;                                                                \
  }
    KAVIO_CURL_FUNCTIONS(KAVIO_CURL_API)
#undef KAVIO_CURL_API
    // libcurl's global state is made once, here, before any handle: later
    // curl_global_init calls of the callers are then answered at no cost.
    if (a.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      a.error = "libcurl could not be initialised";
      return;
    }
    a.loaded = true;
  });
  return a;
}

const Api* ready() {
  Api& a = api();
  return a.loaded ? &a : nullptr;
}

// The type of an option's argument follows from its number's range.
enum class ArgKind { Long, Pointer, Function, Offset };

ArgKind setopt_kind(CURLoption option) {
  const long n = static_cast<long>(option);
  if (n < CURLOPTTYPE_OBJECTPOINT) return ArgKind::Long;
  if (n < CURLOPTTYPE_FUNCTIONPOINT) return ArgKind::Pointer;
  if (n < CURLOPTTYPE_OFF_T) return ArgKind::Function;
  if (n < CURLOPTTYPE_BLOB) return ArgKind::Offset;
  return ArgKind::Pointer;  // struct curl_blob*
}

}  // namespace

namespace kavio::util {

bool curl_available() { return ready() != nullptr; }

std::string curl_load_error() { return api().error; }

}  // namespace kavio::util

extern "C" {

CURLcode curl_global_init(long flags) {
  (void)flags;
  return ready() ? CURLE_OK : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  const Api* a = ready();
  return a ? a->curl_easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  if (handle) api().curl_easy_cleanup(handle);  // a handle exists only if the library does
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const Api* a = ready();
  if (!a || !handle) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  switch (setopt_kind(option)) {
    case ArgKind::Long:
      rc = a->curl_easy_setopt(handle, option, va_arg(ap, long));
      break;
    case ArgKind::Pointer:
      rc = a->curl_easy_setopt(handle, option, va_arg(ap, void*));
      break;
    case ArgKind::Function:
      rc = a->curl_easy_setopt(handle, option, va_arg(ap, void (*)()));
      break;
    case ArgKind::Offset:
      rc = a->curl_easy_setopt(handle, option, va_arg(ap, curl_off_t));
      break;
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* handle) {
  const Api* a = ready();
  return a && handle ? a->curl_easy_perform(handle) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const Api* a = ready();
  if (!a || !handle) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // Every kind of information is answered through a pointer.
  const CURLcode rc = a->curl_easy_getinfo(handle, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) {
  Api& a = api();
  if (!a.loaded) return a.error.c_str();
  return a.curl_easy_strerror(code);
}

void curl_easy_reset(CURL* handle) {
  if (handle) api().curl_easy_reset(handle);
}

char* curl_easy_escape(CURL* handle, const char* text, int length) {
  const Api* a = ready();
  return a ? a->curl_easy_escape(handle, text, length) : nullptr;
}

void curl_free(void* p) {
  if (p) api().curl_free(p);  // only libcurl hands out what this frees
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  const Api* a = ready();
  return a ? a->curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (list) api().curl_slist_free_all(list);
}

time_t curl_getdate(const char* text, const time_t* unused) {
  const Api* a = ready();
  return a ? a->curl_getdate(text, unused) : -1;
}

// The multi interface: the one transfer a caller may stop between reads.
CURLM* curl_multi_init(void) {
  const Api* a = ready();
  return a ? a->curl_multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return multi ? api().curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  return multi && handle ? api().curl_multi_add_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  return multi && handle ? api().curl_multi_remove_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return multi ? api().curl_multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int extra_count, int timeout_ms,
                          int* ret) {
  return multi ? api().curl_multi_poll(multi, extra, extra_count, timeout_ms, ret) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  return multi ? api().curl_multi_info_read(multi, left) : nullptr;
}

CURLU* curl_url(void) {
  const Api* a = ready();
  return a ? a->curl_url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  if (handle) api().curl_url_cleanup(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  const Api* a = ready();
  return a && handle ? a->curl_url_set(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  const Api* a = ready();
  return a && handle ? a->curl_url_get(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

const char* curl_url_strerror(CURLUcode code) {
  Api& a = api();
  if (!a.loaded) return a.error.c_str();
  return a.curl_url_strerror(code);
}

char* curl_version(void) {
  const Api* a = ready();
  return a ? a->curl_version() : const_cast<char*>("libcurl unavailable");
}

}  // extern "C"
