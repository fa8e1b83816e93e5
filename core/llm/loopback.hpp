// The local model engine's side of the core's loopback rule
// (net/loopback.hpp): private text goes only to an engine on this machine.
// Every refusal raises util::ValueError with the engine's own text. Used by
// every caller that sends to a local engine address from the configuration.
// Safe from several threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/loopback.hpp"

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

using net::loopback::is_loopback_address;

// Resolves the host (a literal host resolves to itself) and refuses unless
// every address is loopback. Returns the CURLOPT_RESOLVE entries that pin
// the connection to those addresses (none for a literal host). A host that
// does not resolve throws HttpError, as the request itself would.
std::vector<std::string> pin(const Engine& engine);

// The resolver hook of the shared rule, for tests.
using net::loopback::Resolver;
using net::loopback::set_resolver_for_testing;

}  // namespace kavio::llm::loopback
