// The URL rules of the shell: which URLs name a loopback core (the attach
// rule too), which pages belong to the core, and the recovery page address.
// Pure functions, safe anywhere. Parsing keeps only what these rules use:
// scheme and host in lower case (IPv6 hosts bracketed and compressed) and the
// effective port.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavio::desktop {

struct Url {
  std::string scheme;
  std::optional<std::string> host;   // "[::1]" for IPv6
  std::optional<int> port;           // explicit port, else the scheme's default
};

std::optional<Url> parse_url(std::string_view text);

// Scheme exactly http and host 127.0.0.1, localhost or [::1].
bool is_loopback_core_url(std::string_view url);
// Same scheme, host and effective port; path, query and fragment ignored.
bool is_core_page(std::string_view page_url, std::string_view core_url);

// "<scheme>://localhost/core-unavailable.html?state=unavailable".
std::string recovery_url(std::string_view local_scheme);
// The window's first page: the same page without a query.
std::string start_page_url(std::string_view local_scheme);

}  // namespace kavio::desktop
