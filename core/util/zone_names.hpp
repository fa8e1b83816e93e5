// The zone names of the system's zone database, for lists the owner picks
// from. Reads the zone folder on every call; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::util {

// Every zone name of the database under `root`, sorted: the zone files the
// database is built from, by the rule of zone_file_is_known.
std::vector<std::string> zone_names(const std::string& root = SYSTEM_ZONE_FOLDER);

}  // namespace kavio::util
