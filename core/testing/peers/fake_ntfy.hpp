// Test support: the fake push server (ntfy's JSON and plain publishing and
// its polling) as its own process, plain HTTP or HTTPS with the test CA.
// Not thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::testing::peers {

class PeerDir;
class PeerProcess;

class FakeNtfy {
 public:
  explicit FakeNtfy(bool tls = false);
  ~FakeNtfy();
  FakeNtfy(const FakeNtfy&) = delete;
  FakeNtfy& operator=(const FakeNtfy&) = delete;

  int port() const;
  std::string base_url() const;   // http(s)://127.0.0.1:<port>
  std::string ca_file() const;    // "" without TLS
  // Queues a message on a topic as a subscriber would see it (the owner's
  // tap on a button); returns its id.
  std::string queue(const std::string& topic, const std::string& message);
  // The next `count` requests to `path` ("*": any) answer `status`, with
  // `body` when given (else an ntfy error object).
  void fail(const std::string& path, int status, int count = 1, const std::string& body = "");
  // Every later poll of the topic answers all its messages, ignoring `since`.
  void replay_every_poll(const std::string& topic);
  void reset();
  // Requests received: {"method","path","query","headers","body"} each.
  nlohmann::ordered_json requests() const;

 private:
  bool tls_;
  std::unique_ptr<PeerDir> dir_;
  std::unique_ptr<PeerProcess> proc_;
};

}  // namespace kavio::testing::peers
