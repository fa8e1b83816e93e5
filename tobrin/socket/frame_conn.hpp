// The frame socket's connection: one open websocket and the I/O thread that
// drives it. The plain and the TLS websocket are each built in a unit of their
// own (frame_conn_plain.cpp, frame_conn_tls.cpp): in one unit they were the
// library's costliest to compile. Internal to tobrin/socket.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tobrin/socket/frame_socket.hpp"
#include "tobrin/util/rt/errors.hpp"
#include "tobrin/util/rt/select.hpp"
#include "tobrin/util/rt/task.hpp"

namespace tobrin::socket {

namespace asio = boost::asio;

struct ParsedURL {
  bool tls = false;
  std::string host, port, target;
};

// One open websocket and the I/O thread that drives it. Handlers capture a
// raw pointer: the loop has ended before the Conn goes away.
class Conn {
 public:
  struct ReadResult {
    boost::system::error_code ec;
    bool binary = true;
    std::shared_ptr<Bytes> buf;  // the whole message
  };

  virtual ~Conn() { finish(); }

  // Dial result lands in dialed; status holds an HTTP status if one came back.
  rt::Event dialed;
  Error dial_error;
  int status = 0;
  // Set once the I/O thread has ended: nothing will be delivered any more.
  rt::Event dead;
  using ReadHandler = std::function<void(ReadResult)>;
  // Set before start_dial: takes the first message, read from when the
  // upgrade succeeded, once open() was called.
  ReadHandler first_read;

  // The loop runs on a kept thread of the kit's pool: a thread made afresh
  // for every connection waited for the scheduler longer than the dial took.
  void run_thread() {
    guard_.emplace(io_.get_executor());
    running_ = true;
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
    asio::post(io_, [this] { drop_now(); });
    guard_.reset();
    ended_->wait();
    dead.set();
  }

  // May come before run_thread: the dial then waits for the loop.
  virtual void start_dial(const ParsedURL& u, const Headers& headers) = 0;
  virtual void cancel_dial() = 0;
  // Loop only: reads the next websocket message; h gets its result on the loop.
  virtual void read_one(ReadHandler h) = 0;
  // Runs fn on the loop; never once the loop has ended.
  void post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }
  // The dial succeeded and the connection is in use: the first message goes
  // to first_read from now on, at once if it came already.
  void open() {
    std::optional<ReadResult> early;
    {
      std::lock_guard lk(open_mu_);
      opened_ = true;
      early.swap(early_);
    }
    if (early) post([this, r = std::move(*early)]() mutable { deliver_first(std::move(r)); });
  }
  // In call order: each frame written whole, one at a time.
  void enqueue_write(std::shared_ptr<Bytes> b, std::function<void(Error)> done) {
    asio::post(io_, [this, b = std::move(b), done = std::move(done)]() mutable {
      queue_.push_back(Item{std::move(b), std::move(done), 0});
      if (!writing_) next_write();
    });
  }
  // Close handshake, bounded; then the TCP connection is dropped.
  void close(int code, std::function<void(Error)> done) {
    asio::post(io_, [this, code, done = std::move(done)]() mutable {
      queue_.push_back(Item{nullptr, std::move(done), code});
      if (!writing_) next_write();
    });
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

  // Loop only, once the upgrade succeeded: the first message is read before
  // the dialer even wakes, but waits for open() before it is handed on.
  void read_first() {
    read_one([this](ReadResult r) {
      {
        std::lock_guard lk(open_mu_);
        if (!opened_) {
          early_ = std::move(r);
          return;
        }
      }
      deliver_first(std::move(r));
    });
  }
  void deliver_first(ReadResult r) {
    auto h = std::move(first_read);
    first_read = nullptr;
    if (h) h(std::move(r));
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
  bool running_ = false;
  // Shared with the loop's task, which sets it as its last step.
  std::shared_ptr<rt::Event> ended_ = std::make_shared<rt::Event>();
  std::deque<Item> queue_;
  bool writing_ = false;
  std::mutex open_mu_;
  bool opened_ = false;
  std::optional<ReadResult> early_;  // the first message, read before open()
};

// A connection not yet dialled: a plain websocket, or one over TLS whose
// trust anchors come from the settings (a bad anchor is set in err).
std::shared_ptr<Conn> new_plain_conn();
std::shared_ptr<Conn> new_tls_conn(const DialSettings& s, Error& err);

}  // namespace tobrin::socket
