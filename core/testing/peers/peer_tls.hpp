// The listening half of the peers that speak TLS themselves: one loopback
// port, one thread per connection.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace kavio::testing::peers {

// Loads the certificate chain and key, listens on a free loopback port,
// announces it and hands every accepted connection to `serve` on a thread of
// its own; `serve` closes the socket. Refusals name `who`. `on_port`, when
// given, learns the port before it is announced.
[[noreturn]] void serve_tls(const std::string& cert, const std::string& key, const std::string& who,
                            void (*serve)(SSL_CTX* ctx, int fd), void (*on_port)(int port) = nullptr);

}  // namespace kavio::testing::peers
