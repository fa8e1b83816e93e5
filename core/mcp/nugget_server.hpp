// The nugget reader: the core's second MCP server, started as
// `kavio-core mcp-nugget-serve` for the owner-attended corpus import. It is
// granted exactly one SQLite file, the corpus of the owner's `tessary` tool,
// by its absolute canonical path in KAVIO_NUGGET_DB, and gives a read-only,
// content-bounded view of it: `nugget_metadata` opens one snapshot (a read
// transaction) and returns content-free metadata, `nugget_page` returns
// ordered pages of that same snapshot, `nugget_close` ends it.
//
// It runs no caller-supplied SQL, writes nothing, opens no database of the
// core and answers failures with fixed words only, never corpus content.
// One snapshot per process; a process-wide re-entrant lock serialises the
// tools.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "mcp/server.hpp"

namespace kavio::mcp::nugget_server {

inline constexpr const char* SERVER_NAME = "kavio_nugget_reader";
inline constexpr const char* GRANT_ENV = "KAVIO_NUGGET_DB";

inline constexpr std::size_t MAX_PAGE = 100;
inline constexpr std::size_t MAX_ROW_BYTES = 262'144;
inline constexpr std::size_t MAX_PAGE_BYTES = 1'048'576;
inline constexpr std::size_t MAX_METADATA_ROWS = 200'000;
inline constexpr std::size_t MAX_METADATA_BYTES = 8'388'608;
inline constexpr std::chrono::seconds SNAPSHOT_TTL{300};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// The three tools; `now` measures snapshot age (the steady clock unless a
// test sets one).
ServerSpec spec(SteadyNow now = {});

// Closes the open snapshot, if any (end of session, tests).
void close_snapshot();

// Serves standard input and output until the peer closes.
int main();

}  // namespace kavio::mcp::nugget_server
