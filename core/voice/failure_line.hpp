// The kind of a failure for a voice path's diagnostic line. A recogniser's or
// device's message may carry words that were heard in the room, so a voice
// path prints a fixed text and this kind, never what().
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "util/errors.hpp"

namespace kavio::voice {

// A domain failure's code, else the exception's type name.
inline std::string failure_kind(const std::exception& e) {
  if (const auto* domain = dynamic_cast<const util::DomainError*>(&e)) return domain->code();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(typeid(e).name());
}

}  // namespace kavio::voice
