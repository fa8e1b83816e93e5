// What this thread does before its process reaches another server: a room
// below cannot call the rooms above it, so a scope above that must not be
// left open across such a wait (the store's one transaction) sets the step
// while it is open, and the ways out (the HTTP client) run it first.
// One step per thread; its failure propagates to the request, which then
// does not leave.
#pragma once

namespace kavio::net::outside_act {

using Step = void (*)();

inline thread_local Step t_step = nullptr;

// Sets this thread's step (nullptr clears it); the step it replaces.
inline Step set(Step step) {
  const Step before = t_step;
  t_step = step;
  return before;
}

inline void before() {
  if (t_step) t_step();
}

}  // namespace kavio::net::outside_act
