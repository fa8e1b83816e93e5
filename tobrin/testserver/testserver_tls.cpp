#include "tobrin/testserver/testserver_session.hpp"

namespace tobrin::testserver {

void start_tls_session(Server::Impl* s, tcp::socket sock) {
  std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(s, std::move(sock), s->sslctx)->start();
}

}  // namespace tobrin::testserver
