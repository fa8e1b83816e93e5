// The catalogue of work areas (`advocate_modules`): built-in and owner-made
// rows, never deleted. save() checks and writes through the one connection
// it is given and commits once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::modules {

inline constexpr int MAX_CUSTOM = 24;
// The built-in module ids, in their fixed order (judgement schemas and care
// code take module ids from this list).
inline constexpr const char* MODULES[] = {"health", "work", "family", "finance", "admin", "social", "home", "recovery"};
inline constexpr const char* DEFAULT_COLOR = "#829daa";

struct Module {
  std::string id, label, description, color;
  bool enabled = true, custom = false;
};

nlohmann::ordered_json to_json(const Module& m);
nlohmann::ordered_json to_json(const std::vector<Module>& ms);

// Built-ins first, each group by id.
std::vector<Module> catalog(store::Db& con);
std::vector<std::string> allowed_ids(store::Db& con);
std::vector<std::string> enabled_ids(store::Db& con);
bool validate_id(store::Db& con, const nlohmann::ordered_json& module_id, bool enabled = false);
bool exists(store::Db& con, const std::string& module_id);

// Creates (no id) or updates; ValueError with the owner's message, nothing
// written. Commits; returns the fresh record.
Module save(store::Db& con, const nlohmann::ordered_json& payload, const util::Clock& clock);

// The synthetic module of the wings: the shared rule and every module.
Module all_module();

}  // namespace kavio::modules
