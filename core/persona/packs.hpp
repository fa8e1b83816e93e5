// The packs compiled into the core, found by name. Only the registry reads
// this table; chassis code never names a pack's own code.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "persona/registry.hpp"

namespace kavio::persona {

// Builds a pack record over its data folder (unforgivables left empty).
using PackFactory = std::function<PersonaPack(const std::filesystem::path& folder)>;
const PackFactory* find_pack(const std::string& name);

namespace kavio_pack {
PersonaPack make(const std::filesystem::path& folder);
}

}  // namespace kavio::persona
