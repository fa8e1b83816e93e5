#include "Shared/bounded_transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <vector>

namespace kavio::cloudkit {
namespace {

using namespace std::chrono_literals;

// A latch the test opens.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 60s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return open; });
  }
};

// Polls the condition until it holds or the limit passes.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(BoundedTransport, Table) {
  struct Case {
    const char* name;
    std::function<int(std::stop_token)> op;
    double seconds;
    std::optional<int> value;        // expected result
    std::optional<std::string> err;  // expected failure domain:code
  };
  const auto failing = [](std::stop_token) -> int { throw Failure("CKErrorDomain", 4, "network", true); };
  // Answers only once the caller has its outcome, so its value is the late one, dropped.
  auto handed_over = std::make_shared<Gate>();
  const auto never = [handed_over](std::stop_token st) -> int {
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    handed_over->wait();
    return 99;
  };
  const Case cases[] = {
      {"immediate success", [](std::stop_token) { return 7; }, 5, 7, std::nullopt},
      {"immediate failure", failing, 5, std::nullopt, "CKErrorDomain:4"},
      {"never returning", never, 0.05, std::nullopt, "KavioCloudKit.SyncError:5"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    try {
      const int v = boundedTransport<int>(c.seconds, c.op);
      EXPECT_EQ(std::optional<int>(v), c.value) << c.name;
    } catch (const Failure& f) {
      EXPECT_EQ(std::optional<std::string>(f.domain() + ":" + std::to_string(f.code())), c.err) << c.name;
    }
    handed_over->release();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
  }
}

TEST(BoundedTransport, NeverReturningIsAskedToStopOnceTheTimeOutIsHandedOver) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<Gate>();
  auto caller_done = std::make_shared<Gate>();
  Gate timer;
  Sleeper sleeper = [&timer](double) { timer.wait(); };
  // The timer fires while the operation runs.
  std::thread fire([&] {
    running->wait();
    timer.release();
  });
  try {
    boundedTransport<int>(
        60,
        [stopped, running, caller_done](std::stop_token st) {
          running->release();
          while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
          stopped->store(true);
          caller_done->wait();   // still running when the caller gets its outcome
          return 1;
        },
        sleeper);
    ADD_FAILURE() << "no time-out";
  } catch (const Failure& f) {
    EXPECT_TRUE(is_sync_error(f, SyncError::timedOut));
  }
  caller_done->release();
  fire.join();
  // The stop is requested as timedOut reaches the caller.
  EXPECT_TRUE(within(10s, [&] { return stopped->load(); }));
}

// A step that answers the stop request at once races the timer's hand-over:
// the time-out must win every time, not the step's answer.
TEST(BoundedTransport, AnAnswerToTheStopRequestIsNeverTakenForTheResult) {
  int answered = 0;
  for (int i = 0; i < 200; ++i) {
    try {
      boundedTransport<int>(0.001, [](std::stop_token st) {
        while (!st.stop_requested()) {
        }
        return 7;
      });
      ++answered;
    } catch (const Failure& f) {
      EXPECT_TRUE(is_sync_error(f, SyncError::timedOut));
    }
  }
  EXPECT_EQ(answered, 0) << "calls that took the step's answer to the stop request";
}

TEST(BoundedTransport, ValueJustAfterTheTimerIsDropped) {
  auto late = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    boundedTransport<int>(0.02, [late, finished](std::stop_token) {
      late->wait();
      finished->store(true);
      return 5;
    });
    ADD_FAILURE() << "the late value was used";
  } catch (const Failure& f) {
    EXPECT_TRUE(is_sync_error(f, SyncError::timedOut));
  }
  late->release();
  EXPECT_TRUE(within(10s, [&] { return finished->load(); }));
}

TEST(BoundedTransport, ZeroSecondsHandsOverExactlyOneOutcome) {
  int values = 0, timeouts = 0;
  for (int i = 0; i < 50; ++i) {
    try {
      boundedTransport<int>(0, [](std::stop_token) { return 1; });
      ++values;
    } catch (const Failure& f) {
      EXPECT_TRUE(is_sync_error(f, SyncError::timedOut));
      ++timeouts;
    }
  }
  EXPECT_EQ(values + timeouts, 50);
}

TEST(BoundedTransport, ACancelledCallerStillGetsTheOperationsOutcome) {
  auto cancelled = std::make_shared<Gate>();
  std::jthread t([cancelled](std::stop_token) {
    EXPECT_EQ(boundedTransport<int>(5, [cancelled](std::stop_token op) {
                cancelled->wait();
                EXPECT_FALSE(op.stop_requested());   // the caller's cancellation does not reach it
                return 3;
              }),
              3);
  });
  t.request_stop();   // the caller is cancelled while the operation runs
  cancelled->release();
}

TEST(BoundedTransport, TimerRunsItsFullTimeAfterAnEarlyResult) {
  auto timer = std::make_shared<Gate>();
  auto slept = std::make_shared<std::atomic<bool>>(false);
  Sleeper sleeper = [timer, slept](double) {
    timer->wait();
    slept->store(true);
  };
  EXPECT_EQ(boundedTransport<int>(60, [](std::stop_token) { return 4; }, sleeper), 4);
  EXPECT_FALSE(slept->load());
  timer->release();   // the timer then finds the completion finished
  EXPECT_TRUE(within(10s, [&] { return slept->load(); }));
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(BoundedTransport, CallsLeaveNoThreadBehindWhileTheirTimersRun) {
  // The first call starts the one timer thread.
  EXPECT_EQ(boundedTransport<int>(60, [](std::stop_token) { return 1; }), 1);
  const std::size_t before = thread_count();
  for (int i = 0; i < 300; ++i) EXPECT_EQ(boundedTransport<int>(90, [i](std::stop_token) { return i; }), i);
  // 301 timers still pending, each step's thread ended with its step.
  EXPECT_TRUE(within(10s, [&] { return thread_count() <= before; })) << thread_count() << " threads, " << before
                                                                     << " before";
  // The shared timer still serves a nearer deadline behind the far ones.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  after_boot_seconds(0.02, [fired] { fired->store(true); });
  EXPECT_TRUE(within(10s, [&] { return fired->load(); }));
  EXPECT_THROW(boundedTransport<int>(0.02,
                                     [](std::stop_token st) {
                                       while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
                                       return 2;
                                     }),
               Failure);
  EXPECT_TRUE(within(10s, [&] { return thread_count() <= before; })) << thread_count();
}

// A step that ends first takes its timer's entry with it: the entry's state
// is freed as the call returns and its time passing asks nothing to stop. A
// later deadline fired in order is the fence that the earlier one did not fire.
TEST(BoundedTransport, AnEarlyResultWithdrawsItsTimerEntry) {
  auto token = std::make_shared<std::stop_token>();
  EXPECT_EQ(boundedTransport<int>(0.05, [token](std::stop_token st) {
              *token = st;
              return 7;
            }),
            7);
  auto held = std::make_shared<int>(0);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  const BootTimer entry = after_boot_seconds(0.05, [held, ran] { ran->store(true); });
  EXPECT_EQ(held.use_count(), 2);
  withdraw_boot_timer(entry);
  EXPECT_EQ(held.use_count(), 1);
  auto fence = std::make_shared<std::atomic<bool>>(false);
  after_boot_seconds(0.1, [fence] { fence->store(true); });
  ASSERT_TRUE(within(10s, [&] { return fence->load(); }));
  EXPECT_FALSE(token->stop_requested());
  EXPECT_FALSE(ran->load());
}

TEST(BoundedTransport, TheSharedTimerKeepsDeadlinesInOrder) {
  std::mutex mu;
  std::vector<int> order;
  for (int k : {3, 1, 2}) after_boot_seconds(0.01 * k, [&mu, &order, k] {
      std::lock_guard l(mu);
      order.push_back(k);
    });
  ASSERT_TRUE(within(10s, [&] {
    std::lock_guard l(mu);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(TransportCompletionTest, FinishIsOneShot) {
  std::promise<int> p;
  auto f = p.get_future();
  TransportCompletion<int> c(std::move(p));
  c.finish(1);
  c.finish(2);
  c.finish(std::make_exception_ptr(sync_failure(SyncError::timedOut)));
  EXPECT_TRUE(c.finished());
  EXPECT_EQ(f.get(), 1);
}

TEST(BootSleep, SleepsAtLeastItsTime) {
  const auto start = std::chrono::steady_clock::now();
  boot_sleep(0.03);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 29ms);
}

}  // namespace
}  // namespace kavio::cloudkit
