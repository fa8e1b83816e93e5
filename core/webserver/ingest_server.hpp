// The sensor ingest server: the one socket of the core meant for other
// machines (the owner's phone). No Host guard, no cookie: every request must
// carry the ingest token (Bearer, or the password of Basic credentials),
// compared in constant time. POST only, on three exact targets, with bodies
// of at most MAX_INGEST_BODY bytes and a socket time-out on every read. Like
// the window socket, it holds at most a capped number of connections (the
// one waiting longest for a request head is closed at the cap), and a
// connection must send its head within a deadline and may wait idle for the
// next one only so long: idle peers cannot hold threads and descriptors.
//
// The payload handlers (location reports, observations, phone events) are
// injected; a path without a handler answers 503 "source temporarily
// unavailable", so a sender retries instead of losing its data.
// The server object must outlive its serving thread; shutdown() is safe from
// any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "keychain/keychain.hpp"
#include "http/tls_server.hpp"

namespace kavio::http {
class Exchange;
class HttpServer;
}

namespace kavio::webserver {

using http::Exchange;
using http::HttpServer;
using http::TlsServerContext;

inline constexpr const char* INGEST_PATH = "/ingest/owntracks";
inline constexpr const char* OBSERVATIONS_PATH = "/ingest/observations";
inline constexpr const char* PHONE_INGEST_PATH = "/ingest/phone";
inline constexpr std::size_t MAX_INGEST_BODY = 1000000;
inline constexpr std::chrono::seconds INGEST_READ_TIMEOUT{30};
// Live connections at most, unless ingest.max_connections says otherwise.
inline constexpr std::size_t INGEST_MAX_CONNECTIONS = 64;
inline constexpr std::chrono::seconds INGEST_HEAD_TIMEOUT{30};
inline constexpr std::chrono::seconds INGEST_IDLE_TIMEOUT{60};
// Deeper JSON is refused before it is parsed.
inline constexpr std::size_t MAX_INGEST_JSON_DEPTH = 256;

// Answers the request for a parsed payload (the token, size and shape are
// already checked). `peer` is the sender's address for the log line.
using IngestPayloadHandler =
    std::function<void(Exchange& ex, const nlohmann::ordered_json& payload, const std::string& peer)>;

struct IngestHandlers {
  IngestPayloadHandler owntracks;
  IngestPayloadHandler observations;
  IngestPayloadHandler phone;
};

// One address of this machine's interfaces, and whether its interface is a
// point-to-point link (a VPN tunnel).
struct InterfaceAddress {
  std::string ip;
  bool point_to_point = false;
};
using InterfaceLister = std::function<std::vector<InterfaceAddress>()>;
// The system's interfaces (getifaddrs).
std::vector<InterfaceAddress> system_interfaces();

struct IngestOptions {
  std::optional<std::string> db_path;
  std::chrono::milliseconds read_timeout = INGEST_READ_TIMEOUT;
  std::size_t max_connections = INGEST_MAX_CONNECTIONS;
  std::chrono::milliseconds head_timeout = INGEST_HEAD_TIMEOUT;
  std::chrono::milliseconds idle_timeout = INGEST_IDLE_TIMEOUT;
  IngestHandlers handlers;
  // Reads the `quendo-ingest` Keychain item under the desktop shell; empty:
  // the platform's runner with a 3 s time-out.
  platform::keychain::KeychainRunner keychain_runner;
  // Whether the core runs under the desktop shell, which alone allows the
  // Keychain read. serve decides it by KAVIO_CORE_TOKEN as it was when serve
  // started; none: that variable's current value.
  std::optional<bool> under_shell;
  // Lists the interfaces for the bind rule; empty: system_interfaces.
  InterfaceLister interfaces;
  // Set: the socket serves TLS only (start_ingest_server loads it from
  // ingest.tls_cert and ingest.tls_key).
  std::shared_ptr<TlsServerContext> tls;
};

class IngestServer {
 public:
  IngestServer(std::string bind_ip, int port, std::string token, IngestOptions options);
  ~IngestServer();
  IngestServer(const IngestServer&) = delete;
  IngestServer& operator=(const IngestServer&) = delete;

  int port() const;
  const std::string& bind_ip() const;
  void serve_forever();
  void shutdown();
  // See HttpServer::drain.
  bool drain(std::chrono::milliseconds grace);
  std::size_t live_connections() const;

 private:
  void handle(Exchange& ex);
  bool token_ok(const std::string& authorization) const;

  std::string token_;
  IngestOptions options_;
  std::unique_ptr<HttpServer> http_;
};

// A bound server, or none: ingest off (silent), configuration or token
// refused, or the address cannot be bound (one line on standard error each).
// The token and the owner's coordinates must not travel in plain HTTP off
// the machine: with ingest.tls_cert and ingest.tls_key (a key file its owner
// alone may read) the socket serves TLS on any specific address; without
// them only a loopback address, or the address of a point-to-point interface
// (a private tunnel, with a warning line), and any other address is refused.
std::unique_ptr<IngestServer> start_ingest_server(const nlohmann::ordered_json& cfg, IngestOptions options = {});

// Strict Base64 (alphabet and padding checked); none when not Base64.
std::optional<std::string> strict_base64_decode(const std::string& text);

// Nesting depth of a JSON text (brackets outside strings).
std::size_t json_depth(const std::string& text);

}  // namespace kavio::webserver
