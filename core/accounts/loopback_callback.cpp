/*
 * Runs a small HTTP server on a background thread so that a browser redirect can hand its query
 * string to the program. The constructor binds, listens and starts the thread; serve() passes each
 * accepted connection to answer(), which reads the request head, calls the handler and sends its
 * page. arrived_, guarded by mu_, is what wait() sleeps on. Both polls also watch the read end of
 * a pipe, so stop() ends an idle listener and a half-read request alike.
 */
#include "accounts/loopback_callback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kavio::accounts {

namespace {

constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;

// Loops because send may take just part of the data. MSG_NOSIGNAL turns a closed connection into
// an error return instead of a SIGPIPE that could kill the process; the rest is then dropped.
void callback_send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string callback_reply(int status, const std::string& html) {
  const char* reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : status == 404 ? "Not Found" : "Error";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(html.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + html;
}

}  // namespace

std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string callback_page(const std::string& heading, const std::string& line) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Kavio</title></head>"
         "<body style=\"font-family: system-ui, sans-serif; font-size: 16px; line-height: 1.5; padding: 3rem\">"
         "<h1>" + html_escape(heading) + "</h1><p>" + html_escape(line) +
         "</p><p style=\"color: #666\">You can close this tab.</p></body></html>";
}

LoopbackCallback::LoopbackCallback(int port, std::string path, std::function<CallbackPage(const std::string&)> handle,
                                   std::chrono::milliseconds request_wait, CallbackPage refused)
    : path_(std::move(path)), handle_(std::move(handle)), request_wait_(request_wait), refused_(std::move(refused)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("could not open the sign-in callback");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // The destructor does not run when a constructor throws, so the socket has to be closed by hand
  // on this path.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    if (wake_[0] >= 0) ::close(wake_[0]), ::close(wake_[1]);
    throw std::runtime_error("could not open the sign-in callback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last because serve() uses the descriptors at once. Linux limits thread names to 15
  // characters, which this one fills exactly.
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "kavio-oauth-cal");
    serve();
  });
}

LoopbackCallback::~LoopbackCallback() { stop(); }

// The wake byte is not read back, so the pipe stays readable for whichever poll comes next.
// Descriptors are closed after the join because the thread uses them until then. A repeated call
// finds nothing left to join or close.
void LoopbackCallback::stop() {
  if (thread_.joinable()) {
    const char b = 1;
    (void)!::write(wake_[1], &b, 1);
    thread_.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_), listen_fd_ = -1;
  if (wake_[0] >= 0) ::close(wake_[0]), ::close(wake_[1]), wake_[0] = wake_[1] = -1;
}

bool LoopbackCallback::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return arrived_; });
}

void LoopbackCallback::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void LoopbackCallback::answer(int fd) {
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + request_wait_;
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    // Tested before each read of up to 4096 bytes, so a head can grow to 16384 + 4096 = 20480
    // bytes before it is refused.
    if (head.size() > MAX_HEAD_BYTES) return callback_send_all(fd, callback_reply(431, ""));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left.count())) <= 0 || p[1].revents) return;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // For "GET /?code=a HTTP/1.1" the spaces are at 3 and 12, so the target is "/?code=a", the path
  // "/" and the query "code=a".
  const std::string line = head.substr(0, head.find_first_of("\r\n"));
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return callback_send_all(fd, callback_reply(400, ""));
  const std::string method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  {
    std::lock_guard lock(mu_);
    if (method != "GET" || path != path_ || arrived_)
      return callback_send_all(fd, callback_reply(refused_.status, refused_.html));
  }
  CallbackPage page;
  // The handler runs without mu_, so it does not hold up wait(). An exception leaving this thread
  // would terminate the process; the page that replaces it keeps counts at true, so a failed
  // handler still ends the wait.
  try {
    page = handle_(query);
  } catch (const std::exception&) {
    page = {400, callback_page("That didn't connect.", "The sign-in could not be read.")};
  }
  callback_send_all(fd, callback_reply(page.status, page.html));
  if (!page.counts) return;
  {
    std::lock_guard lock(mu_);
    arrived_ = true;
  }
  cv_.notify_all();
}

}  // namespace kavio::accounts
