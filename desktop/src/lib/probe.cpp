/*
 * Turns a core URL into a yes or no. core_is_compatible() admits loopback URLs alone, resolves the
 * host and tries the addresses in turn until one passes. try_address() makes one request and hands
 * the raw bytes to reply_is_compatible(), which checks encoding, status line and body in that
 * order. A failure on the way counts as not compatible, and no reason is passed on.
 */
#include "lib/probe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "lib/url.hpp"

namespace kavio::desktop {
namespace {

constexpr int TIMEOUT_MS = 750;
constexpr size_t MAX_REPLY = 16384;

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // Keeps the payload bits of the lead byte: for C3 A9, len is 2, the mask is 1F and cp starts
    // at 3; the loop then makes it E9.
    unsigned cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects forms longer than needed (C0 80 decodes to 0, below 0x80), values above the Unicode
    // range, and surrogates.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool body_is_compatible(std::string_view body) {
  int product_seen = 0, version_seen = 0;
  bool too_deep = false;
  // Top-level members are counted while parsing, since a parsed object keeps
  // only the last of two equal keys.
  // depth counts the containers around the event, so an object or array
  // that starts at depth d is nesting level d + 1; the top object is level 1.
  auto cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if ((event == E::object_start || event == E::array_start) && depth + 1 > 128) too_deep = true;
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      if (parsed == "product") ++product_seen;
      if (parsed == "api_version") ++version_seen;
    }
    return true;
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body.begin(), body.end(), cb);  // trailing non-whitespace throws
  } catch (const std::exception&) {
    return false;
  }
  // The counts are checked before the lookups below, because operator[] on a missing key would
  // insert a null.
  if (too_deep || !j.is_object() || product_seen != 1 || version_seen != 1) return false;
  const auto& product = j["product"];
  const auto& version = j["api_version"];
  if (!product.is_string() || product.get<std::string>() != "kavio-core") return false;
  if (!version.is_number_integer()) return false;
  if (version.is_number_unsigned()) return version.get<std::uint64_t>() == 1;
  return version.get<std::int64_t>() == 1;
}

bool try_address(const addrinfo* ai, const std::string& host_port) {
  // Non-blocking so that poll() can bound the connect; a blocking connect would wait as long as
  // the kernel allows.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do ready = ::poll(&p, 1, TIMEOUT_MS);
    while (ready < 0 && errno == EINTR);
    if (ready != 1) return false;
    int err = 0;
    socklen_t len = sizeof err;
    // poll() also reports a refused connection as ready, so SO_ERROR decides whether it was made.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  // Back to blocking mode, since the socket time-outs below bound blocking calls; a non-blocking
  // recv would fail at once with EAGAIN while no data is there.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // 750 * 1000 is 750,000 microseconds; tv_usec must stay below 1,000,000, so a time-out of a
  // second or more would need tv_sec.
  timeval tv{0, TIMEOUT_MS * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string request = "GET /api/product HTTP/1.0\r\nHost: " + host_port + "\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which by default
    // ends the process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;  // not restarted once SO_SNDTIMEO is set
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    // At the limit reading stops and the bytes so far are judged; a JSON object cut short then
    // fails to parse.
    size_t room = MAX_REPLY - reply.size();
    if (room == 0) break;
    ssize_t n = ::recv(fd, buf, std::min(room, sizeof buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;  // includes the read time-out
    if (n == 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply_is_compatible(reply);
}

}  // namespace

bool reply_is_compatible(std::string_view reply) {
  if (!valid_utf8(reply)) return false;
  auto blank = reply.find("\r\n\r\n");
  if (blank == std::string_view::npos) return false;
  std::string_view head = reply.substr(0, blank);
  std::string_view status = head.substr(0, head.find('\n'));
  if (!status.empty() && status.back() == '\r') status.remove_suffix(1);
  if (status.find(" 200 ") == std::string_view::npos) return false;
  return body_is_compatible(reply.substr(blank + 4));
}

bool core_is_compatible(std::string_view core_url) {
  try {
    if (!is_loopback_core_url(core_url)) return false;
    auto url = parse_url(core_url);
    if (!url || !url->host || !url->port) return false;
    std::string host = *url->host;
    // getaddrinfo() wants [::1] as ::1, while the Host header keeps the brackets.
    std::string bare = host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    std::string port = std::to_string(*url->port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(bare.c_str(), port.c_str(), &hints, &list) != 0) return false;
    bool ok = false;
    for (auto* ai = list; ai && !ok; ai = ai->ai_next) ok = try_address(ai, host + ":" + port);
    ::freeaddrinfo(list);
    return ok;
  } catch (...) {
    return false;
  }
}

}  // namespace kavio::desktop
