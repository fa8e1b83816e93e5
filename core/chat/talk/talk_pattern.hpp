// Talk's compiled patterns: one compilation per pattern and flags, kept for
// the program's life. The patterns are constants of the calling files, so
// their addresses are stable keys and a lookup builds no text. Safe from
// several threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "privacy/regex.hpp"

namespace kavio::chat {

inline const privacy::Regex& talk_pattern(const char* pattern,
                                          std::uint32_t flags = privacy::Regex::Caseless) {
  static std::map<std::pair<const char*, std::uint32_t>, std::unique_ptr<privacy::Regex>> cache;
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto& slot = cache[{pattern, flags}];
  if (!slot) slot = std::make_unique<privacy::Regex>(pattern, flags);
  return *slot;
}

}  // namespace kavio::chat
