/*
 * Opens a shared library on the first query and looks up symbols in it. The public methods go
 * through open() first, which settles the handle or the failure text once for the object's
 * lifetime.
 */
#include "util/on_demand.hpp"

#include <dlfcn.h>

#include <mutex>

#include "util/errors.hpp"

namespace kavio::util {

namespace {
std::mutex& open_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void OnDemandLibrary::open() {
  std::lock_guard lock(open_mutex());
  // A failed attempt counts as tried: handle_ stays null, error_ keeps its text and dlopen is not
  // called again.
  if (tried_) return;
  handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = ::dlerror();
    error_ = std::string(what_) + " could not be loaded: " + (why ? why : soname_);
  }
  tried_ = true;
}

bool OnDemandLibrary::available() {
  open();
  return handle_ != nullptr;
}

const std::string& OnDemandLibrary::load_error() {
  open();
  return error_;
}

void* OnDemandLibrary::symbol(const char* name) {
  if (!available())
    throw DomainError("library_unavailable", "A library this command needs could not be loaded.", false, error_);
  void* fn = ::dlsym(handle_, name);
  if (!fn)
    throw DomainError("library_unavailable", "A library this command needs could not be loaded.", false,
                      std::string(what_) + " lacks " + name);
  return fn;
}

}  // namespace kavio::util
