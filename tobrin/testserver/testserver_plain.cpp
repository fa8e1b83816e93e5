#include "tobrin/testserver/testserver_session.hpp"

namespace tobrin::testserver {

void start_plain_session(Server::Impl* s, tcp::socket sock) {
  std::make_shared<session_detail::Session<beast::tcp_stream>>(s, std::move(sock))->start();
}

}  // namespace tobrin::testserver
