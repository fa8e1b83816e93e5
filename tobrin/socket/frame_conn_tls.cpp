#include "tobrin/socket/frame_conn_impl.hpp"

namespace tobrin::socket {

namespace conn_detail {
// Compiled in frame_conn_tls_io.cpp.
extern template void ConnImpl<TlsStream>::read_one(ReadHandler);
extern template void ConnImpl<TlsStream>::async_write(const Bytes&, std::function<void(boost::system::error_code)>);
extern template void ConnImpl<TlsStream>::async_close(int, std::function<void(boost::system::error_code)>);
}  // namespace conn_detail
using conn_detail::ConnImpl;
using conn_detail::TlsStream;

// The SSL context must outlive the stream; it lives beside it.
namespace {
struct TlsHolder {
  explicit TlsHolder(const DialSettings& s, Error& err) : ctx(ssl::context::tls_client) {
    ctx.set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    ctx.set_default_verify_paths(ec);
    for (auto& pem : s.extra_ca_pem) {
      ctx.add_certificate_authority(asio::buffer(pem), ec);
      if (ec) err = Error::New("bad trust anchor: " + ec.message());
    }
  }
  ssl::context ctx;
};

class TlsConnImpl : public TlsHolder, public ConnImpl<TlsStream> {
 public:
  TlsConnImpl(const DialSettings& s, Error& err) : TlsHolder(s, err), ConnImpl<TlsStream>(TlsHolder::ctx) {}
};
}  // namespace

std::shared_ptr<Conn> new_tls_conn(const DialSettings& s, Error& err) { return std::make_shared<TlsConnImpl>(s, err); }

}  // namespace tobrin::socket
