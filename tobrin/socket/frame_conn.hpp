// The frame socket's connection: one open websocket and the I/O thread that
// drives it. The plain and the TLS websocket are each built in a unit of their
// own (frame_conn_plain.cpp, frame_conn_tls.cpp): in one unit they were the
// library's costliest to compile. Internal to tobrin/socket.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tobrin/socket/frame_socket.hpp"
#include "tobrin/util/rt/errors.hpp"
#include "tobrin/util/rt/select.hpp"
#include "tobrin/util/rt/task.hpp"

namespace tobrin::socket {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct ParsedURL {
  bool tls = false;
  std::string host, port, target;
};

// One open websocket and the I/O thread that drives it. Handlers capture a
// raw pointer: the loop has ended before the Conn goes away.
//
// Other threads hand work to the loop through post(), a queue of its own
// whose eventfd the loop waits on: asio's own post wakes the loop while it
// still holds the scheduler's lock, and the woken loop then blocks on that
// lock at once, two thread switches more per hand-off on a busy core.
//
// Reads: the loop reads one websocket message at a time into `reads` for the
// read pump. It reads on by itself while the pump waits for the result, and
// otherwise leaves the next read to the pump once it takes one: at most one
// message waits beside the one the pump holds, and no thread switch is spent
// on asking for a read the pump is already waiting for.
class Conn {
 public:
  struct ReadResult {
    boost::system::error_code ec;
    bool binary = true;
    std::shared_ptr<beast::flat_buffer> buf;
  };

  Conn() {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ >= 0) wake_.emplace(io_, wake_fd_);  // else asio's own post carries the work
  }
  virtual ~Conn() { finish(); }

  // Dial result lands in dialed; status holds an HTTP status if one came back.
  rt::Event dialed;
  Error dial_error;
  int status = 0;
  // Set once the I/O thread has ended: nothing will be delivered any more.
  rt::Event dead;
  rt::Chan<ReadResult> reads{1};

  // The loop runs on a kept thread of the kit's pool: a thread made afresh
  // for every connection waited for the scheduler longer than the dial took.
  void run_thread() {
    guard_.emplace(io_.get_executor());
    running_ = true;
    if (wake_) arm_wake();
    rt::spawn("sockio", [this, ended = ended_] {
      struct Ended {
        std::shared_ptr<rt::Event> e;
        ~Ended() { e->set(); }
      } mark{ended};
      io_.run();
    });
  }
  // Ends the loop once pending operations are done (the socket is closed
  // first), and returns when it has ended. Not from the loop's own thread.
  void finish() {
    if (!running_) return;
    running_ = false;
    post([this] {
      drop_now();
      if (wake_) {
        boost::system::error_code ec;
        wake_->cancel(ec);  // its pending wait ends, so the loop can run out
      }
    });
    guard_.reset();
    ended_->wait();
    dead.set();
  }

  // May come before run_thread: the dial then waits for the loop.
  virtual void start_dial(const ParsedURL& u, const Headers& headers) = 0;
  virtual void cancel_dial() = 0;
  // In call order: each frame written whole, one at a time.
  void enqueue_write(std::shared_ptr<Bytes> b, std::function<void(Error)> done) {
    post([this, b = std::move(b), done = std::move(done)]() mutable {
      queue_.push_back(Item{std::move(b), std::move(done), 0});
      if (!writing_) next_write();
    });
  }
  // Close handshake, bounded; then the TCP connection is dropped.
  void close(int code, std::function<void(Error)> done) {
    post([this, code, done = std::move(done)]() mutable {
      queue_.push_back(Item{nullptr, std::move(done), code});
      if (!writing_) next_write();
    });
  }

  // The read pump, around each wait for `reads`: before it waits, and once
  // the wait is over (with a result or not).
  void pump_waiting() {
    std::lock_guard lk(read_mu_);
    pump_waiting_ = true;
  }
  void pump_took(bool took) {
    bool resume = false;
    {
      std::lock_guard lk(read_mu_);
      pump_waiting_ = false;
      if (took) slot_full_ = false;
      if (read_idle_ || parked_) {
        read_idle_ = false;
        resume = true;
      }
    }
    if (resume) post([this] { resume_read(); });
  }

 protected:
  struct Item {
    std::shared_ptr<Bytes> data;
    std::function<void(Error)> done;
    int close_code;
  };
  virtual void async_write(const Bytes& b, std::function<void(boost::system::error_code)> h) = 0;
  virtual void async_close(int code, std::function<void(boost::system::error_code)> h) = 0;
  virtual void drop_now() = 0;
  // Loop only: reads one websocket message, whose result goes to on_read.
  virtual void read_one() = 0;

  // Runs fn on the loop, after the handler that runs now if called from it.
  void post(std::function<void()> fn) {
    if (!wake_) return asio::post(io_, std::move(fn));
    bool signal;
    {
      std::lock_guard lk(post_mu_);
      posted_.push_back(std::move(fn));
      signal = !signalled_;
      signalled_ = true;
    }
    if (signal) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
  }

  // Loop only: a read's result for the pump; reads on if the pump waits.
  // The result goes into `reads` outside read_mu_: the pump it wakes takes
  // that lock next.
  void on_read(ReadResult r) {
    const bool more = !r.ec;
    bool next = false;
    {
      std::lock_guard lk(read_mu_);
      // The pump has yet to take the message before: this one waits here,
      // and the pump's take resumes it.
      if (slot_full_) {
        parked_ = std::move(r);
        return;
      }
      slot_full_ = true;
      if (more) {
        if (pump_waiting_)
          next = true;
        else
          read_idle_ = true;
      }
    }
    reads.try_send(std::move(r));  // the slot is free: the pump took what was in it
    if (next) read_one();
  }

  void next_write() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Item& it = queue_.front();
    if (!it.data) {
      auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::seconds(5));
      timer->async_wait([this, timer](boost::system::error_code ec) {
        if (!ec) drop_now();
      });
      async_close(it.close_code, [this, timer](boost::system::error_code ec) {
        timer->cancel();
        drop_now();
        complete(ec);
      });
      return;
    }
    async_write(*it.data, [this](boost::system::error_code ec) { complete(ec); });
  }
  void complete(boost::system::error_code ec) {
    Item it = std::move(queue_.front());
    queue_.pop_front();
    if (it.done) it.done(ec ? Error::New(ec.message()) : Error());
    next_write();
  }

  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  // The loop's eventfd for post() (owned by wake_), and what waits behind it.
  int wake_fd_ = -1;
  std::optional<asio::posix::stream_descriptor> wake_;
  std::mutex post_mu_;
  std::vector<std::function<void()>> posted_;
  bool signalled_ = false;  // an eventfd write is due to be seen
  bool running_ = false;
  // Shared with the loop's task, which sets it as its last step.
  std::shared_ptr<rt::Event> ended_ = std::make_shared<rt::Event>();
  std::deque<Item> queue_;
  bool writing_ = false;

 private:
  // The wait is armed again before the queue is taken, so a post that comes
  // meanwhile signals a wait that is already there.
  // Cancelled by finish(): what was posted by then still runs, as the loop
  // runs what was queued on it before it runs out.
  void arm_wake() {
    wake_->async_wait(asio::posix::descriptor_base::wait_read, [this](boost::system::error_code ec) {
      if (!ec) {
        arm_wake();
        std::uint64_t n = 0;
        [[maybe_unused]] ssize_t got = ::read(wake_fd_, &n, sizeof n);
      }
      std::vector<std::function<void()>> batch;
      {
        std::lock_guard lk(post_mu_);
        batch.swap(posted_);
        signalled_ = false;
      }
      for (auto& fn : batch) fn();
    });
  }
  // Loop only: the pump took a message; hand over a parked one, or read on.
  void resume_read() {
    std::optional<ReadResult> r;
    {
      std::lock_guard lk(read_mu_);
      r.swap(parked_);
    }
    if (r)
      on_read(std::move(*r));
    else
      read_one();
  }

  // Read hand-off state, shared by the loop and the pump.
  std::mutex read_mu_;
  bool pump_waiting_ = false;
  bool slot_full_ = false;  // `reads` holds a result the pump has not taken
  bool read_idle_ = false;  // no read in flight: the pump asks for the next
  std::optional<ReadResult> parked_;
};

// A connection not yet dialled: a plain websocket, or one over TLS whose
// trust anchors come from the settings (a bad anchor is set in err).
std::shared_ptr<Conn> new_plain_conn();
std::shared_ptr<Conn> new_tls_conn(const DialSettings& s, Error& err);

}  // namespace tobrin::socket
