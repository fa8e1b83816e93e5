/*
 * Splits a URL into the parts a request would use, decides from them whether it names this
 * machine, and builds the entry that ties the connection to the checked addresses. The result of
 * parse feeds text_rule, and pin applies text_rule again before it resolves a name, so an Address
 * need not be tested first. The resolver hook is the one piece of mutable shared state, and
 * resolver_mutex guards both its write and its read.
 */
#include "net/loopback.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "net/http_client.hpp"

namespace kavio::net::loopback {

namespace {

// libcurl allocates the string it hands out, so it is copied before curl_free. A part that is
// absent or cannot be read becomes nullopt.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

// A local copy: net sits beside util in the layer map and may not include its text kit.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::vector<std::string> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
  // Owns the whole chain from getaddrinfo, so it is released on every way out, also when building
  // a string throws.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  return out;
}

std::mutex resolver_mutex;
Resolver& resolver_slot() {
  static Resolver slot;
  return slot;
}

}  // namespace

Address parse(const std::string& url) {
  Address p;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  // The flag lets schemes unknown to libcurl parse; text_rule turns them down later. On failure
  // the Address keeps no host, which text_rule also refuses.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return p;
  p.scheme = part(u.get(), CURLUPART_SCHEME);
  if (p.scheme) p.scheme = lower(*p.scheme);
  p.userinfo = part(u.get(), CURLUPART_USER) || part(u.get(), CURLUPART_PASSWORD) ||
               part(u.get(), CURLUPART_OPTIONS);
  if (auto host = part(u.get(), CURLUPART_HOST)) {
    std::string h = lower(*host);
    // "[::1]" becomes "::1", the form that HOSTS and inet_pton expect.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    p.host = h;
  }
  if (auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    try {
      p.port = std::stol(*port);
    } catch (const std::exception&) {
      p.port = 0;
    }
  }
  return p;
}

bool is_loopback_name(std::string_view host) {
  return std::find(HOSTS.begin(), HOSTS.end(), host) != HOSTS.end();
}

namespace {
bool text_rule(const Address& a) {
  return a.host && !a.userinfo && a.scheme && (*a.scheme == "http" || *a.scheme == "https") &&
         is_loopback_name(*a.host);
}
}  // namespace

bool is_loopback_url(const std::string& url) { return text_rule(parse(url)); }

bool is_loopback_address(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::optional<std::vector<std::string>> pin(const Address& address) {
  if (!text_rule(address)) return std::nullopt;
  const std::string& host = *address.host;
  if (host != "localhost") {
    if (!is_loopback_address(host)) return std::nullopt;
    return std::vector<std::string>{};
  }
  Resolver hook;
  {
    // The hook is copied under the lock and run outside it, so a slow lookup does not block other
    // callers.
    std::lock_guard lock(resolver_mutex);
    hook = resolver_slot();
  }
  const std::vector<std::string> addresses = hook ? hook(host) : system_resolve(host);
  if (addresses.empty()) throw HttpError("HTTP request failed: Couldn't resolve host name", "ResolveError");
  std::string entry = host + ":" + std::to_string(address.port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // A single address elsewhere refuses the host, even when the ones before it were loopback.
    if (!is_loopback_address(addresses[i])) return std::nullopt;
    if (i) entry += ',';
    entry += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
  }
  return std::vector<std::string>{entry};
}

std::optional<std::vector<std::string>> pin_url(const std::string& url) { return pin(parse(url)); }

void set_resolver_for_testing(Resolver resolver) {
  std::lock_guard lock(resolver_mutex);
  resolver_slot() = std::move(resolver);
}

}  // namespace kavio::net::loopback
