// The TLS connection's websocket reads, writes and closes: the heavier half
// of that kind's templates, in a unit of its own beside frame_conn_tls.cpp.
#include "tobrin/socket/frame_conn_impl.hpp"

namespace tobrin::socket::conn_detail {

template void ConnImpl<TlsStream>::read_one(ReadHandler);
template void ConnImpl<TlsStream>::async_write(const Bytes&, std::function<void(boost::system::error_code)>);
template void ConnImpl<TlsStream>::async_close(int, std::function<void(boost::system::error_code)>);

}  // namespace tobrin::socket::conn_detail
