/*
 * Listens on a loopback port chosen by the kernel and hands each accepted connection, with one
 * shared TLS context, to `serve` on a thread of its own. It never returns: the process ends
 * through peer_refuse or the watchers in peer_main.
 */
#include "testing/peers/peer_tls.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "testing/peers/peer_main.hpp"

namespace kavio::testing::peers {

void serve_tls(const std::string& cert, const std::string& key, const std::string& who,
               void (*serve)(SSL_CTX* ctx, int fd), void (*on_port)(int port)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    peer_refuse(who + ": cannot load the certificate");
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0)
    peer_refuse(who + ": cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Runs before the port is printed, so its work is done before the test can connect.
  if (on_port) on_port(ntohs(addr.sin_port));
  announce_port(ntohs(addr.sin_port));
  while (true) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // `serve` gets the raw descriptor before any handshake.
    std::thread(serve, ctx, fd).detach();
  }
}

}  // namespace kavio::testing::peers
