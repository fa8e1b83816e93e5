// Test support: a folder served over HTTPS (the test CA's leaf) by its own
// process: GET and HEAD, single byte ranges (206, 416), ETag and
// If-None-Match, and per-path scripted answers (status, body, headers, a
// delay, a slow body). Every request is recorded. Not thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::testing::peers {

class PeerDir;
class PeerProcess;

struct ServedRequest {
  std::string method, path, target;   // target keeps the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(const std::string& name) const;   // first of that name, case-insensitive; "" when absent
};

class HttpsFileServer {
 public:
  HttpsFileServer();
  ~HttpsFileServer();
  HttpsFileServer(const HttpsFileServer&) = delete;
  HttpsFileServer& operator=(const HttpsFileServer&) = delete;

  int port() const;
  std::string url(const std::string& path) const;   // https://127.0.0.1:<port><path>
  std::filesystem::path ca_file() const;
  const std::filesystem::path& root() const { return root_; }
  // Writes a file under the served folder (folders made as needed).
  void put(const std::string& relative_path, const std::string& bytes);
  // Scripts one path: {"status", "body", "headers": {..}, "delay_ms",
  // "chunk_bytes", "chunk_delay_ms"}; an empty object clears it.
  void script(const std::string& path, const nlohmann::ordered_json& answer);
  std::vector<ServedRequest> requests() const;

 private:
  std::unique_ptr<PeerDir> dir_;
  std::filesystem::path root_;
  std::unique_ptr<PeerProcess> proc_;
};

}  // namespace kavio::testing::peers
