// A raw-socket HTTP client for the servers' tests: it sends exactly the bytes
// it is given, so malformed and smuggling requests can be written by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavio::webserver::testing {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return std::nullopt;
  }
};

class Client {
 public:
  explicit Client(int port, const char* ip = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }
  int fd() const { return fd_; }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  // One response; status 0 when the connection ended first. A body without
  // a length runs to the end of the stream.
  Response read_response(bool head_only = false) {
    Response r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return r;
    }
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t pos = head.find("\r\n");
    const std::string line = head.substr(0, pos);
    r.status = std::stoi(line.substr(9, 3));
    while (pos != std::string::npos && pos < head.size()) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      auto colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string v = h.substr(colon + 1);
      while (!v.empty() && v[0] == ' ') v.erase(0, 1);
      r.headers.emplace_back(h.substr(0, colon), v);
    }
    if (head_only) return r;
    if (auto cl = r.header("Content-Length")) {
      const std::size_t n = std::stoul(*cl);
      if (buf_.size() < n && n <= MAX_IN_PLACE) {
        // Received in place up to its length: the buffer then is the body,
        // handed over without a copy (large replies are timed through it).
        std::size_t have = buf_.size();
        buf_.resize(n);
        while (have < n) {
          const ssize_t got = recv_some(fd_, buf_.data() + have, n - have);
          if (got <= 0) break;
          have += static_cast<std::size_t>(got);
        }
        buf_.resize(have);
      }
      while (buf_.size() < n) {
        if (!fill()) break;
      }
      if (buf_.size() <= n) {
        r.body = std::move(buf_);
        buf_ = std::string();
      } else {
        r.body = buf_.substr(0, n);
        buf_.erase(0, n);
      }
    } else {
      while (fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // The next chunk of a streamed body as it arrives (empty at the end).
  std::string read_some() {
    if (!buf_.empty()) return std::exchange(buf_, std::string());
    fill();
    return std::exchange(buf_, std::string());
  }

  // True when the server closed the connection (nothing more to read)
  // within wait_ms.
  bool closed_by_peer(int wait_ms = 5000) {
    if (!buf_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, wait_ms)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) return false;
    char c;
    ssize_t n;
    while ((n = ::recv(fd_, &c, 1, MSG_PEEK)) < 0 && errno == EINTR) {
    }
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // Time-out of every read of read_response() and read_some().
  void set_timeout(int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void close_now() {
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  static constexpr std::size_t MAX_IN_PLACE = std::size_t{64} << 20;

  // With SO_RCVTIMEO set, Linux never restarts an interrupted recv (not even
  // under SA_RESTART): a signal meant for any thread of the test program,
  // or a stop and continue of it, must not read as the end of the reply.
  static ssize_t recv_some(int fd, char* into, std::size_t n) {
    for (;;) {
      const ssize_t got = ::recv(fd, into, n, 0);
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  }

  bool fill() {
    char chunk[65536];
    ssize_t n = recv_some(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

// The Host and session cookie headers of a signed-in request to the server
// on `port`, appended in place as request() does.
inline std::vector<std::string> session_headers(int port, std::string_view token) {
  std::vector<std::string> out(2);
  out[0].append("Host: 127.0.0.1:").append(std::to_string(port));
  out[1].append("Cookie: kavio_session=").append(token);
  return out;
}

inline std::string request(const std::string& method, const std::string& target,
                           const std::vector<std::string>& headers, const std::string& body = "") {
  // Appended in place: sums of string temporaries draw false bounds warnings at -O2.
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& h : headers) r.append(h).append("\r\n");
  r.append("\r\n").append(body);
  return r;
}

}  // namespace kavio::webserver::testing
