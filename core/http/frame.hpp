// The HTTP/1.1 frame shared by the core's two servers (the window and the
// sensor ingest socket): a blocking server whose requests run on a small
// pool of workers (a connection waits for its head in an epoll set, with no
// thread; a TLS connection's handshake and first request run on a thread of
// its own), and the reply helpers a handler uses.
//
// Contract:
// - HttpServer binds and listens in its constructor (std::system_error on
//   failure); serve_forever() accepts on the calling thread until shutdown(),
//   which is safe from any thread, and closes the listening socket as it
//   returns. drain() then gives requests in flight a bounded time; one that
//   outlives it is abandoned, and its server object must then never be
//   destroyed (the process ends instead). Otherwise the destructor stops
//   accepting, shuts the live connections down and waits for their threads,
//   so the handler (and whatever it references) must outlive the server.
// - A connection that waits for a request head (the first one, or the next
//   one on a kept-alive connection) holds no worker, even once the head has
//   begun (a plain socket's; a TLS one's rest is read on the worker). It can
//   be closed: when its head or idle time-out passes, or when the connection
//   cap is reached and it has waited longest. A connection whose request is
//   being handled is never evicted.
// - Every byte of a request head is parsed here: a malformed head is refused
//   with 400 and the connection closed (so are a line ended by a bare LF and
//   a second Host header); Transfer-Encoding is refused with 400 and close
//   (bodies must declare their length). A body that the handler did
//   not read is drained within MAX_JSON_BODY, or the connection is closed, so
//   no second request can hide inside a body.
// - An Exchange is one request on one thread; it is not shared. The pool
//   grows while connections wait with every worker busy (a long stream, a
//   held read), and its extra workers end when idle.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavio::http {

inline constexpr std::size_t MAX_JSON_BODY = 65536;
inline constexpr std::size_t MAX_AUDIO_BODY = 15728640;
inline constexpr std::size_t MAX_FILE_BODY = 26214400;
inline constexpr std::size_t MAX_HEAD_BYTES = 65536;

using Headers = std::vector<std::pair<std::string, std::string>>;

class TlsServerContext;

struct Request {
  std::string method;
  std::string target;   // as sent
  std::string path;     // target before the first "?"
  std::string query;    // after the first "?", without it
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  Headers headers;      // in arrival order, names as sent
  std::string peer_ip;
  std::chrono::steady_clock::time_point started;

  // First header of that name (names compare without case), or none.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
};

class Connection;

class Exchange {
 public:
  Exchange(Connection& conn, Request req);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const Request& request() const { return req_; }

  // Status line, Content-Type, Content-Length, Cache-Control: no-store, the
  // extra headers in order, the body.
  void send(int code, std::string_view body, std::string_view content_type, const Headers& extra = {});
  // The headers exactly in the given order; Content-Length is the caller's.
  void send_ordered(int code, const Headers& headers, std::string_view body);
  // send()'s headers with a body of `length` bytes that `write` hands to the
  // sink it is given piece by piece: a large reply goes out as it is made,
  // never held whole. Bytes past `length` are dropped; a body that falls
  // short of it ends the connection.
  using PieceSink = std::function<void(std::string_view)>;
  void send_pieces(int code, std::string_view content_type, std::size_t length,
                   const std::function<void(const PieceSink&)>& write);
  // A file's bytes as the body, sent from the kernel's page cache; false
  // (nothing sent) when the file cannot be opened as a regular file.
  bool send_file(int code, const std::string& file, std::string_view content_type);
  // Readable JSON (ASCII, ", " and ": "), typed application/json.
  void json(const nlohmann::ordered_json& value, int code = 200);
  void deny(int code, std::string_view message);

  // The declared body, or none when the request has been answered.
  std::optional<std::string> read_body(std::size_t cap = MAX_JSON_BODY, int oversize_code = 413,
                                       std::string_view oversize_msg = "body too large",
                                       bool require_content_length = false);
  // Reads and discards a declared body within cap, else marks to close.
  void drain_for_keepalive(std::size_t cap);

  void mark_close() { close_ = true; }
  bool close_marked() const { return close_; }
  bool answered() const { return answered_; }
  // When the answer began going out: the client cannot have read any of it
  // before then, so a kept connection has waited for its next request since.
  std::chrono::steady_clock::time_point answered_at() const { return answered_at_; }
  bool body_consumed() const { return body_done_; }

  // A reply without a length: headers now, the body by write_stream(); the
  // connection closes after the request. False once the client is gone.
  bool begin_stream(int code, const Headers& headers);
  bool write_stream(std::string_view bytes);
  bool disconnected() const { return gone_; }

  // Runs once, just before the first byte of the answer is written: work
  // that must be over when the client can read the reply (a held lock).
  void before_answer(std::function<void()> f) { before_answer_ = std::move(f); }
  // Runs once with an answer of send_ordered (status, the answer's own
  // headers without Connection, body) before its first byte is written, so
  // the same answer can be given to other callers.
  using AnswerTap = std::function<void(int, const Headers&, std::string_view)>;
  void tap_answer(AnswerTap f) { answer_tap_ = std::move(f); }

 private:
  bool write_all(std::string_view bytes, bool more = false);
  std::string status_line(int code) const;
  // The status line, the headers in order, Connection and the blank line.
  std::string head_of(int code, const Headers& headers) const;
  std::string connection_header() const;

  Connection& conn_;
  Request req_;
  void begin_answer() {
    answered_ = true;
    answered_at_ = std::chrono::steady_clock::now();
  }

  bool answered_ = false;
  std::chrono::steady_clock::time_point answered_at_{};
  bool close_ = false;
  bool body_done_ = false;
  bool gone_ = false;
  std::function<void()> before_answer_;
  AnswerTap answer_tap_;
};

// One line on standard error (tests may redirect it). Safe from any thread.
void log_line(const std::string& line);
using LogSink = std::function<void(const std::string&)>;
void set_log_sink_for_testing(LogSink sink);   // empty: standard error

// Type name of the exception in flight or given, demangled.
std::string exception_type_name(const std::exception& e);

class HttpServer {
 public:
  using Handler = std::function<void(Exchange&)>;
  struct Options {
    std::string bind_ip = "127.0.0.1";
    int port = 0;   // 0: any free port
    // Socket read time-out of every connection; none waits forever.
    std::optional<std::chrono::milliseconds> read_timeout;
    // Live connections at most (0: no cap). At the cap the connection that
    // has waited longest for a request head is closed before the next is
    // accepted; with none waiting, accepting pauses until one is.
    std::size_t max_connections = 0;
    // A request head must be whole within head_timeout of the connection's
    // start, or of its first byte on a kept-alive connection, which may wait
    // idle_timeout for that byte. None: no limit.
    std::optional<std::chrono::milliseconds> head_timeout;
    std::optional<std::chrono::milliseconds> idle_timeout;
    // Set: every connection is TLS, its handshake bounded like a request
    // head (head_timeout, else read_timeout); a failed handshake closes it.
    std::shared_ptr<TlsServerContext> tls;
  };

  HttpServer(Options options, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  const std::string& bind_ip() const;
  void serve_forever();
  void shutdown();
  // After shutdown(): closes the waiting connections at once and gives the
  // requests in flight up to `grace`; true when every connection ended,
  // false when some were abandoned (see the contract above).
  bool drain(std::chrono::milliseconds grace);
  // Live connections (tests and diagnostics).
  std::size_t live_connections() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kavio::http
