// The websocket stack's non-template code, compiled once here: with the
// separate-compilation macros every other unit only declares it.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
