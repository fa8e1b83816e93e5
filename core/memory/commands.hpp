// The `memory` commands of the core: remember, list and retire through the
// memory ledger. Each works on the connection its caller opened, prints the
// command's lines and returns the exit status.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "memory/memory.hpp"

namespace kavio::store { class Db; }

namespace kavio::memory {

// `memory remember`. A --valid-from/--valid-until that is not an aware ISO
// instant is refused before anything is written (exit 1).
int remember_cmd(store::Db& con, const util::Clock& clock, const RememberArgs& args, std::ostream& out,
                 std::ostream& err);
// `memory list [--limit N]`: keys and values shown with real names.
int list_cmd(store::Db& con, const util::Clock& clock, int limit, std::ostream& out);
// `memory retire <id> [--status S]`.
int retire_cmd(store::Db& con, const util::Clock& clock, std::int64_t memory_id, const std::string& status,
               std::ostream& out);

}  // namespace kavio::memory
