// Loopback websocket peer for tests: ws or wss on 127.0.0.1:0, with a test CA
// made at start. Records the upgrade's headers and the TLS server name, sends
// any bytes as any split of messages, answers with a chosen status, closes or
// drops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

struct Options {
  bool tls = false;
  std::string cert_pem, key_pem;  // for tls
  int reject_status = 0;          // answer the upgrade with this status instead
  bool accept_deflate = true;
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

  // Each call is one websocket message (binary unless text).
  void send(const Bytes& msg, bool text = false);
  void close(std::uint16_t code = 1000);
  void drop();

  // Binary messages the client sent, in order; waits until n are there.
  bool wait_messages(std::size_t n, std::chrono::milliseconds d = std::chrono::seconds(30));
  std::vector<Bytes> messages() const;
  // True once the client's connection ended (closed or dropped).
  bool wait_gone(std::chrono::milliseconds d = std::chrono::seconds(30));
  std::optional<std::uint16_t> close_code_received() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tobrin::testserver
