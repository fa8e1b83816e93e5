#include "lib/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace kavio::desktop {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<int> default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are stripped, as browsers do.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  for (char c : text.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  Url url;
  url.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  bool has_authority = rest.substr(0, 2) == "//";
  if (special(url.scheme) && url.scheme != "file") {
    // Special schemes tolerate missing or back slashes before the authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    has_authority = true;
  } else if (has_authority) {
    rest.remove_prefix(2);
  }
  if (!has_authority) return url;
  auto end = rest.find_first_of(special(url.scheme) ? "/?#\\" : "/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string inner(authority.substr(1, close - 1));
    in6_addr addr{};
    if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &addr, buf, sizeof buf);
    url.host = "[" + std::string(buf) + "]";
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    auto pc = authority.rfind(':');
    host = authority.substr(0, pc);
    if (pc != std::string_view::npos) port = authority.substr(pc + 1);
    if (host.empty()) {
      if (special(url.scheme)) return std::nullopt;
    } else {
      for (char c : host)
        if (c == ' ' || c == '<' || c == '>' || c == '^' || c == '|' || c == '%' || c == '[' || c == ']')
          return std::nullopt;
      url.host = lower(host);
    }
  }
  if (!port.empty()) {
    long value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + (c - '0');
      if (value > 65535) return std::nullopt;
    }
    url.port = static_cast<int>(value);
  } else {
    url.port = default_port(url.scheme);
  }
  return url;
}

bool is_loopback_core_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url || url->scheme != "http" || !url->host) return false;
  return *url->host == "127.0.0.1" || *url->host == "localhost" || *url->host == "[::1]";
}

bool is_core_page(std::string_view page_url, std::string_view core_url) {
  auto page = parse_url(page_url);
  auto core = parse_url(core_url);
  if (!page || !core) return false;
  return page->scheme == core->scheme && page->host == core->host && page->port == core->port;
}

std::string start_page_url(std::string_view local_scheme) {
  return std::string(local_scheme) + "://localhost/core-unavailable.html";
}

std::string recovery_url(std::string_view local_scheme) {
  return start_page_url(local_scheme) + "?state=unavailable";
}

}  // namespace kavio::desktop
