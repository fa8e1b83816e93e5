// The URL rules of the shell: which URLs name a loopback core (the attach
// rule too), which pages belong to the core, and the recovery page address.
// Pure functions, safe anywhere.
//
// URLs are parsed the way a browser does: GLib's g_uri_parse splits them,
// after the browser's clean-up of the text (outer spaces and controls, tabs
// and newlines, back slashes and missing slashes in http-like URLs, several
// "@" in the authority), and the host of an http-like URL is then read as a
// browser reads it: percent-decoded, lower case (IDNA for non-ASCII names),
// numbers in any of the IPv4 forms ("127.1", "0x7f.0.0.1", "2130706433")
// written as the dotted address, IPv6 addresses compressed in brackets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavio::desktop {

struct Url {
  std::string scheme;                // lower case
  std::string userinfo;              // as written (percent-encoded)
  std::optional<std::string> host;   // normalised; "[::1]" for IPv6
  std::optional<int> port;           // explicit port, else the scheme's default
  bool explicit_port = false;        // written and not the scheme's default
  std::string path, query, fragment; // percent-encoded; query and fragment without "?"/"#"
  bool has_query = false, has_fragment = false;

  // The normalised text; without the userinfo when asked.
  std::string href(bool with_userinfo = true) const;
};

std::optional<Url> parse_url(std::string_view text);
// The normalised text of a URL that parses.
std::optional<std::string> normalize_url(std::string_view text);

// Scheme exactly http and host 127.0.0.1, localhost or [::1], as parsed.
bool is_loopback_core_url(std::string_view url);
// Same scheme, host and effective port; path, query and fragment ignored.
bool is_core_page(std::string_view page_url, std::string_view core_url);

// "<scheme>://localhost/core-unavailable.html?state=unavailable".
std::string recovery_url(std::string_view local_scheme);
// The window's first page: the same page without a query.
std::string start_page_url(std::string_view local_scheme);

}  // namespace kavio::desktop
