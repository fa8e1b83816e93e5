// The one entry for reads that records a connection's health: the enabled
// check, the back-off, the connection row's state and the `mcp:<id>`
// heartbeat. Failures keep their reason code and nothing else.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "mcp/session.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::mcp {

// How a read reaches its server; call_read by default, replaced in tests.
using ReadCall = std::function<ReadResult(const Json& manifest, const std::string& name, const Json& arguments,
                                          bool native)>;
ReadCall default_read_call();

// The manifest a native connection row is created with.
Json native_row_manifest();

// Reads (connection_id, manifest, tool, arguments) through the connection's
// row: retry_pending inside the back-off window, connection_disabled for a
// disabled row (or an unknown non-native one). Non-native calls use the
// stored manifest, never the caller's. Every failure is written to the row
// and the heartbeat, committed, and raised again. An owner-scoped public web
// connection (or any call given owner_web_binding) is read only as the web
// search pair, with the binding of its stored manifest and the source's
// collect and derive consent; else owner_scoped_web_required, recording nothing.
Json invoke(store::Db& con, const util::Clock& clock, const std::string& connection_id, const Json& manifest,
            const std::string& name, const Json& arguments, bool native = false,
            const std::optional<std::string>& owner_web_binding = std::nullopt,
            const ReadCall& read = default_read_call());

}  // namespace kavio::mcp
