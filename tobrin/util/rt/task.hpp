// Background tasks on a growable pool of std::jthreads named kavio-wa-<role>.
// The pool has no cap (a handler may run for minutes); idle threads retire.
// A task body's exceptions are caught and logged, never escape.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tobrin/util/rt/clock.hpp"
#include "tobrin/util/rt/log.hpp"

namespace tobrin::rt {

// role: at most 6 characters are used (thread names hold 15 bytes).
void spawn(std::string role, std::function<void()> fn, std::shared_ptr<Logger> log = nullptr);

// Tasks currently running or queued, process-wide (for leak checks in tests).
std::size_t running_tasks();
// Threads of the pool, busy or idle.
std::size_t pool_threads();

// Tracks its own tasks for a bounded wait at shutdown.
class TaskGroup {
 public:
  TaskGroup() : st_(std::make_shared<State>()) {}
  void spawn(std::string role, std::function<void()> fn, std::shared_ptr<Logger> log = nullptr);
  // True when every task of the group ended within d (steady time).
  bool wait_for(Duration d);
  std::size_t running() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::size_t n = 0;
  };
  std::shared_ptr<State> st_;
};

}  // namespace tobrin::rt
