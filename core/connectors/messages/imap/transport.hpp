// The byte stream under an IMAP session: a connection made by an injectable
// factory, read and written under one deadline for the whole connection, and
// guarded so that a server can never make the reader hold more than the
// bounds below (a literal announced above MAX_LITERAL_BYTES, a line without
// its end, or more than MAX_CONNECTION_BYTES in all fail the read before the
// bytes reach the parser). A Transport is owned by one session on one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace kavio::connectors::messages::imap {

using Deadline = std::chrono::steady_clock::time_point;

// Twice what one fetch asks for (Session's MAX_FETCH_BYTES): a server that
// sends more than that is not answering the fetch.
inline constexpr std::size_t MAX_LITERAL_BYTES = 4u << 20;
inline constexpr std::size_t MAX_LINE_BYTES = 8u << 20;
inline constexpr std::size_t MAX_CONNECTION_BYTES = 512u << 20;

// Why a connection failed: the login check's codes follow from it.
enum class Fault { None, Network, Tls, Deadline, Bound };

class TransportError : public std::runtime_error {
 public:
  explicit TransportError(Fault fault)
      : std::runtime_error(fault == Fault::Tls ? "imap_tls_failed" : "imap_unreachable"), fault_(fault) {}
  Fault fault() const { return fault_; }

 private:
  Fault fault_;
};

class Transport {
 public:
  virtual ~Transport() = default;
  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  // Bytes read (> 0), 0 at the end of the stream, -1 on failure (fault()).
  virtual long read(char* buf, std::size_t n) = 0;
  virtual long write(const char* buf, std::size_t n) = 0;
  virtual Fault fault() const = 0;
};

// Takes "host" or "host:port" ("[v6]:port"; port 993 when absent) and the
// connection's deadline; throws TransportError when no connection is made.
using TransportFactory = std::function<std::unique_ptr<Transport>(const std::string& host, Deadline deadline)>;

// IMAP over TLS on OpenSSL: the chain is verified against ca_file, or the
// system's trust when it is empty, and the name (or address) against host.
TransportFactory tls_transport(std::string ca_file);
// Plain TCP; for tests that script a server.
TransportFactory plain_transport();

// "host[:port]" split; port 993 by default. False when malformed.
bool split_host(const std::string& host, std::string& name, int& port);

// The inbound guard on its own (tests): feeds bytes, false once a bound is passed.
class InboundGuard {
 public:
  bool feed(const char* data, std::size_t n);

 private:
  enum class State { Line, Brace, Digits, Close, CloseCr, Literal };
  State state_ = State::Line;
  std::size_t line_ = 0;
  unsigned long long number_ = 0;
  unsigned long long literal_left_ = 0;
  unsigned long long total_ = 0;
};

}  // namespace kavio::connectors::messages::imap
