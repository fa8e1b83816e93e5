// Test support for every room: an up-to-date database without paying for a
// fresh migration in each test. Not for production code.
#pragma once

#include <filesystem>
#include <string>

namespace kavio::store::testing {

// Copies a migrated template database (built once per process) to
// <dir>/quendo.db, creating dir; returns the path of the copy.
std::string fresh_db_copy(const std::filesystem::path& dir, const std::string& name = "quendo.db");

// A database at path brought to exactly `version` by the embedded scripts
// (and repairs) numbered up to it: fixtures of older schemas.
void migrate_to(const std::string& path, int version);

// A new private temporary folder (removed by the caller).
std::filesystem::path make_temp_dir(const std::string& prefix = "kavio-store");

}  // namespace kavio::store::testing
