// A setting read once, ahead of its use: the value, or the refusal its reader
// raised, raised again (the same exception, type and text) at each use. A
// settings struct is filled where the configuration is loaded, but a bad
// entry still fails only the reads that reach it, exactly as a read at the
// point of use did.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

namespace kavio::util {

template <class T>
class Checked {
 public:
  Checked() = default;
  Checked(T value) : value_(std::move(value)) {}  // NOLINT: a value converts

  static Checked refused(std::exception_ptr why) {
    Checked c;
    c.refusal_ = std::move(why);
    return c;
  }

  // The value; rethrows the reader's refusal.
  const T& get() const {
    if (refusal_) std::rethrow_exception(refusal_);
    return value_;
  }
  bool ok() const { return !refusal_; }

 private:
  T value_{};
  std::exception_ptr refusal_;
};

// Runs read now and keeps what it returns or raises.
template <class Read>
auto checked(Read&& read) -> Checked<std::decay_t<decltype(read())>> {
  using Value = std::decay_t<decltype(read())>;
  try {
    return Checked<Value>(read());
  } catch (...) {
    return Checked<Value>::refused(std::current_exception());
  }
}

}  // namespace kavio::util
