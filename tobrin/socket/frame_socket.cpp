#include "tobrin/socket/frame_socket.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdio>
#include <deque>
#include <optional>
#include <thread>

#include "tobrin/socket/frame_conn.hpp"
#include "tobrin/types/constants.h"
#include "tobrin/util/rt/errors.hpp"
#include "tobrin/util/rt/select.hpp"
#include "tobrin/util/rt/task.hpp"

namespace tobrin::socket {

const Error& ErrFrameTooLarge() {
  static const Error e = Error::New("frame too large");
  return e;
}
const Error& ErrSocketClosed() {
  static const Error e = Error::New("frame socket is closed");
  return e;
}
const Error& ErrSocketAlreadyOpen() {
  static const Error e = Error::New("frame socket is already open");
  return e;
}
const Error& ErrDialFailed() {
  static const Error e = Error::New("failed to dial whatsapp web websocket");
  return e;
}

namespace {

std::string ptr_text(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// Failures of the socket's own tasks go to the socket's logger.
class TaskLog final : public rt::Logger {
 public:
  explicit TaskLog(log::LoggerPtr l) : l_(std::move(l)) {}
  void write(rt::Level level, std::string_view msg, const std::vector<rt::Field>& fields) override {
    std::string line(msg);
    for (auto& f : fields) line += " " + f.key + "=" + f.value;
    log::Level lv = level == rt::Level::debug  ? log::Level::Debug
                    : level == rt::Level::info ? log::Level::Info
                    : level == rt::Level::warn ? log::Level::Warn
                                               : log::Level::Error;
    if (l_->Enabled(lv)) l_->Write(lv, std::move(line));
  }

 private:
  log::LoggerPtr l_;
};

Error parse_url(const std::string& url, ParsedURL& out) {
  std::string rest;
  if (url.rfind("wss://", 0) == 0) {
    out.tls = true;
    rest = url.substr(6);
  } else if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else {
    return Error::New("unsupported websocket URL scheme in " + url);
  }
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return Error::New("malformed host in " + url);
    out.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') out.port = authority.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) out.port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return Error::New("missing host in " + url);
  if (out.port.empty()) out.port = out.tls ? "443" : "80";
  return {};
}

bool is_loopback_literal(const std::string& host) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return false;
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6().is_loopback();
}

}  // namespace

// The loop reads one websocket message ahead of the one whose frames it
// hands over; each frame waits in Frames until a receiver takes it, and the
// next is offered once it was taken. At most one message waits beside the
// one being handed over. The reading holds the socket while it lasts.
struct FrameSocket::Reading {
  Reading(std::shared_ptr<FrameSocket> s, const std::shared_ptr<Conn>& c, rt::Ctx x, rt::Ctx h)
      : self(std::move(s)), conn(c.get()), wconn(c), ctx(std::move(x)), handoff(std::move(h)) {}

  std::shared_ptr<FrameSocket> self;
  Conn* conn;                  // for the loop's own use: it lives while the loop runs
  std::weak_ptr<Conn> wconn;   // for a hand-off taken on another thread
  rt::Ctx ctx, handoff;
  std::deque<Frame> pending;  // loop only: the rest of the message being handed over
  // Shared by the loop and the taker of a message's last frame.
  std::mutex mu;
  bool offering = false;
  std::optional<Conn::ReadResult> parked;  // the next message, read meanwhile

  static void onMessage(const std::shared_ptr<Reading>& rd, Conn::ReadResult r) {
    {
      std::lock_guard lk(rd->mu);
      if (rd->offering) {
        rd->parked = std::move(r);
        return;
      }
    }
    handle(rd, std::move(r));
  }

  // Loop only, with no frame on offer.
  static void handle(const std::shared_ptr<Reading>& rd, Conn::ReadResult r) {
    FrameSocket& fs = *rd->self;
    if (r.ec) return end(rd, r.ec);
    readNext(rd);  // the next message may arrive while this one is handed over
    if (!r.binary) {
      fs.log_->Warnf("Got unexpected websocket message type %d", 1);
      return;
    }
    fs.processData(r.buf, r.buf->data(), r.buf->size(), rd->pending);
    if (!rd->pending.empty()) offer(rd);
  }

  // Started from a handler of its own, never inside the completion of the
  // read before: the websocket runs a close or a ping's answer that waited
  // for the read there, and a read started inside it could wait for them in turn.
  static void readNext(const std::shared_ptr<Reading>& rd) {
    rd->conn->post([rd] { rd->conn->read_one([rd](Conn::ReadResult r) { onMessage(rd, std::move(r)); }); });
  }

  // Loop only, with a frame pending.
  static void offer(const std::shared_ptr<Reading>& rd) {
    Frame f = std::move(rd->pending.front());
    rd->pending.pop_front();
    const bool last = rd->pending.empty();
    {
      std::lock_guard lk(rd->mu);
      rd->offering = true;
    }
    // Watches the connection's context: after Close nobody will take it.
    rd->self->Frames.send_async(rd->handoff, std::move(f), [rd, last](rt::SendResult res) {
      if (res != rt::SendResult::sent) return end(rd, asio::error::operation_aborted);
      if (!last) return post(rd, [rd] { offer(rd); });
      // The message is handed over: the loop is only needed for one read meanwhile.
      std::optional<Conn::ReadResult> next;
      {
        std::lock_guard lk(rd->mu);
        rd->offering = false;
        next.swap(rd->parked);
      }
      if (next) post(rd, [rd, r = std::move(*next)]() mutable { handle(rd, std::move(r)); });
    });
  }

  static void post(const std::shared_ptr<Reading>& rd, std::function<void()> fn) {
    if (auto c = rd->wconn.lock()) c->post(std::move(fn));
  }

  // On the loop, or where a hand-off was refused; once per reading.
  static void end(const std::shared_ptr<Reading>& rd, boost::system::error_code err) {
    FrameSocket& fs = *rd->self;
    if (!fs.closed_ && rd->ctx->err() != rt::CtxErr::cancelled && err)
      fs.log_->Errorf("Error reading from websocket: %v", err.message());
    fs.log_->Debugf("Frame websocket read pump exiting %s", ptr_text(&fs));
    rt::spawn("fsclose", [self = rd->self] { self->Close(0); }, fs.task_log_);
  }
};

FrameSocket::FrameSocket(Private, log::LoggerPtr log, DialSettings http)
    : URL(types::service_constant(types::ServiceRole::ChatEndpoint)),
      HTTPHeaders{{"Origin", types::service_constant(types::ServiceRole::Origin)},
                  {"Cache-Control", "no-cache"},
                  {"Pragma", "no-cache"}},
      log_(log ? std::move(log) : log::Noop()),
      task_log_(std::make_shared<TaskLog>(log_)),
      http_(std::move(http)) {}

FrameSocket::~FrameSocket() {
  if (auto c = conn_.exchange(nullptr)) c->finish();
}

std::shared_ptr<FrameSocket> FrameSocket::NewFrameSocket(log::LoggerPtr log, DialSettings http) {
  return std::make_shared<FrameSocket>(Private{}, std::move(log), std::move(http));
}

rt::Ctx FrameSocket::Context() const {
  std::lock_guard lk(const_cast<std::mutex&>(lock_));
  return cancelCtx_;
}

void FrameSocket::SetOnDisconnect(DisconnectFn fn) {
  std::lock_guard lk(cb_mu_);
  onDisconnect_ = std::move(fn);
}

Error FrameSocket::Connect(const rt::Ctx& ctx) {
  std::lock_guard lk(lock_);
  if (conn_.load()) return ErrSocketAlreadyOpen();
  parentCtx_ = ctx;
  std::tie(cancelCtx_, cancel_) = rt::Context::cancellable(ctx);
  log_->Debugf("Dialing %s", URL);

  auto failed = [&](Error dial) {
    cancel_();
    return Errorfv("%w: %w", ErrDialFailed(), dial);
  };
  ParsedURL u;
  if (auto e = parse_url(URL, u)) return failed(e);
  if (!u.tls && !is_loopback_literal(u.host))
    return failed(Error::New("refusing plain websocket to non-loopback host " + u.host));

  std::shared_ptr<Conn> c;
  Error setup;
  if (u.tls)
    c = new_tls_conn(http_, setup);
  else
    c = new_plain_conn();
  if (setup) return failed(setup);
  auto rd = std::make_shared<Reading>(shared_from_this(), c, ctx, cancelCtx_);
  c->first_read = [rd](Conn::ReadResult r) { Reading::onMessage(rd, std::move(r)); };
  // The dial is queued first: the loop's thread finds it when it starts,
  // instead of being woken for it once it has started.
  c->start_dial(u, HTTPHeaders);
  c->run_thread();
  auto dc = rt::on_event(c->dialed);
  auto cc = rt::on_done(ctx);
  if (rt::select(dc, cc) == 1) {
    c->cancel_dial();
    c->dialed.wait();
    c->dial_error = rt::ctx_error(*ctx);
  }
  if (c->dial_error) {
    Error dial = c->dial_error;
    if (c->status) {
      std::string msg = dial.message();
      dial = Error::WithPayload(std::move(msg), ErrWithStatusCode{dial, c->status}, {dial});
    }
    c->finish();
    return failed(dial);
  }
  conn_.store(c);
  header_pending_ = true;
  log_->Debugf("Frame websocket read pump starting %s", ptr_text(this));
  c->open();
  return {};
}

void FrameSocket::Close(int code) {
  std::lock_guard lk(lock_);
  auto c = conn_.exchange(nullptr);
  if (!c) return;
  closed_ = true;
  if (code > 0) {
    rt::Chan<Error> res(1);
    c->close(code, [res](Error e) mutable { res.try_send(e); });
    // Bounded by the close's own timer on the I/O thread.
    auto r = res.recv(rt::Context::background());
    if (r && *r) log_->Warnf("Error sending close to websocket: %v", *r);
  }
  c->finish();
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  DisconnectFn cb;
  {
    std::lock_guard l2(cb_mu_);
    cb = onDisconnect_;
  }
  if (cb) {
    bool remote = code <= 0;
    rt::spawn("fsdisc", [cb, ctx = parentCtx_, remote] { cb(ctx, remote); }, task_log_);
  }
}

Error FrameSocket::encode(ByteView data, Bytes& out) {
  if (data.size() >= FrameMaxSize)
    return Errorfv("%w (got %d bytes, max %d bytes)", ErrFrameTooLarge(), data.size(), FrameMaxSize);
  bool header = header_pending_.exchange(false);
  out.reserve((header ? 4 : 0) + FrameLengthSize + data.size());
  if (header) out.insert(out.end(), std::begin(WAConnHeader), std::end(WAConnHeader));
  out.push_back(static_cast<std::uint8_t>(data.size() >> 16));
  out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return {};
}

void FrameSocket::SendFrameAsync(ByteView data, std::function<void(Error)> done) {
  auto c = conn_.load();
  if (!c) return done(ErrSocketClosed());
  auto buf = std::make_shared<Bytes>();
  if (auto e = encode(data, *buf)) return done(e);
  c->enqueue_write(std::move(buf), std::move(done));
}

Error FrameSocket::SendFrame(ByteView data) {
  rt::Ctx ctx;
  {
    std::lock_guard lk(lock_);
    ctx = cancelCtx_;
  }
  rt::Chan<Error> res(1);
  SendFrameAsync(data, [res](Error e) mutable { res.try_send(e); });
  if (!ctx) ctx = rt::Context::background();  // never connected: the result is already there
  std::optional<Error> out;
  auto rc = res.on_recv(out);
  auto dc = rt::on_done(ctx);
  if (rt::select(rc, dc) == 1) return rt::ctx_error(*ctx);
  return out ? *out : Error();
}

void FrameSocket::frameComplete(Frame f, std::deque<Frame>& out) {
  incoming_.reset();
  incomingLength_ = receivedLength_ = 0;
  partialLen_ = 0;
  out.push_back(std::move(f));
}

void FrameSocket::processData(const std::shared_ptr<void>& owner, std::uint8_t* p, std::size_t n,
                              std::deque<Frame>& out) {
  std::shared_ptr<Bytes> joined;  // a pending prefix put in front of the message
  if (partialLen_ > 0 && n > 0) {
    joined = std::make_shared<Bytes>(partialHeader_, partialHeader_ + partialLen_);
    joined->insert(joined->end(), p, p + n);
    partialLen_ = 0;
    p = joined->data();
    n = joined->size();
  }
  std::shared_ptr<void> own = joined ? std::shared_ptr<void>(joined) : owner;
  while (n > 0) {
    if (!incoming_) {
      if (n >= FrameLengthSize) {
        std::size_t length = (std::size_t(p[0]) << 16) | (std::size_t(p[1]) << 8) | p[2];
        p += 3;
        n -= 3;
        incomingLength_ = length;
        receivedLength_ = n;
        if (n >= length) {
          frameComplete(Frame{own, p, length}, out);
          p += length;
          n -= length;
        } else {
          incoming_ = std::make_shared<Bytes>(length);
          std::copy(p, p + n, incoming_->data());
          return;
        }
      } else {
        log_->Warnf("Received partial header (report if this happens often)");
        std::copy(p, p + n, partialHeader_);
        partialLen_ = n;
        return;
      }
    } else {
      std::size_t need = incomingLength_ - receivedLength_;
      if (n >= need) {
        std::copy(p, p + need, incoming_->data() + receivedLength_);
        auto b = incoming_;
        frameComplete(Frame{b, b->data(), b->size()}, out);
        p += need;
        n -= need;
      } else {
        std::copy(p, p + n, incoming_->data() + receivedLength_);
        receivedLength_ += n;
        return;
      }
    }
  }
}

}  // namespace tobrin::socket
