// The core's half of the native source boundary: the manifest that starts
// the native server, one call under `native-<source>`, and the one consumer
// of the message spools. Rows and receipts commit here before any batch file
// moves; the server only reads.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "mcp/invoke.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::mcp::native_sources {

// The twenty tools, each bound to an empty fingerprint.
const Json& TOOLS();

// Message sources in the consumer's order.
const std::vector<std::string>& MESSAGE_SOURCES();

// The manifest of the native server; cfg may be null (no configuration).
Json manifest(const Json& cfg);

// The program the manifest starts: this executable unless set (tests).
void set_native_command(const std::string& path);
std::string own_executable();

// The tool that stands for a connection in owner-facing listings; "" for none.
std::string source_tool(const std::string& connection_id);

// native-calendar-<transport>, plus -<12 hex of the name's SHA-256> when named.
std::string calendar_connection_id(const std::string& transport, const std::string& name);

// One tool call under native-<source> through invoke.
Json call(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& source,
          const std::string& tool, const Json& arguments, const ReadCall& read = default_read_call());

// The device sweep's edge count: 0 without a call when device collection is
// off, else one `device_reading` under native-device and the sweep of that
// reading.
int sweep_device(store::Db& con, const Json& cfg, const util::Clock& clock, const ReadCall& read = default_read_call());

// One profile's `browser_history` reply under native-browser-<id>.
Json browser_rows(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& browser,
                  const Json& cursor, const ReadCall& read = default_read_call());

// The byte cap of one message_batches file; a larger one is set aside.
inline constexpr std::size_t MESSAGE_BATCH_MAX_BYTES = 4u << 20;
// How long one pass keeps asking a source for more batches.
inline constexpr int INGEST_BUDGET_SECONDS = 40;

// New `messages` rows from the spools, repeating each source's call while
// files remain, within INGEST_BUDGET_SECONDS. Batches the server refuses
// (too large, not UTF-8) go to <source>/rejected/, refused lines to
// rejected/<batch>.lines; the source's heartbeat note counts the last day's
// refusals. ConnectionFailure
// "message_connection_failed" after every source was tried when any failed.
// A database error ends the pass at once.
long long ingest_messages(store::Db& con, const Json& cfg, const util::Clock& clock,
                          const ReadCall& read = default_read_call());

// Signal records received into the spool; 0 without a call when unconfigured.
long long poll_signal(store::Db& con, const Json& cfg, const util::Clock& clock,
                      const ReadCall& read = default_read_call());

}  // namespace kavio::mcp::native_sources
