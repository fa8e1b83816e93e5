#include "http/frame.hpp"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "store/kept.hpp"
#include "util/json_text.hpp"
#include "http/tls_server.hpp"
#include "util/text.hpp"

namespace kavio::http {

namespace {

std::mutex g_log_mu;
LogSink g_log_sink;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// A whole decimal number without sign or blanks, within size_t.
std::optional<std::size_t> parse_length(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// Dry: no whole head yet and nothing more to read now (a read that may not wait).
enum class HeadResult { Ok, Eof, TooBig, BareLf, TimedOut, Error, Dry };

using Clock = std::chrono::steady_clock;

}  // namespace

void log_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  if (g_log_sink) {
    g_log_sink(line);
  } else {
    std::cerr << line << '\n' << std::flush;
  }
}

void set_log_sink_for_testing(LogSink sink) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_log_sink = std::move(sink);
}

std::string exception_type_name(const std::exception& e) {
  const char* raw = typeid(e).name();
  int status = 0;
  char* dem = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string out = (status == 0 && dem) ? dem : raw;
  std::free(dem);
  return out;
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Request::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

// One accepted socket: its unread bytes and the framing facts of the current
// request.
class Connection {
 public:
  explicit Connection(int fd, SSL* tls = nullptr) : fd_(fd), tls_(tls) {}
  int fd() const { return fd_; }
  bool tls() const { return tls_ != nullptr; }

  // Up to n bytes out: the count written, or -1 with errno when the peer is gone.
  ssize_t write_some(const char* data, std::size_t n, bool more) {
    if (!tls_) return ::send(fd_, data, n, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    for (;;) {
      const int w = SSL_write(tls_, data, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (w > 0) return w;
      if (SSL_get_error(tls_, w) == SSL_ERROR_SYSCALL && errno == EINTR) continue;
      ERR_clear_error();
      if (errno == 0) errno = EPIPE;
      return -1;
    }
  }

  enum class Length { None, Valid, Invalid };
  Length length_state = Length::None;
  std::size_t declared = 0;
  bool client_close = false;

  bool has_buffered() const { return !buf_.empty(); }
  // Nothing of the next request read yet, here or inside TLS: the socket
  // alone tells when it comes.
  bool quiet() const { return buf_.empty() && !(tls_ && SSL_pending(tls_) > 0); }

  // >0 bytes appended, 0 at end of stream, -1 on error or time-out, -2 when
  // the deadline passed first, -3 when `wait` is false and nothing has come
  // (a plain socket only: TLS reads always wait).
  long fill(std::optional<Clock::time_point> deadline = std::nullopt, bool wait = true) {
    char chunk[16384];
    for (;;) {
      if (!wait && !tls_) {
        if (deadline && *deadline <= Clock::now()) return -2;
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
          buf_.append(chunk, static_cast<std::size_t>(n));
          return n;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -3 : -1;
      }
      // Bytes TLS already decrypted are not on the socket: poll would miss them.
      if (deadline && !(tls_ && SSL_pending(tls_) > 0)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return -2;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (r < 0 && errno != EINTR) return -1;
        if (r <= 0) continue;   // interrupted, or a long wait cut in pieces
      }
      if (tls_) {
        errno = 0;
        const int n = SSL_read(tls_, chunk, sizeof chunk);
        if (n > 0) {
          buf_.append(chunk, static_cast<std::size_t>(n));
          return n;
        }
        const int err = SSL_get_error(tls_, n);
        ERR_clear_error();
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
        if (err == SSL_ERROR_SYSCALL && errno == 0) return 0;   // closed without close_notify
        return -1;   // a time-out (the socket's read limit), a reset or a TLS fault
      }
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.append(chunk, static_cast<std::size_t>(n));
        return n;
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      return -1;
    }
  }

  // One request head, its lines ended by CRLF. `empty_until` bounds the wait
  // while nothing of a head has arrived; `head_limit` bounds the whole head,
  // counted from `head_from` or else from its first byte. With `dry_until`
  // the read never waits on a plain socket: when the head is not whole and
  // nothing more has come it answers Dry, with the time the wait would have
  // ended (none: no limit) in *dry_until; the bytes read so far and the
  // head's clock are kept for the next call.
  HeadResult read_head(std::string& head, std::optional<Clock::time_point> empty_until,
                       std::optional<std::chrono::milliseconds> head_limit,
                       std::optional<Clock::time_point> head_from,
                       std::optional<Clock::time_point>* dry_until = nullptr) {
    auto start_head_clock = [&] {
      if (!head_until_ && head_limit) head_until_ = (head_from ? *head_from : Clock::now()) + *head_limit;
    };
    auto done = [&](HeadResult r) {
      head_until_.reset();
      scanned_ = 0;
      return r;
    };
    if (!buf_.empty()) start_head_clock();
    for (;;) {
      // Every LF must follow a CR: a bare LF line end is refused, never
      // waited on (the CRLF CRLF end would never come).
      for (; scanned_ < buf_.size(); ++scanned_) {
        if (buf_[scanned_] != '\n') continue;
        if (scanned_ == 0 || buf_[scanned_ - 1] != '\r') return done(HeadResult::BareLf);
        if (scanned_ >= 3 && buf_.compare(scanned_ - 3, 4, "\r\n\r\n") == 0) {
          const std::size_t end = scanned_ + 1;
          if (end > MAX_HEAD_BYTES) return done(HeadResult::TooBig);
          head = buf_.substr(0, end - 2);   // keep the last line's CRLF
          buf_.erase(0, end);
          return done(HeadResult::Ok);
        }
      }
      if (buf_.size() > MAX_HEAD_BYTES) return done(HeadResult::TooBig);
      const auto until = buf_.empty() && !head_until_ ? empty_until : head_until_;
      const long n = fill(until, !dry_until);
      if (n == -3) {
        *dry_until = until;
        return HeadResult::Dry;
      }
      if (n == -2) return done(HeadResult::TimedOut);
      if (n == 0) return done(buf_.empty() ? HeadResult::Eof : HeadResult::Error);
      if (n < 0) return done(HeadResult::Error);
      start_head_clock();
    }
  }

  // Exactly n bytes into out (or discarded when out is null); false when the
  // peer went away or the read timed out first.
  bool read_exact(std::size_t n, std::string* out) {
    // The caller checked n against its cap (reads reach here only after the
    // guard): room for the whole body at once instead of regrowing.
    if (out && buf_.capacity() < n) buf_.reserve(n);
    while (buf_.size() < n) {
      if (!out && !buf_.empty()) {   // discard as we go: bounded memory
        n -= buf_.size();
        buf_.clear();
      }
      if (fill() <= 0) return false;
    }
    if (out && buf_.size() == n) {   // the usual case: hand the buffer over
      out->swap(buf_);
      buf_.clear();
      return true;
    }
    if (out) out->assign(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

 private:
  int fd_;
  SSL* tls_ = nullptr;
  std::string buf_;
  // The head being read: when it must be whole, and how far it was scanned.
  std::optional<Clock::time_point> head_until_;
  std::size_t scanned_ = 0;
};

Exchange::Exchange(Connection& conn, Request req) : conn_(conn), req_(std::move(req)) {}

std::string Exchange::status_line(int code) const {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  std::string line = "HTTP/1.1 " + std::to_string(code) + " ";
  line.append(reason.data(), reason.size());
  line += "\r\n";
  return line;
}

std::string Exchange::connection_header() const {
  if (close_ || conn_.client_close) return "Connection: close\r\n";
  // An HTTP/1.0 client that asked to keep the connection needs the answer.
  if (req_.version == "HTTP/1.0") return "Connection: keep-alive\r\n";
  return "";
}

bool Exchange::write_all(std::string_view bytes, bool more) {
  if (before_answer_) std::exchange(before_answer_, nullptr)();
  if (gone_) return false;
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = conn_.write_some(bytes.data() + off, bytes.size() - off, more);
    if (n < 0) {
      if (errno == EINTR) continue;
      gone_ = true;   // broken pipe or reset: the client is gone
      close_ = true;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Exchange::head_of(int code, const Headers& headers) const {
  std::string head = status_line(code);
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += connection_header();
  head += "\r\n";
  return head;
}

void Exchange::send_ordered(int code, const Headers& headers, std::string_view body) {
  begin_answer();
  if (answer_tap_) std::exchange(answer_tap_, nullptr)(code, headers, body);
  std::string head = head_of(code, headers);
  const bool with_body = req_.method != "HEAD";
  if (with_body && body.size() <= 16384) {
    head.append(body.data(), body.size());
    write_all(head);
    return;
  }
  if (!write_all(head)) return;
  if (with_body) write_all(body);
}

void Exchange::send(int code, std::string_view body, std::string_view content_type, const Headers& extra) {
  Headers h;
  h.reserve(3 + extra.size());
  h.emplace_back("Content-Type", std::string(content_type));
  h.emplace_back("Content-Length", std::to_string(body.size()));
  h.emplace_back("Cache-Control", "no-store");
  for (const auto& e : extra) h.push_back(e);
  send_ordered(code, h, body);
}

void Exchange::send_pieces(int code, std::string_view content_type, std::size_t length,
                           const std::function<void(const PieceSink&)>& write) {
  if (answer_tap_) {
    // The answer is handed on whole: it is made whole.
    std::string body;
    body.reserve(length);
    write([&](std::string_view piece) { body.append(piece.substr(0, length - body.size())); });
    if (body.size() < length) mark_close();
    return send(code, body, content_type);
  }
  begin_answer();
  const Headers headers = {{"Content-Type", std::string(content_type)},
                           {"Content-Length", std::to_string(length)},
                           {"Cache-Control", "no-store"}};
  // Pieces gather behind the head into writes of PIECE_WRITE bytes or more.
  constexpr std::size_t PIECE_WRITE = 65536;
  std::string out = head_of(code, headers);
  if (req_.method == "HEAD") {
    write_all(out);
    return;
  }
  out.reserve(out.size() + PIECE_WRITE * 2);
  std::size_t left = length;
  write([&](std::string_view piece) {
    if (gone_ || left == 0) return;
    piece = piece.substr(0, left);
    left -= piece.size();
    if (out.size() + piece.size() < PIECE_WRITE) {
      out.append(piece);
      return;
    }
    if (!out.empty() && !write_all(out)) return;
    out.clear();
    if (piece.size() >= PIECE_WRITE) {
      write_all(piece);
    } else {
      out.append(piece);
    }
  });
  if (!gone_) write_all(out);
  if (left > 0) close_ = true;   // the length promised was not kept
}

bool Exchange::send_file(int code, const std::string& file, std::string_view content_type) {
  // A FIFO or device must never hold the thread, and a link is no file of
  // the table: open without blocking or following, then serve only a
  // regular file.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  begin_answer();
  std::string head = status_line(code);
  head += "Content-Type: " + std::string(content_type) + "\r\n";
  head += "Content-Length: " + std::to_string(st.st_size) + "\r\n";
  head += "Cache-Control: no-store\r\n";
  head += connection_header();
  head += "\r\n";
  if (write_all(head, req_.method != "HEAD") && req_.method != "HEAD") {
    if (conn_.tls()) {
      // TLS encrypts in user space: the file goes through it in pieces.
      char piece[16384];
      off_t sent = 0;
      while (sent < st.st_size) {
        const ssize_t n = ::pread(fd, piece, std::min<off_t>(sizeof piece, st.st_size - sent), sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          close_ = true;   // the file shrank: the length promised cannot be kept
          break;
        }
        if (!write_all(std::string_view(piece, static_cast<std::size_t>(n)), sent + n < st.st_size)) break;
        sent += n;
      }
    } else {
      off_t off = 0;
      while (off < st.st_size) {
        const ssize_t n = ::sendfile(conn_.fd(), fd, &off, static_cast<std::size_t>(st.st_size - off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // Gone, or the file shrank under us: the length promised cannot be
          // kept, so the connection must end.
          gone_ = n < 0;
          close_ = true;
          break;
        }
      }
    }
  }
  ::close(fd);
  return true;
}

void Exchange::json(const nlohmann::ordered_json& value, int code) {
  send(code, util::readable_json(value), "application/json");
}

void Exchange::deny(int code, std::string_view message) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["error"] = std::string(message);
  json(v, code);
}

std::optional<std::string> Exchange::read_body(std::size_t cap, int oversize_code, std::string_view oversize_msg,
                                               bool require_content_length) {
  switch (conn_.length_state) {
    case Connection::Length::None:
      if (require_content_length) {
        mark_close();
        deny(400, "missing Content-Length");
        return std::nullopt;
      }
      body_done_ = true;
      return std::string();
    case Connection::Length::Invalid:
      mark_close();
      deny(400, "invalid Content-Length");
      return std::nullopt;
    case Connection::Length::Valid:
      break;
  }
  if (conn_.declared > cap) {
    mark_close();
    deny(oversize_code, oversize_msg);
    return std::nullopt;
  }
  std::string body;
  if (!conn_.read_exact(conn_.declared, &body)) {
    // Peer gone or timed out mid-body: nothing can be answered on it.
    gone_ = true;
    close_ = true;
    begin_answer();
    return std::nullopt;
  }
  body_done_ = true;
  return body;
}

void Exchange::drain_for_keepalive(std::size_t cap) {
  if (body_done_) return;
  if (conn_.length_state != Connection::Length::Valid) {
    if (conn_.length_state == Connection::Length::Invalid) mark_close();
    body_done_ = conn_.length_state == Connection::Length::None;
    return;
  }
  if (conn_.declared > cap) {
    mark_close();
    return;
  }
  if (!conn_.read_exact(conn_.declared, nullptr)) {
    mark_close();
    return;
  }
  body_done_ = true;
}

bool Exchange::begin_stream(int code, const Headers& headers) {
  begin_answer();
  close_ = true;
  std::string head = status_line(code);
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  return write_all(head);
}

bool Exchange::write_stream(std::string_view bytes) { return write_all(bytes); }

// ---------------------------------------------------------------- server

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  // One live connection. `waiting`: between requests or still reading a
  // head, so it may be closed; `since`: when that wait began.
  struct Slot {
    bool waiting = true;
    bool evicted = false;   // shut down by the server; its thread is ending
    Clock::time_point since;
  };

  // A connection's own state, kept while it waits between requests with no
  // thread of its own.
  struct Link {
    Link(int f, SSL* t, std::string p, Clock::time_point a) : fd(f), tls(t), conn(f, t), peer(std::move(p)), accepted(a) {}
    int fd;
    SSL* tls;
    Connection conn;
    std::string peer;
    Clock::time_point accepted;
    bool first = true;
    std::optional<Clock::time_point> idle_until;   // while parked: when it is closed
  };

  Options options;
  Handler handler;
  int listen_fd = -1;
  int wake_pipe[2] = {-1, -1};
  int port = 0;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<int, Slot> live;
  bool stopping = false;

  // Connections waiting for a request, a fresh one's first as well as a
  // kept-alive one's next, wait in one epoll set, not on a thread each: a few
  // workers then serve many connections, so the threads that compete for the
  // cores stay few however many clients keep a socket, and the store
  // connections a worker keeps outlive the client connections it serves. A
  // worker takes a connection only once its bytes have come. A TLS
  // connection's handshake runs on a thread of its own.
  int epoll_fd = -1;
  int wake_fd = -1;   // eventfd: the parker looks again
  std::mutex park_mu;
  std::map<int, std::unique_ptr<Link>> parked;
  std::set<std::pair<Clock::time_point, int>> idle_deadlines;
  bool parker_started = false;   // park_mu
  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::deque<std::pair<Clock::time_point, std::unique_ptr<Link>>> ready;
  std::atomic<std::size_t> queued{0};   // ready.size(), read without pool_mu
  std::size_t workers = 0, idle_workers = 0;
  std::size_t core_workers = 4;
  // Every connection has ended: the parker (park_retired, park_mu) and the
  // workers (pool_retired, pool_mu) end too.
  bool park_retired = false, pool_retired = false;
  // Connection threads and workers not yet ended. Each closes the store
  // connections it kept before it counts itself out, so once the count is
  // zero no database file the handlers used is still open.
  std::mutex threads_mu;
  std::condition_variable threads_cv;
  std::size_t threads = 0;

  ~State() {
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void run_connection(int fd, std::string peer, Clock::time_point accepted);
  // Serves requests until the connection ends or parks.
  void serve_link(std::unique_ptr<Link> link);
  void close_link(std::unique_ptr<Link> link);
  // Hands the connection to the parker until its bytes come or `until`
  // passes (none: no limit); false (the link kept) when it cannot.
  bool park(std::unique_ptr<Link>& link, std::optional<Clock::time_point> until);
  // park() until the link's head or idle time-out.
  bool park(std::unique_ptr<Link>& link);
  void run_parker(const std::shared_ptr<State>& self);
  // Queues connections whose bytes have come for the workers, starting
  // workers as the queue needs them. A caller other than the parker wakes
  // it when the queue was empty: the parker's growth check runs only while
  // its wait knows of queued connections.
  void hand_to_workers(std::vector<std::unique_ptr<Link>> links, const std::shared_ptr<State>& self, bool by_parker);
  void run_worker();
  // pool_mu held: starts workers for the connections queued (at most
  // `count`); the shared state is kept alive by each.
  void add_workers(std::size_t count, const std::shared_ptr<State>& self);
  void retire();
  void thread_started();
  // Last step of a connection thread or worker.
  void thread_ending();
  // With mu held: shut down the connection that has waited longest; false
  // when none is waiting.
  bool evict_longest_waiting();
  std::size_t staying() const;
};

bool HttpServer::State::evict_longest_waiting() {
  Slot* victim = nullptr;
  int victim_fd = -1;
  for (auto& [fd, slot] : live) {
    if (!slot.waiting || slot.evicted) continue;
    if (!victim || slot.since < victim->since) {
      victim = &slot;
      victim_fd = fd;
    }
  }
  if (!victim) return false;
  victim->evicted = true;
  ::shutdown(victim_fd, SHUT_RDWR);   // its thread wakes, ends and closes the fd
  return true;
}

std::size_t HttpServer::State::staying() const {
  std::size_t n = 0;
  for (const auto& [fd, slot] : live) n += slot.evicted ? 0 : 1;
  return n;
}

namespace {

bool parse_head(const std::string& head, Request& req) {
  std::size_t pos = head.find("\r\n");
  if (pos == std::string::npos) return false;
  const std::string_view line(head.data(), pos);
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  for (unsigned char c : req.method) {
    if (!is_tchar(c)) return false;
  }
  if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") return false;
  if (req.target.empty() || req.target[0] != '/') return false;
  for (unsigned char c : req.target) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);

  std::size_t start = pos + 2;
  while (start < head.size()) {
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos) return false;
    const std::string_view h(head.data() + start, end - start);
    start = end + 2;
    if (h.empty()) break;
    if (h[0] == ' ' || h[0] == '\t') return false;   // obsolete line folding
    const std::size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
      if (!is_tchar(static_cast<unsigned char>(h[i]))) return false;
    }
    for (std::size_t i = colon + 1; i < h.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(h[i]);
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    req.headers.emplace_back(std::string(h.substr(0, colon)), util::trim(h.substr(colon + 1), " \t"));
  }
  return true;
}

bool has_token(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (iequals(util::trim(list.substr(start, comma - start), " \t"), token)) return true;
    start = comma + 1;
  }
  return false;
}

void answer_frame_error(Connection& conn, int code, const char* message) {
  Request req;
  req.method = "GET";
  Exchange ex(conn, std::move(req));
  ex.mark_close();
  ex.deny(code, message);
}

std::string peer_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

void set_socket_timeouts(int fd, std::optional<std::chrono::milliseconds> receive,
                         std::optional<std::chrono::milliseconds> send) {
  auto tv = [](std::optional<std::chrono::milliseconds> t) {
    const long long ms = t ? t->count() : 0;
    return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  };
  const timeval r = tv(receive), w = tv(send);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w);
}

// The server side of a TLS handshake, each read and write bounded by the
// head time-out (else the read time-out); null when it fails.
SSL* tls_handshake(SSL_CTX* ctx, int fd, const HttpServer::Options& o) {
  // A peer gone mid-write must not raise SIGPIPE: TLS writes through
  // write(2). This thread serves only this connection.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  const auto limit = o.head_timeout ? o.head_timeout : o.read_timeout;
  set_socket_timeouts(fd, limit, limit);
  SSL* ssl = SSL_new(ctx);
  if (!ssl || SSL_set_fd(ssl, fd) != 1) {
    if (ssl) SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  int r = 0;
  for (;;) {
    errno = 0;
    r = SSL_accept(ssl);
    if (r > 0 || SSL_get_error(ssl, r) != SSL_ERROR_SYSCALL || errno != EINTR) break;
  }
  ERR_clear_error();
  if (r != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  set_socket_timeouts(fd, o.read_timeout, std::nullopt);
  return ssl;
}

}  // namespace

namespace {
// Set on the server's pool workers: threads that outlive the connections they serve.
thread_local bool t_pool_worker = false;
}  // namespace

void HttpServer::State::run_connection(int fd, std::string peer, Clock::time_point accepted) {
  SSL* tls = nullptr;
  if (options.tls) tls = tls_handshake(options.tls->native(), fd, options);
  auto link = std::make_unique<Link>(fd, tls, std::move(peer), accepted);
  if (options.tls && !tls) return close_link(std::move(link));
  serve_link(std::move(link));
}

void HttpServer::State::serve_link(std::unique_ptr<Link> link) {
  Connection& conn = link->conn;
  const int fd = link->fd;
  const std::string& peer = link->peer;
  for (;;) {
    std::string head;
    std::optional<Clock::time_point> empty_until, head_from;
    if (link->first) {
      head_from = link->accepted;
      if (options.head_timeout) empty_until = link->accepted + *options.head_timeout;
    } else if (conn.has_buffered()) {
      head_from = Clock::now();   // pipelined: the head has begun
    } else if (link->idle_until) {
      empty_until = link->idle_until;   // the idle wait began when it parked
    } else if (options.idle_timeout) {
      empty_until = Clock::now() + *options.idle_timeout;
    }
    link->first = false;
    link->idle_until.reset();
    // A pool worker never waits on a head that has only begun: a client that
    // sends part of one and stops would hold the worker, and the connections
    // queued behind it, until its head time-out. The connection waits for
    // the rest in the epoll set instead, under the same deadline.
    std::optional<Clock::time_point> dry_until;
    HeadResult hr = conn.read_head(head, empty_until, options.head_timeout, head_from,
                                   t_pool_worker && !link->tls ? &dry_until : nullptr);
    if (hr == HeadResult::Dry) {
      if (park(link, dry_until)) return;
      hr = conn.read_head(head, empty_until, options.head_timeout, head_from);   // no parker: wait here
    }
    if (hr == HeadResult::Eof || hr == HeadResult::Error || hr == HeadResult::TimedOut) break;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping || live[fd].evicted) break;
      live[fd].waiting = false;
    }
    if (hr == HeadResult::TooBig) {
      answer_frame_error(conn, 431, "request header too large");
      break;
    }
    if (hr == HeadResult::BareLf) {
      answer_frame_error(conn, 400, "bad request");
      break;
    }
    Request req;
    req.peer_ip = peer;
    req.started = Clock::now();
    if (!parse_head(head, req)) {
      answer_frame_error(conn, 400, "bad request");
      break;
    }
    if (!req.header_values("Transfer-Encoding").empty()) {
      answer_frame_error(conn, 400, "Transfer-Encoding is not supported");
      break;
    }
    // Two Host headers leave the request's authority ambiguous.
    if (req.header_values("Host").size() > 1) {
      answer_frame_error(conn, 400, "bad request");
      break;
    }
    const auto lengths = req.header_values("Content-Length");
    conn.length_state = Connection::Length::None;
    conn.declared = 0;
    if (!lengths.empty()) {
      auto first = parse_length(lengths[0]);
      bool same = true;
      for (const auto& l : lengths) same = same && l == lengths[0];
      if (first && same) {
        conn.length_state = Connection::Length::Valid;
        conn.declared = *first;
      } else {
        conn.length_state = Connection::Length::Invalid;
      }
    }
    const std::string connection_hdr = req.header("Connection").value_or("");
    conn.client_close = req.version == "HTTP/1.0" ? !has_token(connection_hdr, "keep-alive")
                                                  : has_token(connection_hdr, "close");
    Exchange ex(conn, std::move(req));
    try {
      handler(ex);
    } catch (const std::exception& e) {
      log_line("quendo serve: connection failure peer=" + peer + " type=" + exception_type_name(e));
      if (!ex.answered()) ex.deny(500, "internal error");
      ex.mark_close();
    } catch (...) {
      log_line("quendo serve: connection failure peer=" + peer + " type=unknown");
      ex.mark_close();
    }
    if (!ex.answered()) break;
    if (ex.close_marked() || ex.disconnected() || conn.client_close) break;
    if (!ex.body_consumed()) {
      // Frame the next request: skip an unread body within the JSON cap,
      // otherwise nothing after it can be trusted.
      ex.drain_for_keepalive(MAX_JSON_BODY);
      if (ex.close_marked() || !ex.body_consumed()) break;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) break;
      live[fd].waiting = true;
      live[fd].since = ex.answered_at();
    }
    cv.notify_all();   // an accept held at the cap may now evict it
    // With no other connection queued, a pool worker reads the next head
    // without waiting (it parks from there when nothing has come): a client
    // that asks again at once is answered without a round through the epoll
    // set. Queued connections go first; any other thread parks the
    // connection now rather than wait on it.
    const bool read_on = t_pool_worker && !link->tls && queued.load(std::memory_order_relaxed) == 0;
    if (conn.quiet() && !read_on && park(link)) return;
  }
  close_link(std::move(link));
}

void HttpServer::State::close_link(std::unique_ptr<Link> link) {
  if (link->tls) {
    SSL_shutdown(link->tls);   // close_notify, as far as the peer still listens
    ERR_clear_error();
    SSL_free(link->tls);
  }
  const int fd = link->fd;
  link.reset();
  ::shutdown(fd, SHUT_RDWR);
  // A connection's own thread closes the database connections it kept before
  // the server's drain can see the connection gone; a pool worker keeps them
  // for the next connection and closes them when it ends.
  if (!t_pool_worker) store::close_kept_connections();
  {
    std::lock_guard<std::mutex> lock(mu);
    live.erase(fd);
    ::close(fd);
  }
  cv.notify_all();
}

namespace {

// Pool workers per core the server may run on: enough that a handler
// waiting on the disk leaves the cores busy, few enough not to crowd them.
std::size_t pool_size() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t cpus = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  return std::clamp<std::size_t>(2 * cpus, 4, 16);
}

// A queued connection waits this long with every worker busy (a long
// stream, a heavy read waited for) before one more worker is started.
constexpr auto POOL_GROW_AFTER = std::chrono::milliseconds(10);
// A worker beyond the pool's size that finds nothing to do for this long ends.
constexpr auto SPARE_WORKER_IDLE = std::chrono::seconds(10);

void block_sigpipe() {
  // TLS writes through write(2): a peer gone mid-write must not raise SIGPIPE.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
}

}  // namespace

bool HttpServer::State::park(std::unique_ptr<Link>& link) {
  // A fresh connection's head is due within head_timeout of its accept;
  // a kept-alive one may wait idle_timeout for its next.
  std::optional<Clock::time_point> until;
  if (link->first) {
    if (options.head_timeout) until = link->accepted + *options.head_timeout;
  } else if (options.idle_timeout) {
    until = Clock::now() + *options.idle_timeout;
  }
  return park(link, until);
}

bool HttpServer::State::park(std::unique_ptr<Link>& link, std::optional<Clock::time_point> until) {
  const int fd = link->fd;
  std::unique_lock<std::mutex> lock(park_mu);
  if (!parker_started || park_retired) return false;
  link->idle_until = until;
  const bool earliest = link->idle_until && (idle_deadlines.empty() || *link->idle_until < idle_deadlines.begin()->first);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    link->idle_until.reset();
    return false;
  }
  if (link->idle_until) idle_deadlines.emplace(*link->idle_until, fd);
  parked[fd] = std::move(link);
  lock.unlock();
  if (earliest) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }
  return true;
}

void HttpServer::State::add_workers(std::size_t count, const std::shared_ptr<State>& self) {
  for (std::size_t i = 0; i < count; ++i) {
    thread_started();
    try {
      std::thread([self] {
        ::pthread_setname_np(::pthread_self(), "kavio-http-work");
        block_sigpipe();
        self->run_worker();
        self->thread_ending();
      }).detach();
      ++workers;
    } catch (const std::system_error&) {
      thread_ending();
      return;   // no thread to be had: the queue waits for a worker that has one
    }
  }
}

void HttpServer::State::run_worker() {
  t_pool_worker = true;
  std::unique_lock<std::mutex> lock(pool_mu);
  for (;;) {
    ++idle_workers;
    const bool got = pool_cv.wait_for(lock, SPARE_WORKER_IDLE, [&] { return !ready.empty() || pool_retired; });
    --idle_workers;
    if (ready.empty()) {
      if (pool_retired || (!got && workers > core_workers)) {
        --workers;
        return;
      }
      continue;
    }
    auto link = std::move(ready.front().second);
    ready.pop_front();
    queued = ready.size();
    lock.unlock();
    serve_link(std::move(link));
    lock.lock();
  }
}

void HttpServer::State::run_parker(const std::shared_ptr<State>& self) {
  epoll_event events[64];
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> lock(park_mu);
      if (park_retired) return;
      if (!idle_deadlines.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(idle_deadlines.begin()->first - Clock::now());
        timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
      }
    }
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (!ready.empty()) timeout = timeout < 0 ? int(POOL_GROW_AFTER.count()) : std::min(timeout, int(POOL_GROW_AFTER.count()));
    }
    const int n = ::epoll_wait(epoll_fd, events, 64, timeout);
    if (n < 0 && errno != EINTR) return;
    std::vector<std::unique_ptr<Link>> woken, expired;
    {
      std::lock_guard<std::mutex> lock(park_mu);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_fd) {
          std::uint64_t v;
          [[maybe_unused]] auto r = ::read(wake_fd, &v, sizeof v);
          continue;
        }
        auto it = parked.find(fd);
        if (it == parked.end()) continue;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        if (it->second->idle_until) idle_deadlines.erase({*it->second->idle_until, fd});
        woken.push_back(std::move(it->second));
        parked.erase(it);
      }
      const auto now = Clock::now();
      while (!idle_deadlines.empty() && idle_deadlines.begin()->first <= now) {
        const int fd = idle_deadlines.begin()->second;
        idle_deadlines.erase(idle_deadlines.begin());
        auto it = parked.find(fd);
        if (it == parked.end()) continue;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        expired.push_back(std::move(it->second));
        parked.erase(it);
      }
    }
    for (auto& link : expired) close_link(std::move(link));   // idle past its time
    hand_to_workers(std::move(woken), self, true);
  }
}

void HttpServer::State::hand_to_workers(std::vector<std::unique_ptr<Link>> links, const std::shared_ptr<State>& self,
                                        bool by_parker) {
  std::lock_guard<std::mutex> lock(pool_mu);
  const auto now = Clock::now();
  if (!by_parker && ready.empty() && !links.empty() && wake_fd >= 0) {
    // Else, with every worker held by a long request, the queued connection
    // waits for the parker's next event, which may be a minute away.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }
  for (auto& link : links) ready.emplace_back(now, std::move(link));
  queued = ready.size();
  std::size_t wanted = 0;
  if (ready.size() > idle_workers && workers < core_workers)
    wanted = std::min(core_workers - workers, ready.size() - idle_workers);
  else if (!ready.empty() && idle_workers == 0 && now - ready.front().first >= POOL_GROW_AFTER)
    wanted = 1;
  add_workers(wanted, self);
  // One worker per connection: waking them all only has them fight for the lock.
  for (std::size_t i = 0; i < links.size(); ++i) pool_cv.notify_one();
}

void HttpServer::State::thread_started() {
  std::lock_guard<std::mutex> lock(threads_mu);
  ++threads;
}

void HttpServer::State::thread_ending() {
  store::close_kept_connections();
  {
    std::lock_guard<std::mutex> lock(threads_mu);
    --threads;
  }
  threads_cv.notify_all();
}

void HttpServer::State::retire() {
  {
    std::lock_guard<std::mutex> lock(park_mu);
    park_retired = true;
  }
  {
    std::lock_guard<std::mutex> lock(pool_mu);
    pool_retired = true;
  }
  pool_cv.notify_all();
  if (wake_fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }
}

HttpServer::HttpServer(Options options, Handler handler) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->handler = std::move(handler);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string port_text = std::to_string(state_->options.port);
  const int gai = ::getaddrinfo(state_->options.bind_ip.c_str(), port_text.c_str(), &hints, &res);
  if (gai != 0 || !res) {
    throw std::system_error(EINVAL, std::generic_category(), "bad bind address");
  }
  const int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    const int err = errno;
    ::freeaddrinfo(res);
    throw std::system_error(err, std::generic_category(), "socket");
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
    const int err = errno;
    ::close(fd);
    ::freeaddrinfo(res);
    throw std::system_error(err, std::generic_category(), "bind");
  }
  ::freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  state_->port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port)
                                          : ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  state_->listen_fd = fd;
  if (::pipe2(state_->wake_pipe, O_CLOEXEC) != 0) {
    ::close(fd);
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  state_->core_workers = pool_size();
  // Without an epoll set every connection keeps its own thread, as it
  // always could.
  state_->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  state_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->epoll_fd >= 0 && state_->wake_fd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = state_->wake_fd;
    if (::epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, state_->wake_fd, &ev) != 0) {
      ::close(state_->epoll_fd);
      state_->epoll_fd = -1;
    }
  }
}

HttpServer::~HttpServer() {
  shutdown();
  std::unique_lock<std::mutex> lock(state_->mu);
  for (auto& [fd, slot] : state_->live) ::shutdown(fd, SHUT_RDWR);
  state_->cv.wait(lock, [&] { return state_->live.empty(); });
  state_->retire();
  lock.unlock();
  {
    // The connections' own threads may still be on their way out, with
    // the store connections they kept open.
    std::unique_lock<std::mutex> ended(state_->threads_mu);
    state_->threads_cv.wait(ended, [&] { return state_->threads == 0; });
  }
  lock.lock();
  if (state_->listen_fd >= 0) ::close(state_->listen_fd);
  state_->listen_fd = -1;
  ::close(state_->wake_pipe[0]);
  ::close(state_->wake_pipe[1]);
}

int HttpServer::port() const { return state_->port; }
const std::string& HttpServer::bind_ip() const { return state_->options.bind_ip; }

std::size_t HttpServer::live_connections() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->live.size();
}

void HttpServer::shutdown() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->stopping) return;
  state_->stopping = true;
  const char b = 1;
  [[maybe_unused]] auto n = ::write(state_->wake_pipe[1], &b, 1);
  state_->cv.notify_all();
}

bool HttpServer::drain(std::chrono::milliseconds grace) {
  shutdown();
  std::unique_lock<std::mutex> lock(state_->mu);
  // Nothing is owed to a connection between requests: close those now.
  for (auto& [fd, slot] : state_->live) {
    if (slot.waiting && !slot.evicted) {
      slot.evicted = true;
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  const auto until = std::chrono::steady_clock::now() + grace;
  if (state_->cv.wait_until(lock, until, [&] { return state_->live.empty(); })) {
    // No connection is left: the workers end, and each closes the store
    // connections it kept before it counts itself out.
    state_->retire();
    lock.unlock();
    std::unique_lock<std::mutex> ended(state_->threads_mu);
    return state_->threads_cv.wait_until(ended, until, [&] { return state_->threads == 0; });
  }
  // Abandoned: their replies can no longer go out; the handlers run on
  // until they return or the process ends.
  for (auto& [fd, slot] : state_->live) {
    if (!slot.evicted) {
      slot.evicted = true;
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  return false;
}

void HttpServer::serve_forever() {
  auto st = state_;
  // Stop accepting the moment serving ends: later connects are refused
  // instead of waiting in a queue nobody reads.
  struct CloseListener {
    State& st;
    ~CloseListener() {
      std::lock_guard<std::mutex> lock(st.mu);
      if (st.listen_fd >= 0) ::close(st.listen_fd);
      st.listen_fd = -1;
    }
  } close_listener{*st};
  if (st->epoll_fd >= 0 && st->wake_fd >= 0) {
    std::lock_guard<std::mutex> lock(st->park_mu);
    if (!st->parker_started) {
      try {
        std::thread([st] {
          ::pthread_setname_np(::pthread_self(), "kavio-http-park");
          st->run_parker(st);
        }).detach();
        st->parker_started = true;
      } catch (const std::system_error&) {
        // No parker: connections keep their threads between requests.
      }
    }
  }
  const std::size_t cap = st->options.max_connections;
  for (;;) {
    pollfd fds[2] = {{st->listen_fd, POLLIN, 0}, {st->wake_pipe[0], POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    if (cap > 0) {
      // Make room before accepting: the owner's next connection must get
      // in even while others hold every slot by sending nothing.
      std::unique_lock<std::mutex> lock(st->mu);
      while (!st->stopping && st->staying() >= cap) {
        if (!st->evict_longest_waiting()) st->cv.wait_for(lock, std::chrono::milliseconds(100));
      }
      if (st->stopping) return;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = ::accept4(st->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
        // Out of descriptors: free one held by a waiting connection, else
        // let connections finish instead of spinning.
        std::unique_lock<std::mutex> lock(st->mu);
        const std::size_t before = st->live.size();
        if (st->evict_longest_waiting()) {
          st->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return st->live.size() < before; });
        } else {
          lock.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      continue;
    }
    const auto accepted = Clock::now();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (st->options.read_timeout) {
      const auto ms = st->options.read_timeout->count();
      timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    {
      std::lock_guard<std::mutex> lock(st->mu);
      if (st->stopping) {
        ::close(fd);
        return;
      }
      st->live[fd] = State::Slot{true, false, accepted};
    }
    if (!st->options.tls) {
      auto link = std::make_unique<State::Link>(fd, nullptr, peer_text(ss), accepted);
      // Most clients send their request with the connect: that one goes to
      // a worker at once, the rest wait for their bytes in the epoll set.
      pollfd head{fd, POLLIN, 0};
      bool parker = false;
      {
        std::lock_guard<std::mutex> lock(st->park_mu);
        parker = st->parker_started && !st->park_retired;
      }
      if (parker && ::poll(&head, 1, 0) == 1) {
        std::vector<std::unique_ptr<State::Link>> now;
        now.push_back(std::move(link));
        st->hand_to_workers(std::move(now), st, false);
        continue;
      }
      if (st->park(link)) continue;   // a worker serves it once its head comes
    }
    // Detached: connection threads never keep the process alive; the
    // destructor waits for them through `live`.
    st->thread_started();
    try {
      std::thread([st, fd, peer = peer_text(ss), accepted] {
        ::pthread_setname_np(::pthread_self(), "kavio-http-conn");
        st->run_connection(fd, peer, accepted);
        st->thread_ending();
      }).detach();
    } catch (const std::system_error&) {
      st->thread_ending();
      // No thread to be had: refuse this connection, keep serving the rest.
      {
        std::lock_guard<std::mutex> lock(st->mu);
        st->live.erase(fd);
        ::close(fd);
      }
      st->cv.notify_all();
    }
  }
}

}  // namespace kavio::http
