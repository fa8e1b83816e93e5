// The managed daily allowance's hold on scheduled model work. Only the
// failure itself lives here so far: the caretaker passes it through
// unchanged, and the work it held stays pending, never failed.
#pragma once

#include <stdexcept>
#include <string>

namespace kavio::llm::allowance_order {

// A scheduled model read held by the allowance order; what() is the hold
// reason (reserved_for_useful_work, useful_reserve_tail).
class BackgroundDeferred : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kavio::llm::allowance_order
