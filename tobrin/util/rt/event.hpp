// Event: a flag tasks can wait for (set, clear, is_set). A context's done()
// is an Event only the kit sets.
#pragma once

#include <atomic>
#include <memory>

#include "tobrin/util/rt/wait.hpp"

namespace tobrin::rt {

class Event {
 public:
  void set() {
    if (!flag_.exchange(true)) waiters_.notify();
  }
  void clear() { flag_.store(false); }
  bool is_set() const { return flag_.load(); }

  // Blocks until set (no deadline: use select with a context for bounded waits).
  void wait() const;

  void subscribe(const std::shared_ptr<Waiter>& w) const { waiters_.add(w); }
  void unsubscribe(const std::shared_ptr<Waiter>& w) const { waiters_.remove(w); }

 private:
  std::atomic<bool> flag_{false};
  mutable WaiterList waiters_;
};

// select arm: fires while the event is set.
class EventCase final : public Case {
 public:
  explicit EventCase(const Event& e) : e_(e) {}
  bool try_fire() override { return e_.is_set(); }
  void subscribe(const std::shared_ptr<Waiter>& w) override { e_.subscribe(w); }
  void unsubscribe(const std::shared_ptr<Waiter>& w) override { e_.unsubscribe(w); }

 private:
  const Event& e_;
};

inline EventCase on_event(const Event& e) { return EventCase(e); }

}  // namespace tobrin::rt
