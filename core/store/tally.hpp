// What this process's store work has cost so far: connections opened by
// open_db (each one schema parse and migration check) and commits that wrote
// to the log, on any connection of the store's (a commit that changed
// nothing writes nothing), and of those the ones synced
// to disk: each commit outside a DeferredSync, plus each sync such a scope
// made for the commits it deferred. Counters only, safe from any thread; for
// tests and benchmarks.
//
// A process started with KAVIO_STORE_TALLY naming a file appends one line to
// it as it exits, "<program> opened=<n> commits=<n> synced=<n>", so that a
// benchmark can add up a road of several programs; every program linking the
// store writes it, one that never opened a connection with zeros. A program
// that ends without running exit handlers (_Exit) calls write_tally_now()
// first; the line is written once.
#pragma once

#include <cstdint>

namespace kavio::store {

std::uint64_t connections_opened();
std::uint64_t commits_made();
std::uint64_t synced_commits();
void write_tally_now();

}  // namespace kavio::store
