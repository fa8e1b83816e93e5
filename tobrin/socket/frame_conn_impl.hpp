// The websocket behind a Conn, for either kind of stream; included by the
// units that each build one kind. Internal to tobrin/socket. A kind's
// members are defined out of the class, and the names have external linkage,
// so that the TLS kind's stream operations compile in a unit of their own
// (frame_conn_tls_io.cpp): together they were the build's longest step.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <type_traits>

#include "tobrin/socket/frame_conn.hpp"
#include "tobrin/socket/message_read.hpp"

namespace tobrin::socket {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace conn_detail {

// A decimal port in 1..65535, digits only.
inline bool parse_port(const std::string& s, unsigned long& out) {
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
  // The stream operations, defined below the class.
  void read_one(ReadHandler h) override;

 protected:
  void async_write(const Bytes& b, std::function<void(boost::system::error_code)> h) override;
  void async_close(int code, std::function<void(boost::system::error_code)> h) override;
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
    // Frames are small and often written back to back: with Nagle's rule the
    // second waits for the peer's delayed ACK of the first.
    boost::system::error_code nec;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), nec);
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
    // Every frame this client sends is a random key or ciphertext, which no
    // compression shrinks: written as stored blocks, a message costs a copy
    // instead of the search and the Huffman trees of every level above 0.
    pmd.compLevel = 0;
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
      post([this] { read_first(); });  // not inside the websocket's own completion
      dialed.set();
    });
  }

  websocket::stream<Next> ws_;
  MessageRoom room_;  // the loop's reads: one message at a time
  tcp::resolver resolver_{io_};
  ParsedURL u_;
  Headers headers_;
  websocket::response_type res_;
};

template <class Next>
void ConnImpl<Next>::read_one(ReadHandler h) {
  async_read_message(ws_, room_, [this, h = std::move(h)](boost::system::error_code ec, Bytes msg) {
    h(ReadResult{ec, ws_.got_binary(), std::make_shared<Bytes>(std::move(msg))});
  });
}

template <class Next>
void ConnImpl<Next>::async_write(const Bytes& b, std::function<void(boost::system::error_code)> h) {
  ws_.binary(true);
  ws_.async_write(asio::buffer(b), [h = std::move(h)](boost::system::error_code ec, std::size_t) { h(ec); });
}

template <class Next>
void ConnImpl<Next>::async_close(int code, std::function<void(boost::system::error_code)> h) {
  ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                  [h = std::move(h)](boost::system::error_code ec) { h(ec); });
}

}  // namespace conn_detail
}  // namespace tobrin::socket
