// The websocket session of one connection, for either kind of stream;
// included by the units that each build one kind. Internal to
// tobrin/testserver. The names have external linkage and the stream loops
// are defined out of the class, so that the TLS kind's loops compile in a
// unit of their own (testserver_tls_io.cpp): together they were the build's
// longest step.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tobrin/socket/message_read.hpp"
#include "tobrin/testserver/testserver_impl.hpp"

namespace tobrin::testserver {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

namespace session_detail {

class ServiceLink : public Link {
 public:
  ServiceLink(std::uint64_t id, asio::io_context& io, std::function<void(const Bytes&)> frame, std::function<void()> drop)
      : id_(id), io_(io), frame_(std::move(frame)), drop_(std::move(drop)) {}
  std::uint64_t id() const override { return id_; }
  void send_frame(const Bytes& plaintext) override {
    asio::post(io_, [f = frame_, plaintext] { f(plaintext); });
  }
  void send_and_drop(const std::vector<Bytes>& plaintexts) override {
    asio::post(io_, [f = frame_, d = drop_, plaintexts] {
      for (const auto& p : plaintexts) f(p);
      d();
    });
  }
  void drop() override { asio::post(io_, drop_); }

 private:
  std::uint64_t id_;
  asio::io_context& io_;
  std::function<void(const Bytes&)> frame_;
  std::function<void()> drop_;
};

template <class Next>
struct Session : std::enable_shared_from_this<Session<Next>> {
  Server::Impl* s;
  websocket::stream<Next> ws;
  beast::flat_buffer buf;  // the upgrade request
  http::request<http::string_body> req;
  tobrin::socket::MessageRoom room;  // websocket messages, one at a time
  std::deque<std::pair<Bytes, int>> queue;  // second: 0 binary, 1 text, 2 close
  bool writing = false;
  std::uint16_t close_with = 0;
  std::string close_text;
  bool holding = false;  // past the websocket layer: raw bytes only
  Bytes raw_in;
  NoiseConn own;               // service mode: this connection's responder state
  NoiseConn* nc = nullptr;     // the responder state its messages go to
  std::uint64_t link_id = 0;

  template <class... A>
  Session(Server::Impl* srv, A&&... a) : s(srv), ws(std::forward<A>(a)...) {}

  void start() {
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      read_request();
    } else {
      auto self = this->shared_from_this();
      ws.next_layer().async_handshake(ssl::stream_base::server, [self](boost::system::error_code ec) {
        if (ec) return self->end();
        self->read_request();
      });
    }
  }
  void read_request() {
    auto self = this->shared_from_this();
    http::async_read(beast::get_lowest_layer(ws).socket().is_open() ? ws.next_layer() : ws.next_layer(), buf, req,
                     [self](boost::system::error_code ec, std::size_t) {
                       if (ec) return self->end();
                       self->on_request();
                     });
  }
  void on_request() {
    auto self = this->shared_from_this();
    s->update([&] {
      s->headers.clear();
      for (auto& f : req) s->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      s->target = std::string(req.target());
    });
    if (s->opt.reject_status) {
      auto res = std::make_shared<http::response<http::string_body>>(
          static_cast<http::status>(s->opt.reject_status), req.version());
      res->set(http::field::content_type, "text/plain");
      res->body() = "refused";
      res->prepare_payload();
      res->keep_alive(false);
      http::async_write(ws.next_layer(), *res, [self, res](boost::system::error_code, std::size_t) {
        self->drop_now();
        self->end();
      });
      return;
    }
    if (s->opt.accept_deflate) {
      websocket::permessage_deflate pmd;
      pmd.server_enable = true;
      ws.set_option(pmd);
    }
    ws.read_message_max(s->service() ? kMaxFrame + 7 : 64u << 20);
    ws.async_accept(req, [self](boost::system::error_code ec) {
      if (ec) return self->end();
      if (self->s->service()) return self->start_service();
      self->s->send = [w = std::weak_ptr(self)](Bytes b, bool text) {
        if (auto p = w.lock()) p->enqueue(std::move(b), text ? 1 : 0);
      };
      self->s->close = [w = std::weak_ptr(self)](std::uint16_t code, std::string reason) {
        if (auto p = w.lock()) {
          p->close_with = code;
          p->close_text = std::move(reason);
          p->enqueue({}, 2);
        }
      };
      self->s->raw = [w = std::weak_ptr(self)](Bytes b, bool hold) {
        if (auto p = w.lock()) p->send_raw(std::move(b), hold);
      };
      self->s->drop = [w = std::weak_ptr(self)] {
        if (auto p = w.lock()) p->drop_now();
      };
      self->s->conn.send = self->s->send;
      self->nc = &self->s->conn;
      self->s->update([&] { self->s->connected = true; });
      for (const Bytes& g : self->s->opt.greeting) self->enqueue(g, 0);
      if (self->s->opt.close_after_greeting) {
        self->close_with = self->s->opt.close_after_greeting;
        self->enqueue({}, 2);
      }
      self->read_loop();
    });
  }
  // A connection of many: its own responder state and a Link for the hooks.
  void start_service() {
    auto self = this->shared_from_this();
    std::weak_ptr<Session> w = self;
    own.send = [w](Bytes b, bool text) {
      if (auto p = w.lock()) p->enqueue(std::move(b), text ? 1 : 0);
    };
    link_id = s->next_link++;
    own.link = std::make_shared<ServiceLink>(
        link_id, s->io,
        [w](const Bytes& pt) {
          if (auto p = w.lock()) p->own.send_encrypted(pt);
        },
        [w] {
          if (auto p = w.lock()) p->enqueue({}, 3);
        });
    nc = &own;
    s->live[link_id] = [w] {
      if (auto p = w.lock()) p->drop_now();
    };
    read_loop();
  }
  // The stream loops, defined below the class.
  void read_loop();
  void next();
  void send_raw(Bytes b, bool hold);
  void raw_read();
  void enqueue(Bytes b, int kind) {
    if (kind < 2 && !s->service()) s->update([&] { s->sent.push_back(b); });
    queue.emplace_back(std::move(b), kind);
    if (!writing) next();
  }
  // The code of a masked close frame at the start of what the client sent.
  void raw_close_code() {
    const Bytes& in = raw_in;
    if (in.size() < 2 || (in[0] & 0x0f) != 8) return;
    const std::size_t len = in[1] & 0x7f;
    if (len < 2 || len > 125 || in.size() < 6 + len) return;
    const std::uint16_t code = static_cast<std::uint16_t>(((in[6] ^ in[2]) << 8) | (in[7] ^ in[3]));
    s->update([&] {
      if (!s->close_code) s->close_code = code;
    });
  }
  void drop_now() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }
  void end() {
    if (s->service()) {
      if (link_id && s->live.erase(link_id) && s->opt.service->on_gone) s->opt.service->on_gone(own.link);
      return;
    }
    s->update([&] { s->gone = true; });
  }
};

// The TLS kind, whose loops compile apart.
using TlsNext = beast::ssl_stream<beast::tcp_stream>;

template <class Next>
void Session<Next>::read_loop() {
  auto self = this->shared_from_this();
  tobrin::socket::async_read_message(ws, room, [self](boost::system::error_code ec, Bytes msg) {
    if (self->holding) return;  // the raw reader owns the connection now
    if (ec) {
      // A read pending under the server's own close ends aborted, with the
      // client's answer already read.
      if (ec == websocket::error::closed || self->ws.reason().code != websocket::close_code::none)
        self->s->update([&] { self->s->close_code = self->ws.reason().code; });
      return self->end();
    }
    if (!self->s->service()) self->s->update([&] { self->s->msgs.push_back(msg); });
    if (self->s->opt.noise && self->ws.got_binary())
      self->s->on_noise_message(*self->nc, msg);
    else if (self->s->opt.echo && self->ws.got_binary())
      self->enqueue(msg, 0);
    self->read_loop();
  });
}

template <class Next>
void Session<Next>::next() {
  if (queue.empty()) {
    writing = false;
    return;
  }
  writing = true;
  auto self = this->shared_from_this();
  auto& [b, kind] = queue.front();
  if (kind == 3) {  // drop, once what came before is written
    queue.clear();
    writing = false;
    drop_now();
    return;
  }
  if (kind == 2) {
    ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(close_with), close_text), [self](boost::system::error_code) {
      self->queue.pop_front();
      self->next();
    });
    return;
  }
  ws.text(kind == 1);
  ws.async_write(asio::buffer(b), [self](boost::system::error_code ec, std::size_t) {
    self->queue.pop_front();
    self->next();
  });
}

// Bytes written as they are, past the websocket layer. With hold, the
// websocket read is stopped first, so nothing answers or tears down on
// this side: the connection stays open until the client ends it.
template <class Next>
void Session<Next>::send_raw(Bytes b, bool hold) {
  auto self = this->shared_from_this();
  if (hold && !holding) {
    holding = true;
    s->drop_held = [self] { self->drop_now(); };
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().cancel(ec);
  }
  auto data = std::make_shared<Bytes>(std::move(b));
  asio::async_write(ws.next_layer(), asio::buffer(*data), [self, data, hold](boost::system::error_code, std::size_t) {
    if (hold) self->raw_read();
  });
}

template <class Next>
void Session<Next>::raw_read() {
  auto self = this->shared_from_this();
  auto chunk = std::make_shared<std::array<std::uint8_t, 4096>>();
  ws.next_layer().async_read_some(asio::buffer(*chunk), [self, chunk](boost::system::error_code ec, std::size_t n) {
    if (ec) return self->end();
    self->raw_in.insert(self->raw_in.end(), chunk->begin(), chunk->begin() + static_cast<long>(n));
    self->raw_close_code();
    self->raw_read();
  });
}

}  // namespace session_detail
}  // namespace tobrin::testserver
