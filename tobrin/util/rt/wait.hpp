// Wake-up plumbing shared by every waitable of the kit: a waiter is a latch
// a blocked task sleeps on; sources wake every subscribed waiter on change and
// the task re-checks its cases. No user code runs while a kit lock is held.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tobrin::rt {

class Waiter {
 public:
  Waiter() = default;
  // A waiter no task sleeps on: each wake-up runs fn on the waking thread,
  // outside every kit lock. fn must not block.
  explicit Waiter(std::function<void()> fn) : on_wake_(std::move(fn)) {}

  void wake() {
    if (on_wake_) {
      on_wake_();
      return;
    }
    {
      std::lock_guard lk(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  // Sleeps until woken since the last wait; consumes the wake-up.
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::function<void()> on_wake_;
};

// A set of subscribed waiters; the owner calls notify() after its state changed.
class WaiterList {
 public:
  void add(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lk(mu_);
    list_.push_back(w);
  }
  void remove(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lk(mu_);
    auto it = std::find(list_.begin(), list_.end(), w);
    if (it != list_.end()) list_.erase(it);
  }
  void notify() {
    std::vector<std::shared_ptr<Waiter>> copy;
    {
      std::lock_guard lk(mu_);
      copy = list_;
    }
    for (auto& w : copy) w->wake();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Waiter>> list_;
};

// One arm of a select: try_fire performs the operation if it can proceed now.
class Case {
 public:
  virtual ~Case() = default;
  virtual bool try_fire() = 0;
  virtual void subscribe(const std::shared_ptr<Waiter>& w) = 0;
  virtual void unsubscribe(const std::shared_ptr<Waiter>& w) = 0;
};

}  // namespace tobrin::rt
