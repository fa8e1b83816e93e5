#include "Shared/bounded_transport.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>
#include <vector>

namespace kavio::cloudkit {

void boot_sleep(double seconds) {
  if (!(seconds > 0)) return;
  timespec ts{};
  const double whole = std::floor(seconds);
  ts.tv_sec = static_cast<time_t>(whole);
  ts.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  if (ts.tv_nsec >= 1000000000L) ts.tv_nsec = 999999999L;
  // An interruption (EINTR) is taken as the time having passed.
  clock_nanosleep(CLOCK_BOOTTIME, 0, &ts, nullptr);
}

namespace {

int64_t boot_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Deadlines on CLOCK_BOOTTIME, served by one thread that waits on a timerfd
// of that clock (so time asleep counts) and an eventfd that an earlier new
// deadline pokes. Leaked on purpose: it outlives every caller, and the
// programs end without running destructors.
class TimerQueue {
 public:
  TimerQueue() {
    timer_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (timer_ < 0 || wake_ < 0) return;
    std::thread([this] { run(); }).detach();
    running_ = true;
  }

  bool running() const { return running_; }

  BootTimer add(int64_t at, std::function<void()> action) {
    bool earliest;
    BootTimer ticket{at, 0};
    {
      std::lock_guard lock(mu_);
      ticket.seq = ++seq_;
      earliest = due_.empty() || at < due_.begin()->first.first;
      due_.emplace(std::make_pair(at, ticket.seq), std::move(action));
    }
    if (earliest) {
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    return ticket;
  }

  void withdraw(BootTimer ticket) {
    std::function<void()> gone;   // destroyed outside the lock
    std::lock_guard lock(mu_);
    auto it = due_.find(std::make_pair(ticket.at, ticket.seq));
    if (it == due_.end()) return;
    gone = std::move(it->second);
    due_.erase(it);
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "kavio-ck-timer");
    for (;;) {
      std::vector<std::function<void()>> ready;
      int64_t next = -1;
      {
        std::lock_guard lock(mu_);
        const int64_t now = boot_now_ns();
        while (!due_.empty() && due_.begin()->first.first <= now) {
          ready.push_back(std::move(due_.begin()->second));
          due_.erase(due_.begin());
        }
        if (!due_.empty()) next = due_.begin()->first.first;
      }
      for (auto& action : ready) {
        try {
          action();
        } catch (...) {
        }
      }
      ready.clear();
      itimerspec spec{};   // all zero: disarmed
      if (next >= 0) {
        spec.it_value.tv_sec = static_cast<time_t>(next / 1000000000LL);
        spec.it_value.tv_nsec = static_cast<long>(next % 1000000000LL);
      }
      ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
      pollfd fds[2] = {{timer_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) continue;
      uint64_t n = 0;
      (void)!::read(timer_, &n, sizeof n);
      (void)!::read(wake_, &n, sizeof n);
    }
  }

  std::mutex mu_;
  // By deadline, then by order of arrival.
  std::map<std::pair<int64_t, uint64_t>, std::function<void()>> due_;
  uint64_t seq_ = 0;
  int timer_ = -1, wake_ = -1;
  bool running_ = false;
};

TimerQueue& timer_queue() {
  static TimerQueue* queue = new TimerQueue;
  return *queue;
}

}  // namespace

BootTimer after_boot_seconds(double seconds, std::function<void()> action) {
  TimerQueue* queue = &timer_queue();
  if (!queue->running()) {
    // No timer descriptors to be had: a sleeping thread of its own.
    std::thread([seconds, action = std::move(action)] {
      boot_sleep(seconds);
      try {
        action();
      } catch (...) {
      }
    }).detach();
    return {};
  }
  int64_t at = boot_now_ns();
  if (seconds > 0) at += static_cast<int64_t>(std::min(seconds, 1e9) * 1e9);
  return queue->add(at, std::move(action));
}

void withdraw_boot_timer(BootTimer ticket) {
  if (ticket.seq != 0) timer_queue().withdraw(ticket);
}

}  // namespace kavio::cloudkit
