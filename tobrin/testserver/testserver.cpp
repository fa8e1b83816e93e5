#include "tobrin/testserver/testserver_impl.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <future>
#include <stdexcept>

namespace tobrin::testserver {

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
    // As a real service's: its small frames go out at once, not after the
    // client's delayed ACK of the one before.
    boost::system::error_code nec;
    sock.set_option(tcp::no_delay(true), nec);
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
    if (opt.tls)
      start_tls_session(this, std::move(sock));
    else
      start_plain_session(this, std::move(sock));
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
