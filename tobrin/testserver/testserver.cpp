#include "tobrin/testserver/testserver.hpp"

#include <future>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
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

#include <array>
#include <map>
#include <deque>
#include <future>
#include <stdexcept>
#include <thread>

#include "tobrin/testserver/noise_wire.hpp"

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

// ---- certificates of the Noise responder

Bytes key_bytes(const keys::Key32& k) { return Bytes(k.begin(), k.end()); }

std::string Chain::root_hex() const {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto c : root.Pub) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

namespace {

// The responder's symmetric state (SHA-256, HKDF-SHA256, AES-256-GCM, X25519).
struct NoiseState {
  Bytes h, ck, k;
  std::uint32_t n = 0;

  static Bytes iv(std::uint32_t c) {
    Bytes v(12, 0);
    v[8] = std::uint8_t(c >> 24);
    v[9] = std::uint8_t(c >> 16);
    v[10] = std::uint8_t(c >> 8);
    v[11] = std::uint8_t(c);
    return v;
  }
  void start(const Bytes& header) {
    static const char name[] = "Noise_XX_25519_AESGCM_SHA256\0\0\0\0";
    h.assign(name, name + 32);
    ck = h;
    k = h;
    n = 0;
    mix_hash(header);
  }
  void mix_hash(const Bytes& data) {
    Bytes in = h;
    in.insert(in.end(), data.begin(), data.end());
    h.assign(32, 0);
    EVP_Digest(in.data(), in.size(), h.data(), nullptr, EVP_sha256(), nullptr);
  }
  static Bytes hkdf(const Bytes& salt, const Bytes& ikm) {
    Bytes out(64);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* c = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    char md[] = "SHA256";
    std::uint8_t none = 0;
    auto* key = ikm.empty() ? &none : const_cast<std::uint8_t*>(ikm.data());
    OSSL_PARAM p[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key, ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_end()};
    if (!c || EVP_KDF_derive(c, out.data(), out.size(), p) != 1) throw std::runtime_error("responder: hkdf");
    EVP_KDF_CTX_free(c);
    return out;
  }
  void mix_key(const Bytes& ikm) {
    Bytes out = hkdf(ck, ikm);
    ck.assign(out.begin(), out.begin() + 32);
    k.assign(out.begin() + 32, out.end());
    n = 0;
  }
  // AES-256-GCM; ad may be empty. Open returns false on a bad tag.
  static Bytes seal(const Bytes& key, std::uint32_t counter, const Bytes& pt, const Bytes& ad) {
    Bytes out(pt.size() + 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes nonce = iv(counter);
    int len = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    if (!ad.empty()) EVP_EncryptUpdate(c, nullptr, &len, ad.data(), int(ad.size()));
    EVP_EncryptUpdate(c, out.data(), &len, pt.data(), int(pt.size()));
    EVP_EncryptFinal_ex(c, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + pt.size());
    EVP_CIPHER_CTX_free(c);
    return out;
  }
  static bool open(const Bytes& key, std::uint32_t counter, const Bytes& ct, const Bytes& ad, Bytes& pt) {
    if (ct.size() < 16) return false;
    pt.assign(ct.size() - 16, 0);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes nonce = iv(counter);
    int len = 0;
    EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    if (!ad.empty()) EVP_DecryptUpdate(c, nullptr, &len, ad.data(), int(ad.size()));
    EVP_DecryptUpdate(c, pt.data(), &len, ct.data(), int(pt.size()));
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(ct.data() + pt.size()));
    bool ok = EVP_DecryptFinal_ex(c, pt.data() + len, &len) == 1;
    EVP_CIPHER_CTX_free(c);
    return ok;
  }
  Bytes encrypt(const Bytes& pt) {
    Bytes ct = seal(k, n++, pt, h);
    mix_hash(ct);
    return ct;
  }
  bool decrypt(const Bytes& ct, Bytes& pt) {
    if (!open(k, n++, ct, h, pt)) return false;
    mix_hash(ct);
    return true;
  }
  static Bytes dh(const keys::Key32& priv, const Bytes& pub) {
    keys::Key32 out{};
    if (pub.size() != 32 || !keys::X25519(priv.data(), pub.data(), out)) return {};
    return Bytes(out.begin(), out.end());
  }
};

Bytes framed(const Bytes& b) {
  Bytes out{std::uint8_t(b.size() >> 16), std::uint8_t(b.size() >> 8), std::uint8_t(b.size())};
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

// One connection's side of the handshake and its transport keys.
struct NoiseConn {
  enum class Stage { hello, finish, transport, failed };
  Stage stage = Stage::hello;
  NoiseState noise;
  keys::KeyPair eph;
  Bytes client_eph, inbuf, read_key, write_key;
  bool header_seen = false;
  std::uint32_t read_n = 0, write_n = 0;
  // Writes one websocket message of this connection (set once it is accepted).
  std::function<void(Bytes, bool)> send;
  std::shared_ptr<Link> link;  // service mode only

  void send_encrypted(const Bytes& plaintext) {
    if (!send || write_key.empty()) return;
    send(framed(NoiseState::seal(write_key, write_n++, plaintext, {})), false);
  }
};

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
  std::vector<Bytes> msgs, sent;
  std::optional<std::uint16_t> close_code;
  std::vector<std::chrono::steady_clock::time_point> accepts;  // every TCP connection, kept across clients
  std::uint64_t next_link = 1;
  // Service mode: the live connections' drops, for the destructor (I/O thread only).
  std::map<std::uint64_t, std::function<void()>> live;

  // The current client's responder state (one client at a time): the I/O
  // thread's; what tests read is copied under mu.
  NoiseConn conn;
  bool handshake_done = false;
  std::string handshake_error;
  Bytes client_static, client_payload;
  std::vector<Bytes> frames;

  bool service() const { return opt.service.has_value(); }
  void reset_noise() {
    conn = NoiseConn{};
    handshake_done = false;
    handshake_error.clear();
    client_static.clear();
    client_payload.clear();
    frames.clear();
  }
  // One binary message from the client; runs on the I/O thread.
  void on_noise_message(NoiseConn& c, const Bytes& msg);
  void on_noise_frame(NoiseConn& c, const Bytes& frame);
  void noise_fail(NoiseConn& c, const std::string& why) {
    c.stage = NoiseConn::Stage::failed;
    if (service()) {
      if (opt.service->on_error) opt.service->on_error(c.link, why);
      if (c.link) c.link->drop();
      return;
    }
    update([&] { handshake_error = why; });
  }
  void send_encrypted(const Bytes& plaintext) { conn.send_encrypted(plaintext); }

  // Operations on the current session, run on the I/O thread.
  std::function<void(Bytes, bool)> send;
  std::function<void(std::uint16_t, std::string)> close;
  std::function<void()> drop;
  std::function<void(Bytes, bool)> raw;
  // Drops a session kept open past its websocket layer (and keeps it alive until then).
  std::function<void()> drop_held;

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
  beast::flat_buffer buf;
  http::request<http::string_body> req;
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
  void read_loop() {
    auto self = this->shared_from_this();
    buf.clear();
    ws.async_read(buf, [self](boost::system::error_code ec, std::size_t) {
      if (self->holding) return;  // the raw reader owns the connection now
      if (ec) {
        // A read pending under the server's own close ends aborted, with the
        // client's answer already read.
        if (ec == websocket::error::closed || self->ws.reason().code != websocket::close_code::none)
          self->s->update([&] { self->s->close_code = self->ws.reason().code; });
        return self->end();
      }
      auto d = self->buf.data();
      auto* p = static_cast<const std::uint8_t*>(d.data());
      Bytes msg(p, p + d.size());
      if (!self->s->service()) self->s->update([&] { self->s->msgs.push_back(msg); });
      if (self->s->opt.noise && self->ws.got_binary())
        self->s->on_noise_message(*self->nc, msg);
      else if (self->s->opt.echo && self->ws.got_binary())
        self->enqueue(msg, 0);
      self->read_loop();
    });
  }
  void enqueue(Bytes b, int kind) {
    if (kind < 2 && !s->service()) s->update([&] { s->sent.push_back(b); });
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
  void send_raw(Bytes b, bool hold) {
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
  void raw_read() {
    auto self = this->shared_from_this();
    auto chunk = std::make_shared<std::array<std::uint8_t, 4096>>();
    ws.next_layer().async_read_some(asio::buffer(*chunk), [self, chunk](boost::system::error_code ec, std::size_t n) {
      if (ec) return self->end();
      self->raw_in.insert(self->raw_in.end(), chunk->begin(), chunk->begin() + static_cast<long>(n));
      self->raw_close_code();
      self->raw_read();
    });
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
    if (service()) {
      update([&] { accepts.push_back(std::chrono::steady_clock::now()); });
    } else update([&] {
      accepts.push_back(std::chrono::steady_clock::now());
      connected = false;
      gone = false;
      msgs.clear();
      sent.clear();
      close_code.reset();
      reset_noise();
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

void Server::Impl::on_noise_message(NoiseConn& c, const Bytes& msg) {
  if (c.stage == NoiseConn::Stage::failed) return;
  c.inbuf.insert(c.inbuf.end(), msg.begin(), msg.end());
  if (!c.header_seen) {
    if (c.inbuf.size() < 4) return;
    if (!(c.inbuf[0] == 'W' && c.inbuf[1] == 'A' && c.inbuf[2] == 6 && c.inbuf[3] == 3))
      return noise_fail(c, "bad connection header");
    c.header_seen = true;
    c.inbuf.erase(c.inbuf.begin(), c.inbuf.begin() + 4);
  }
  std::size_t at = 0;
  while (c.inbuf.size() - at >= 3 && c.stage != NoiseConn::Stage::failed) {
    const std::uint8_t* p = c.inbuf.data() + at;
    std::size_t len = (std::size_t(p[0]) << 16) | (std::size_t(p[1]) << 8) | p[2];
    if (c.inbuf.size() - at < 3 + len) break;
    Bytes frame(p + 3, p + 3 + len);
    at += 3 + len;
    on_noise_frame(c, frame);
  }
  if (c.stage != NoiseConn::Stage::failed) c.inbuf.erase(c.inbuf.begin(), c.inbuf.begin() + static_cast<long>(at));
}

void Server::Impl::on_noise_frame(NoiseConn& c, const Bytes& frame) {
  using Stage = NoiseConn::Stage;
  const Responder& r = *opt.noise;
  using F = Responder::Fault;
  if (c.stage == Stage::hello) {
    if (!wire::read_client_hello(frame, c.client_eph) || c.client_eph.size() != 32)
      return noise_fail(c, "bad client hello");
    if (r.fault == F::silent) return;
    if (r.fault == F::close_after_hello) {
      if (close) close(1000, {});
      return;
    }
    if (r.fault == F::garbage_hello) {
      if (c.send) c.send(framed(Bytes{0x1a, 0xff, 0x01}), false);  // a length past the end
      return;
    }
    c.eph = r.ephemeral ? *r.ephemeral : keys::NewKeyPair();
    c.noise.start(Bytes{'W', 'A', 6, 3});
    c.noise.mix_hash(c.client_eph);
    Bytes eph_pub = key_bytes(c.eph.Pub);
    if (r.fault == F::short_ephemeral) eph_pub.resize(31);
    if (r.fault == F::low_order_ephemeral) eph_pub.assign(32, 0);
    c.noise.mix_hash(eph_pub);
    Bytes secret = NoiseState::dh(c.eph.Priv, c.client_eph);
    c.noise.mix_key(secret);
    Bytes static_pt = key_bytes(r.static_key.Pub);
    if (r.fault == F::long_static) static_pt.push_back(0);
    Bytes static_ct = c.noise.encrypt(static_pt);
    c.noise.mix_key(NoiseState::dh(r.static_key.Priv, c.client_eph));
    Bytes cert_ct = c.noise.encrypt(r.cert_chain);
    Bytes enc = wire::write_server_hello(eph_pub, r.fault != F::no_static ? &static_ct : nullptr, cert_ct);
    c.stage = Stage::finish;
    if (c.send) c.send(framed(enc), false);
    return;
  }
  if (c.stage == Stage::finish) {
    Bytes static_ct, payload_ct;
    if (!wire::read_client_finish(frame, static_ct, payload_ct)) return noise_fail(c, "bad client finish");
    Bytes cstatic, payload;
    if (!c.noise.decrypt(static_ct, cstatic) || cstatic.size() != 32)
      return noise_fail(c, "client static does not open");
    c.noise.mix_key(NoiseState::dh(c.eph.Priv, cstatic));
    if (!c.noise.decrypt(payload_ct, payload)) return noise_fail(c, "client payload does not open");
    Bytes keys = NoiseState::hkdf(c.noise.ck, {});
    c.read_key.assign(keys.begin(), keys.begin() + 32);
    c.write_key.assign(keys.begin() + 32, keys.end());
    c.stage = Stage::transport;
    if (service()) {
      if (opt.service->on_login) opt.service->on_login(c.link, payload);
      return;
    }
    update([&] {
      client_static = cstatic;
      client_payload = payload;
      handshake_done = true;
    });
    for (const Bytes& f : r.send_after_handshake) c.send_encrypted(f);
    if (r.send_once) opt.noise->send_after_handshake.clear();
    return;
  }
  if (c.stage == Stage::transport) {
    Bytes pt;
    if (!NoiseState::open(c.read_key, c.read_n++, frame, {}, pt))
      return noise_fail(c, "transport frame does not open");
    if (service()) {
      if (opt.service->on_frame) opt.service->on_frame(c.link, pt);
      return;
    }
    update([&] { frames.push_back(pt); });
    if (r.answer)
      for (const Bytes& f : r.answer(pt)) c.send_encrypted(f);
  }
}

Server::Server(Options o) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(o);
  if (impl_->opt.noise && !wire::read_client_hello)
    throw std::logic_error("the Noise responder needs tobrin_testserver_noise linked");
  if (impl_->opt.service && !impl_->opt.noise) throw std::logic_error("service mode needs a Responder");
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
    impl_->raw = nullptr;
    if (impl_->drop_held) impl_->drop_held();
    impl_->drop_held = nullptr;
    auto live = std::move(impl_->live);
    impl_->live.clear();
    for (auto& [id, drop] : live) drop();
  });
  impl_->thread.join();
}

// Runs fn on the I/O thread and returns once it ran, so that the next
// connection already sees its change.
namespace {
template <class F>
void run_on_io(asio::io_context& io, F fn) {
  std::promise<void> done;
  asio::post(io, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}
}  // namespace

void Server::set_reject_status(int status) {
  run_on_io(impl_->io, [&] { impl_->opt.reject_status = status; });
}
void Server::set_after_handshake(std::vector<Bytes> frames) {
  run_on_io(impl_->io, [&] {
    if (impl_->opt.noise) impl_->opt.noise->send_after_handshake = std::move(frames);
  });
}
void Server::set_answer(std::function<std::vector<Bytes>(const Bytes&)> answer) {
  run_on_io(impl_->io, [&] {
    if (impl_->opt.noise) impl_->opt.noise->answer = std::move(answer);
  });
}
std::size_t Server::accepted() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepts.size();
}
std::vector<std::chrono::steady_clock::time_point> Server::accept_times() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepts;
}
bool Server::wait_accepted(std::size_t n, std::chrono::milliseconds d) {
  return impl_->wait(d, [&] { return impl_->accepts.size() >= n; });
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
void Server::close(std::uint16_t code, std::string reason) {
  asio::post(impl_->io, [this, code, reason = std::move(reason)] {
    if (impl_->close) impl_->close(code, reason);
  });
}
void Server::send_raw(const Bytes& wire, bool hold) {
  asio::post(impl_->io, [this, wire, hold] {
    if (impl_->raw) impl_->raw(wire, hold);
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
std::vector<Bytes> Server::sent() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sent;
}
bool Server::wait_handshake(std::chrono::milliseconds d) {
  return impl_->wait(d, [&] { return impl_->handshake_done; });
}
std::string Server::handshake_error() const {
  std::lock_guard lk(impl_->mu);
  return impl_->handshake_error;
}
Bytes Server::client_static() const {
  std::lock_guard lk(impl_->mu);
  return impl_->client_static;
}
Bytes Server::client_payload() const {
  std::lock_guard lk(impl_->mu);
  return impl_->client_payload;
}
void Server::send_frame(const Bytes& plaintext) {
  asio::post(impl_->io, [this, plaintext] { impl_->send_encrypted(plaintext); });
}
bool Server::wait_frames(std::size_t n, std::chrono::milliseconds d) {
  return impl_->wait(d, [&] { return impl_->frames.size() >= n; });
}
std::vector<Bytes> Server::frames() const {
  std::lock_guard lk(impl_->mu);
  return impl_->frames;
}

}  // namespace tobrin::testserver
