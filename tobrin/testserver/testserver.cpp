#include "tobrin/testserver/testserver.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <stdexcept>
#include <thread>

namespace tobrin::testserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

std::string pem_of(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, n);
  BIO_free(b);
  return s;
}
std::string pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, n);
  BIO_free(b);
  return s;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX c;
  X509V3_set_ctx_nodb(&c);
  X509V3_set_ctx(&c, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &c, nid, value.c_str());
  if (!e) throw std::runtime_error("test CA: bad extension " + value);
  X509_add_ext(cert, e, -1);
  X509_EXTENSION_free(e);
}

X509* new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return x;
}

}  // namespace

TestCA make_test_ca(const std::string& name) {
  EVP_PKEY* k = new_key();
  X509* x = new_cert(k, name, 1);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  add_ext(x, x, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(x, x, NID_subject_key_identifier, "hash");
  X509_sign(x, k, EVP_sha256());
  TestCA ca{pem_of(x), pem_of(k)};
  X509_free(x);
  EVP_PKEY_free(k);
  return ca;
}

std::pair<std::string, std::string> TestCA::issue(const std::vector<std::string>& dns,
                                                  const std::vector<std::string>& ips) const {
  BIO* b = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509* cax = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_mem_buf(key_pem_.data(), static_cast<int>(key_pem_.size()));
  EVP_PKEY* cak = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  static std::atomic<long> serial{100};
  EVP_PKEY* k = new_key();
  X509* x = new_cert(k, dns.empty() ? "leaf" : dns[0], serial++);
  X509_set_issuer_name(x, X509_get_subject_name(cax));
  std::string san;
  for (auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  add_ext(x, cax, NID_subject_alt_name, san);
  add_ext(x, cax, NID_ext_key_usage, "serverAuth");
  X509_sign(x, cak, EVP_sha256());
  std::pair<std::string, std::string> out{pem_of(x), pem_of(k)};
  X509_free(x);
  X509_free(cax);
  EVP_PKEY_free(k);
  EVP_PKEY_free(cak);
  return out;
}

struct Server::Impl {
  Options opt;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  ssl::context sslctx{ssl::context::tls_server};
  std::jthread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool connected = false, gone = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string target, sni;
  std::vector<Bytes> msgs;
  std::optional<std::uint16_t> close_code;

  // Operations on the current session, run on the I/O thread.
  std::function<void(Bytes, bool)> send;
  std::function<void(std::uint16_t)> close;
  std::function<void()> drop;

  template <class F>
  bool wait(std::chrono::milliseconds d, F pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, pred);
  }
  void update(const std::function<void()>& f) {
    {
      std::lock_guard lk(mu);
      f();
    }
    cv.notify_all();
  }

  void accept();
};

namespace {

template <class Next>
struct Session : std::enable_shared_from_this<Session<Next>> {
  Server::Impl* s;
  websocket::stream<Next> ws;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  std::deque<std::pair<Bytes, int>> queue;  // second: 0 binary, 1 text, 2 close
  bool writing = false;
  std::uint16_t close_with = 0;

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
    ws.read_message_max(64u << 20);
    ws.async_accept(req, [self](boost::system::error_code ec) {
      if (ec) return self->end();
      self->s->send = [w = std::weak_ptr(self)](Bytes b, bool text) {
        if (auto p = w.lock()) p->enqueue(std::move(b), text ? 1 : 0);
      };
      self->s->close = [w = std::weak_ptr(self)](std::uint16_t code) {
        if (auto p = w.lock()) {
          p->close_with = code;
          p->enqueue({}, 2);
        }
      };
      self->s->drop = [w = std::weak_ptr(self)] {
        if (auto p = w.lock()) p->drop_now();
      };
      self->s->update([&] { self->s->connected = true; });
      self->read_loop();
    });
  }
  void read_loop() {
    auto self = this->shared_from_this();
    buf.clear();
    ws.async_read(buf, [self](boost::system::error_code ec, std::size_t) {
      if (ec) {
        if (ec == websocket::error::closed)
          self->s->update([&] { self->s->close_code = self->ws.reason().code; });
        return self->end();
      }
      auto d = self->buf.data();
      auto* p = static_cast<const std::uint8_t*>(d.data());
      self->s->update([&] { self->s->msgs.emplace_back(p, p + d.size()); });
      self->read_loop();
    });
  }
  void enqueue(Bytes b, int kind) {
    queue.emplace_back(std::move(b), kind);
    if (!writing) next();
  }
  void next() {
    if (queue.empty()) {
      writing = false;
      return;
    }
    writing = true;
    auto self = this->shared_from_this();
    auto& [b, kind] = queue.front();
    if (kind == 2) {
      ws.async_close(websocket::close_reason(close_with), [self](boost::system::error_code) {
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
  void drop_now() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }
  void end() { s->update([&] { s->gone = true; }); }
};

int sni_cb(SSL* ssl, int*, void* arg) {
  auto* impl = static_cast<Server::Impl*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  impl->update([&] { impl->sni = name ? name : ""; });
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
    if (ec) return;
    update([&] {
      connected = false;
      gone = false;
      msgs.clear();
      close_code.reset();
    });
    if (opt.tls) {
      auto sess = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(this, std::move(sock), sslctx);
      sess->start();
    } else {
      auto sess = std::make_shared<Session<beast::tcp_stream>>(this, std::move(sock));
      sess->start();
    }
    accept();
  });
}

Server::Server(Options o) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(o);
  if (impl_->opt.tls) {
    impl_->sslctx.use_certificate_chain(asio::buffer(impl_->opt.cert_pem));
    impl_->sslctx.use_private_key(asio::buffer(impl_->opt.key_pem), ssl::context::pem);
    SSL_CTX_set_tlsext_servername_callback(impl_->sslctx.native_handle(), sni_cb);
    SSL_CTX_set_tlsext_servername_arg(impl_->sslctx.native_handle(), impl_.get());
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept();
  impl_->thread = std::jthread([this] { impl_->io.run(); });
}

Server::~Server() {
  asio::post(impl_->io, [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    if (impl_->drop) impl_->drop();
    impl_->send = nullptr;
    impl_->close = nullptr;
    impl_->drop = nullptr;
  });
  impl_->thread.join();
}

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string Server::url(const std::string& host, const std::string& path) const {
  return std::string(impl_->opt.tls ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + path;
}

bool Server::wait_connected(std::chrono::milliseconds d) {
  return impl_->wait(d, [&] { return impl_->connected || impl_->gone; }) && impl_->connected;
}
std::vector<std::pair<std::string, std::string>> Server::request_headers() const {
  std::lock_guard lk(impl_->mu);
  return impl_->headers;
}
std::string Server::request_target() const {
  std::lock_guard lk(impl_->mu);
  return impl_->target;
}
std::string Server::sni() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sni;
}
void Server::send(const Bytes& msg, bool text) {
  asio::post(impl_->io, [this, msg, text] {
    if (impl_->send) impl_->send(msg, text);
  });
}
void Server::close(std::uint16_t code) {
  asio::post(impl_->io, [this, code] {
    if (impl_->close) impl_->close(code);
  });
}
void Server::drop() {
  asio::post(impl_->io, [this] {
    if (impl_->drop) impl_->drop();
  });
}
bool Server::wait_messages(std::size_t n, std::chrono::milliseconds d) {
  return impl_->wait(d, [&] { return impl_->msgs.size() >= n; });
}
std::vector<Bytes> Server::messages() const {
  std::lock_guard lk(impl_->mu);
  return impl_->msgs;
}
bool Server::wait_gone(std::chrono::milliseconds d) {
  return impl_->wait(d, [&] { return impl_->gone; });
}
std::optional<std::uint16_t> Server::close_code_received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->close_code;
}

}  // namespace tobrin::testserver
