#include "net/public_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <string>
#include <vector>

namespace kavio::net::public_address {

namespace {

struct Block {
  int family;
  std::array<unsigned char, 16> net;
  int prefix;
  bool page_read_only;   // refused by the page read, not by the shared rule
};

Block v4(const char* text, int prefix, bool page_only = false) {
  Block b{AF_INET, {}, prefix, page_only};
  ::inet_pton(AF_INET, text, b.net.data());
  return b;
}
Block v6(const char* text, int prefix, bool page_only = false) {
  Block b{AF_INET6, {}, prefix, page_only};
  ::inet_pton(AF_INET6, text, b.net.data());
  return b;
}

const std::vector<Block>& BLOCKS() {
  static const std::vector<Block> blocks = {
      // IPv4: this network, private-use, shared, loopback, link-local,
      // protocol assignments, documentation, benchmarking, multicast,
      // reserved, limited broadcast.
      v4("0.0.0.0", 8),        v4("10.0.0.0", 8),       v4("100.64.0.0", 10),    v4("127.0.0.0", 8),
      v4("169.254.0.0", 16),   v4("172.16.0.0", 12),    v4("192.0.0.0", 24),     v4("192.0.2.0", 24),
      v4("192.88.99.0", 24),   v4("192.168.0.0", 16),   v4("198.18.0.0", 15),    v4("198.51.100.0", 24),
      v4("203.0.113.0", 24),   v4("224.0.0.0", 4),      v4("240.0.0.0", 4),      v4("255.255.255.255", 32),
      // IPv6: unspecified, loopback, mapped, local-use translation, discard,
      // protocol assignments, documentation, 6to4, unique-local, link-local,
      // site-local, multicast, and the unassigned space outside 2000::/3.
      v6("::", 128),           v6("::1", 128),          v6("::ffff:0:0", 96),    v6("64:ff9b:1::", 48),
      v6("100::", 64),         v6("2001::", 23),        v6("2001:db8::", 32),    v6("2002::", 16),
      v6("3fff::", 20),        v6("fc00::", 7),         v6("fe80::", 10),        v6("fec0::", 10),
      v6("ff00::", 8),         v6("::", 8),             v6("200::", 7),          v6("400::", 6),
      v6("800::", 5),          v6("1000::", 4),         v6("4000::", 3),         v6("6000::", 3),
      v6("8000::", 3),         v6("a000::", 3),         v6("c000::", 3),         v6("e000::", 4),
      v6("f000::", 5),         v6("f800::", 6),         v6("fe00::", 9),
      // The page read's stricter refusals: all of IPv6 outside 2000::/3.
      v6("::", 3, true),       v6("4000::", 2, true),   v6("8000::", 1, true),
  };
  return blocks;
}

bool in_block(const unsigned char* addr, const Block& b) {
  int bits = b.prefix;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
    if ((addr[i] & mask) != (b.net[i] & mask)) return false;
  }
  return true;
}

int parse(std::string_view literal, unsigned char* addr) {
  const std::string text(literal);
  if (::inet_pton(AF_INET, text.c_str(), addr) == 1) return AF_INET;
  if (::inet_pton(AF_INET6, text.c_str(), addr) == 1) return AF_INET6;
  return 0;
}

bool listed(int family, const unsigned char* addr, bool page_read) {
  for (const auto& b : BLOCKS())
    if (b.family == family && (page_read || !b.page_read_only) && in_block(addr, b)) return true;
  return false;
}

}  // namespace

bool special_purpose(std::string_view literal) {
  unsigned char addr[16] = {};
  const int family = parse(literal, addr);
  return family != 0 && listed(family, addr, false);
}

bool is_public(std::string_view literal) {
  // A zone ("fe80::1%eth0") does not parse, so it is refused here too.
  unsigned char addr[16] = {};
  const int family = parse(literal, addr);
  if (family == 0 || listed(family, addr, true)) return false;
  if (family == AF_INET6) {
    // The interface identifier's upper 32 bits of an ISATAP address.
    const bool isatap = (addr[8] == 0x00 || addr[8] == 0x02) && addr[9] == 0x00 && addr[10] == 0x5e && addr[11] == 0xfe;
    if (isatap) return false;
  }
  return true;
}

}  // namespace kavio::net::public_address
