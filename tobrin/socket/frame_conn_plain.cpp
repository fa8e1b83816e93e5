#include "tobrin/socket/frame_conn_impl.hpp"

namespace tobrin::socket {

std::shared_ptr<Conn> new_plain_conn() { return std::make_shared<conn_detail::ConnImpl<conn_detail::PlainStream>>(); }

}  // namespace tobrin::socket
