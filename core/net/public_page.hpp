// One public web page read for the chat assistant, bounded in every way: at
// most 4 requests (3 redirects, each hop checked by the caller's address
// rule and by our own), 5 seconds a request and 12 in all, 524,288 body
// bytes, text media types in identity encoding only. Each host is resolved
// on a worker thread that is abandoned at the deadline; every address must
// be public (net/public_address.hpp) and the connection is pinned to the
// first (CURLOPT_RESOLVE), the host name still sent as TLS server name and
// verified against the system's trust anchors. No proxy, no automatic
// redirect, a fresh client each hop. Every failure is PageUnavailable.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/reply_caps.hpp"

namespace kavio::net::public_page {

inline constexpr std::size_t MAX_PAGE_BYTES = PUBLIC_PAGE_MAX_BYTES;
inline constexpr int MAX_REDIRECTS = 3;
inline constexpr double REQUEST_SECONDS = 5.0;
inline constexpr double TOTAL_SECONDS = 12.0;

// The page could not be read; the message is a fixed code word, never the
// address or any of the page.
class PageUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Page {
  std::string url;          // the final address, after redirects
  std::string text;         // valid UTF-8; HTML reduced to its visible text
  std::string media_type;   // lower case, without parameters
};

// The caller's address rule, applied to every hop's address.
using AddressRule = std::function<bool(const std::string& url)>;
// Host name -> address literals for port 443; empty: the system's resolver.
// A copy runs on a worker that may outlive the read (abandoned at the
// deadline), so it must own everything it uses.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;
// HTML or XHTML text -> its visible text (the mail reader's extraction).
using HtmlText = std::function<std::string(std::string_view html)>;

// Time limits of one read; each is held to at most its constant above, so a
// caller can only shorten them.
struct Limits {
  double total_seconds = TOTAL_SECONDS;
  double request_seconds = REQUEST_SECONDS;
};

Page read(const std::string& url, const AddressRule& validate_url, const Resolver& resolve = {},
          const HtmlText& html_text = {}, const Limits& limits = {});

// The system's resolver: numeric addresses of the host for port 443 over
// stream sockets (an IPv6 zone kept, so that it is refused).
std::vector<std::string> system_resolve(const std::string& host);

// Where a test peer stands in for an outside host: the connection goes to
// the loopback port while TLS still names and checks the host, against the
// test's own trust anchors. Defined (weakly) here as none for every host;
// only a test program's own definition answers anything else, so no
// production program can reach a test peer this way.
struct TestRoute {
  int loopback_port = 0;
  std::string ca_file;
};
std::optional<TestRoute> test_route(const std::string& host);

}  // namespace kavio::net::public_page
