// Schema migrations: the numbered scripts of core/migrations, embedded at
// build time, and the procedure that brings a database up to date.
//
// apply_migrations serialises across processes: it reads user_version without
// a lock only to see whether anything is pending, then applies each script
// under the write lock (BEGIN IMMEDIATE), re-reading the version there, so a
// second process waits and then skips what the first one applied. Each
// ordinary script runs statement by statement together with its version
// marker in one transaction, so a killed process leaves the old schema or the
// new one. Scripts therefore hold no transaction statements of their own.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavio::store {

class Db;

struct Migration {
  int number = 0;
  std::string name;   // file name, e.g. "0001_sys_kv.sql"
  std::string text;
};

// The embedded scripts, sorted by number (then text).
const std::vector<Migration>& _migrations();

// Highest script number: the version an up-to-date database has.
int latest_schema_version();

// Applies every pending script; the number applied. On failure the open
// transaction is rolled back, foreign keys are as before, and the error
// passes on (user_version stays at the last completed script).
int apply_migrations(Db& con);

// Same, over a given script list (tests feed their own scripts).
int apply_migrations(Db& con, const std::vector<Migration>& scripts);

// Runs a script statement by statement on the open transaction, using
// SQLite's completeness test line by line. Text left after the last complete
// statement (a trailing comment too) fails with "migration contains an
// incomplete SQL statement".
void _execute_complete_statements(Db& con, std::string_view script);

// Test seam: called before each statement a migration runs (script number,
// statement index). Crash tests use it to stop a migration at a chosen point.
using MigrationProbe = void (*)(int number, int statement_index);
void set_migration_probe_for_testing(MigrationProbe probe);

}  // namespace kavio::store
