#include "llm/loopback.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "llm/local_options.hpp"
#include "llm/transport_errors.hpp"
#include "util/errors.hpp"

namespace kavio::llm::loopback {

namespace {

constexpr const char* HOSTS[] = {"127.0.0.1", "::1", "localhost"};

struct Parsed {
  std::optional<std::string> scheme, host;
  long port = 0;
  bool userinfo = false;
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Reads an address the way the request will. An address the parser refuses
// has no host.
Parsed parse(const std::string& text) {
  Parsed p;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return p;
  p.scheme = part(u.get(), CURLUPART_SCHEME);
  if (p.scheme) p.scheme = lower(*p.scheme);
  p.userinfo = part(u.get(), CURLUPART_USER) || part(u.get(), CURLUPART_PASSWORD) ||
               part(u.get(), CURLUPART_OPTIONS);
  if (auto host = part(u.get(), CURLUPART_HOST)) {
    std::string h = lower(*host);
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

bool named_loopback(const std::optional<std::string>& host) {
  return host && std::find(std::begin(HOSTS), std::end(HOSTS), *host) != std::end(HOSTS);
}

[[noreturn]] void refuse(const std::optional<std::string>& host) { throw util::ValueError(refusal(host)); }

std::vector<std::string> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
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

std::string refusal(const std::optional<std::string>& host) {
  return "local_model.base_url must be loopback \u2014 Tier-0 content never egresses (got host " +
         local_options::literal(host ? nlohmann::ordered_json(*host) : nlohmann::ordered_json(nullptr)) +
         "); a remote model requires a conscious ruling, not a config typo";
}

Engine check(const std::string& base_url, const std::string& fallback) {
  std::string base = base_url.empty() ? fallback : base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const Parsed p = parse(base);
  if (!p.host || p.userinfo || !p.scheme || (*p.scheme != "http" && *p.scheme != "https") || !named_loopback(p.host))
    refuse(p.host);
  return Engine{base, *p.host, p.port};
}

std::string url(const Engine& engine, std::string_view path) {
  std::string joined = engine.base;
  joined.append(path);
  const Parsed p = parse(joined);
  if (p.userinfo || p.host != engine.host || p.port != engine.port || !p.scheme ||
      (*p.scheme != "http" && *p.scheme != "https"))
    refuse(p.host);
  return joined;
}

bool is_loopback_address(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::vector<std::string> pin(const Engine& engine) {
  if (engine.host != "localhost") {
    if (!is_loopback_address(engine.host)) refuse(engine.host);
    return {};
  }
  Resolver hook;
  {
    std::lock_guard lock(resolver_mutex);
    hook = resolver_slot();
  }
  const std::vector<std::string> addresses = hook ? hook(engine.host) : system_resolve(engine.host);
  if (addresses.empty()) throw HttpError("HTTP request failed: Couldn't resolve host name");
  std::string entry = engine.host + ":" + std::to_string(engine.port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (!is_loopback_address(addresses[i])) refuse(engine.host);
    if (i) entry += ',';
    entry += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
  }
  return {entry};
}

void set_resolver(Resolver resolver) {
  std::lock_guard lock(resolver_mutex);
  resolver_slot() = std::move(resolver);
}

}  // namespace kavio::llm::loopback
