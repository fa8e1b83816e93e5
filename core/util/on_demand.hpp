#pragma once
// A shared library opened on first use instead of at program start. The
// forwarders in *_on_demand.cpp define a library's functions under their own
// names and resolve the real ones here, so callers use the library's ordinary
// API while a command that never needs it never maps it (nor what it pulls
// in: ICU behind libxml2, say). Safe from several threads.
#include <string>

namespace kavio::util {

class OnDemandLibrary {
 public:
  // soname: what dlopen is given; what: the library's name in errors.
  OnDemandLibrary(const char* soname, const char* what) : soname_(soname), what_(what) {}
  OnDemandLibrary(const OnDemandLibrary&) = delete;
  OnDemandLibrary& operator=(const OnDemandLibrary&) = delete;

  // Opens the library if that has not been tried yet; false when it cannot be.
  bool available();
  // Empty when the library is open; otherwise why it could not be.
  const std::string& load_error();
  // The library's own definition of `name`. Throws DomainError
  // "library_unavailable" when the library or the symbol is missing.
  void* symbol(const char* name);

 private:
  void open();

  const char* soname_;
  const char* what_;
  void* handle_ = nullptr;
  std::string error_;
  bool tried_ = false;
};

}  // namespace kavio::util

// Defines FN(), the process's one handle on the library SONAME.
#define KAVIO_ON_DEMAND_LIBRARY(FN, SONAME, WHAT)   \
  kavio::util::OnDemandLibrary& FN() {              \
    static kavio::util::OnDemandLibrary lib(SONAME, WHAT); \
    return lib;                                     \
  }

// Resolves NAME once per forwarder, typed as the library's declaration of it.
#define KAVIO_ON_DEMAND(lib, name)                                                              \
  ([]() -> decltype(&::name) {                                                                  \
    static const auto fn = reinterpret_cast<decltype(&::name)>((lib).symbol(#name));            \
    return fn;                                                                                  \
  }())
