// The loopback server's inside: the responder state, the server's own
// state and its websocket session, a template over the stream. The plain and
// the TLS session are each built in a unit of their own (testserver_plain.cpp,
// testserver_tls.cpp): in one unit they were the slowest to compile of all
// the test support. Internal to tobrin/testserver.
#pragma once

#include "tobrin/testserver/testserver.hpp"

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

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include <array>
#include <map>
#include <deque>
#include <future>
#include <stdexcept>
#include <thread>

#include "tobrin/testserver/noise_wire.hpp"

namespace tobrin::testserver {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace detail {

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
  // The algorithms fetched once: naming them on every call looks each up again.
  static const EVP_MD* sha256() {
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
  }
  static const EVP_CIPHER* aes_gcm() {
    static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return c;
  }
  static EVP_KDF* hkdf_kdf() {
    static EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return k;
  }
  void mix_hash(const Bytes& data) {
    Bytes in = h;
    in.insert(in.end(), data.begin(), data.end());
    h.assign(32, 0);
    EVP_Digest(in.data(), in.size(), h.data(), nullptr, sha256(), nullptr);
  }
  // One context per thread with its digest set once: a digest named on every
  // derivation is looked up again each time, at more than the derivation's cost.
  static EVP_KDF_CTX* hkdf_ctx() {
    struct Kept {
      EVP_KDF_CTX* c = nullptr;
      Kept() {
        c = EVP_KDF_CTX_new(hkdf_kdf());
        char md[] = "SHA256";
        OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0), OSSL_PARAM_construct_end()};
        if (c && EVP_KDF_CTX_set_params(c, p) != 1) {
          EVP_KDF_CTX_free(c);
          c = nullptr;
        }
      }
      ~Kept() { EVP_KDF_CTX_free(c); }
    };
    thread_local Kept kept;
    return kept.c;
  }
  static Bytes hkdf(const Bytes& salt, const Bytes& ikm) {
    Bytes out(64);
    EVP_KDF_CTX* c = hkdf_ctx();
    std::uint8_t none = 0;
    auto* key = ikm.empty() ? &none : const_cast<std::uint8_t*>(ikm.data());
    // An empty salt would leave the kept context's last one in place; the
    // standard's stand-in for no salt is a hash length of zeros.
    static const Bytes zeros(32, 0);
    const Bytes& s = salt.empty() ? zeros : salt;
    OSSL_PARAM p[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key, ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(s.data()), s.size()),
        OSSL_PARAM_construct_end()};
    if (!c || EVP_KDF_derive(c, out.data(), out.size(), p) != 1) throw std::runtime_error("responder: hkdf");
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
    EVP_EncryptInit_ex(c, aes_gcm(), nullptr, key.data(), nonce.data());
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
    EVP_DecryptInit_ex(c, aes_gcm(), nullptr, key.data(), nonce.data());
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

inline Bytes framed(const Bytes& b) {
  Bytes out;
  out.reserve(3 + b.size());
  out.push_back(std::uint8_t(b.size() >> 16));
  out.push_back(std::uint8_t(b.size() >> 8));
  out.push_back(std::uint8_t(b.size()));
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace detail
using detail::framed;
using detail::NoiseState;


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

// Starts the session of one accepted connection (I/O thread).
void start_plain_session(Server::Impl* s, tcp::socket sock);
void start_tls_session(Server::Impl* s, tcp::socket sock);

}  // namespace tobrin::testserver
