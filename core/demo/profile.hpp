// The demo profile kept apart from the owner's: its own folder beside the
// owner's database, holding a database of its own that the seed fills. The
// owner's database is never opened here, so trying the demo and leaving it
// leaves the owner's file exactly as it was.
//
// The folder is DEMO_FOLDER in the folder of the owner's database (0700),
// its database DB_NAME inside it (0600). Opening the demo makes that folder
// afresh; discarding it removes the folder and everything in it.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::demo {

inline constexpr const char* DEMO_FOLDER = "demo-profile";

// The demo's folder and database for an owner's database path (resolved
// already). An in-memory owner database has no folder: DemoRefused.
std::string folder_for(const std::string& owner_db);
std::string database_for(const std::string& owner_db);

// Removes any earlier demo folder, creates it, seeds a fresh database in it
// and answers that database's path.
std::string open_apart(const std::string& owner_db, const nlohmann::ordered_json& cfg, const util::Clock& clock);

// Removes the demo folder and its files; true when there was one.
bool discard(const std::string& owner_db);

}  // namespace kavio::demo
