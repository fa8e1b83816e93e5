// Test support: runs the fake model server (the Anthropic Messages,
// OpenAI-compatible chat-completions and Ollama shapes) as its own process on
// a loopback port for the life of the object, scripts its answers and reads
// back every request it received. Not for production code. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::testing::peers {

class PeerDir;
class PeerProcess;

struct ReceivedRequest {
  std::string method, path, query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;   // the bytes as received
  bool client_closed = false;   // a "slow_ms" answer found the client gone
  // First header of that name (case-insensitive), or none.
  std::optional<std::string> header(const std::string& name) const;
  // What a model reads of the request: every string of the JSON body
  // decoded, and every JSON string written inside those (a serialised
  // packet, a quoted owner line) decoded in turn, one per line, after the
  // body as received. A body that is not JSON reads as its bytes.
  std::string read_by_model() const;
};

class FakeModelServer {
 public:
  FakeModelServer();   // throws PeerError (a std::runtime_error) when the server does not start
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  int port() const;
  std::string base_url() const;   // http://127.0.0.1:<port>
  pid_t pid() const;

  // Answers for one path, in order; the last one repeats. Each is an object
  // {"status", "body" | "json", "content_type", "headers", "delay_ms",
  //  "hold", "slow_ms", "chunks", "chunk_delay_ms"}; "slow_ms" trickles
  // blanks before the body for that long and notes a client that goes away.
  // With `match`, only requests whose body holds that text (a schema's own
  // field name, say) take these answers, before the path's other script.
  void script(const std::string& path, const nlohmann::ordered_json& responses, const std::string& match = "");
  // The same for requests whose body holds every one of `match`.
  void script(const std::string& path, const nlohmann::ordered_json& responses, const std::vector<std::string>& match);
  void reset();
  // Lets the answers scripted with {"hold": name} go (those waiting and those
  // still to come).
  void release(const std::string& name);
  std::vector<ReceivedRequest> requests() const;

 private:
  std::unique_ptr<PeerDir> dir_;
  std::unique_ptr<PeerProcess> proc_;
};

}  // namespace kavio::testing::peers
