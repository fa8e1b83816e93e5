// select: the first of several cases to become ready, without polling.
// Cases are tried in the order given; the index of the one that fired is
// returned.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "tobrin/util/rt/wait.hpp"

namespace tobrin::rt {

std::size_t select_cases(Case* const* cases, std::size_t n);

template <class... Cs>
std::size_t select(Cs&&... cases) {
  std::array<Case*, sizeof...(Cs)> arr{static_cast<Case*>(&cases)...};
  return select_cases(arr.data(), arr.size());
}

}  // namespace tobrin::rt
