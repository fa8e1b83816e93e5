// The responder's wire forms, defined by tobrin_testserver_noise. Weak: a
// program linked without it has no responder and the server refuses one.
#pragma once

#include "tobrin/testserver/testserver.hpp"

namespace tobrin::testserver::wire {

[[gnu::weak]] bool read_client_hello(const Bytes& frame, Bytes& ephemeral);
// static_ct null: the hello carries no static field.
[[gnu::weak]] Bytes write_server_hello(const Bytes& ephemeral, const Bytes* static_ct, const Bytes& payload);
[[gnu::weak]] bool read_client_finish(const Bytes& frame, Bytes& static_ct, Bytes& payload);

}  // namespace tobrin::testserver::wire
