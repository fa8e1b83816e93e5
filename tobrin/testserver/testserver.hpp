// Loopback websocket peer for tests: ws or wss on 127.0.0.1:0, with a test CA
// made at start. Accepts one client after another, counting the connections.
// Records the upgrade's headers and the TLS server name, sends
// any bytes as any split of messages, answers with a chosen status, closes or
// drops.
//
// With a `Responder` it also plays the service's side of the Noise XX
// handshake: its own static key, a certificate chain made by `Chain` (every
// field settable, so that each check of the client can be failed), switches
// for broken server hellos, and after the handshake encrypted frames both
// ways. Its cryptography is written here on OpenSSL directly, apart from the
// client's. All state is per server and guarded; one client at a time,
// unless `ServiceHooks` put it in service mode.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tobrin/util/keys/keys.h"

namespace tobrin::testserver {

using Bytes = std::vector<std::uint8_t>;

struct TestCA {
  std::string ca_pem;
  // Makes a leaf for the given DNS names and IP addresses, signed by the CA.
  std::pair<std::string, std::string> issue(const std::vector<std::string>& dns,
                                            const std::vector<std::string>& ips) const;
  std::string key_pem_;  // the CA's key
};
TestCA make_test_ca(const std::string& name = "kavio test CA");

// ---- the Noise responder's certificates ------------------------------------

Bytes key_bytes(const keys::Key32& k);

// One certificate: an unset optional leaves the field out.
struct CertSpec {
  std::optional<std::uint32_t> serial;
  std::optional<std::uint32_t> issuer_serial;
  std::optional<Bytes> key;  // unset: the subject's own key
  std::optional<std::uint64_t> not_before;
  std::optional<std::uint64_t> not_after;
  std::optional<keys::KeyPair> signer;         // unset: the issuer
  std::optional<std::size_t> signature_size;   // cut, or padded with zeros
  Bytes extra_fields;                          // encoded fields the schema lacks, after the known ones
  std::optional<Bytes> raw_details;            // signed in place of the encoded fields
  bool no_details = false, no_signature = false;
};

// A certificate valid from 1970 to 2100.
inline CertSpec valid_cert(std::uint32_t serial, std::uint32_t issuer_serial) {
  CertSpec c;
  c.serial = serial;
  c.issuer_serial = issuer_serial;
  c.not_before = 0;
  c.not_after = 4102444800;
  return c;
}

// root → intermediate → leaf, valid as made.
struct Chain {
  keys::KeyPair root = keys::NewKeyPair();
  keys::KeyPair intermediate = keys::NewKeyPair();
  CertSpec intermediate_cert = valid_cert(1, 0);
  CertSpec leaf_cert = valid_cert(2, 1);
  Bytes extra_fields;  // appended to the chain record itself

  // The encoded CertChain for a server whose static public key is leaf_key.
  Bytes encode(const Bytes& leaf_key) const;
  // The root public key as the service constants table holds it (64 hex digits).
  std::string root_hex() const;
};

// The service's side of the handshake.
struct Responder {
  enum class Fault {
    none,
    silent,               // never answers the client hello
    close_after_hello,    // closes the websocket (1000) instead of answering
    garbage_hello,        // answers with a frame that is no handshake message
    short_ephemeral,      // a 31-byte ephemeral key
    no_static,            // no static field
    low_order_ephemeral,  // an ephemeral key of low order (all zero)
    long_static,          // a 33-byte static plaintext
  };
  keys::KeyPair static_key = keys::NewKeyPair();
  std::optional<keys::KeyPair> ephemeral;  // fixed for transcripts; else fresh per connection
  Bytes cert_chain;                        // the certificate plaintext (Chain::encode, or anything)
  Fault fault = Fault::none;
  std::vector<Bytes> send_after_handshake;  // plaintext frames sent right after the client's finish
  bool send_once = false;                   // only after the first handshake
  // Called on the I/O thread with each transport frame the client sent
  // (decrypted); the frames it returns go back at once, encrypted.
  std::function<std::vector<Bytes>(const Bytes&)> answer;
};

// One connection of a server in service mode: frames go out encrypted with
// its own transport key. Thread-safe; a handle outliving its connection
// does nothing.
class Link {
 public:
  virtual ~Link() = default;
  virtual std::uint64_t id() const = 0;
  virtual void send_frame(const Bytes& plaintext) = 0;
  // The frames, then the TCP connection ends (no close frame).
  virtual void send_and_drop(const std::vector<Bytes>& plaintexts) = 0;
  virtual void drop() = 0;
};

// Service mode (with a Responder): many connections at once, each with its
// own handshake state over the responder's keys and chain. Nothing of a
// connection is recorded; its events go to these hooks, on the I/O thread.
struct ServiceHooks {
  // After the client's finish: the decrypted ClientPayload.
  std::function<void(const std::shared_ptr<Link>&, const Bytes& payload)> on_login;
  std::function<void(const std::shared_ptr<Link>&, const Bytes& frame)> on_frame;
  // A handshake or transport frame that did not open; the connection is dropped after.
  std::function<void(const std::shared_ptr<Link>&, const std::string& why)> on_error;
  std::function<void(const std::shared_ptr<Link>&)> on_gone;
};

// The largest frame the three-byte length admits.
inline constexpr std::size_t kMaxFrame = 16777215;

struct Options {
  bool tls = false;
  std::string cert_pem{}, key_pem{};  // for tls
  int reject_status = 0;          // answer the upgrade with this status instead
  bool accept_deflate = true;
  bool echo = false;  // without a responder: every binary message goes back as it came
  // Without a responder: binary messages sent as soon as the upgrade is
  // accepted, then a close with this code if not 0.
  std::vector<Bytes> greeting{};
  std::uint16_t close_after_greeting = 0;
  std::optional<Responder> noise = std::nullopt;
  std::optional<ServiceHooks> service = std::nullopt;
};

class Server {
 public:
  explicit Server(Options o);
  ~Server();
  std::uint16_t port() const;
  std::string url(const std::string& host = "127.0.0.1", const std::string& path = "/ws/chat") const;

  // Waits (bounded) for a client's upgrade; false on time-out.
  bool wait_connected(std::chrono::milliseconds d = std::chrono::seconds(30));
  std::vector<std::pair<std::string, std::string>> request_headers() const;
  std::string request_target() const;
  std::string sni() const;

  // For the connections that follow (each returns once in effect): answer
  // upgrades with this status (0: accept), send these frames after the handshake.
  void set_reject_status(int status);
  void set_after_handshake(std::vector<Bytes> frames);
  void set_answer(std::function<std::vector<Bytes>(const Bytes&)> answer);
  // TCP connections accepted since start, and when.
  std::size_t accepted() const;
  std::vector<std::chrono::steady_clock::time_point> accept_times() const;
  bool wait_accepted(std::size_t n, std::chrono::milliseconds d = std::chrono::seconds(30));

  // Each call is one websocket message (binary unless text).
  void send(const Bytes& msg, bool text = false);
  void close(std::uint16_t code = 1000, std::string reason = {});
  void drop();
  // Bytes written to the client as they are, past the websocket layer (a
  // server's frames are unmasked). With hold, the server stops reading
  // websocket messages first and keeps the TCP connection open until the
  // client ends it; the code of the client's close frame is still recorded.
  void send_raw(const Bytes& wire, bool hold = false);

  // Binary messages the client sent, in order; waits until n are there.
  bool wait_messages(std::size_t n, std::chrono::milliseconds d = std::chrono::seconds(30));
  std::vector<Bytes> messages() const;
  // True once the client's connection ended (closed or dropped).
  bool wait_gone(std::chrono::milliseconds d = std::chrono::seconds(30));
  std::optional<std::uint16_t> close_code_received() const;
  // Every websocket message this server sent to the current client, in order.
  std::vector<Bytes> sent() const;

  // ---- with a Responder
  // True once the client's finish message was read and opened.
  bool wait_handshake(std::chrono::milliseconds d = std::chrono::seconds(30));
  // What the responder could not read, or empty.
  std::string handshake_error() const;
  Bytes client_static() const;   // decrypted
  Bytes client_payload() const;  // decrypted, the encoded ClientPayload
  // One frame encrypted with the transport key, as one websocket message.
  void send_frame(const Bytes& plaintext);
  // Transport frames from the client, decrypted, in order; waits until n are there.
  bool wait_frames(std::size_t n, std::chrono::milliseconds d = std::chrono::seconds(30));
  std::vector<Bytes> frames() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tobrin::testserver
