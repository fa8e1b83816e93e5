// The TLS session's websocket and raw read and write loops: the heavier half
// of that kind's templates, in a unit of its own beside testserver_tls.cpp.
#include "tobrin/testserver/testserver_session.hpp"

namespace tobrin::testserver::session_detail {

template void Session<TlsNext>::read_loop();
template void Session<TlsNext>::next();
template void Session<TlsNext>::send_raw(Bytes, bool);
template void Session<TlsNext>::raw_read();

}  // namespace tobrin::testserver::session_detail
