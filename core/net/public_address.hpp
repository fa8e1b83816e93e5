// Which IP addresses count as the public internet. One table of the IANA
// special-purpose blocks that are not global unicast serves every caller:
// the one-click unsubscribe check refuses a literal in any of them, and the
// public page read refuses any resolved address in them, together with the
// page read's own stricter refusals. Pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace kavio::net::public_address {

// An IPv4 or IPv6 literal (no brackets, no zone) in a special-purpose block:
// private-use, loopback, link-local, shared, documentation, benchmarking,
// unspecified, multicast or reserved. Anything that is not such a literal
// answers false.
bool special_purpose(std::string_view literal);

// The page read's rule: a literal outside every special-purpose block and,
// for IPv6, without a zone, inside 2000::/3 but outside 2001::/23, 2002::/16
// and 3fff::/20, with no ISATAP interface identifier (0000:5efe or 0200:5efe
// in its upper 32 bits). Every IPv4 address in 192.0.0.0/24 is refused. A
// text that is no literal is not public.
bool is_public(std::string_view literal);

}  // namespace kavio::net::public_address
