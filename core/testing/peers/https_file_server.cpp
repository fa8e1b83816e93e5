/*
 * Runs an HTTPS file server as a child process and steers it through a temporary folder: a root of
 * files to serve, a script of special answers and a log of requests. The constructor lays out the
 * folder, starts the process and returns once it answers over TLS. After that, files and scripted
 * answers are changed on disk, and the requests are read back from the log.
 */
#include "testing/peers/https_file_server.hpp"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/peers/peer_process.hpp"
#include "testing/peers/test_ca.hpp"

namespace kavio::testing::peers {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Letter case is ignored on both sides and the first match wins. A missing header and an empty one
// both give an empty string.
std::string ServedRequest::header(const std::string& name) const {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return {};
}

HttpsFileServer::HttpsFileServer() : dir_(std::make_unique<PeerDir>("kavio-files-")) {
  root_ = dir_->path() / "root";
  fs::create_directories(root_);
  // Has to exist from the start, because script() parses the current file before changing it.
  write_file(dir_->path() / "script.json", "{}");
  const TestCa& ca = TestCa::shared();
  proc_ = std::make_unique<PeerProcess>(PeerLaunch{
      "https file server",
      {KAVIO_PEER_HTTPS_FILE_SERVER, "--cert", ca.chain_file().string(), "--key", ca.key_file().string(), "--root",
       root_.string(), "--script", (dir_->path() / "script.json").string(), "--log",
       (dir_->path() / "requests.ndjson").string()},
      {},
      {},
      dir_->path() / "stderr.log"});
  // Any HTTP response counts as ready, even an error status. The certificate is verified against
  // the test CA, so a server with the wrong one never becomes ready.
  proc_->wait_ready([this] {
    httplib::SSLClient c("127.0.0.1", port());
    c.set_ca_cert_path(ca_file().c_str());
    c.enable_server_certificate_verification(true);
    c.set_connection_timeout(2);
    return static_cast<bool>(c.Head("/"));
  });
  // The readiness probe is not the test's request.
  fs::remove(dir_->path() / "requests.ndjson");
}

HttpsFileServer::~HttpsFileServer() = default;

int HttpsFileServer::port() const { return proc_->port(); }
std::string HttpsFileServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port()) + path;
}
fs::path HttpsFileServer::ca_file() const { return TestCa::shared().ca_file(); }

void HttpsFileServer::put(const std::string& relative_path, const std::string& bytes) {
  // Dropping the leading slash keeps the file under the root: "/a/b.txt" becomes root/a/b.txt.
  // Joined as it stands, an absolute path would replace the root.
  const fs::path target = root_ / fs::path(relative_path).relative_path();
  fs::create_directories(target.parent_path());
  write_file(target, bytes);
}

void HttpsFileServer::script(const std::string& path, const json& answer) {
  json all = json::parse(read_file(dir_->path() / "script.json"));
  // An empty answer removes the path's entry, so the path is no longer scripted.
  if (answer.empty()) all.erase(path);
  else all[path] = answer;
  // Written in the same folder and then renamed over the old script, so a reader sees either the
  // old or the new one whole.
  const fs::path tmp = dir_->path() / ".script.json.tmp";
  write_file(tmp, all.dump());
  fs::rename(tmp, dir_->path() / "script.json");
}

std::vector<ServedRequest> HttpsFileServer::requests() const {
  std::vector<ServedRequest> out;
  std::istringstream in(read_file(dir_->path() / "requests.ndjson"));
  std::string line;
  while (std::getline(in, line)) {
    json r = json::parse(line, nullptr, false);
    // Skips a line that isn't a complete JSON object, such as one still being written.
    if (!r.is_object()) continue;
    ServedRequest s;
    s.method = r["method"];
    s.path = r["path"];
    s.target = r["target"];
    // Headers are logged as name and value pairs, which keeps their order and any repeated names.
    for (auto& h : r["headers"]) s.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kavio::testing::peers
