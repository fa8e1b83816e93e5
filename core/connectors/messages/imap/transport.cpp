#include "connectors/messages/imap/transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace kavio::connectors::messages::imap {

namespace {

int imap_ms_left(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 60000 ? 60000 : static_cast<int>(left.count());
}

// Waits until fd is readable or writable; false at the deadline.
bool imap_wait(int fd, short events, Deadline deadline) {
  for (;;) {
    const int ms = imap_ms_left(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// A non-blocking TCP connection to name:port, tried address by address.
int imap_connect_tcp(const std::string& name, int port, Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
    throw TransportError(Fault::Network);
  int fd = -1;
  bool late = false;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) continue;
    int r = ::connect(s, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      if (imap_wait(s, POLLOUT, deadline)) {
        int err = 0;
        socklen_t len = sizeof err;
        r = (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
      } else {
        late = true;
        r = -1;
      }
    }
    if (r == 0) {
      fd = s;
    } else {
      ::close(s);
      if (late) break;
    }
  }
  ::freeaddrinfo(res);
  if (fd < 0) throw TransportError(late ? Fault::Deadline : Fault::Network);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

class GuardedTransport : public Transport {
 public:
  GuardedTransport(int fd, Deadline deadline) : fd_(fd), deadline_(deadline) {}
  ~GuardedTransport() override {
    if (fd_ >= 0) ::close(fd_);
  }
  long read(char* buf, std::size_t n) override {
    if (fault_ != Fault::None) return -1;
    const long got = raw_read(buf, n);
    if (got > 0 && !guard_.feed(buf, static_cast<std::size_t>(got))) {
      fault_ = Fault::Bound;
      return -1;
    }
    return got;
  }
  long write(const char* buf, std::size_t n) override {
    if (fault_ != Fault::None) return -1;
    return raw_write(buf, n);
  }
  Fault fault() const override { return fault_; }

 protected:
  virtual long raw_read(char* buf, std::size_t n) {
    for (;;) {
      const ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) return static_cast<long>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Fault::Network);
      if (!imap_wait(fd_, POLLIN, deadline_)) return fail(Fault::Deadline);
    }
  }
  virtual long raw_write(const char* buf, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t r = ::send(fd_, buf + done, n - done, MSG_NOSIGNAL);
      if (r > 0) {
        done += static_cast<std::size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(Fault::Network);
      if (!imap_wait(fd_, POLLOUT, deadline_)) return fail(Fault::Deadline);
    }
    return static_cast<long>(n);
  }
  long fail(Fault f) {
    fault_ = f;
    return -1;
  }

  int fd_;
  Deadline deadline_;
  Fault fault_ = Fault::None;
  InboundGuard guard_;
};

class TlsTransport final : public GuardedTransport {
 public:
  TlsTransport(int fd, Deadline deadline, const std::string& name, const std::string& ca_file)
      : GuardedTransport(fd, deadline) {
    // The base owns the socket from here; the TLS objects are freed here when
    // the handshake throws, since no destructor of this class runs then.
    try {
      handshake(name, ca_file);
    } catch (...) {
      release();
      throw;
    }
  }
  ~TlsTransport() override { release(); }

 private:
  void release() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
  }
  void handshake(const std::string& name, const std::string& ca_file) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) throw TransportError(Fault::Tls);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    const int trust = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                                      : SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
    if (trust != 1) throw TransportError(Fault::Tls);
    ssl_ = SSL_new(ctx_);
    if (!ssl_) throw TransportError(Fault::Tls);
    SSL_set_fd(ssl_, fd_);
    in6_addr a6{};
    in_addr a4{};
    const bool literal = ::inet_pton(AF_INET, name.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, name.c_str(), &a6) == 1;
    if (literal) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str()) != 1) throw TransportError(Fault::Tls);
    } else {
      SSL_set_tlsext_host_name(ssl_, name.c_str());
      if (SSL_set1_host(ssl_, name.c_str()) != 1) throw TransportError(Fault::Tls);
    }
    for (;;) {
      const int r = SSL_connect(ssl_);
      if (r == 1) break;
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!imap_wait(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_)) {
          ERR_clear_error();
          throw TransportError(Fault::Deadline);
        }
        continue;
      }
      // A reset or a closed socket during the handshake is as much a failed
      // secure connection as a refused certificate: the peer spoke no TLS.
      ERR_clear_error();
      throw TransportError(Fault::Tls);
    }
  }

  long raw_read(char* buf, std::size_t n) override {
    for (;;) {
      const int r = SSL_read(ssl_, buf, static_cast<int>(n > 1 << 20 ? 1 << 20 : n));
      if (r > 0) return r;
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!imap_wait(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_)) return fail(Fault::Deadline);
        continue;
      }
      ERR_clear_error();
      return fail(e == SSL_ERROR_SYSCALL ? Fault::Network : Fault::Tls);
    }
  }
  long raw_write(const char* buf, std::size_t n) override {
    std::size_t done = 0;
    while (done < n) {
      const int r = SSL_write(ssl_, buf + done, static_cast<int>(n - done > 1 << 20 ? 1 << 20 : n - done));
      if (r > 0) {
        done += static_cast<std::size_t>(r);
        continue;
      }
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!imap_wait(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_)) return fail(Fault::Deadline);
        continue;
      }
      ERR_clear_error();
      return fail(e == SSL_ERROR_SYSCALL ? Fault::Network : Fault::Tls);
    }
    return static_cast<long>(n);
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace

bool InboundGuard::feed(const char* data, std::size_t n) {
  total_ += n;
  if (total_ > MAX_CONNECTION_BYTES) return false;
  std::size_t i = 0;
  while (i < n) {
    if (state_ == State::Literal) {
      const std::size_t take =
          literal_left_ < static_cast<unsigned long long>(n - i) ? static_cast<std::size_t>(literal_left_) : n - i;
      literal_left_ -= take;
      i += take;
      if (literal_left_ == 0) state_ = State::Line;
      continue;
    }
    const char c = data[i];
    switch (state_) {
      case State::Brace:
      case State::Digits:
        if (c >= '0' && c <= '9') {
          number_ = number_ * 10 + static_cast<unsigned>(c - '0');
          if (number_ > MAX_LITERAL_BYTES) return false;
          state_ = State::Digits;
          ++i;
          continue;
        }
        if (c == '}' && state_ == State::Digits) {
          state_ = State::Close;
          ++i;
          continue;
        }
        state_ = State::Line;
        continue;   // the byte is read again as line text
      case State::Close:
        if (c == '\r') {
          state_ = State::CloseCr;
          ++i;
          continue;
        }
        state_ = State::Line;
        continue;
      case State::CloseCr:
        if (c == '\n') {
          ++i;
          line_ = 0;
          literal_left_ = number_;
          state_ = number_ > 0 ? State::Literal : State::Line;
          continue;
        }
        state_ = State::Line;
        continue;
      default:
        break;
    }
    if (++line_ > MAX_LINE_BYTES) return false;
    if (c == '\n') line_ = 0;
    if (c == '{') {
      number_ = 0;
      state_ = State::Brace;
    }
    ++i;
  }
  return true;
}

bool split_host(const std::string& host, std::string& name, int& port) {
  port = 993;
  std::string rest;
  if (!host.empty() && host[0] == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return false;
    name = host.substr(1, close - 1);
    rest = host.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) rest = rest.substr(1);
    else return !name.empty();
  } else {
    const auto colon = host.rfind(':');
    if (colon == std::string::npos || host.find(':') != colon) {
      name = host;
      return !name.empty() && host.find(':') == std::string::npos;
    }
    name = host.substr(0, colon);
    rest = host.substr(colon + 1);
  }
  if (name.empty() || rest.empty() || rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string::npos)
    return false;
  port = std::stoi(rest);
  return port > 0 && port < 65536;
}

TransportFactory tls_transport(std::string ca_file) {
  return [ca_file = std::move(ca_file)](const std::string& host, Deadline deadline) -> std::unique_ptr<Transport> {
    std::string name;
    int port = 0;
    if (!split_host(host, name, port)) throw TransportError(Fault::Network);
    return std::make_unique<TlsTransport>(imap_connect_tcp(name, port, deadline), deadline, name, ca_file);
  };
}

TransportFactory plain_transport() {
  return [](const std::string& host, Deadline deadline) -> std::unique_ptr<Transport> {
    std::string name;
    int port = 0;
    if (!split_host(host, name, port)) throw TransportError(Fault::Network);
    return std::make_unique<GuardedTransport>(imap_connect_tcp(name, port, deadline), deadline);
  };
}

}  // namespace kavio::connectors::messages::imap
