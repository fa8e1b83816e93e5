/*
 * Runs a fake model server as a child process and steers it over HTTP on the loopback address. The
 * constructor starts the child and waits for it to print its port, which the other calls need for
 * their URLs. The child lives as long as the object: the destructor kills and reaps it.
 */
#include "llm/testing/fake_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "llm/http_client.hpp"
#include "util/text.hpp"

extern char** environ;

namespace kavio::llm::testing {

namespace {

using json = nlohmann::ordered_json;

// Expects lowercase hex digits in pairs: "4a" gives 4 * 16 + 10 = 74, the letter J. A single digit
// left at the end is ignored.
std::string unhex(const std::string& h) {
  std::string out;
  auto val = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(val(h[i]) * 16 + val(h[i + 1]));
  return out;
}

}  // namespace

// Names match without regard to ASCII case; when a header is repeated, the first one is returned.
std::optional<std::string> ReceivedRequest::header(const std::string& name) const {
  const std::string want = util::ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (util::ascii_lower(k) == want) return v;
  return std::nullopt;
}

FakeModelServer::FakeModelServer() {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 copies on 0 and 1 do not
  // carry the flag and so survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  char* argv[] = {const_cast<char*>(KAVIO_FAKE_MODEL_SERVER), nullptr};
  const int rc = ::posix_spawn(&pid_, KAVIO_FAKE_MODEL_SERVER, &fa, nullptr, argv, environ);
  // The parent then closes its copies of the child's ends; while it held out[1], the read below
  // could not see end of file when the child exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    ::close(stdin_fd_);
    throw std::runtime_error("fake model server could not start");
  }
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos) {
    // The line may arrive in pieces. Each wait lasts up to 10 seconds; a timeout, an error or end
    // of file leaves the loop for the check below.
    if (::poll(&p, 1, 10000) <= 0) break;
    char buf[128];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // A destructor does not run when its constructor throws, so the child is killed and reaped here.
  if (line.rfind("PORT ", 0) != 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("fake model server did not report its port");
  }
  // Skips the five characters of "PORT "; stoi stops at the newline.
  port_ = std::stoi(line.substr(5));
}

FakeModelServer::~FakeModelServer() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string FakeModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeModelServer::script(const std::string& path, const json& responses) {
  HttpRequest req;
  req.url = base_url() + "/_peer/script";
  req.headers = {{"content-type", "application/json"}};
  req.body = json{{"path", path}, {"responses", responses}}.dump();
  req.timeout_seconds = 10;
  if (http_request(req).status != 200) throw std::runtime_error("fake model server refused the script");
}

void FakeModelServer::reset() {
  HttpRequest req;
  req.url = base_url() + "/_peer/reset";
  req.timeout_seconds = 10;
  http_request(req);
}

std::vector<ReceivedRequest> FakeModelServer::requests() const {
  HttpRequest req;
  req.method = "GET";
  req.url = base_url() + "/_peer/requests";
  req.timeout_seconds = 10;
  const json list = json::parse(http_request(req).body);
  std::vector<ReceivedRequest> out;
  for (const auto& r : list) {
    ReceivedRequest rr;
    rr.method = r["method"];
    rr.path = r["path"];
    rr.query = r["query"];
    for (const auto& h : r["headers"]) rr.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    rr.body = unhex(r["body_hex"]);
    out.push_back(std::move(rr));
  }
  return out;
}

}  // namespace kavio::llm::testing
