// Who owns the listening socket on a loopback port. A port picked by binding
// and closing a socket can be taken by another local user before the engine
// binds it, so the core proves the listener is its own before it publishes
// the address or sends private text there.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace kavio::llm::port_owner {

// The uid of the socket listening on 127.0.0.1:<port> (or the any-address,
// which also answers there), read from the kernel's TCP table; none when
// nothing listens.
std::optional<uid_t> listener_uid(int port, const std::string& table = "/proc/net/tcp");

// Whether this process's user owns that listener.
bool owned_by_me(int port);

}  // namespace kavio::llm::port_owner
