#include "lib/url.hpp"

#include <arpa/inet.h>
#include <glib.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kavio::desktop {
namespace {

// A local copy: the desktop program does not link the core's util kit.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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

// One IPv4 part: decimal, 0x-hex or 0-octal; none when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > (1ull << 40)) value = 1ull << 40;  // far out of range either way; no overflow
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// A host whose last label is a number is an IPv4 address, or no host at all.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

// The IPv4 parser: none when the text is no valid address.
std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 255);
  }
  return out;
}

// "[...]" with the longest run of zero pieces (the first of equals) as "::".
std::optional<std::string> parse_ipv6(const std::string& text) {
  in6_addr addr{};
  if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (addr.s6_addr[2 * i] << 8) | addr.s6_addr[2 * i + 1];
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    unsigned v = pieces[i];
    do {
      piece.insert(piece.begin(), hex[v & 15]);
      v >>= 4;
    } while (v);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

struct GFreeDeleter {
  void operator()(char* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

// The host of an http-like URL as a browser reads it; none when it is invalid.
std::optional<std::string> special_host(const std::string& encoded, bool bracketed) {
  if (bracketed) return parse_ipv6(encoded);
  GString_ decoded(g_uri_unescape_string(encoded.c_str(), nullptr));
  if (!decoded) return std::nullopt;  // an escaped NUL
  std::string host = decoded.get();
  bool ascii = true;
  for (unsigned char c : host) ascii = ascii && c < 0x80;
  if (!ascii) {
    if (!g_utf8_validate(host.c_str(), -1, nullptr)) return std::nullopt;
    GString_ idna(g_hostname_to_ascii(host.c_str()));
    if (!idna) return std::nullopt;
    host = idna.get();
  }
  host = ascii_lower(host);
  if (host.empty()) return std::nullopt;
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f || std::string_view("#/:<>?@[\\]^|%").find(static_cast<char>(c)) != std::string_view::npos)
      return std::nullopt;
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

// The browser's clean-up of the text before the grammar applies.
std::string clean_text(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

}  // namespace

std::optional<Url> parse_url(std::string_view input) {
  std::string text = clean_text(input);
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !g_ascii_isalpha(text[0])) return std::nullopt;
  for (char c : std::string_view(text).substr(0, colon))
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  Url url;
  url.scheme = ascii_lower(std::string_view(text).substr(0, colon));
  std::string rest = text.substr(colon + 1);
  const bool is_special = special(url.scheme);
  bool bracketed = false;
  if (is_special && url.scheme != "file") {
    // Back slashes count as slashes before the query, and any run of
    // slashes after the scheme introduces the authority.
    auto end = rest.find_first_of("?#");
    for (size_t i = 0; i < std::min(end, rest.size()); ++i)
      if (rest[i] == '\\') rest[i] = '/';
    rest.erase(0, rest.find_first_not_of('/'));
    // Only the last "@" ends the userinfo; earlier ones belong to it.
    auto auth_end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, auth_end);
    auto at = authority.rfind('@');
    if (at != std::string::npos) {
      std::string user;
      for (char c : authority.substr(0, at)) user += c == '@' ? std::string("%40") : std::string(1, c);
      authority = user + authority.substr(at);
    }
    bracketed = authority.find('[', at == std::string::npos ? 0 : at) != std::string::npos;
    rest = "//" + authority + (auth_end == std::string::npos ? "" : rest.substr(auth_end));
  }
  std::string cleaned = url.scheme + ":" + rest;

  GError* error = nullptr;
  GUri* parsed = g_uri_parse(cleaned.c_str(), GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), &error);
  if (!parsed) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::unique_ptr<GUri, void (*)(GUri*)> guard(parsed, g_uri_unref);
  auto text_of = [](const char* s) { return std::string(s ? s : ""); };
  url.userinfo = text_of(g_uri_get_userinfo(parsed));
  url.path = text_of(g_uri_get_path(parsed));
  url.has_query = g_uri_get_query(parsed) != nullptr;
  url.query = text_of(g_uri_get_query(parsed));
  url.has_fragment = g_uri_get_fragment(parsed) != nullptr;
  url.fragment = text_of(g_uri_get_fragment(parsed));
  const char* host = g_uri_get_host(parsed);
  if (is_special && url.scheme != "file") {
    if (!host) return std::nullopt;
    url.host = special_host(host, bracketed);
    if (!url.host) return std::nullopt;
    if (url.path.empty()) url.path.assign(1, '/');
  } else if (host) {
    url.host = bracketed ? parse_ipv6(host) : std::optional<std::string>(host);
    if (!url.host) return std::nullopt;
  }
  const int port = g_uri_get_port(parsed);
  const auto fallback = default_port(url.scheme);
  if (port >= 0) {
    url.port = port;
    url.explicit_port = !fallback || *fallback != port;
  } else {
    url.port = fallback;
  }
  return url;
}

std::string Url::href(bool with_userinfo) const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (with_userinfo && !userinfo.empty()) out += userinfo + "@";
    out += *host;
    if (explicit_port && port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

std::optional<std::string> normalize_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  return url->href();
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
