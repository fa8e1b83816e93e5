#include "tobrin/socket/frame_socket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <deque>
#include <thread>

#include "tobrin/types/constants.h"
#include "tobrin/util/rt/errors.hpp"
#include "tobrin/util/rt/select.hpp"
#include "tobrin/util/rt/task.hpp"

namespace tobrin::socket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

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

struct ParsedURL {
  bool tls = false;
  std::string host, port, target;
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

// A decimal port in 1..65535, digits only.
bool parse_port(const std::string& s, unsigned long& out) {
  if (s.empty() || s.size() > 5) return false;
  unsigned long v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<unsigned long>(ch - '0');
  }
  if (v == 0 || v > 65535) return false;
  out = v;
  return true;
}

bool is_loopback_literal(const std::string& host) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return false;
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6().is_loopback();
}

// The client's end of a closing handshake. Once the close frames have
// crossed (ours written in answer to the server's, or the server's read in
// answer to ours), the TCP connection is shut at once: the websocket
// client's own teardown waits for the server to end it first, so a server
// that keeps it open after its close would hold the connection's end until
// a keepalive failed. The stream types exist to select this teardown.
struct PlainStream : beast::tcp_stream {
  using beast::tcp_stream::tcp_stream;
};
struct TlsStream : beast::ssl_stream<beast::tcp_stream> {
  using beast::ssl_stream<beast::tcp_stream>::ssl_stream;
};

template <class Handler>
void shut_now(beast::tcp_stream& s, Handler&& handler) {
  boost::system::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_both, ec);
  s.socket().close(ec);
  asio::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code{}));
}
template <class Handler>
void async_teardown(beast::role_type, PlainStream& s, Handler&& handler) {
  shut_now(s, std::forward<Handler>(handler));
}
template <class Handler>
void async_teardown(beast::role_type, TlsStream& s, Handler&& handler) {
  shut_now(s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace

// One open websocket and the I/O thread that drives it. Handlers capture a
// raw pointer: the thread is joined before the Conn goes away.
class Conn {
 public:
  struct ReadResult {
    boost::system::error_code ec;
    bool binary = true;
    std::shared_ptr<beast::flat_buffer> buf;
  };

  virtual ~Conn() { finish(); }

  // Dial result lands in dialed; status holds an HTTP status if one came back.
  rt::Event dialed;
  Error dial_error;
  int status = 0;
  // Set once the I/O thread has ended: nothing will be delivered any more.
  rt::Event dead;
  rt::Chan<ReadResult> reads{1};

  void run_thread() {
    guard_.emplace(io_.get_executor());
    thread_ = std::jthread([this] {
      pthread_setname_np(pthread_self(), "kavio-wa-sockio");
      io_.run();
    });
  }
  // Ends the loop once pending operations are done (the socket is closed first).
  void finish() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] { drop_now(); });
    guard_.reset();
    thread_.join();
    dead.set();
  }

  virtual void start_dial(const ParsedURL& u, const Headers& headers) = 0;
  virtual void cancel_dial() = 0;
  virtual void start_read() = 0;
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
  std::jthread thread_;
  std::deque<Item> queue_;
  bool writing_ = false;
};

namespace {

template <class Next>
class ConnImpl : public Conn {
 public:
  template <class... A>
  explicit ConnImpl(A&&... a) : ws_(io_, std::forward<A>(a)...) {}
  ~ConnImpl() override { finish(); }

  void start_dial(const ParsedURL& u, const Headers& headers) override {
    u_ = u;
    headers_ = headers;
    asio::post(io_, [this] {
      // An address literal needs no lookup: asio's resolver would start a
      // thread of its own for every connection.
      boost::system::error_code aec;
      const auto addr = asio::ip::make_address(u_.host, aec);
      unsigned long port = 0;
      if (!aec && parse_port(u_.port, port)) {
        beast::get_lowest_layer(ws_).async_connect(tcp::endpoint(addr, static_cast<unsigned short>(port)),
                                                   [this](boost::system::error_code ec) {
                                                     if (ec) return fail(ec);
                                                     tls_then_upgrade();
                                                   });
        return;
      }
      resolver_.async_resolve(u_.host, u_.port, [this](boost::system::error_code ec, tcp::resolver::results_type r) {
        if (ec) return fail(ec);
        beast::get_lowest_layer(ws_).async_connect(r, [this](boost::system::error_code ec, tcp::endpoint) {
          if (ec) return fail(ec);
          tls_then_upgrade();
        });
      });
    });
  }
  void cancel_dial() override {
    asio::post(io_, [this] {
      resolver_.cancel();
      drop_now();
    });
  }
  void start_read() override {
    asio::post(io_, [this] {
      auto buf = std::make_shared<beast::flat_buffer>();
      ws_.async_read(*buf, [this, buf](boost::system::error_code ec, std::size_t) {
        reads.try_send(ReadResult{ec, ws_.got_binary(), buf});
      });
    });
  }

 protected:
  void async_write(const Bytes& b, std::function<void(boost::system::error_code)> h) override {
    ws_.binary(true);
    ws_.async_write(asio::buffer(b), [h = std::move(h)](boost::system::error_code ec, std::size_t) { h(ec); });
  }
  void async_close(int code, std::function<void(boost::system::error_code)> h) override {
    ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                    [h = std::move(h)](boost::system::error_code ec) { h(ec); });
  }
  void drop_now() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void fail(boost::system::error_code ec, std::string msg = {}) {
    dial_error = Error::New(msg.empty() ? ec.message() : msg);
    drop_now();
    dialed.set();
  }

  void tls_then_upgrade() {
    if constexpr (std::is_same_v<Next, PlainStream>) {
      upgrade();
    } else {
      SSL* s = ws_.next_layer().native_handle();
      SSL_set_tlsext_host_name(s, u_.host.c_str());
      boost::system::error_code ec;
      asio::ip::make_address(u_.host, ec);
      X509_VERIFY_PARAM* p = SSL_get0_param(s);
      if (!ec)
        X509_VERIFY_PARAM_set1_ip_asc(p, u_.host.c_str());
      else
        SSL_set1_host(s, u_.host.c_str());
      ws_.next_layer().async_handshake(ssl::stream_base::client, [this](boost::system::error_code ec) {
        if (ec) return fail(ec, "tls: " + ec.message());
        upgrade();
      });
    }
  }

  void upgrade() {
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    ws_.set_option(pmd);
    ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      for (auto& [k, v] : headers_) req.insert(k, v);
      // The plain offer: context takeover both ways, no window parameters.
      req.set(http::field::sec_websocket_extensions, "permessage-deflate");
    }));
    ws_.read_message_max(FrameMaxSize);
    // The websocket client checks a close's length and reserved codes but
    // would echo a code from 5000 up, which no range allows: such a close
    // fails the connection without an answer.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close && ws_.reason().code >= 5000) drop_now();
    });
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    std::string host = u_.host;
    if (!((u_.tls && u_.port == "443") || (!u_.tls && u_.port == "80"))) host += ":" + u_.port;
    ws_.async_handshake(res_, host, u_.target, [this](boost::system::error_code ec) {
      if (ec) {
        if (res_.result_int() != 0 && res_.result() != http::status::switching_protocols)
          status = static_cast<int>(res_.result_int());
        return fail(ec);
      }
      dialed.set();
    });
  }

  websocket::stream<Next> ws_;
  tcp::resolver resolver_{io_};
  ParsedURL u_;
  Headers headers_;
  websocket::response_type res_;
};


}  // namespace

// The SSL context must outlive the stream; it lives beside it.
namespace {
struct TlsHolder {
  explicit TlsHolder(const DialSettings& s, Error& err) : ctx(ssl::context::tls_client) {
    ctx.set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    ctx.set_default_verify_paths(ec);
    for (auto& pem : s.extra_ca_pem) {
      ctx.add_certificate_authority(asio::buffer(pem), ec);
      if (ec) err = Error::New("bad trust anchor: " + ec.message());
    }
  }
  ssl::context ctx;
};

class TlsConnImpl : public TlsHolder, public ConnImpl<TlsStream> {
 public:
  TlsConnImpl(const DialSettings& s, Error& err) : TlsHolder(s, err), ConnImpl<TlsStream>(TlsHolder::ctx) {}
};
}  // namespace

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
    c = std::make_shared<TlsConnImpl>(http_, setup);
  else
    c = std::make_shared<ConnImpl<PlainStream>>();
  if (setup) return failed(setup);
  c->run_thread();
  c->start_dial(u, HTTPHeaders);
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
  auto self = shared_from_this();
  rt::spawn("fsread", [self, c, ctx, h = cancelCtx_] { self->readPump(c, ctx, h); }, task_log_);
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

void FrameSocket::readPump(std::shared_ptr<Conn> conn, rt::Ctx ctx, rt::Ctx handoff) {
  log_->Debugf("Frame websocket read pump starting %s", ptr_text(this));
  boost::system::error_code err;
  conn->start_read();
  for (;;) {
    std::optional<Conn::ReadResult> r;
    auto rc = conn->reads.on_recv(r);
    auto dead = rt::on_event(conn->dead);
    if (rt::select(rc, dead) == 1 || !r) {
      err = asio::error::operation_aborted;
      break;
    }
    if (r->ec) {
      err = r->ec;
      break;
    }
    auto buf = r->buf;
    conn->start_read();  // the next message may arrive while this one is handed over
    if (!r->binary) {
      log_->Warnf("Got unexpected websocket message type %d", 1);
      continue;
    }
    auto d = buf->data();
    if (!processData(buf, static_cast<std::uint8_t*>(d.data()), d.size(), handoff)) break;
  }
  if (!closed_ && ctx->err() != rt::CtxErr::cancelled && err)
    log_->Errorf("Error reading from websocket: %v", err.message());
  log_->Debugf("Frame websocket read pump exiting %s", ptr_text(this));
  auto self = shared_from_this();
  rt::spawn("fsclose", [self] { self->Close(0); }, task_log_);
}

bool FrameSocket::frameComplete(Frame f, const rt::Ctx& handoff) {
  incoming_.reset();
  incomingLength_ = receivedLength_ = 0;
  partialLen_ = 0;
  // Watches the connection's context: after Close nobody will take it.
  return Frames.send(handoff, std::move(f)) == rt::SendResult::sent;
}

bool FrameSocket::processData(const std::shared_ptr<void>& owner, std::uint8_t* p, std::size_t n,
                              const rt::Ctx& handoff) {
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
          if (!frameComplete(Frame{own, p, length}, handoff)) return false;
          p += length;
          n -= length;
        } else {
          incoming_ = std::make_shared<Bytes>(length);
          std::copy(p, p + n, incoming_->data());
          return true;
        }
      } else {
        log_->Warnf("Received partial header (report if this happens often)");
        std::copy(p, p + n, partialHeader_);
        partialLen_ = n;
        return true;
      }
    } else {
      std::size_t need = incomingLength_ - receivedLength_;
      if (n >= need) {
        std::copy(p, p + need, incoming_->data() + receivedLength_);
        auto b = incoming_;
        if (!frameComplete(Frame{b, b->data(), b->size()}, handoff)) return false;
        p += need;
        n -= need;
      } else {
        std::copy(p, p + n, incoming_->data() + receivedLength_);
        receivedLength_ += n;
        return true;
      }
    }
  }
  return true;
}

}  // namespace tobrin::socket
