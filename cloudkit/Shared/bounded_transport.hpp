// One step against a timer: boundedTransport hands the caller the step's
// result, its own error, or SyncError timedOut after `seconds`, whichever
// comes first. The step runs on a detached thread that ends with it; the
// timer is an entry of the process's one timer thread (`after_boot_seconds`),
// so a call leaves no thread behind once its step has ended. Both share the
// TransportCompletion (and the step's stop source) by shared_ptr, so neither
// touches the caller's frame after it returned. A timer that runs out offers
// timedOut, then asks the step to stop; a later outcome finds the
// completion finished and is dropped. A step that ends first has its timer's
// entry withdrawn as the call returns, so nothing of a call outlives it (the
// outcome the timer would offer could only be dropped). The step is given a
// std::stop_token and should give up promptly once it is requested. A
// caller-given Sleeper (tests) sleeps on a thread of its own per call instead.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "Shared/envelope.hpp"

namespace kavio::cloudkit {

// Sleeps the given seconds; the timer's and the pass loop's pause.
using Sleeper = std::function<void(double seconds)>;
// clock_nanosleep on CLOCK_BOOTTIME, which runs on while the machine sleeps;
// an interrupted sleep counts as elapsed.
void boot_sleep(double seconds);

// One entry of the timer thread; seq 0: none (the action sleeps on a thread
// of its own and cannot be withdrawn).
struct BootTimer {
  int64_t at = 0;
  uint64_t seq = 0;
};

// Runs `action` on the process's one timer thread ("kavio-ck-timer", started
// on first use, never ended) once `seconds` have passed on CLOCK_BOOTTIME;
// zero, negative or NaN seconds run it at once there. An action's exception
// is dropped. Safe from any thread.
BootTimer after_boot_seconds(double seconds, std::function<void()> action);
// Drops the entry (and what its action holds) unless it has already run.
void withdraw_boot_timer(BootTimer timer);

template <class T>
class TransportCompletion {
 public:
  explicit TransportCompletion(std::promise<T> continuation) : continuation_(std::move(continuation)) {}
  TransportCompletion(const TransportCompletion&) = delete;
  TransportCompletion& operator=(const TransportCompletion&) = delete;

  // Resumes the caller with the first outcome only.
  void finish(T value) {
    std::lock_guard lock(mu_);
    if (!continuation_) return;
    auto c = std::move(*continuation_);
    continuation_.reset();
    c.set_value(std::move(value));
  }
  void finish(std::exception_ptr error) {
    std::lock_guard lock(mu_);
    if (!continuation_) return;
    auto c = std::move(*continuation_);
    continuation_.reset();
    c.set_exception(std::move(error));
  }
  bool finished() {
    std::lock_guard lock(mu_);
    return !continuation_;
  }

 private:
  std::mutex mu_;
  std::optional<std::promise<T>> continuation_;
};

template <class T>
T boundedTransport(double seconds, std::function<T(std::stop_token)> operation, Sleeper sleep = {}) {
  std::promise<T> promise;
  auto outcome = promise.get_future();
  auto completion = std::make_shared<TransportCompletion<T>>(std::move(promise));
  auto stop = std::make_shared<std::stop_source>();
  std::thread([completion, stop, op = std::move(operation)]() mutable {
    try {
      completion->finish(op(stop->get_token()));
    } catch (...) {
      completion->finish(std::current_exception());
    }
  }).detach();
  // timedOut is handed over before the step is asked to stop: a step that
  // answers the request at once must not have its answer taken as the result.
  auto fire = [completion, stop] {
    completion->finish(std::make_exception_ptr(sync_failure(SyncError::timedOut)));
    stop->request_stop();
  };
  if (!sleep) {
    const BootTimer timer = after_boot_seconds(seconds, std::move(fire));
    // Once the caller has its outcome the timer has nothing left to decide:
    // its entry goes with the call instead of holding the call's state.
    outcome.wait();
    withdraw_boot_timer(timer);
  } else {
    std::thread([fire = std::move(fire), seconds, sleep = std::move(sleep)]() {
      try {
        sleep(seconds);
      } catch (...) {
      }
      fire();
    }).detach();
  }
  return outcome.get();
}

}  // namespace kavio::cloudkit
