#include "tobrin/testserver/testserver_session.hpp"

namespace tobrin::testserver {

namespace session_detail {
// Compiled in testserver_tls_io.cpp.
extern template void Session<TlsNext>::read_loop();
extern template void Session<TlsNext>::next();
extern template void Session<TlsNext>::send_raw(Bytes, bool);
extern template void Session<TlsNext>::raw_read();
}  // namespace session_detail

void start_tls_session(Server::Impl* s, tcp::socket sock) {
  std::make_shared<session_detail::Session<session_detail::TlsNext>>(s, std::move(sock), s->sslctx)->start();
}

}  // namespace tobrin::testserver
