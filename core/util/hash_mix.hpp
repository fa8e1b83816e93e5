// Folding one hash into another, for the hash of a key made of parts.
#pragma once

#include <cstddef>

namespace kavio::util {

// h with v folded in (the golden-ratio mix): the order of the parts counts.
constexpr std::size_t hash_mix(std::size_t h, std::size_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

}  // namespace kavio::util
