// The loopback rule of the local model engine: private text goes only to an
// engine on this machine. The address is read with libcurl's own URL parser
// (the one the request will use, so no text reads one way here and another
// way on the wire), and at connect time every address its host resolves to
// must be a loopback address; the request is then pinned to exactly those
// addresses (CURLOPT_RESOLVE), so nothing can resolve differently between
// the check and the connection. Used by every caller that sends to a local
// engine address from the configuration. Safe from several threads; the
// resolver hook is for tests and is set before any call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavio::llm::loopback {

// The refusal every check raises as util::ValueError; the host is shown in
// quotes, or as None when the address has no host.
std::string refusal(const std::optional<std::string>& host);

// An address that passed the text check.
struct Engine {
  std::string base;   // as configured, trailing '/' removed
  std::string host;   // "127.0.0.1", "::1" or "localhost" (lower case, no brackets)
  long port = 0;      // explicit or the scheme's default
};

// Refuses (util::ValueError, the refusal) userinfo, a scheme other than http
// and https, and any host but 127.0.0.1, ::1 and localhost; an empty address
// means `fallback`.
Engine check(const std::string& base_url, const std::string& fallback);

// base + path, read again by the same parser: the joined URL must still
// name the checked scheme, host and port, without userinfo.
std::string url(const Engine& engine, std::string_view path);

// Whether an address literal is 127.0.0.0/8 or ::1.
bool is_loopback_address(std::string_view address);

// Resolves the host (a literal host resolves to itself) and refuses unless
// every address is loopback. Returns the CURLOPT_RESOLVE entries that pin
// the connection to those addresses (none for a literal host). A host that
// does not resolve throws HttpError, as the request itself would.
std::vector<std::string> pin(const Engine& engine);

// The addresses of a host name, as getaddrinfo gives them; tests replace it.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;
void set_resolver(Resolver resolver);   // empty restores the system's

}  // namespace kavio::llm::loopback
