/*
 * Supplies the waiting, clock, context and task pool code. Waits on events, timers and contexts go
 * through select_cases, which tries its cases and sleeps on one shared waiter between tries.
 * Timers sit in a map ordered by due time and their callbacks run with the clock's lock released;
 * a context deadline is such a callback. Ending a context records a reason, sets its done event
 * and then ends linked children through stop callbacks. Spawned tasks share one pool, which adds a
 * thread when queued jobs outnumber idle workers.
 */
#include <pthread.h>

#include <deque>
#include <exception>
#include <thread>
#include <vector>

#include "tobrin/util/rt/chan.hpp"
#include "tobrin/util/rt/clock.hpp"
#include "tobrin/util/rt/context.hpp"
#include "tobrin/util/rt/event.hpp"
#include "tobrin/util/rt/log.hpp"
#include "tobrin/util/rt/select.hpp"
#include "tobrin/util/rt/task.hpp"

namespace tobrin::rt {

Logger& noop_logger() {
  static NoopLogger* l = new NoopLogger;
  return *l;
}

// ---- waiting

std::size_t select_cases(Case* const* cases, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (cases[i]->try_fire()) return i;
  auto w = std::make_shared<Waiter>();
  // Subscribing comes before the cases are tried again: a case that became ready between the first
  // pass and this line did not notify w, and only the second try finds it.
  for (std::size_t i = 0; i < n; ++i) cases[i]->subscribe(w);
  std::size_t hit = n;
  for (;;) {
    // hit == n means nothing fired yet. try_fire may take a value, so the scan stops at the first
    // hit and later cases stay untouched.
    for (std::size_t i = 0; i < n && hit == n; ++i)
      if (cases[i]->try_fire()) hit = i;
    if (hit != n) break;
    w->wait();
  }
  for (std::size_t i = 0; i < n; ++i) cases[i]->unsubscribe(w);
  return hit;
}

void Event::wait() const {
  EventCase c(*this);
  select(c);
}

// ---- clocks

namespace {

class SystemClock final : public Clock {
 public:
  SystemClock() : thread_([this](std::stop_token st) { run(st); }) {}

  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  TimerId schedule(TimePoint at, std::function<void()> fn) override {
    TimerId id;
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      id = next_++;
      timers_.emplace(at, std::make_pair(id, std::move(fn)));
      // A thread that waits for an instant no later than `at` looks at the
      // timers again by then: only a sooner timer needs it woken now.
      if (at < sleeping_until_) {
        ++changes_;
        wake = true;
      }
    }
    if (wake) cv_.notify_all();
    return id;
  }
  bool cancel(TimerId id) override {
    std::lock_guard lk(mu_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (it->second.first == id) {
        timers_.erase(it);
        return true;
      }
    return false;
  }

 private:
  void run(std::stop_token st) {
    pthread_setname_np(pthread_self(), "kavio-wa-timer");
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (timers_.empty()) {
        sleeping_until_ = TimePoint::max();
        cv_.wait(lk, st, [&] { return !timers_.empty(); });
        // While the thread is awake no schedule() needs to notify: the loop reads the first timer
        // again under the lock before it next waits.
        sleeping_until_ = TimePoint::min();
        continue;
      }
      auto first = timers_.begin();
      // A copy: cancel() may erase this entry while we wait unlocked.
      const TimePoint due = first->first;
      if (due > now()) {
        // Wakes early when a sooner timer was added.
        const std::uint64_t seen = changes_;
        sleeping_until_ = due;
        // A cancelled timer does not change the count: the thread sleeps on to the old instant,
        // finds that entry gone and waits again for the next one.
        cv_.wait_until(lk, st, due, [&] { return changes_ != seen; });
        sleeping_until_ = TimePoint::min();
        continue;
      }
      // The entry is gone before the lock is released, so fn runs once, and it may itself call
      // schedule() or cancel() without deadlock.
      auto fn = std::move(first->second.second);
      timers_.erase(first);
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  TimerId next_ = 1;
  std::uint64_t changes_ = 0;
  // The instant the thread waits for (max: for a first timer); min while it runs.
  TimePoint sleeping_until_ = TimePoint::min();
  std::multimap<TimePoint, std::pair<TimerId, std::function<void()>>> timers_;
  // Declared last, so the lock, condition and map exist before the thread starts using them.
  std::jthread thread_;
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  // Never destroyed: timers may be cancelled from static destructors.
  static auto* c = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *c;
}

TimePoint FakeClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

WallTime FakeClock::wall_now() const {
  std::lock_guard lk(mu_);
  return wall_at_start_ + (now_ - TimePoint{});
}

void FakeClock::set_wall(WallTime t) {
  std::lock_guard lk(mu_);
  // Example: with now_ 90 s after TimePoint{} and t at 1700000000 s, 1699999910 s is stored, and
  // wall_now() adds the 90 s back.
  wall_at_start_ = t - (now_ - TimePoint{});
}

Clock::TimerId FakeClock::schedule(TimePoint at, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  TimerId id = next_++;
  timers_.emplace(at, std::make_pair(id, std::move(fn)));
  return id;
}

bool FakeClock::cancel(TimerId id) {
  std::lock_guard lk(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it)
    if (it->second.first == id) {
      timers_.erase(it);
      return true;
    }
  return false;
}

// Runs due callbacks on the calling thread with the lock free, so a callback may schedule more; a
// new timer due by target still fires in this call. Example: timers at 2 s and 5 s, advance(4s)
// from 0: now_ is 2 s during the first callback and 4 s at return.
void FakeClock::advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lk(mu_);
    target = now_ + d;
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      auto first = timers_.begin();
      if (first == timers_.end() || first->first > target) {
        now_ = target;
        return;
      }
      if (first->first > now_) now_ = first->first;
      fn = std::move(first->second.second);
      timers_.erase(first);
    }
    fn();
  }
}

std::size_t FakeClock::pending() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

std::optional<Duration> FakeClock::next_due() const {
  std::lock_guard lk(mu_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first - now_;
}

Timer::Timer(std::shared_ptr<Clock> clock, Duration d)
    : clock_(std::move(clock)), state_(std::make_shared<State>()) {
  std::weak_ptr<State> ws = state_;
  // The weak reference lets a callback that is already running when the Timer is destroyed either
  // find nothing or hold the state alive until set() is done.
  id_ = clock_->schedule(clock_->now() + d, [ws] {
    if (auto s = ws.lock()) s->fired.set();
  });
}

Timer::~Timer() { clock_->cancel(id_); }

bool Timer::stop() { return clock_->cancel(id_); }

// ---- contexts

std::string_view ctx_err_message(CtxErr e) {
  switch (e) {
    case CtxErr::none: return "";
    case CtxErr::cancelled: return "context canceled";
    case CtxErr::deadline_exceeded: return "context deadline exceeded";
  }
  return "";
}

Context::~Context() {
  // Unlinks first: destroying a stop callback waits for one running on another thread, which still
  // uses this context through a raw pointer.
  on_parent_.reset();
  if (clock_ && timer_) clock_->cancel(timer_);
}

void Context::end(CtxErr e) const {
  int none = 0;
  // The first reason wins. It is stored before done_ is set, so whoever sees done can read err()
  // at once.
  if (!err_.compare_exchange_strong(none, static_cast<int>(e))) return;
  done_.set();
  source_.request_stop();  // children follow through their stop callbacks
}

Ctx Context::background() {
  static auto* bg = new Ctx(std::make_shared<Context>(Private{}));
  return *bg;
}

std::shared_ptr<Context> Context::child_of(const Ctx& parent, bool link_cancel) {
  auto c = std::make_shared<Context>(Private{});
  c->parent_ = parent;
  c->logger_ = parent->logger_;
  if (link_cancel) {
    c->deadline_ = parent->deadline_;
    // Set before the link below: under an ended parent the callback runs inside emplace, and the
    // end() it calls uses source_.
    c->source_ = std::stop_source();
    if (parent->source_.stop_possible()) {
      Context* raw = c.get();
      const Context* p = parent.get();
      c->on_parent_.emplace(parent->source_.get_token(),
                            std::function<void()>([raw, p] { raw->end(p->err()); }));
    }
  }
  return c;
}

std::pair<Ctx, CancelFn> Context::cancellable(const Ctx& parent) {
  auto c = child_of(parent, true);
  std::weak_ptr<const Context> w = c;
  // Holds only a weak reference: a kept cancel function does not keep the context, or its timer,
  // alive.
  CancelFn cancel = [w] {
    if (auto s = w.lock()) s->end(CtxErr::cancelled);
  };
  return {c, cancel};
}

std::pair<Ctx, CancelFn> Context::with_deadline(const Ctx& parent, TimePoint at,
                                                std::shared_ptr<Clock> clock) {
  auto c = child_of(parent, true);
  // The earlier deadline stands: a child asking for 60 s under a parent at 10 s reports 10 s.
  if (!c->deadline_ || at < *c->deadline_) c->deadline_ = at;
  std::weak_ptr<const Context> w = c;
  c->clock_ = clock;
  if (at <= clock->now()) {
    c->end(CtxErr::deadline_exceeded);
  } else {
    c->timer_ = clock->schedule(at, [w] {
      if (auto s = w.lock()) s->end(CtxErr::deadline_exceeded);
    });
  }
  CancelFn cancel = [w] {
    if (auto s = w.lock()) s->end(CtxErr::cancelled);
  };
  return {c, cancel};
}

std::pair<Ctx, CancelFn> Context::with_timeout(const Ctx& parent, Duration d,
                                               std::shared_ptr<Clock> clock) {
  // Read before clock is moved from in the call below; as arguments of one call the two would have
  // no fixed order.
  auto at = clock->now() + d;
  return with_deadline(parent, at, std::move(clock));
}

Ctx Context::with_any(const Ctx& parent, const void* key, std::any value) {
  auto c = child_of(parent, true);
  c->key_ = key;
  c->value_ = std::move(value);
  return c;
}

Ctx Context::with_logger(const Ctx& parent, std::shared_ptr<Logger> log) {
  auto c = child_of(parent, true);
  c->logger_ = std::move(log);
  return c;
}

Ctx Context::without_cancel(const Ctx& parent) { return child_of(parent, false); }

const std::any* Context::find_value(const void* key) const {
  // Walks from the nearest context up, so an inner value hides an outer one with the same key
  // address.
  for (const Context* c = this; c; c = c->parent_.get())
    if (c->key_ == key) return &c->value_;
  return nullptr;
}

CtxErr sleep(const Ctx& ctx, Duration d, std::shared_ptr<Clock> clock) {
  Timer t(std::move(clock), d);
  auto tc = on_timer(t);
  auto dc = on_done(ctx);
  // dc is tried first, so an ended context wins over a timer due at the same moment.
  if (select(dc, tc) == 0) return ctx->err();
  return CtxErr::none;
}

// ---- task pool

namespace {

void guarded(const std::string& role, std::function<void()>& fn, Logger* l) {
  Logger& log = l ? *l : noop_logger();
  try {
    fn();
  } catch (const std::exception& e) {
    log.error("Task failed", {{"task", role}, {"error", e.what()}});
  } catch (...) {
    log.error("Task failed", {{"task", role}, {"error", "unknown exception"}});
  }
}

struct Job {
  std::string role;
  std::function<void()> fn;
  std::shared_ptr<Logger> log;
};

class Pool {
 public:
  void submit(Job j) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(j));
      ++outstanding_;
      // An idle thread already woken but not yet running counts as busy.
      if (idle_ < queue_.size()) {
        // Example: with one idle worker, one queued job only wakes it; a second job before it runs
        // makes two queued against one idle and starts a thread.
        ++threads_;
        std::jthread([this] { worker(); }).detach();
        return;
      }
    }
    // Woken after the lock is free: a worker woken under it would run only to
    // block on the lock at once, two thread switches more on a busy core.
    cv_.notify_one();
  }
  std::size_t outstanding() const {
    std::lock_guard lk(mu_);
    return outstanding_;
  }
  std::size_t threads() const {
    std::lock_guard lk(mu_);
    return threads_;
  }

 private:
  void worker() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        // After 30 s without work the thread ends. The predicate is checked once more at the
        // timeout, so a job that arrived then is still taken.
        bool got = cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !queue_.empty(); });
        --idle_;
        if (!got) {
          --threads_;
          return;
        }
      }
      Job j = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      run(j);
      j = Job{};  // drop captured state before the task counts as ended
      lk.lock();
      --outstanding_;
    }
  }

  static void run(Job& j) {
    // Linux allows 15 characters plus the terminator: nine for the prefix leave six for the role.
    std::string name = "kavio-wa-" + j.role.substr(0, 6);
    pthread_setname_np(pthread_self(), name.c_str());
    guarded(j.role, j.fn, j.log.get());
    pthread_setname_np(pthread_self(), "kavio-wa-idle");
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::size_t idle_ = 0, threads_ = 0, outstanding_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: workers may outlive static teardown
  return *p;
}

}  // namespace

void spawn(std::string role, std::function<void()> fn, std::shared_ptr<Logger> log) {
  pool().submit(Job{std::move(role), std::move(fn), std::move(log)});
}

std::size_t running_tasks() { return pool().outstanding(); }
std::size_t pool_threads() { return pool().threads(); }

void TaskGroup::spawn(std::string role, std::function<void()> fn, std::shared_ptr<Logger> log) {
  {
    std::lock_guard lk(st_->mu);
    // Counted before submission, so a wait_for() right after spawn cannot miss the new task.
    ++st_->n;
  }
  std::string r = role;
  // The job's own log reference keeps the logger alive while the task uses this raw pointer.
  Logger* l = log.get();
  rt::spawn(std::move(role),
            [st = st_, fn = std::move(fn), r = std::move(r), l]() mutable {
              struct Done {
                std::shared_ptr<State> st;
                ~Done() {
                  {
                    std::lock_guard lk(st->mu);
                    --st->n;
                  }
                  st->cv.notify_all();
                }
              } done{st};
              // f is declared after done and so destroyed before it: the task's captures are gone
              // when the count drops.
              auto f = std::move(fn);
              guarded(r, f, l);  // logged before the group counts the task as ended
            },
            std::move(log));
}

bool TaskGroup::wait_for(Duration d) {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, d, [&] { return st_->n == 0; });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lk(st_->mu);
  return st_->n;
}

}  // namespace tobrin::rt
