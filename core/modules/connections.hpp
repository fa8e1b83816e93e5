// The read-only "wings" of one work area, or of `all`: the connected sources
// it reads and the actions it may take. Writes nothing.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <stdexcept>
#include <string>

namespace kavio::store { class Db; }

namespace kavio::modules {

class NoSuchModule : public std::runtime_error {
 public:
  NoSuchModule() : std::runtime_error("no such module") {}
};

// The capability listing of the MCP connections (one entry per connection,
// in listing order), read through the listing the MCP room installs; empty
// while none is installed.
nlohmann::ordered_json capability_listing(store::Db& con);
void set_capability_listing(std::function<nlohmann::ordered_json(store::Db&)> listing);

// NoSuchModule for an id that is neither `all` nor in the catalogue.
nlohmann::ordered_json project(store::Db& con, const std::string& module_id);

bool agency_enabled(store::Db& con);

}  // namespace kavio::modules
