// The session database's schema: the numbered upgrade steps built from
// upgrades/*.sql at build time, and the table the runner takes.
#pragma once

#include <vector>

#include "tobrin/util/sqldb/upgrade.h"

namespace tobrin::sqlstore {

inline constexpr int LATEST_VERSION = 16;
inline constexpr const char* VERSION_TABLE = "tobrin_version";

// Every step, ordered by file name (source version).
const std::vector<sqldb::UpgradeStep>& embedded_upgrade_steps();
// The runner's table: version table, latest version, steps.
const sqldb::UpgradeTable& Upgrades();

}  // namespace tobrin::sqlstore
