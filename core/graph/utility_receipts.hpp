// The lookup receipts lost to a busy database (graph/utility.hpp writes one
// receipt per query): counted per process and beside the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::graph::utility {

// A receipt lost to a busy database is counted (process-wide, safe from any
// thread). Answers the line to print, if any: the first loss of the process
// at once, then at most one line a minute with the count since the last one.
std::optional<std::string> _note_lost_receipt(std::string_view query_id, std::string_view error,
                                              std::chrono::steady_clock::time_point now);
// The losses after the last printed line, as one line with their count;
// none when there are none. Counted once: a second call answers none.
std::optional<std::string> _lost_receipts_exit_line();
// This process's losses so far.
std::uint64_t lost_receipts_since_start();

// The count is also kept beside the database ("<database>.lookup-receipts",
// 0600, under "<database>.lookup-receipts.lock"), so that another process
// (the doctor command) can read it without the busy database. Best effort:
// a write that cannot be made at once keeps its losses for the next one.
// "" for an in-memory database.
std::string lost_receipts_file(const std::string& db_path);
// The serving process at start: the file counts from zero, and this
// process's losses go to the file beside db_path whichever database lost them.
void start_lost_receipts_count(const std::string& db_path, util::Instant now);
// Adds this process's losses not yet written to the file (beside db_path
// unless serve chose the database); never waits for another writer. Called
// with each printed line. False when it was left for later.
bool save_lost_receipts(const std::string& db_path);
// At the end of a process: prints the losses after the last line, if any,
// and writes what the file does not have yet (a short wait for the lock).
void report_lost_receipts_at_exit();
// What the file beside con's database holds, with this process's losses not
// written there yet.
std::uint64_t lost_receipts_since_start(const store::Db& con);
void _reset_lost_receipts_for_testing();

}  // namespace kavio::graph::utility
