// Clocks and timers. Every time-out of an owner goes through its clock, so a
// FakeClock drives all of them in tests; advance() fires due timers on the
// calling thread, outside the clock's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "tobrin/util/rt/event.hpp"

namespace tobrin::rt {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
// Civil time (Unix epoch), for checks against dates such as certificate bounds.
using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

class Clock {
 public:
  using TimerId = std::uint64_t;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // The civil time; on a FakeClock it moves with now().
  virtual WallTime wall_now() const = 0;
  // Runs fn once at or after `at`; returns an id for cancel().
  virtual TimerId schedule(TimePoint at, std::function<void()> fn) = 0;
  // True when the timer was removed before it fired.
  virtual bool cancel(TimerId id) = 0;
};

// The process's steady clock, with one timer thread.
std::shared_ptr<Clock> system_clock();

class FakeClock final : public Clock {
 public:
  TimePoint now() const override;
  // Starts at the Unix epoch; set_wall() moves it without firing timers.
  WallTime wall_now() const override;
  void set_wall(WallTime t);
  TimerId schedule(TimePoint at, std::function<void()> fn) override;
  bool cancel(TimerId id) override;
  // Moves time forward by d, firing every timer that falls due, in time order.
  void advance(Duration d);
  std::size_t pending() const;
  // How long until the earliest pending timer is due.
  std::optional<Duration> next_due() const;

 private:
  mutable std::mutex mu_;
  TimePoint now_{};
  WallTime wall_at_start_{};  // wall time when now_ was TimePoint{}
  TimerId next_ = 1;
  std::multimap<TimePoint, std::pair<TimerId, std::function<void()>>> timers_;
};

// One-shot timer; fired() is set when it is due.
class Timer {
 public:
  Timer(std::shared_ptr<Clock> clock, Duration d);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  const Event& fired() const { return state_->fired; }
  // Stops the timer; true when it had not fired.
  bool stop();

 private:
  struct State {
    Event fired;
  };
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<State> state_;
  Clock::TimerId id_;
};

inline EventCase on_timer(const Timer& t) { return EventCase(t.fired()); }

}  // namespace tobrin::rt
