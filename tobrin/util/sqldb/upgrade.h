// Numbered schema upgrades: a table of steps, each an SQL script from one
// version to another, and the runner that brings a database to the latest
// version. Each step runs with its version row in one transaction, so a
// failing or interrupted step leaves the last committed version.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tobrin/util/sqldb/sqldb.h"

namespace tobrin::sqldb {

struct UpgradeStep {
  int from = 0;
  int to = 0;
  int compat = 0;  // the oldest version that still works with the result
  std::string_view script;
};

struct UpgradeTable {
  std::string version_table;  // a plain identifier of ours
  int latest = 0;
  std::vector<UpgradeStep> steps;
};

// "unsupported database schema version"
const Error& ErrUnsupportedDatabaseVersion();

struct SchemaVersion {
  int version = 0;
  int compat = 0;
};

// Brings the database to table.latest. For SQLite, refuses a connection
// without foreign-key enforcement before anything is written.
Error Upgrade(const rt::Context& ctx, Pool& pool, const UpgradeTable& table);

// The version row (0, 0 when none); a NULL or 0 compat reads as the version.
Result<SchemaVersion> ReadSchemaVersion(const rt::Context& ctx, Pool& pool, const std::string& version_table);

// Test seam, process-wide: called inside each step's transaction after its
// script ran, before the version row is written.
void SetUpgradeProbe(std::function<void(int from, int to)> probe);

}  // namespace tobrin::sqldb
