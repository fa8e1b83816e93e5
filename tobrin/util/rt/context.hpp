// Context: immutable, shared; carries cancellation (on std::stop_source), an
// optional deadline, values and a logger. Children end when their parent ends.
#pragma once

#include <any>
#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "tobrin/util/rt/clock.hpp"
#include "tobrin/util/rt/event.hpp"
#include "tobrin/util/rt/log.hpp"

namespace tobrin::rt {

enum class CtxErr { none = 0, cancelled, deadline_exceeded };
std::string_view ctx_err_message(CtxErr e);  // "context canceled", ...

template <class T>
struct Key {
  const char* name;
};

class Context;
using Ctx = std::shared_ptr<const Context>;
using CancelFn = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  struct Private {};
  explicit Context(Private) {}
  ~Context();

  static Ctx background();
  static std::pair<Ctx, CancelFn> cancellable(const Ctx& parent);
  static std::pair<Ctx, CancelFn> with_deadline(const Ctx& parent, TimePoint at,
                                                std::shared_ptr<Clock> clock = system_clock());
  static std::pair<Ctx, CancelFn> with_timeout(const Ctx& parent, Duration d,
                                               std::shared_ptr<Clock> clock = system_clock());
  template <class T>
  static Ctx with_value(const Ctx& parent, const Key<T>& key, T value) {
    return with_any(parent, &key, std::any(std::move(value)));
  }
  static Ctx with_logger(const Ctx& parent, std::shared_ptr<Logger> log);
  // Keeps values and logger, never ends.
  static Ctx without_cancel(const Ctx& parent);

  const Event& done() const { return done_; }
  CtxErr err() const { return static_cast<CtxErr>(err_.load()); }
  std::optional<TimePoint> deadline() const { return deadline_; }
  template <class T>
  const T* value(const Key<T>& key) const {
    const std::any* a = find_value(&key);
    return a ? std::any_cast<T>(a) : nullptr;
  }
  Logger& log() const { return logger_ ? *logger_ : noop_logger(); }
  std::shared_ptr<Logger> logger() const { return logger_; }

 private:
  static Ctx with_any(const Ctx& parent, const void* key, std::any value);
  static std::shared_ptr<Context> child_of(const Ctx& parent, bool link_cancel);
  const std::any* find_value(const void* key) const;
  void end(CtxErr e) const;

  Ctx parent_;  // for values
  const void* key_ = nullptr;
  std::any value_;
  std::shared_ptr<Logger> logger_;
  std::optional<TimePoint> deadline_;
  mutable std::atomic<int> err_{0};
  mutable Event done_;
  mutable std::stop_source source_{std::nostopstate};
  std::shared_ptr<Clock> clock_;
  Clock::TimerId timer_ = 0;
  // Last: destroyed first, so a racing parent cancel never sees a half-dead child.
  std::optional<std::stop_callback<std::function<void()>>> on_parent_;
};

inline EventCase on_done(const Ctx& ctx) { return EventCase(ctx->done()); }

// Waits d on the clock unless ctx ends first; returns CtxErr::none when slept.
CtxErr sleep(const Ctx& ctx, Duration d, std::shared_ptr<Clock> clock = system_clock());

}  // namespace tobrin::rt
