// AtomicPtr<T>: a shared_ptr slot that several threads load, store and
// exchange. Used instead of std::atomic<std::shared_ptr<T>>: the standard
// library of this tool chain unlocks that type's load with relaxed order, so
// a later store to the same slot is not ordered after the load's read (a
// data race by the memory model, reported by ThreadSanitizer). A short
// mutex section is sound everywhere; the pointee's lifetime stays with the
// shared_ptr copies handed out.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tobrin::rt {

template <class T>
class AtomicPtr {
 public:
  AtomicPtr() = default;
  explicit AtomicPtr(std::shared_ptr<T> p) : p_(std::move(p)) {}
  AtomicPtr(const AtomicPtr&) = delete;
  AtomicPtr& operator=(const AtomicPtr&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lk(mu_);
    return p_;
  }
  // The old value is released after the lock: its destructor may run user code.
  void store(std::shared_ptr<T> p) { exchange(std::move(p)); }
  std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
    std::lock_guard lk(mu_);
    p_.swap(p);
    return p;
  }
  bool is_null() const {
    std::lock_guard lk(mu_);
    return p_ == nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

}  // namespace tobrin::rt
