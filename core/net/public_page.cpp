/*
 * Fetches a text page in a loop that treats a redirect target as a new address: the caller's rule,
 * the URL checks, resolution and the public-address test must pass before a request goes out. One
 * deadline, fixed at the start, spans all hops. Two streaming callbacks inspect the head and
 * collect the body, and report a refusal through a flag they share with the loop. The body is then
 * repaired to valid UTF-8 and, for HTML, reduced by the caller's function.
 */
#include "net/public_page.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "net/http_client.hpp"
#include "net/public_address.hpp"

namespace kavio::net::public_page {

namespace {

using Steady = std::chrono::steady_clock;

[[noreturn]] void unavailable(const char* why) { throw PageUnavailable(why); }

// Local copies: net sits beside util in the layer map and may not include its text kit.
std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so bytes from 0x80 up go through
  // unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The kit's trim on line blanks, copied for the reason above.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  // A text of blanks alone must leave here, since substr throws when its start is npos.
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* v = nullptr;
  if (curl_url_get(u, which, &v, 0) != CURLUE_OK || !v) return std::nullopt;
  std::string text(v);
  curl_free(v);
  return text;
}

// The hop's host when the address is one we may request: https, a host, no
// port but 443, no user, password, query or fragment.
std::string checked_host(const std::string& url) {
  Url u(curl_url(), &curl_url_cleanup);
  // With no flags set, libcurl refuses a text without a scheme instead of guessing one.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) unavailable("bad_address");
  if (lower(part(u.get(), CURLUPART_SCHEME).value_or("")) != "https") unavailable("bad_address");
  const auto host = part(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) unavailable("bad_address");
  // An absent port reads as nullopt here because no default is asked for, so both no port and an
  // explicit 443 pass, while 8443 does not.
  if (const auto port = part(u.get(), CURLUPART_PORT); port && *port != "443") unavailable("bad_address");
  for (CURLUPart p : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    if (part(u.get(), p)) unavailable("bad_address");
  return lower(*host);
}

// `location` read against `base`; none when it does not read.
std::optional<std::string> resolve_reference(const std::string& base, const std::string& location) {
  // Setting a URL on a handle that already holds one makes libcurl read it relative to the first:
  // "/r2" against a page at "/r1" keeps scheme and host and replaces the path. The result is not
  // judged here; the loop in read does that on its next pass.
  Url u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return part(u.get(), CURLUPART_URL);
}

// The host's addresses, resolved on a worker that is left behind (never
// joined) when the deadline passes first.
std::vector<std::string> resolve_until(const Resolver& resolve, const std::string& host, Steady::time_point deadline) {
  // Held through a shared_ptr by both threads, so a worker that finishes after the caller has
  // given up still writes to live memory.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, failed = false;
    std::vector<std::string> addresses;
  };
  auto state = std::make_shared<State>();
  Resolver fn = resolve ? resolve : Resolver(&system_resolve);
  try {
    std::thread([state, fn = std::move(fn), host] {
      std::vector<std::string> got;
      bool failed = false;
      // An exception that left the thread function would end the process, so it is turned into a
      // flag.
      try {
        got = fn(host);
      } catch (...) {
        failed = true;
      }
      // The lock is taken only after the lookup. Held during it, the lock would keep the waiting
      // caller from returning at its deadline, since wait_until must regain the mutex first.
      std::lock_guard lock(state->mu);
      state->addresses = std::move(got);
      state->failed = failed;
      state->done = true;
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    unavailable("resolve_failed");
  }
  std::unique_lock lock(state->mu);
  // The predicate covers a worker that finished before the wait began, as well as spurious
  // wake-ups.
  if (!state->cv.wait_until(lock, deadline, [&] { return state->done; })) unavailable("timeout");
  if (state->failed) unavailable("resolve_failed");
  return state->addresses;
}

bool media_type_allowed(const std::string& type) {
  return type == "text/plain" || type == "text/markdown" || type == "text/html" || type == "application/xhtml+xml";
}

// UTF-8 with every malformed sequence replaced by U+FFFD.
std::string as_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0, min = 0;
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    // `min` is the smallest code point that needs this length, which exposes overlong forms: E0 80
    // 80 decodes to 0, below 0x800. Lead bytes C0, C1, F5 and above, and stray continuation bytes,
    // leave len at 0 and so count as malformed.
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2, min = 0x80, cp = b0 & 0x1F;
    else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3, min = 0x800, cp = b0 & 0x0F;
    else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, min = 0x10000, cp = b0 & 0x07;
    // The length test comes first, so the loop below never reads past the end of a sequence cut
    // short.
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    // Only one byte is skipped, so that valid text right after a bad lead byte survives: E2
    // followed by "(" gives U+FFFD and "(". A cut-off E2 80 gives two replacements, so the output
    // can be up to three times as long as the input.
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// Refuses an empty value, blanks, control characters and DEL before libcurl sees the text; bytes
// from 0x80 up pass.
bool clean_location(const std::string& location) {
  if (location.empty()) return false;
  for (unsigned char c : location)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Being weak, this definition gives way at link time to an ordinary one in the same program.
__attribute__((weak)) std::optional<TestRoute> test_route(const std::string&) { return std::nullopt; }

std::vector<std::string> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), "443", &hints, &res) != 0 || !res) return {};
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[NI_MAXHOST] = {0};
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    const std::string addr = buf;
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  ::freeaddrinfo(res);
  return out;
}

Page read(const std::string& url, const AddressRule& validate_url, const Resolver& resolve, const HtmlText& html_text,
          const Limits& limits) {
  // Zero, negative, NaN and too large values all fall back to the constant: with a most of 5, a
  // wish of 2 gives 2, and 20 or 0 gives 5.
  const auto bounded = [](double wanted, double most) { return wanted > 0 && wanted < most ? wanted : most; };
  const double total = bounded(limits.total_seconds, TOTAL_SECONDS);
  const double per_request = bounded(limits.request_seconds, REQUEST_SECONDS);
  const auto deadline = Steady::now() + std::chrono::milliseconds(static_cast<long>(total * 1000));
  std::string current = url;
  for (int hop = 0;; ++hop) {
    // Hops 0 to 3 may send a request; the redirect that would start hop 4 ends here, before its
    // target is resolved.
    if (hop > MAX_REDIRECTS) unavailable("too_many_redirects");
    bool allowed = false;
    try {
      // An empty rule refuses everything, and one that throws counts as a refusal.
      allowed = validate_url && validate_url(current);
    } catch (...) {
      allowed = false;
    }
    if (!allowed) unavailable("address_refused");
    const std::string host = checked_host(current);
    const auto addresses = resolve_until(resolve, host, deadline);
    if (addresses.empty()) unavailable("resolve_failed");
    // One address that is not public refuses the host, although only the first is connected to.
    for (const auto& a : addresses)
      if (!public_address::is_public(a)) unavailable("address_not_public");

    const double remaining = std::chrono::duration<double>(deadline - Steady::now()).count();
    if (remaining <= 0) unavailable("timeout");
    HttpRequest req;
    req.method = "GET";
    req.url = current;
    req.headers = {{"Host", host}, {"Accept-Encoding", "identity"}, {"Accept", "text/html,text/plain,text/markdown"}};
    // Resolving and earlier hops have used up part of the total: with 9 of 12 seconds gone, this
    // request gets 3 rather than 5.
    req.timeout_seconds = std::min(per_request, remaining);
    // The client must hand redirects back, otherwise their targets would skip the checks at the
    // top of the loop.
    req.follow_redirects = false;
    req.max_body_bytes = MAX_PAGE_BYTES;   // the collected body of a reply that is no success
    const std::string& first = addresses.front();
    // An IPv6 literal needs brackets because colons also separate the fields of the entry.
    req.resolve = {host + ":443:" + (first.find(':') != std::string::npos ? "[" + first + "]" : first)};
    if (const auto route = test_route(host)) {
      req.connect_to = {host + ":443:127.0.0.1:" + std::to_string(route->loopback_port)};
      req.ca_file = route->ca_file;
    }

    std::string body, media_type;
    bool refused = false;
    const std::function<bool(const HttpResponse&)> on_head = [&](const HttpResponse& head) {
      const std::string type = head.header("Content-Type");
      // "Text/HTML; charset=utf-8" becomes "text/html". Without a semicolon, find gives npos and
      // substr keeps the whole value. The charset is dropped, and the body is read as UTF-8
      // whatever it says.
      media_type = lower(trim(std::string_view(type).substr(0, type.find(';'))));
      const std::string encoding = lower(trim(head.header("Content-Encoding")));
      if (!media_type_allowed(media_type) || !(encoding.empty() || encoding == "identity")) {
        refused = true;
        return false;
      }
      return true;
    };
    const std::function<bool(std::string_view)> on_chunk = [&](std::string_view chunk) {
      // Tested before appending, so the body never grows past the limit; a page of exactly
      // MAX_PAGE_BYTES is accepted.
      if (body.size() + chunk.size() > MAX_PAGE_BYTES) {
        refused = true;
        return false;
      }
      body.append(chunk);
      return true;
    };
    HttpResponse reply;
    try {
      reply = http_request_stream(req, on_head, on_chunk);
    } catch (const HttpError&) {
      unavailable("request_failed");
    }
    if (refused) unavailable("page_refused");
    if (reply.ok()) {
      if (!media_type_allowed(media_type)) unavailable("page_refused");   // a reply that never reached on_head
      Page page;
      page.url = current;
      page.media_type = media_type;
      // Repaired first so that html_text receives valid UTF-8, and once more after it because the
      // caller's function may return other bytes.
      page.text = as_utf8(body);
      if ((media_type == "text/html" || media_type == "application/xhtml+xml") && html_text)
        page.text = as_utf8(html_text(page.text));
      return page;
    }
    if (!is_redirect(reply.status)) unavailable("status_refused");
    const std::string location = reply.header("Location");
    if (!clean_location(location)) unavailable("bad_redirect");
    const auto next = resolve_reference(current, location);
    if (!next) unavailable("bad_redirect");
    // Only the address carries over; body, media type and pin are built anew on the next pass.
    current = *next;
  }
}

}  // namespace kavio::net::public_page
