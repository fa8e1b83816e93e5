/*
 * Exercises contexts, channels, select, timers, clocks and tasks through their public calls. Many
 * timing rules run on a FakeClock moved by advance(), whose callbacks run on the calling thread,
 * so results can be checked at once; other tests use the real clock with generous bounds. Where a
 * second thread is involved, a test waits for a sign that it has got far enough, such as a pending
 * timer or a set event, or is written to pass in either order.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tobrin/util/rt/chan.hpp"
#include "tobrin/util/rt/context.hpp"
#include "tobrin/util/rt/errors.hpp"
#include "tobrin/util/rt/select.hpp"
#include "tobrin/util/rt/task.hpp"
#include "tobrin/testing/eventually.h"

using namespace tobrin::rt;
using namespace std::chrono_literals;

namespace {

using tobrin::test_wait::eventually;

// Bound for waits that should end far sooner; it only limits how long a hang lasts.
constexpr auto kDeadline = 30s;

// Turns each call into one text line, such as "hello k=v". Pool tasks may write at once, hence the
// lock; tests read the members without it, after the writers are done.
class CaptureLogger final : public Logger {
 public:
  void write(Level level, std::string_view msg, const std::vector<Field>& fields) override {
    std::lock_guard lk(mu);
    std::string line(msg);
    for (auto& f : fields) line += " " + f.key + "=" + f.value;
    lines.push_back(line);
    if (level == Level::error) ++errors;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  int errors = 0;
};

}  // namespace

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context::cancellable(Context::background());
  auto [child, cancel_child] = Context::cancellable(parent);
  auto [grandchild, cancel_gc] = Context::cancellable(child);
  // Keeps child's values and logger but has no link to its end, so neither cancel below may reach
  // it.
  auto detached = Context::without_cancel(child);

  // Runs the stop callbacks on this thread before it returns, so grandchild can be checked without
  // waiting.
  cancel_child();
  EXPECT_TRUE(child->done().is_set());
  EXPECT_TRUE(grandchild->done().is_set());
  EXPECT_EQ(grandchild->err(), CtxErr::cancelled);
  EXPECT_FALSE(parent->done().is_set());
  EXPECT_EQ(parent->err(), CtxErr::none);
  EXPECT_FALSE(detached->done().is_set());

  cancel_parent();
  EXPECT_FALSE(detached->done().is_set());
  EXPECT_EQ(ctx_err_message(child->err()), "context canceled");
  // One library error value per reason, found through wrapping.
  EXPECT_TRUE(tobrin::Is(tobrin::Errorfv("write: %w", ctx_error(*grandchild)), ErrCanceled()));
  EXPECT_EQ(ctx_error(*child).message(), "context canceled");
  // No reason gives the nil error, which tests false.
  EXPECT_FALSE(ctx_error(*detached));
  // A context made under an ended parent is born ended.
  auto [late, c2] = Context::cancellable(parent);
  EXPECT_TRUE(late->done().is_set());
}

TEST(Context, ValuesAndLoggerAreInheritedAndKeptWithoutCancel) {
  static const Key<int> kA{"a"};
  static const Key<std::string> kB{"b"};
  auto log = std::make_shared<CaptureLogger>();
  auto c1 = Context::with_value(Context::background(), kA, 7);
  auto c2 = Context::with_logger(c1, log);
  auto [c3, cancel] = Context::cancellable(Context::with_value(c2, kB, std::string("x")));
  // bg is cut off from cancellation only: its parent chain still leads through kB's context and c2
  // to c1, where kA is found.
  auto bg = Context::without_cancel(c3);
  cancel();
  ASSERT_NE(bg->value(kA), nullptr);
  EXPECT_EQ(*bg->value(kA), 7);
  ASSERT_NE(bg->value(kB), nullptr);
  EXPECT_EQ(*bg->value(kB), "x");
  EXPECT_EQ(c1->value(kB), nullptr);
  bg->log().info("hello", {{"k", "v"}});
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_EQ(log->lines[0], "hello k=v");
  EXPECT_FALSE(bg->done().is_set());
}

TEST(Context, DeadlineOnFakeClock) {
  auto clock = std::make_shared<FakeClock>();
  auto [parent, cancel_parent] = Context::with_timeout(Context::background(), 10s, clock);
  auto [child, cancel_child] = Context::with_timeout(parent, 60s, clock);
  // The child asked for 60 s, but the parent's 10 s is earlier and is what it reports.
  EXPECT_EQ(child->deadline(), parent->deadline());
  clock->advance(9s);
  EXPECT_FALSE(parent->done().is_set());
  // Reaches 10 s exactly, which counts as due. The child's own timer stays at 60 s; its reason
  // comes from the parent through the link.
  clock->advance(1s);
  EXPECT_EQ(parent->err(), CtxErr::deadline_exceeded);
  EXPECT_EQ(child->err(), CtxErr::deadline_exceeded);
  EXPECT_EQ(ctx_err_message(child->err()), "context deadline exceeded");
  EXPECT_EQ(ctx_error(*child), ErrDeadlineExceeded());
  // Cancelling after the deadline keeps the first reason.
  cancel_parent();
  EXPECT_EQ(parent->err(), CtxErr::deadline_exceeded);
}

TEST(Context, DroppedContextCancelsItsTimer) {
  auto clock = std::make_shared<FakeClock>();
  {
    auto [c, cancel] = Context::with_timeout(Context::background(), 5s, clock);
    // The one pending timer belongs to c. cancel holds no owning reference, so the end of the
    // scope destroys the context and with it the timer.
    EXPECT_EQ(clock->pending(), 1u);
  }
  EXPECT_EQ(clock->pending(), 0u);
}

TEST(Chan, RendezvousSendWaitsForReceiver) {
  Chan<int> ch(0);
  EXPECT_EQ(ch.try_send(1), SendResult::full);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_EQ(ch.send(Context::background(), 5), SendResult::sent);
    sent = true;
  });
  // The sender cannot finish before the value is taken.
  auto v = ch.recv(Context::background());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 5);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(Chan, RendezvousSenderStaysBlockedUntilTaken) {
  Chan<int> ch(0);
  Event started;
  std::atomic<bool> sent{false};
  std::thread t([&] {
    started.set();
    ch.send(Context::background(), 1);
    sent = true;
  });
  // Only shows that the thread runs, not that it has reached send; the 50 ms below give it the
  // time.
  started.wait();
  // Give the sender every chance to (wrongly) complete: it must still be waiting
  // until a receiver takes the value.
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 50ms);
  // The one-hour sleep is cut short by the context, so the result is its deadline, not none.
  EXPECT_EQ(sleep(ctx, 1h), CtxErr::deadline_exceeded);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.recv(Context::background()).value_or(-1), 1);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(Chan, BufferedKeepsOrderAndCapacity) {
  Chan<int> ch(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.try_send(i), SendResult::sent);
  EXPECT_EQ(ch.try_send(9), SendResult::full);
  // The fourth value meets a full buffer unless a receive comes first; either way it must come out
  // last.
  std::thread t([&] { EXPECT_EQ(ch.send(Context::background(), 3), SendResult::sent); });
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ch.recv(Context::background()).value_or(-1), i);
  t.join();
  EXPECT_FALSE(ch.try_recv());
}

TEST(Chan, SendCancelledByContextDeliversNothing) {
  Chan<int> ch(0);
  auto [ctx, cancel] = Context::cancellable(Context::background());
  std::thread t([&, c = ctx] { EXPECT_EQ(ch.send(c, 1), SendResult::cancelled); });
  // May run before the sender blocks or after; send must report cancelled in both orders.
  cancel();
  t.join();
  EXPECT_FALSE(ch.try_recv());
  // recv under an ended context returns at once.
  EXPECT_FALSE(ch.recv(ctx));
}

TEST(Chan, CloseAgainstManySenders) {
  for (std::size_t cap : {0u, 4u}) {
    Chan<int> ch(cap);
    constexpr int kSenders = 32;
    std::atomic<int> sent{0}, closed{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kSenders; ++i)
      ts.emplace_back([&, i] {
        auto r = ch.send(Context::background(), i);
        (r == SendResult::sent ? sent : closed)++;
        EXPECT_NE(r, SendResult::cancelled);
      });
    int got = 0;
    // Ten receives cannot run dry: 32 senders are on their way and close() comes after the loop.
    // With capacity 4 at most four more values are buffered, so sent then ends between 10 and 14.
    for (int i = 0; i < 10; ++i)
      if (ch.recv(Context::background())) ++got;
    ch.close();
    for (auto& t : ts) t.join();
    // Drain what was buffered before close; nothing is lost or duplicated.
    while (ch.try_recv()) ++got;
    EXPECT_EQ(sent + closed, kSenders) << cap;
    EXPECT_EQ(got, sent.load()) << cap;
    EXPECT_EQ(ch.send(Context::background(), 1), SendResult::closed);
    EXPECT_EQ(ch.try_send(1), SendResult::closed);
    EXPECT_FALSE(ch.recv(Context::background()));
  }
}

// Results of send_async's callback, counted by kind.
struct AsyncResults {
  std::mutex mu;
  std::vector<SendResult> got;
  // The callback points at this object, so the object must outlive the sends it was given to.
  std::function<void(SendResult)> cb() {
    return [this](SendResult r) {
      std::lock_guard lk(mu);
      got.push_back(r);
    };
  }
  std::vector<SendResult> seen() {
    std::lock_guard lk(mu);
    return got;
  }
};

TEST(Chan, AsyncSendWaitsForAReceiverAndReportsOnce) {
  Chan<int> ch(0);
  AsyncResults res;
  ch.send_async(Context::background(), 5, res.cb());
  EXPECT_TRUE(res.seen().empty());  // a rendezvous: nobody took it yet
  EXPECT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch.recv(Context::background()).value_or(-1), 5);
  EXPECT_EQ(res.seen(), std::vector<SendResult>{SendResult::sent});
  EXPECT_FALSE(ch.try_recv());
  EXPECT_EQ(res.seen().size(), 1u);

  // A free buffer slot takes it at once.
  Chan<int> buffered(1);
  AsyncResults now;
  buffered.send_async(Context::background(), 7, now.cb());
  EXPECT_EQ(now.seen(), std::vector<SendResult>{SendResult::sent});
  // A full one keeps it as a blocked sender's, until a take frees the slot.
  AsyncResults later;
  buffered.send_async(Context::background(), 8, later.cb());
  EXPECT_TRUE(later.seen().empty());
  // Taking 7 lets 8 into the slot within the same call, so later's callback has run when try_recv
  // returns.
  EXPECT_EQ(buffered.try_recv().value_or(-1), 7);
  EXPECT_EQ(later.seen(), std::vector<SendResult>{SendResult::sent});
  EXPECT_EQ(buffered.try_recv().value_or(-1), 8);
}

TEST(Chan, AsyncSendIsWithdrawnWhenItsContextEndsAndRefusedByClose) {
  Chan<int> ch(0);
  auto [ctx, cancel] = Context::cancellable(Context::background());
  AsyncResults res;
  ch.send_async(ctx, 1, res.cb());
  EXPECT_TRUE(res.seen().empty());
  // Withdraws the value and runs the callback before returning, so the result is there at once.
  cancel();
  EXPECT_EQ(res.seen(), std::vector<SendResult>{SendResult::cancelled});
  EXPECT_FALSE(ch.try_recv());
  EXPECT_EQ(ch.size(), 0u);

  // Under a context already ended: withdrawn at once.
  AsyncResults ended;
  ch.send_async(ctx, 2, ended.cb());
  EXPECT_EQ(ended.seen(), std::vector<SendResult>{SendResult::cancelled});
  EXPECT_FALSE(ch.try_recv());

  auto [live, stop] = Context::cancellable(Context::background());
  AsyncResults closed;
  ch.send_async(live, 3, closed.cb());
  ch.close();
  EXPECT_EQ(closed.seen(), std::vector<SendResult>{SendResult::closed});
  stop();  // the context's end after the close reports nothing more
  EXPECT_EQ(closed.seen().size(), 1u);
  AsyncResults after;
  ch.send_async(Context::background(), 4, after.cb());
  EXPECT_EQ(after.seen(), std::vector<SendResult>{SendResult::closed});
  EXPECT_FALSE(ch.recv(Context::background()));
}

// A receiver and the context's end racing for one value: exactly one wins,
// the callback says which, and the value is received exactly when it says sent.
TEST(Chan, AsyncSendRacingAReceiverAndItsContextDecidesOnce) {
  // Many rounds, since either side may win one and the interleavings differ.
  for (int i = 0; i < 2000; ++i) {
    Chan<int> ch(0);
    auto [ctx, cancel] = Context::cancellable(Context::background());
    AsyncResults res;
    std::atomic<bool> go{false};
    std::optional<int> got;
    // c is a copy of ch that reaches the same channel; mutable lets try_recv be called on it.
    std::thread receiver([&, c = ch]() mutable {
      while (!go) std::this_thread::yield();
      got = c.try_recv();
    });
    std::thread canceller([&, cancel = cancel] {
      while (!go) std::this_thread::yield();
      cancel();
    });
    ch.send_async(ctx, i, res.cb());
    // Both threads spin until here, so they start close together and only after the value is on
    // offer.
    go = true;
    receiver.join();
    canceller.join();
    auto seen = res.seen();
    ASSERT_EQ(seen.size(), 1u) << i;
    if (seen[0] == SendResult::sent) {
      ASSERT_EQ(got.value_or(-1), i);
    } else {
      ASSERT_EQ(seen[0], SendResult::cancelled);
      ASSERT_FALSE(got);
    }
    ASSERT_FALSE(ch.try_recv());
  }
}

TEST(Select, FirstReadyCaseWins) {
  Chan<std::string> a(1), b(1);
  Event ev;
  auto [ctx, cancel] = Context::cancellable(Context::background());
  std::optional<std::string> va, vb;

  ASSERT_EQ(b.try_send("b"), SendResult::sent);
  EXPECT_EQ(select(a.on_recv(va), b.on_recv(vb), on_event(ev), on_done(ctx)), 1u);
  EXPECT_EQ(vb.value_or(""), "b");

  ev.set();
  EXPECT_EQ(select(a.on_recv(va), b.on_recv(vb), on_event(ev), on_done(ctx)), 2u);
  // An event goes on firing while it is set; left so, it could win the next select before a's
  // sender has run.
  ev.clear();
  EXPECT_FALSE(ev.is_set());

  std::thread t([&] { a.send(Context::background(), "a"); });
  va.reset();
  EXPECT_EQ(select(a.on_recv(va), b.on_recv(vb), on_event(ev), on_done(ctx)), 0u);
  EXPECT_EQ(va.value_or(""), "a");
  t.join();

  // By now a and b are empty and ev is clear, so only the end of ctx, at index 3, can end the
  // select.
  std::thread c([&, cancel = cancel] { cancel(); });
  EXPECT_EQ(select(a.on_recv(va), b.on_recv(vb), on_event(ev), on_done(ctx)), 3u);
  c.join();

  b.close();
  vb = "stale";
  vb.reset();
  EXPECT_EQ(select(a.on_recv(va), b.on_recv(vb)), 1u);
  EXPECT_FALSE(vb);  // closed: fires without a value
}

TEST(Timer, FakeClockFiresDueTimersInOrder) {
  auto clock = std::make_shared<FakeClock>();
  Timer t1(clock, 5s), t2(clock, 2s), t3(clock, 8s);
  clock->advance(4s);
  EXPECT_TRUE(t2.fired().is_set());
  EXPECT_FALSE(t1.fired().is_set());
  EXPECT_TRUE(t3.stop());
  // Time is now 14 s: t1 was due at 5 s and fires, t3 was due at 8 s but had been stopped.
  clock->advance(10s);
  EXPECT_TRUE(t1.fired().is_set());
  EXPECT_FALSE(t3.fired().is_set());
  // A fired timer has left the clock, so there is nothing to stop.
  EXPECT_FALSE(t1.stop());
}

TEST(Clock, FakeWallTimeMovesWithAdvanceAndIsSettable) {
  auto clock = std::make_shared<FakeClock>();
  EXPECT_EQ(clock->wall_now().time_since_epoch(), Duration::zero());
  clock->advance(90s);
  EXPECT_EQ(clock->wall_now().time_since_epoch(), Duration(90s));
  // Moves the wall time alone; now() stays at 90 s and later steps add to the new value.
  clock->set_wall(WallTime(std::chrono::seconds(1700000000)));
  EXPECT_EQ(clock->wall_now().time_since_epoch(), Duration(std::chrono::seconds(1700000000)));
  Timer t(clock, 1s);
  clock->advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(clock->wall_now().time_since_epoch(), std::chrono::seconds(1700000000) + std::chrono::nanoseconds(1));
  EXPECT_FALSE(t.fired().is_set());  // setting the wall time moves no timer
}

TEST(Clock, SystemWallTimeIsTheCivilTime) {
  auto before = std::chrono::system_clock::now();
  auto w = system_clock()->wall_now();
  auto after = std::chrono::system_clock::now();
  // Holds only if Duration is as fine as the system clock; a coarser one would round w down,
  // perhaps below before.
  EXPECT_LE(before, w);
  EXPECT_LE(w, after);
}

TEST(Timer, SleepOnFakeClockWakesOnAdvanceOrCancel) {
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = Context::cancellable(Context::background());
  std::atomic<int> result{-1};
  std::thread t([&, c = ctx] { result = static_cast<int>(sleep(c, 1h, clock)); });
  // The sleeper must have its timer in place before time moves: one made after the 59 minutes
  // would be due an hour later than that, and the join below would hang.
  ASSERT_TRUE(eventually([&] { return clock->pending() == 1; }));
  clock->advance(59min);
  EXPECT_EQ(result, -1);
  clock->advance(1min);
  t.join();
  EXPECT_EQ(result, static_cast<int>(CtxErr::none));

  std::thread t2([&, c = ctx] { result = static_cast<int>(sleep(c, 1h, clock)); });
  ASSERT_TRUE(eventually([&] { return clock->pending() == 1; }));
  cancel();
  t2.join();
  EXPECT_EQ(result, static_cast<int>(CtxErr::cancelled));
  // The timer is local to sleep(), whose return removed it from the clock.
  EXPECT_EQ(clock->pending(), 0u);
}

TEST(Timer, SystemClockFiresASoonerTimerAddedBehindALaterOne) {
  auto clock = system_clock();
  Timer later(clock, 1h);
  // Let the timer thread settle into its long wait first.
  Timer settle(clock, 1ms);
  ASSERT_TRUE(eventually([&] { return settle.fired().is_set(); }));
  Timer sooner(clock, 1ms);
  auto [ctx, cancel] = Context::with_timeout(Context::background(), kDeadline);
  EXPECT_EQ(select(on_timer(sooner), on_done(ctx)), 0u);
  EXPECT_FALSE(later.fired().is_set());
  // Stopping a timer the thread is waiting on leaves the thread sound.
  EXPECT_TRUE(later.stop());
  Timer after(clock, 1ms);
  EXPECT_EQ(select(on_timer(after), on_done(ctx)), 0u);
}

TEST(Timer, SystemClockFiresALaterTimerAddedWhileItWaitsForAStoppedOne) {
  auto clock = system_clock();
  Timer settle(clock, 1ms);
  ASSERT_TRUE(eventually([&] { return settle.fired().is_set(); }));
  // The thread waits for `stopped`; `later` is added behind it without waking it.
  Timer stopped(clock, 100ms);
  // Stopping does not wake the thread: if it already waits for the 100 ms instant, it wakes then,
  // finds nothing due and waits on for later.
  EXPECT_TRUE(stopped.stop());
  // Taken before later is made, so the 200 ms checked below is a true lower bound.
  const auto start = std::chrono::steady_clock::now();
  Timer later(clock, 200ms);
  auto [ctx, cancel] = Context::with_timeout(Context::background(), kDeadline);
  EXPECT_EQ(select(on_timer(later), on_done(ctx)), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_FALSE(stopped.fired().is_set());
}

TEST(Task, ThrowingTaskIsContainedAndLogged) {
  auto log = std::make_shared<CaptureLogger>();
  TaskGroup g;
  g.spawn("thrower", [] { throw std::runtime_error("boom"); }, log);
  // Not a std::exception, so the catch-all branch logs it with a fixed text.
  g.spawn("odd", [] { throw 42; }, log);
  ASSERT_TRUE(g.wait_for(kDeadline));
  // The group counts a task as ended only after its error is logged, so both lines are there.
  ASSERT_EQ(log->errors, 2);
  std::vector<std::string> lines = log->lines;
  // The two tasks may log in either order; sorted, odd comes before thrower.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "Task failed task=odd error=unknown exception");
  EXPECT_EQ(lines[1], "Task failed task=thrower error=boom");
  // The pool still runs tasks afterwards.
  std::atomic<bool> ran{false};
  g.spawn("after", [&] { ran = true; });
  ASSERT_TRUE(g.wait_for(kDeadline));
  EXPECT_TRUE(ran);
}

TEST(Task, PoolGrowsForBlockedTasksAndNamesThreads) {
  constexpr int kTasks = 16;
  Chan<int> gate(0);
  TaskGroup g;
  std::mutex mu;
  std::vector<std::string> names;
  for (int i = 0; i < kTasks; ++i)
    g.spawn("longrolename", [&] {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      {
        std::lock_guard lk(mu);
        names.emplace_back(buf);
      }
      // No value is ever sent: each task blocks here until gate is closed.
      gate.recv(Context::background());
    });
  // All tasks block at once: only a growing pool lets every one start.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return names.size() == kTasks;
  }));
  // At least, not exactly: workers left from earlier tests may still be counted.
  EXPECT_GE(pool_threads(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(names[0], "kavio-wa-longro");
  EXPECT_FALSE(g.wait_for(1ms));
  gate.close();
  ASSERT_TRUE(g.wait_for(kDeadline));
  EXPECT_EQ(g.running(), 0u);
}
