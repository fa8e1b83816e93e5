// Test support: runs the fake model server as its own process on a loopback
// port for the life of the object, scripts its answers and reads back every
// request it received. Not for production code. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::llm::testing {

struct ReceivedRequest {
  std::string method, path, query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;   // the bytes as received
  // First header of that name (case-insensitive), or none.
  std::optional<std::string> header(const std::string& name) const;
};

class FakeModelServer {
 public:
  FakeModelServer();   // throws std::runtime_error when the server does not start
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;   // http://127.0.0.1:<port>
  pid_t pid() const { return pid_; }

  // Answers for one path, in order; the last one repeats. Each is an object
  // {"status", "body" | "json", "content_type", "headers", "delay_ms",
  //  "chunks", "chunk_delay_ms"}.
  void script(const std::string& path, const nlohmann::ordered_json& responses);
  void reset();
  std::vector<ReceivedRequest> requests() const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

}  // namespace kavio::llm::testing
