// The one loopback rule of the core: which addresses count as this machine.
// An address is read with libcurl's own URL parser (the one the request will
// use, so no text reads one way here and another way on the wire): it must
// be http or https, carry no userinfo, and name 127.0.0.1, ::1 or
// localhost. At connect time every address the host resolves to must be in
// 127.0.0.0/8 or ::1, and the request is pinned to exactly those addresses
// (CURLOPT_RESOLVE), so nothing can resolve differently between the check
// and the connection. Every "loopback only" decision calls this; each caller
// keeps its own refusal text. Safe from several threads; the resolver hook
// is for tests and is set before any call.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavio::net::loopback {

// The host names that may stand for this machine, lower case, no brackets.
inline constexpr std::array<std::string_view, 3> HOSTS = {"127.0.0.1", "::1", "localhost"};

// An address as the request will read it.
struct Address {
  std::optional<std::string> scheme;   // lower case
  std::optional<std::string> host;     // lower case, brackets removed; none when the parser refuses the text
  long port = 0;                       // explicit or the scheme's default
  bool userinfo = false;               // user, password or login options present
};
Address parse(const std::string& url);

// Whether a host (lower case, without brackets) is one of HOSTS.
bool is_loopback_name(std::string_view host);

// The text rule: http or https, no userinfo, a host among HOSTS.
bool is_loopback_url(const std::string& url);

// Whether an address literal is 127.0.0.0/8 or ::1.
bool is_loopback_address(std::string_view address);

// The connect-time rule for an address that passed the text rule: resolves
// the host (a literal resolves to itself) and answers the CURLOPT_RESOLVE
// entries that pin the connection (none for a literal), or none at all when
// some address is not loopback. A host that does not resolve throws
// HttpError("ResolveError"), as the request itself would.
std::optional<std::vector<std::string>> pin(const Address& address);

// Both rules at once: the pins for a loopback URL, none when it is not one.
std::optional<std::vector<std::string>> pin_url(const std::string& url);

// The addresses of a host name, as getaddrinfo gives them; tests replace it.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;
void set_resolver_for_testing(Resolver resolver);   // empty restores the system's

}  // namespace kavio::net::loopback
