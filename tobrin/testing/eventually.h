// The tests' one wait for a condition: polls it until it holds or the
// deadline (generous, for a loaded machine) has passed. False when it never
// held. Tests wait for what they need, never for a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace tobrin::test_wait {

template <class F>
bool eventually(F cond, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace tobrin::test_wait
